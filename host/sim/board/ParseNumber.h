// Whole integers from text, with their range, for the host programs and the simulated board.
#pragma once

#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace qvhw {

// Reads all of `text` as one integer within [min, max]. Base 10 or 16: digits only (hex in
// either case, no "0x"); base 0: C's forms, as strtol reads them ("0x1f" or "0X1F" hex, a
// leading "0" octal, else decimal). A leading '-' is taken when min is below zero. No
// blanks, no '+', nothing after the number: anything else, or a value out of the range,
// answers false and leaves *out alone.
template <typename T>
bool parseInteger(std::string_view text, T* out, T min = std::numeric_limits<T>::min(),
                  T max = std::numeric_limits<T>::max(), int base = 10) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer type");
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        if constexpr (std::is_unsigned_v<T>) {
            return false;
        } else {
            if (min >= 0) return false;
        }
        negative = true;
        text.remove_prefix(1);
    }
    if (base == 0) {
        if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        } else if (text.size() > 1 && text[0] == '0') {
            base = 8;
            text.remove_prefix(1);
        } else {
            base = 10;
        }
    }
    if (text.empty()) return false;
    // The magnitude, unsigned: from_chars itself takes no sign here, so "--1" and "0x-1"
    // are refused.
    unsigned long long magnitude = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, magnitude, base);
    if (ec != std::errc() || at != end) return false;
    if (negative) {
        // |min| as an unsigned value, also for the type's lowest.
        const unsigned long long limit =
                0ull - static_cast<unsigned long long>(static_cast<long long>(min));
        if (magnitude > limit) return false;
        const long long value = magnitude == limit ? static_cast<long long>(min)
                                                   : -static_cast<long long>(magnitude);
        if (value > static_cast<long long>(max)) return false;
        *out = static_cast<T>(value);
        return true;
    }
    if constexpr (std::is_signed_v<T>) {
        if (max < 0 || magnitude > static_cast<unsigned long long>(max)) return false;
        if (static_cast<long long>(magnitude) < static_cast<long long>(min)) return false;
    } else {
        if (magnitude > max || magnitude < min) return false;
    }
    *out = static_cast<T>(magnitude);
    return true;
}

// parseInteger, also taking a leading '+' (as C's conversions do) where a '-' is taken.
template <typename T>
bool parseSignedInteger(std::string_view text, T* out, T min = std::numeric_limits<T>::min(),
                        T max = std::numeric_limits<T>::max(), int base = 10) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    return parseInteger(text, out, min, max, base);
}

}  // namespace qvhw
