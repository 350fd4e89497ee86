// Bytes written as hex in tests: "1A C0 38" and back.
#pragma once

#include <stddef.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace qvhwtest {

// "1a c0 38" or "1A C0 38 bc" -> bytes; blanks and commas are ignored.
inline std::string bytes(const std::string& hexText) {
    std::string digits, out;
    for (char c : hexText) {
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex: " + hexText);
    for (size_t i = 0; i < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Bytes -> "1A C0 38" (upper case, single blanks).
inline std::string hex(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        char two[4];
        snprintf(two, sizeof two, "%02X", p[i]);
        if (i > 0) out += ' ';
        out += two;
    }
    return out;
}

inline std::string hex(const std::string& data) { return hex(data.data(), data.size()); }

}  // namespace qvhwtest
