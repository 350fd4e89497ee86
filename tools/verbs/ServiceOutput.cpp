// The texts of qvhwctl's service verbs.
#include "ServiceOutput.h"

#include <binder/ParcelDump.h>

namespace qvhwctl {

std::string statusName(android::status_t status) {
    using namespace android;
    const char* name = "unknown status";
    switch (status) {
        case OK:
            name = "OK";
            break;
        case UNKNOWN_ERROR:
            name = "UNKNOWN_ERROR";
            break;
        case NO_MEMORY:
            name = "NO_MEMORY";
            break;
        case INVALID_OPERATION:
            name = "INVALID_OPERATION";
            break;
        case BAD_VALUE:
            name = "BAD_VALUE";
            break;
        case BAD_TYPE:
            name = "BAD_TYPE";
            break;
        case NAME_NOT_FOUND:
            name = "NAME_NOT_FOUND";
            break;
        case PERMISSION_DENIED:
            name = "PERMISSION_DENIED";
            break;
        case NO_INIT:
            name = "NO_INIT";
            break;
        case ALREADY_EXISTS:
            name = "ALREADY_EXISTS";
            break;
        case DEAD_OBJECT:
            name = "DEAD_OBJECT";
            break;
        case FAILED_TRANSACTION:
            name = "FAILED_TRANSACTION";
            break;
        case BAD_INDEX:
            name = "BAD_INDEX";
            break;
        case NOT_ENOUGH_DATA:
            name = "NOT_ENOUGH_DATA";
            break;
        case WOULD_BLOCK:
            name = "WOULD_BLOCK";
            break;
        case TIMED_OUT:
            name = "TIMED_OUT";
            break;
        case UNKNOWN_TRANSACTION:
            name = "UNKNOWN_TRANSACTION";
            break;
        case FDS_NOT_ALLOWED:
            name = "FDS_NOT_ALLOWED";
            break;
        case UNEXPECTED_NULL:
            name = "UNEXPECTED_NULL";
            break;
    }
    return std::to_string(status) + " (" + name + ")";
}

std::string describeStatus(const android::binder::Status& status) {
    using android::binder::Status;
    const int32_t code = status.exceptionCode();
    std::string text;
    if (code == Status::EX_TRANSACTION_FAILED) {
        text = "transaction failed: " + statusName(status.transactionError());
    } else if (code == Status::EX_SERVICE_SPECIFIC) {
        text = "service-specific error " + std::to_string(status.serviceSpecificErrorCode());
    } else {
        static const struct {
            int32_t code;
            const char* name;
        } kNames[] = {
                {Status::EX_SECURITY, "EX_SECURITY"},
                {Status::EX_BAD_PARCELABLE, "EX_BAD_PARCELABLE"},
                {Status::EX_ILLEGAL_ARGUMENT, "EX_ILLEGAL_ARGUMENT"},
                {Status::EX_NULL_POINTER, "EX_NULL_POINTER"},
                {Status::EX_ILLEGAL_STATE, "EX_ILLEGAL_STATE"},
                {Status::EX_NETWORK_MAIN_THREAD, "EX_NETWORK_MAIN_THREAD"},
                {Status::EX_UNSUPPORTED_OPERATION, "EX_UNSUPPORTED_OPERATION"},
                {Status::EX_PARCELABLE, "EX_PARCELABLE"},
                {Status::EX_HAS_REPLY_HEADER, "EX_HAS_REPLY_HEADER"},
        };
        const char* name = "unknown exception";
        for (const auto& n : kNames) {
            if (n.code == code) name = n.name;
        }
        text = "exception " + std::to_string(code) + " (" + name + ")";
    }
    if (status.exceptionMessage().size() > 0) {
        text += std::string(": ") + status.exceptionMessage().c_str();
    }
    return text;
}

std::string describeFailure(const Exchange& last, const android::binder::Status& status) {
    using android::binder::Status;
    if (!last.sent) return describeStatus(status);
    if (last.transport != android::OK) {
        return (last.transport == android::PERMISSION_DENIED ? "permission denied: "
                                                             : "transaction failed: ") +
               statusName(last.transport);
    }
    if (last.header != android::OK) return "unreadable reply status: " + statusName(last.header);
    if (last.answer.isOk()) return "short reply";
    const bool refused = last.answer.exceptionCode() == Status::EX_SECURITY ||
                         last.answer.transactionError() == android::PERMISSION_DENIED;
    return (refused ? "permission denied: " : "") + describeStatus(last.answer);
}

std::string resultLine(const android::Parcel& reply) {
    return "Result: " + android::hostbinder::parcelToString(reply) + "\n";
}

}  // namespace qvhwctl
