// The number texts of the LED driver's nodes: hexadecimal output and the read-back token.
#include <gtest/gtest.h>

#include "rgbleds/LedNodes.h"

namespace com {
namespace qv {
namespace rgbleds {
namespace {

TEST(LedNodeText, HexIsTheUnsignedPatternWithoutPrefixOrPadding) {
    const std::pair<int32_t, const char*> cases[] = {{0, "0"},
                                                     {10, "a"},
                                                     {255, "ff"},
                                                     {300, "12c"},
                                                     {-1, "ffffffff"},
                                                     {-2, "fffffffe"},
                                                     {INT32_MIN, "80000000"},
                                                     {INT32_MAX, "7fffffff"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(hexText(value), text) << value;
}

// The token as a "%x" scan reads it; anything without a digit gives the fixed no-value.
TEST(LedNodeText, TokenParsesLikeAHexScan) {
    const std::pair<const char*, int32_t> cases[] = {
            {"ff", 255},
            {"FF", 255},
            {"0xFF", 255},
            {"0Xff", 255},
            {"ffffffff", -1},
            {"80000000", INT32_MIN},
            {"-1", -1},
            {"+1a", 26},
            {"-0x10", -16},
            {"12ab!x", 0x12ab},  // stops at the first non-digit
            {"0x", 0},           // the 0 is a digit; the x ends the number
            {"0xg", 0},
            {"123456789ab", 0x456789ab},  // more than 32 bits keep the low ones
            {"", kNoQueryValue},
            {"zz", kNoQueryValue},
            {"-", kNoQueryValue},
            {"x12", kNoQueryValue},
    };
    for (const auto& [token, value] : cases) EXPECT_EQ(parseHexToken(token), value) << token;
}

}  // namespace
}  // namespace rgbleds
}  // namespace qv
}  // namespace com
