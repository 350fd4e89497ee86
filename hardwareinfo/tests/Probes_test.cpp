// Peripheral probes on fixture nodes: the touch panel sources and their format, the
// three display id sources and the list match, the GPIO reader, the camera request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "hardwareinfo/Probes.h"

using namespace com::qv::hardwareInfo;
using namespace hwtest;

namespace {

// Touch panel sources in the order they are tried. The second is read when the first is absent or
// empty, but not when the first opened and its content was refused.
const char kTp1[] = "/sys/class/tpinfo/tpinfo_ic_info";
const char kTp2[] = "/sys/class/i2c-dev/i2c-2/device/2-005d/tp_ic_info";
// Display id sources in the order they are tried: a register value of exactly three bytes, a flag
// cell, then a pair of GPIO numbers. The first source that yields an id settles it, even when the
// list has no entry for that id.
const char kLcdId[] = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/id";
const char kLcdFlag[] = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/hwid-flag";
const char kDsiId1[] = "/proc/device-tree/dsi@ff450000/dsi,id1";
const char kDsiId2[] = "/proc/device-tree/dsi@ff450000/dsi,id2";
const char kExport[] = "/sys/class/gpio/export";
const char kUnexport[] = "/sys/class/gpio/unexport";

// A probe's outcome as "true:TEXT" or "false:TEXT", the text starting as "keep".
template <typename Probe>
std::string probeText(Probe probe) {
    // A failing probe has to leave its argument untouched, which the failing cases pin as exactly
    // "false:keep". A probe that cleared or half filled the text before giving up would show up
    // here.
    std::string out = "keep";
    bool ok = probe(out);
    return boolText(ok) + ":" + out;
}

struct ProbeCase {
    const char* name;
    Files files;
    std::string answer;
    std::vector<std::string> lines;     // in this order
    std::vector<std::string> absent{};  // lines that must not appear
};

// gtest finds this through argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ProbeCase. Without it gtest would dump the bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

// Compares the answer exactly but the log by selection: a row may leave out lines that the probe
// also writes, so a line that must not come has to be named in absent.
void checkCase(const ProbeCase& c, const Outcome& o) {
    EXPECT_EQ(o.answer, c.answer) << o.text();
    EXPECT_TRUE(o.inOrder(c.lines)) << o.text();
    for (const std::string& line : c.absent) EXPECT_FALSE(o.has(line)) << line << "\n" << o.text();
}

class TouchPanel : public testing::TestWithParam<ProbeCase> {};

TEST_P(TouchPanel, Sources) {
    layOut(GetParam().files);
    checkCase(GetParam(), inChild({}, [] { return probeText(getTpInfo); }));
}

// A line splits at its first colon, and a later line with the same key wins: "type:a", "type:
// b:c", "id:2", "id:\t3\r" gives " b:c-3", the type with its blank kept and the id read as a
// number. A missing id counts as -1, hence "tpx--1"; a missing type leaves the front empty, hence
// "-7". A key other than type and id fails the probe, and so does an empty line in the middle,
// whose key is empty.
INSTANTIATE_TEST_SUITE_P(
        Probes, TouchPanel,
        testing::Values(ProbeCase{"SecondSourceWhenFirstAbsent",
                                  {{kTp2, "type:tpx\nid: 1 \n"}},
                                  "true:tpx-1",
                                  {std::string("W Unable to open file: ") + kTp1,
                                   std::string("D get tp info from ") + kTp2,
                                   "D tp_ic_info: key=type, value=tpx",
                                   "D tp_ic_info: key=id, value= 1 ", "I take tp info: tpx-1"}},
                        ProbeCase{"OtherKeyFailsWithoutSecondSource",
                                  {{kTp1, "type:tpx\nvendor:x\n"}, {kTp2, "type:y\nid:1\n"}},
                                  "false:keep",
                                  {"D tp_ic_info: key=vendor, value=x", "E fail to take tp info"},
                                  {std::string("D get tp info from ") + kTp2}},
                        ProbeCase{"MissingIdIsMinusOne", {{kTp1, "type:tpx"}}, "true:tpx--1", {}},
                        ProbeCase{"EmptyLineInTheMiddleFails",
                                  {{kTp1, "type:a\n\nid:1\n"}},
                                  "false:keep",
                                  {"D tp_ic_info: key=, value=", "E fail to take tp info"}},
                        ProbeCase{"LaterLineOverridesTypeKeepsBlanksAndColons",
                                  {{kTp1, "type:a\ntype: b:c\nid:2\nid:\t3\r"}},
                                  "true: b:c-3",
                                  {}},
                        ProbeCase{"BothAbsent",
                                  {},
                                  "false:keep",
                                  {std::string("W Unable to open file: ") + kTp1,
                                   std::string("W Unable to open file: ") + kTp2,
                                   "E get tp info error: tpinfo_ic_info not found"}},
                        ProbeCase{"EmptyFirstSourceCountsAsAbsent",
                                  {{kTp1, ""}, {kTp2, "id:7\n"}},
                                  "true:-7",
                                  {std::string("D get tp info from ") + kTp2}}),
        [](const auto& info) { return info.param.name; });

// The display list comes from the catalogue's "lcd" names.
Files withLcdList(Files files, const std::string& list) {
    // Overwrites a catalogue already in files. The list goes into the XML as it is, so it must not
    // contain characters such as < or &.
    files["/vendor/etc/hardwareInfo.xml"] = "<x><hardwre_info index=\"1\"><hw Peripheral=\"lcd\">" +
                                            list + "</hw></hardwre_info></x>";
    return files;
}

class Display : public testing::TestWithParam<ProbeCase> {};

// Runs through afterInit, unlike the touch panel cases, because the names to match come from the
// catalogue. The answer is the text of the matching entry, not the id.
TEST_P(Display, IdSourcesAndList) {
    layOut(GetParam().files);
    checkCase(GetParam(), afterInit(boardProps(), [] { return probeText(getLcdInfoFromXml); }));
}

// As long as a valid register value, so the value itself has to be refused: the log shows the
// register being read, then the flag taking over.
const std::string kFF = "\xff\xff\xff";

// Register bytes fill the int from the top and leave the lowest byte zero: 00 00 01 is 1 << 8 =
// 256, and 80 00 00 is -2147483648. The entry "b--2147483648" does not match the latter, since it
// splits at the dashes and its second piece is empty. The two GPIO values form a number with the
// first as the high bit, so 1 and 0 give 2 and pick "d-2". An entry with a different number is
// logged as "Failed to convert" and the search goes on. In "p- 4 -x" the second piece is trimmed
// to 4.
INSTANTIATE_TEST_SUITE_P(
        Probes, Display,
        testing::Values(
                ProbeCase{"RegisterFillsUpperBytes",
                          withLcdList({{kLcdId, std::string("\0\0\1", 3)}}, "lcdx-256,lcdy-3"),
                          "true:lcdx-256",
                          {std::string("D get lcd info from ") + kLcdId,
                           "I Try to get lcd id by reg"},
                          {std::string("W Unable to open file: ") + kLcdFlag}},
                ProbeCase{"HighRegisterByteIsDefined",
                          withLcdList({{kLcdId, std::string("\x80\0\0", 3)}}, "a-1,b--2147483648"),
                          "false:keep",
                          {"I Try to get lcd id by reg", "E Failed to convert 1 to int",
                           "E Failed to convert  to int"}},
                ProbeCase{
                        "AllOnesRegisterFallsBackToFlag",
                        withLcdList({{kLcdId, kFF}, {kLcdFlag, cell(3)}}, "a-1,b-3"),
                        "true:b-3",
                        {std::string("D get lcd info from ") + kLcdId, "D val: 0x3", "D flag: 0x3",
                         "I Try to get lcd id by hwid-flag", "E Failed to convert 1 to int"},
                        {"I Try to get lcd id by reg"}},
                ProbeCase{"RegisterOfOtherLengthFallsBack",
                          withLcdList({{kLcdId, cell(1)}, {kLcdFlag, cell(1)}}, "a-1"),
                          "true:a-1",
                          {"I Try to get lcd id by hwid-flag"},
                          {std::string("D get lcd info from ") + kLcdId}},
                ProbeCase{"NegativeFlagFallsBackToGpios",
                          withLcdList({{kLcdFlag, cell(0x80000000)},
                                       {kDsiId1, cell(10)},
                                       {kDsiId2, cell(11)},
                                       {"/sys/class/gpio/gpio10/value", "1\n"},
                                       {"/sys/class/gpio/gpio11/value", "0\n"}},
                                      "c-0,d-2"),
                          "true:d-2",
                          {"D val: 0x80000000", "E Fail to get flag from hwid-flag",
                           "D Read hw id gpios val (dis,id:val)(10:1) from "
                           "/proc/device-tree/dsi@ff450000/dsi,id1",
                           "D Read hw id gpios val (dis,id:val)(11:0) from "
                           "/proc/device-tree/dsi@ff450000/dsi,id2",
                           "I Try to get lcd id by dsi-id", "E Failed to convert 0 to int"}},
                ProbeCase{"SecondGpioOnlyAfterFirst",
                          withLcdList({{kDsiId2, cell(11)}, {"/sys/class/gpio/gpio11/value", "0"}},
                                      "c-0"),
                          "false:keep",
                          {"E Fail to get flag from hwid-flag",
                           std::string("E Fail to open dsi id: ") + kDsiId1, "E Fail to get dsi id",
                           "E Fail to get lcd id, no more feedback", "E Fail to get lcdid"},
                          {std::string("W Unable to open file: ") + kDsiId2}},
                ProbeCase{"NullList",
                          withLcdList({{kLcdFlag, cell(2)}}, "null"),
                          "false:keep",
                          {"W LCD info is not parse ID. null"}},
                ProbeCase{"EntryForms",
                          withLcdList({{kLcdFlag, cell(3)}}, ",x-,y,-3"),
                          "true:-3",
                          {"W LCD info is not in IC-ID format.", "W LCD info is not parse ID. x-",
                           "W LCD info is not parse ID. y"}},
                ProbeCase{"SecondPieceTrimmedEntryWhole",
                          withLcdList({{kLcdFlag, cell(4)}}, "p- 4 -x"),
                          "true:p- 4 -x",
                          {}},
                ProbeCase{"RegisterIdWithoutEntryEndsTheProbe",
                          withLcdList({{kLcdId, std::string("\0\0\2", 3)}, {kLcdFlag, cell(1)}},
                                      "a-1"),
                          "false:keep",
                          {"E Failed to convert 1 to int"},
                          {std::string("W Unable to open file: ") + kLcdFlag}}),
        [](const auto& info) { return info.param.name; });

struct GpioCase {
    const char* name;
    Files files;
    std::string node;  // the dsi,id node's content; not written when empty
    std::string answer;
    std::vector<std::string> lines;
    // A file listed with empty content proves that nothing was written to it, which is how the
    // rows show that no export or unexport took place.
    Files after{};                       // files and their content after the read
    std::vector<std::string> missing{};  // paths that must not exist after the read
};

void PrintTo(const GpioCase& c, std::ostream* os) {
    *os << c.name;
}

class GpioReader : public testing::TestWithParam<GpioCase> {};

TEST_P(GpioReader, ValueAndExport) {
    const GpioCase& c = GetParam();
    Files files = c.files;
    if (!c.node.empty()) files[kDsiId1] = c.node;
    layOut(files);
    Outcome o = inChild({}, [] {
        // Lies outside 0 and 1, the values the reader accepts, so "false:7" proves that a failed
        // read left the argument alone. It has nothing to do with gpio 7 in some rows.
        int value = 7;
        bool ok = getGpioValFromDsiId(kDsiId1, value);
        return boolText(ok) + ":" + std::to_string(value);
    });
    EXPECT_EQ(o.answer, c.answer) << o.text();
    EXPECT_TRUE(o.inOrder(c.lines)) << o.text();
    for (const auto& [path, content] : c.after) EXPECT_EQ(readFile(path), content) << path;
    for (const std::string& path : c.missing) EXPECT_FALSE(exists(path)) << path;
}

const std::string kPath = kDsiId1;

// The value file is tried first. If it cannot be opened, the reader writes the number to export,
// writes "in" to the direction file and tries the value again. If that fails too, export holds "7"
// and unexport stays empty, so the gpio remains exported. Number 128 is refused without an export,
// even though its value file exists. For the value "2\n" the message takes in the newline and so
// appears in the log as two lines, "Failed to convert 2" and " to int".
INSTANTIATE_TEST_SUITE_P(
        Probes, GpioReader,
        testing::Values(
                GpioCase{"ReadableValueIsNotExported",
                         {{"/sys/class/gpio/gpio9/value", " 1 \n"}, {kExport, ""}},
                         cell(9),
                         "true:1",
                         {"D Read hw id gpios val (dis,id:val)(9:1) from " + kPath},
                         {{kExport, ""}}},
                GpioCase{"FirstFourBytesName",
                         {{"/sys/class/gpio/gpio9/value", "0"}},
                         cell(9) + cell(100),
                         "true:0",
                         {}},
                GpioCase{"ValueOtherThanZeroOrOne",
                         {{"/sys/class/gpio/gpio9/value", "2\n"}},
                         cell(9),
                         "false:7",
                         {"E Failed to convert 2", "E  to int",
                          "E Fail to get gpio value from gpio: 9"}},
                GpioCase{"NumberFromOneTwentyEightIsInvalid",
                         {{"/sys/class/gpio/gpio128/value", "1"}, {kExport, ""}},
                         cell(128),
                         "false:7",
                         {"E Invalid gpio: 128", "E Fail to get gpio value from gpio: 128"},
                         {{kExport, ""}}},
                GpioCase{"MissingNode", {}, "", "false:7", {"E Fail to open dsi id: " + kPath}},
                GpioCase{"ShortNode",
                         {},
                         std::string("\0\x09", 2),
                         "false:7",
                         {"E Invalid dsi id: " + kPath + " holds 2 bytes, a GPIO number needs 4"}},
                GpioCase{
                        "NoExportNode",
                        {},
                        cell(7),
                        "false:7",
                        {"W Unable to open file: /sys/class/gpio/gpio7/value",
                         "W Unable to open gpio path: /sys/class/gpio/gpio7/value, ready to export",
                         "E Failed to export gpio: 7", "E Fail to get gpio value from gpio: 7"}},
                GpioCase{"ExportThatCreatesNothing",
                         {{kExport, ""}},
                         cell(7),
                         "false:7",
                         {"E Failed to set gpio direction: 7",
                          "E Fail to get gpio value from gpio: 7"},
                         {{kExport, "7"}}},
                GpioCase{"ValueStillMissingStaysExported",
                         {{kExport, ""}, {kUnexport, ""}, {"/sys/class/gpio/gpio7/direction", ""}},
                         cell(7),
                         "false:7",
                         {"E Unable to get gpio val: /sys/class/gpio/gpio7/value",
                          "E Fail to get gpio value from gpio: 7"},
                         {{kExport, "7"},
                          {"/sys/class/gpio/gpio7/direction", "in"},
                          {kUnexport, ""}}}),
        [](const auto& info) { return info.param.name; });

TEST(Probes, CameraWithoutAnsweringNodeIsSilent) {
    // A node that is no camera module refuses the request (ENOTTY), like a missing one.
    layOut({{"/dev/v4l-subdev0", "x"}, {"/dev/v4l-subdev3", ""}});
    Outcome o = inChild({}, [] { return probeText(getInternalCameraInfo); });
    EXPECT_EQ(o.answer, "false:keep");
    // Silence is part of what is tested: the touch and display probes log sources they cannot
    // open, whereas a board without a camera leaves no line here.
    EXPECT_TRUE(o.log.empty()) << o.text();
}

TEST(Probes, CameraNameStaysInsideTheRecord) {
    // There is no zero byte in the record, so the size alone bounds the name. A function that
    // looked for a terminator would run past the end of the vector.
    std::vector<char> record(3766, 'A');
    EXPECT_EQ(cameraNameFromRecord(record.data(), record.size()), std::string(3766, 'A'));
    // Nine bytes are the six of the name, a zero and "xy", without the literal's own terminator.
    // The name ends at the first zero, so "xy" and the remaining A's are ignored.
    memcpy(record.data(), "gc5035\0xy", 9);
    EXPECT_EQ(cameraNameFromRecord(record.data(), record.size()), "gc5035");
}

TEST(Probes, ReadEntireFileKeepsEveryByte) {
    // The length is given because the constructor would otherwise stop at the zero byte and drop
    // it together with the b.
    std::string bytes("a\r\n\0b", 5);
    // Brings the file to 10005 bytes, so a reader with a buffer of a few kilobytes has to loop.
    bytes += std::string(10000, 'z');
    layOut({{"/vendor/etc/blob", bytes}, {"/vendor/etc/empty", ""}});
    Outcome o = inChild({}, [] {
        std::vector<char> whole = readEntireFile("/vendor/etc/blob");
        std::vector<char> empty = readEntireFile("/vendor/etc/empty");
        std::vector<char> missing = readEntireFile("/vendor/etc/missing");
        return std::string(whole.begin(), whole.end()) + "|" + std::to_string(empty.size()) +
               std::to_string(missing.size());
    });
    EXPECT_EQ(o.answer, bytes + "|00");
    // Comparing the entire log also proves that the empty file was read without a warning. The
    // returned vectors cannot tell the two apart, as both have size 0.
    EXPECT_EQ(o.log, std::vector<std::string>{"W Unable to open file: /vendor/etc/missing"});
}

}  // namespace
