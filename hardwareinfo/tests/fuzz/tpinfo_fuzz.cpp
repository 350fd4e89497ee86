// Fuzz target: touch panel info texts.
#include <cstdint>
#include <string>
#include <vector>

#include "hardwareinfo/Probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> content(data, data + size);
    std::string out = "unchanged";
    // A parse that fails must leave out as it was; a partial write ends the run with a trap.
    if (!com::qv::hardwareInfo::parseTpInfo(content, out) && out != "unchanged") __builtin_trap();
    return 0;
}
