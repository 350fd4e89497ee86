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

const char* kUsage = "hwinfo | hwinfo match ENTRY... | hwinfo timestamp N";

int usage() {
    fprintf(stderr, "usage: qvhwctl %s\n", kUsage);
    return 1;
}

// One transaction; false with a message when it failed or the reply's status is not OK.
bool call(uint32_t code, const android::Parcel& data, android::Parcel* reply) {
    android::sp<android::IBinder> service = qvhwctl::findService(IHardwareInfoService::descriptor);
    return service != nullptr && qvhwctl::callService(service, code, data, reply, "hwinfo");
}

bool readResult(const android::Parcel& reply, bool* result) {
    if (reply.readBool(result) == android::OK) return true;
    fprintf(stderr, "qvhwctl: hwinfo: short reply\n");
    return false;
}

int list() {
    android::Parcel data;
    data.writeInterfaceToken(IHardwareInfoService::descriptor);
    android::Parcel reply;
    bool result = false;
    if (!call(kGetHardwareInfo, data, &reply) || !readResult(reply, &result)) return 1;
    std::vector<android::String16> entries;
    if (reply.readString16Vector(&entries) != android::OK) {
        fprintf(stderr, "qvhwctl: hwinfo: short reply\n");
        return 1;
    }
    for (const android::String16& entry : entries) printf("%s\n", android::String8(entry).c_str());
    return result ? 0 : 1;
}

int match(int count, char** entries) {
    std::vector<android::String16> list;
    for (int i = 0; i < count; ++i) list.emplace_back(entries[i]);
    android::Parcel data;
    data.writeInterfaceToken(IHardwareInfoService::descriptor);
    data.writeString16Vector(list);
    android::Parcel reply;
    bool result = false;
    if (!call(kIsMatchHardwareInfo, data, &reply) || !readResult(reply, &result)) return 1;
    printf("%s\n", result ? "true" : "false");
    return 0;
}

int timestamp(const char* text) {
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        fprintf(stderr, "qvhwctl: hwinfo: not a 64-bit number: %s\n", text);
        return 1;
    }
    android::Parcel data;
    data.writeInterfaceToken(IHardwareInfoService::descriptor);
    data.writeInt64(value);
    android::Parcel reply;
    return call(kSetOtaTimestamp, data, &reply) ? 0 : 1;
}

int hwinfoMain(int argc, char** argv) {
    if (argc == 1) return list();
    const std::string sub = argv[1];
    if (sub == "match") return match(argc - 2, argv + 2);
    if (sub == "timestamp" && argc == 3) return timestamp(argv[2]);
    return usage();
}

}  // namespace

QVHWCTL_COMMAND("hwinfo", kUsage, hwinfoMain);
