// Text helpers of the hardware information module.
#include "hardwareinfo/Text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace com {
namespace qv {
namespace hardwareInfo {

int32_t toInt32(const std::string& text) {
    return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
}

bool toInt32InRange(const std::string& text, int32_t* value) {
    errno = 0;
    const long long n = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

int64_t toInt64(const std::string& text) {
    return strtoll(text.c_str(), nullptr, 10);
}

std::vector<std::string> splitAtAny(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    size_t pos = text.find_first_not_of(separators);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(separators, pos);
        pieces.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = text.find_first_not_of(separators, end);
    }
    return pieces;
}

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

bool containsOverlayId(const std::string& list, int32_t id) {
    for (const std::string& piece : splitAtAny(list, " ,*")) {
        if (toInt32(piece) == id) return true;
    }
    return false;
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
