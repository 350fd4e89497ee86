// Text helpers of the hardware information module.
#include "hardwareinfo/Text.h"

#include <android-base/parseint.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace com {
namespace qv {
namespace hardwareInfo {

// Turns text into numbers and splits it into pieces for the probes, the match and the time stamp
// check. The number readers share scanDecimal and differ in what they do with its 64-bit result:
// cut it to 32 bits, refuse it when too large, or pass it on. The splitters differ in whether
// empty pieces survive, which decides how a caller sees doubled separators. Nothing is kept
// between calls.
int64_t scanDecimal(const char* text, const char** end, bool* inRange) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    const char* const digits = p + (*p == '+' || *p == '-' ? 1 : 0);
    const char* after = digits;
    while (isdigit(static_cast<unsigned char>(*after))) ++after;
    // For "-" or "x" the end is the start of the text, blanks included, which lets a caller tell
    // "no number" from a real 0.
    if (end != nullptr) *end = after == digits ? text : after;
    if (inRange != nullptr) *inRange = true;
    if (after == digits) return 0;
    // Only the sign and the digits reach the parser, so that its own leniency (blanks,
    // a 0x prefix) never applies and a failure can only be a number beyond 64 bits.
    const std::string number = (negative ? "-" : "") + std::string(digits, after);
    int64_t value = 0;
    if (!android::base::ParseInt(number, &value)) {
        if (inRange != nullptr) *inRange = false;
        return negative ? INT64_MIN : INT64_MAX;
    }
    return value;
}

int32_t toInt32(const std::string& text) {
    return static_cast<int32_t>(scanDecimal(text.c_str(), nullptr, nullptr));
}

// Text without digits is in range and gives true with 0. On false, *value is not written.
bool toInt32InRange(const std::string& text, int32_t* value) {
    bool inRange = false;
    const int64_t n = scanDecimal(text.c_str(), nullptr, &inRange);
    if (!inRange || n < INT32_MIN || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

int64_t toInt64(const std::string& text) {
    return scanDecimal(text.c_str(), nullptr, nullptr);
}

// Leading, trailing and doubled separators leave no trace: " a,*b " gives "a" and "b", and a text
// of separators alone gives no pieces.
std::vector<std::string> splitAtAny(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    size_t pos = text.find_first_not_of(separators);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(separators, pos);
        // For the last piece end is npos; the length is then larger than what is left, and substr
        // stops at the end of the text.
        pieces.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = text.find_first_not_of(separators, end);
    }
    return pieces;
}

// Position matters here: "a,,b," gives "a", "" and "b", while an empty text gives nothing.
std::vector<std::string> splitPieces(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(delimiter, pos);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(pos));
            break;
        }
        pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

std::string trimWhite(const std::string& text) {
    static const char kWhite[] = " \t\n\r";
    size_t first = text.find_first_not_of(kWhite);
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(kWhite);
    return text.substr(first, last - first + 1);
}

// Compares numbers, not text: id 1 is not found in "12,7", while "07" does name 7.
bool containsOverlayId(const std::string& list, int32_t id) {
    for (const std::string& piece : splitAtAny(list, " ,*")) {
        if (toInt32(piece) == id) return true;
    }
    return false;
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
