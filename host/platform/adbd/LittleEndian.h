// The adb protocol's numbers: 32-bit words, least significant byte first.
#pragma once

#include <stdint.h>

#include <string>

namespace qvhw {
namespace adbd {

inline uint32_t word(const char* at) {
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline void putWord(std::string* out, uint32_t v) {
    const char b[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff),
                       char(v >> 24 & 0xff)};
    out->append(b, 4);
}

}  // namespace adbd
}  // namespace qvhw
