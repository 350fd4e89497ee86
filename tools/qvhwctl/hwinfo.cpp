// qvhwctl hwinfo: the hardware information service's board list, the update package
// match and the package time stamp.
//
//   qvhwctl hwinfo                  the board's entries "type:names", one a line
//   qvhwctl hwinfo match ENTRY...   the match of these package entries: true or false
//   qvhwctl hwinfo timestamp N      stores the package time stamp N (signed 64-bit)
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Command.h"
#include "ServiceCall.h"
#include "binder/IHardwareInfoService.h"

namespace {

using com::qv::hardwareInfo::IHardwareInfoService;

enum Code : uint32_t { kGetHardwareInfo = 1, kIsMatchHardwareInfo, kSetOtaTimestamp };

using qvhwctl::kExitAnswerFailed;
using qvhwctl::kExitFailed;
using qvhwctl::kExitOk;

// One transaction; false with a message when it failed or the reply's status is not OK.
bool call(uint32_t code, const android::Parcel& data, android::Parcel* reply) {
    android::sp<android::IBinder> service = qvhwctl::findService(IHardwareInfoService::descriptor);
    return service != nullptr && qvhwctl::callService(service, code, data, reply, "hwinfo");
}

bool readResult(const android::Parcel& reply, bool* result) {
    if (reply.readBool(result) == android::OK) return true;
    qvhwctl::shortReply("hwinfo");
    return false;
}

int list() {
    android::Parcel data;
    data.writeInterfaceToken(IHardwareInfoService::descriptor);
    android::Parcel reply;
    bool result = false;
    if (!call(kGetHardwareInfo, data, &reply) || !readResult(reply, &result)) return kExitFailed;
    std::vector<android::String16> entries;
    if (reply.readString16Vector(&entries) != android::OK) return qvhwctl::shortReply("hwinfo");
    for (const android::String16& entry : entries) printf("%s\n", android::String8(entry).c_str());
    if (!result) qvhwctl::error("hwinfo: the service could not read the board's hardware");
    return result ? kExitOk : kExitAnswerFailed;
}

int match(int count, char** entries) {
    std::vector<android::String16> list;
    for (int i = 0; i < count; ++i) list.emplace_back(entries[i]);
    android::Parcel data;
    data.writeInterfaceToken(IHardwareInfoService::descriptor);
    data.writeString16Vector(list);
    android::Parcel reply;
    bool result = false;
    if (!call(kIsMatchHardwareInfo, data, &reply) || !readResult(reply, &result)) {
        return kExitFailed;
    }
    printf("%s\n", result ? "true" : "false");
    return result ? kExitOk : kExitAnswerFailed;
}

int timestamp(const char* text) {
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        return qvhwctl::usageError("hwinfo", std::string("not a 64-bit number: ") + text);
    }
    android::Parcel data;
    data.writeInterfaceToken(IHardwareInfoService::descriptor);
    data.writeInt64(value);
    android::Parcel reply;
    return call(kSetOtaTimestamp, data, &reply) ? kExitOk : kExitFailed;
}

int hwinfoMain(int argc, char** argv) {
    if (argc == 1) return list();
    const std::string sub = argv[1];
    if (sub == "match") return match(argc - 2, argv + 2);
    if (sub == "timestamp" && argc == 3) return timestamp(argv[2]);
    if (sub == "timestamp") return qvhwctl::usageError("hwinfo", "timestamp takes one number");
    return qvhwctl::usageError("hwinfo", "unknown operation '" + sub + "'");
}

}  // namespace

QVHWCTL_COMMAND({"hwinfo", "hwinfo\nhwinfo match ENTRY...\nhwinfo timestamp N",
                 "  hwinfo             the board's entries TYPE:NAMES, one a line (exit 3 when\n"
                 "                     the service answers that it could not read them)\n"
                 "  match ENTRY...     whether an update package's entries fit this board:\n"
                 "                     prints true (exit 0) or false (exit 3)\n"
                 "  timestamp N        stores the package time stamp N (signed 64-bit)\n",
                 hwinfoMain});
