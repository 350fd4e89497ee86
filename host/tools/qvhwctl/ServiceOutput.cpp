// The texts of qvhwctl's service verbs.
#include "ServiceOutput.h"

#include <binder/ParcelDump.h>

namespace qvhwctl {

// Builds the texts the service verbs print for a status code and for a reply parcel, without
// making a binder call itself. The two functions share no state: one pairs the decimal status with
// a name chosen by a switch, the other wraps the host binder's dump of the parcel.
std::string statusName(android::status_t status) {
    using namespace android;
    // Remains for a status that no case matches, as the switch has no default; 5 comes out as "5
    // (unknown status)".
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
    // The number stays beside the name, so an unnamed status can still be told apart.
    return std::to_string(status) + " (" + name + ")";
}

std::string resultLine(const android::Parcel& reply) {
    // The newline belongs to the returned text, so a caller that adds its own prints a blank line.
    return "Result: " + android::hostbinder::parcelToString(reply) + "\n";
}

}  // namespace qvhwctl
