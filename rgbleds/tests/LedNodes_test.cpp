// The LED driver's nodes: the number texts (hexadecimal output, the read-back token) and
// what the node write answers.
#include <gtest/gtest.h>
#include <log/log.h>
#include <qvhw/LogCapture.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

std::string contents(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return text;
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    return text;
}

// True only when the text reached the node: a driver refuses a text by failing the write
// that the close's flush makes (/dev/full fails every write, as a driver's EINVAL would).
TEST(LedNodeWrite, AnswersWhetherTheDriverTookTheText) {
    char dir[] = "/tmp/qvhw-node-write-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string node = std::string(dir) + "/set_color";
    const std::string missing = std::string(dir) + "/none/set_color";
    const struct {
        const char* what;
        std::string node;
        bool taken;
        std::vector<qvhw::LogLine> log;
    } cases[] = {
            {"taken", node, true, {}},
            {"refused",
             "/dev/full",
             false,
             {{ANDROID_LOG_ERROR, "rgbLedsService",
               "write file /dev/full failed: No space left on device (errno 28)"}}},
            {"no node",
             missing,
             false,
             {{ANDROID_LOG_ERROR, "rgbLedsService", "open file " + missing + " failed!"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvhw::LogCapture log;
        EXPECT_EQ(nodeWrite(c.node.c_str(), "a ff"), c.taken);
        EXPECT_EQ(log.lines(), c.log);
    }
    EXPECT_EQ(contents(node), "a ff");
    unlink(node.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace rgbleds
}  // namespace qv
}  // namespace com
