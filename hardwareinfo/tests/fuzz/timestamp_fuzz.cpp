// Fuzz target: time stamp files, checked with probes that report fixed parts (the
// target must not reach the device's nodes).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hardwareinfo/Timestamp.h"

using namespace com::qv::hardwareInfo;

namespace {

bool tp(std::string& out) {
    out = "gt-1";
    return true;
}
bool lcd(std::string& out) {
    out = "b-3";
    return true;
}
bool camera(std::string& out) {
    return false;
}

const PeripheralProbes kProbes = {tp, lcd, camera};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first eight bytes are the package's time stamp, the rest the file.
    int64_t ota = 1;
    if (size >= sizeof ota) {
        memcpy(&ota, data, sizeof ota);
        data += sizeof ota;
        size -= sizeof ota;
    }
    std::vector<char> content(data, data + size);
    checkHardwareTimestamps(content, kHardwareTimestampPath, ota, kProbes);
    return 0;
}
