// parseInteger: whole numbers only, in their range, in the bases the host programs read.
#include "ParseNumber.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace qvhw {
namespace {

// One input and its expected outcome; value is compared only when ok is true.
struct Case {
    std::string text;
    int base;
    bool ok;
    long long value;
};

TEST(ParseInteger, TakesWholeNumbersWithinTheRange) {
    // The refusals fail at different points: "0x10" in base 10 stops at the 'x', "08" in base 0
    // leaves an '8' that is no octal digit, and "0x" leaves no digits at all. A lone "0" in base 0
    // stays decimal, as the octal prefix needs a further character.
    const Case cases[] = {
            {"0", 10, true, 0},
            {"42", 10, true, 42},
            {"-42", 10, true, -42},
            {"-0", 10, true, 0},
            {"2147483647", 10, true, INT32_MAX},
            {"-2147483648", 10, true, INT32_MIN},
            {"2147483648", 10, false, 0},
            {"-2147483649", 10, false, 0},
            {"99999999999999999999999", 10, false, 0},
            {"", 10, false, 0},
            {"-", 10, false, 0},
            {"+1", 10, false, 0},
            {" 1", 10, false, 0},
            {"1 ", 10, false, 0},
            {"1\n", 10, false, 0},
            {"--1", 10, false, 0},
            {"1x", 10, false, 0},
            {"0x10", 10, false, 0},
            {"ff", 16, true, 255},
            {"FF", 16, true, 255},
            {"0xff", 16, false, 0},
            {"-ff", 16, true, -255},
            {"0x1f", 0, true, 31},
            {"0X1F", 0, true, 31},
            {"-0x10", 0, true, -16},
            {"010", 0, true, 8},
            {"08", 0, false, 0},
            {"0x", 0, false, 0},
            {"0x-1", 0, false, 0},
            {"0", 0, true, 0},
            {"7", 0, true, 7},
            {"0x7fffffff", 0, true, INT32_MAX},
            {"0x80000000", 0, false, 0},
    };
    for (const Case& c : cases) {
        // No case expects 12345, so finding it afterwards shows that a refusal left the output
        // alone.
        int32_t value = 12345;
        EXPECT_EQ(parseInteger<int32_t>(c.text, &value, INT32_MIN, INT32_MAX, c.base), c.ok)
                << "'" << c.text << "' base " << c.base;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << "'" << c.text << "' base " << c.base;
    }
}

TEST(ParseInteger, RangeAndTypeLimitsHold) {
    long long ll = 0;
    // The magnitude 9223372036854775808 does not fit a long long, so parseInteger answers min
    // directly instead of negating it.
    EXPECT_TRUE(parseInteger<long long>("-9223372036854775808", &ll));
    EXPECT_EQ(ll, LLONG_MIN);
    // This still fits the unsigned magnitude, so the comparison with max refuses it.
    EXPECT_FALSE(parseInteger<long long>("9223372036854775808", &ll));
    unsigned long long ull = 0;
    EXPECT_TRUE(parseInteger<unsigned long long>("18446744073709551615", &ull));
    EXPECT_EQ(ull, ULLONG_MAX);
    // One past the widest type: here from_chars itself reports the overflow.
    EXPECT_FALSE(parseInteger<unsigned long long>("18446744073709551616", &ull));
    EXPECT_FALSE(parseInteger<unsigned long long>("-0", &ull));  // no sign for unsigned
    uint8_t byte = 0;
    EXPECT_TRUE(parseInteger<uint8_t>("255", &byte));
    // The comparison is made on the wide magnitude before the cast, so 256 cannot wrap to 0.
    EXPECT_FALSE(parseInteger<uint8_t>("256", &byte));
    // A range inside the type, on both sides, also a negative one and one above zero.
    int v = 0;
    // With min at 0 the '-' alone is enough for a refusal.
    EXPECT_FALSE(parseInteger("-1", &v, 0, 10));
    EXPECT_FALSE(parseInteger("11", &v, 0, 10));
    EXPECT_TRUE(parseInteger("-3", &v, -5, -2));
    // Magnitude 1 is within the limit of 5 taken from min, but -1 lies above max, -2.
    EXPECT_FALSE(parseInteger("-1", &v, -5, -2));
    // Without a '-' the value cannot be negative, so a max below zero refuses it.
    EXPECT_FALSE(parseInteger("0", &v, -5, -2));
    EXPECT_FALSE(parseInteger("3", &v, 5, 9));
    unsigned u = 0;
    // Unsigned types take their own branch of the range check, so the lower bound is tried there
    // too.
    EXPECT_FALSE(parseInteger<unsigned>("3", &u, 5, 9));
    EXPECT_TRUE(parseInteger<unsigned>("5", &u, 5, 9));
    EXPECT_EQ(u, 5u);
}

}  // namespace
}  // namespace qvhw
