// Text helpers of the hardware information module: the C integer conversions and the
// two ways its texts are split.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace com {
namespace qv {
namespace hardwareInfo {

// strtol's reading in base 10 of the text at `text`: leading white space, an optional
// sign, the decimal digits up to the first other character; 64-bit, saturating (with
// *inRange false) beyond. *end: just after the digits, or `text` when there are none (and
// the answer is 0). end and inRange may be null.
int64_t scanDecimal(const char* text, const char** end, bool* inRange);

// atoi: leading white space, an optional sign, digits up to the first other character,
// 0 without digits. Out-of-range numbers take scanDecimal's saturated value cut to 32 bits
// (what the C library's atoi does with strtol's) instead of the undefined behaviour of
// atoi itself.
int32_t toInt32(const std::string& text);

// toInt32's rules, but false for a number that does not fit 32 bits, which toInt32 would
// turn into another one (4294967295 would read as -1).
bool toInt32InRange(const std::string& text, int32_t* value);

// strtol in base 10: the same rules, 64-bit, saturating.
int64_t toInt64(const std::string& text);

// strtok-style split: pieces between runs of any of `separators`; empty pieces skipped.
// Keeps no state between calls (concurrent matches split at the same time).
std::vector<std::string> splitAtAny(const std::string& text, const char* separators);

// getline-style split: every `delimiter` ends a piece (so empty pieces in the middle
// count); the text after the last delimiter is a piece only when it is not empty.
std::vector<std::string> splitPieces(const std::string& text, char delimiter);

// The text without space, TAB, LF and CR at both ends.
std::string trimWhite(const std::string& text);

// Whether a list of decimal overlay ids (separated by runs of ' ', ',' or '*') names
// `id`; each piece is read with toInt32.
bool containsOverlayId(const std::string& list, int32_t id);

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
