// Update time stamp check on fixture files: the zero time stamp, sections and their
// probes, data line rules, the dump and the final comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "hardwareinfo/HardwareMatch.h"
#include "hardwareinfo/Timestamp.h"

using namespace com::qv::hardwareInfo;
using namespace hwtest;

namespace {

const char kFile[] = "/vendor/etc/hardware_timestamp.txt";
const std::string kPath = kFile;

// Touch panel gt-1 and display b-3 are fitted; no camera answers.
Files fittedBoard(const std::string* timestamps) {
    // The touch node gives gt-1, and flag 3 picks b-3 from the list. The display's register node
    // is left out, so the flag decides.
    Files files = {
            {"/vendor/etc/hardwareInfo.xml",
             "<x><hardwre_info index=\"1\"><hw Peripheral=\"lcd\">a-1,b-3</hw></hardwre_info></x>"},
            {"/sys/class/tpinfo/tpinfo_ic_info", "type:gt\nid:1\n"},
            {"/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/hwid-flag", cell(3)},
    };
    // A null pointer means no file; a pointer to an empty string would create an empty one.
    if (timestamps != nullptr) files[kFile] = *timestamps;
    return files;
}

struct TimestampCase {
    const char* name;
    const char* file;  // nullptr: no file
    // Signed, so a negative stamp is compared as such: -4 is later than -5. Zero is refused as
    // invalid.
    int64_t otaTimeStamp;
    bool answer;
    std::vector<std::string> lines;     // in this order
    std::vector<std::string> absent{};  // lines that must not appear
};

void PrintTo(const TimestampCase& c, std::ostream* os) {
    *os << c.name;
}

class TimestampCheck : public testing::TestWithParam<TimestampCase> {};

// A zero stamp is refused before the file is opened, so ZeroIsInvalidBeforeTheFile sees no
// complaint about the missing file. Otherwise the file is worked through in order: a header runs
// the probe of its section at once, and the data lines below it are compared with that probe's
// answer. The dump and the comparison come after the last line, so a refusal midway leaves no
// dump.
TEST_P(TimestampCheck, Rules) {
    const TimestampCase& c = GetParam();
    // std::string cannot be built from a null pointer, so the empty text stands in here, and the
    // check in the next line decides whether the file exists.
    std::string content = c.file != nullptr ? c.file : "";
    layOut(fittedBoard(c.file != nullptr ? &content : nullptr));
    int64_t ota = c.otaTimeStamp;
    Outcome o = afterInit(boardProps(), [ota] { return boolText(_isLaterTimestamp(ota)); });
    EXPECT_EQ(o.answer, boolText(c.answer)) << o.text();
    EXPECT_TRUE(o.inOrder(c.lines)) << o.text();
    for (const std::string& line : c.absent) EXPECT_FALSE(o.has(line)) << line << "\n" << o.text();
}

// The fitted parts are gt-1 and b-3, so the limit is the larger of 100 and 250; the two 999 lines
// name parts that are not there. Stamp 251 passes and 250 fails, because the stamp has to be
// strictly later.
const char kTpAndLcd[] = "--TP\nxx-9,999\ngt-1,100\n--LCD\na-1,999\nb-3,250\n";
// Reported for a line without a comma, which includes a blank one. It has to follow kPath, since
// namespace-scope strings in a file are initialised in order of definition.
const std::string kParseError = "E Fail to parse " + kPath + " because cannot find \",\"";

// A line counts when its part equals the answer of its own section's probe, and the largest time
// wins: 10 and 300 for gt-1 make 200 too early. If no line counts, the check passes. Times follow
// strtol, so "120abc" is 120 and "abc" is 0; an empty time logs an error and counts as 0. Before
// the first header both the type and the expected part are empty, which is why ",50" counts. With
// CR LF endings the header name keeps its "\r" and is refused. WIFI is a known type without a
// probe, so it fails without the "Invalid Peripheral Type" line that "tp" gets.
INSTANTIATE_TEST_SUITE_P(
        Timestamp, TimestampCheck,
        testing::Values(
                TimestampCase{"ZeroIsInvalidBeforeTheFile",
                              nullptr,
                              0,
                              false,
                              {"D Enter Time match failed: otaTimeStamp is 0(INVALID VALUE)"},
                              {"E Fail to open " + kPath}},
                TimestampCase{"LaterThanEveryFittedPart",
                              kTpAndLcd,
                              251,
                              true,
                              {"D otaTimeStamp is 251", "I get timestamp info from " + kPath,
                               "I >>>hardware timestamp Dump Begin", "I Peripheral Type:  TP",
                               "I Earliest Support Time: 100", "I Peripheral Type:  LCD",
                               "I Earliest Support Time: 250", "I <<<hardware timestamp Dump End",
                               "I otaTimeStamp Match success: otaTimeStamp(251) later than  "
                               "maxEarliestSupportTime(250)"}},
                TimestampCase{"EqualIsNotLater",
                              kTpAndLcd,
                              250,
                              false,
                              {"I otaTimeStamp Match failed: otaTimeStamp(250) earlier than  "
                               "maxEarliestSupportTime(250)"}},
                TimestampCase{"NegativeTimeStampComparesSigned",
                              "--TP\ngt-1,-5\n",
                              -4,
                              true,
                              {"I Earliest Support Time: -5"}},
                TimestampCase{"NoFittedPartListed",
                              "--TP\nxx-1,500\n--LCD\nb-4,500\n",
                              1,
                              true,
                              {"I otaTimeStamp Match success: cannot find the timestamps of the "
                               "board peripherals in " +
                               kPath + ", default match success"}},
                TimestampCase{"EmptyTimeReadsZeroAndGoesOn",
                              "--TP\ngt-1,\n--LCD\nb-3,7",
                              8,
                              true,
                              {"E Fail to get timestamp in " + kPath, "I Earliest Support Time: 0",
                               "I Earliest Support Time: 7"}},
                TimestampCase{"TimeTextReadLikeStrtol",
                              "--TP\ngt-1, 120 \ngt-1,120abc\ngt-1,abc\n",
                              121,
                              true,
                              {"I Earliest Support Time: 120", "I Earliest Support Time: 120",
                               "I Earliest Support Time: 0"}},
                TimestampCase{"SamePartTwiceLargerCounts",
                              "--TP\ngt-1,10\ngt-1,300\n",
                              200,
                              false,
                              {"I otaTimeStamp Match failed: otaTimeStamp(200) earlier than  "
                               "maxEarliestSupportTime(300)"}},
                TimestampCase{"BlankLineRefuses",
                              "--TP\ngt-1,1\n\n--LCD\nb-3,1\n",
                              5,
                              false,
                              {kParseError},
                              {"I Peripheral Type:  TP"}},
                TimestampCase{
                        "BlankLineAtTheEndRefuses", "--TP\ngt-1,1\n\n", 5, false, {kParseError}},
                TimestampCase{"OneFinalNewlineIsHarmless", "--TP\ngt-1,1\n", 5, true, {}},
                TimestampCase{"CrLfHeaderIsNoName",
                              "--TP\r\ngt-1,1\r\n",
                              5,
                              false,
                              {"E Invalid Peripheral Type: TP\r", "E Fail to find TP\r in borad"}},
                TimestampCase{"HeaderWithoutName",
                              "--\ngt-1,1\n",
                              5,
                              false,
                              {"E Fail to find PeripheralType after \"--\" in " + kPath}},
                TimestampCase{"LowerCaseName",
                              "--tp\n",
                              5,
                              false,
                              {"E Invalid Peripheral Type: tp", "E Fail to find tp in borad"}},
                TimestampCase{"FailingProbeRefusesBeforeLaterSections",
                              "--INTERNAL_CAMERA\ngc5035,1\n--TP\ngt-1,1\n",
                              5,
                              false,
                              {"E Fail to find INTERNAL_CAMERA in borad"},
                              {"I take tp info: gt-1"}},
                TimestampCase{"SectionWithoutProbeRefuses",
                              "--TP\ngt-1,1\n--WIFI\nnone,1\n",
                              5,
                              false,
                              {"I take tp info: gt-1", "E Fail to find WIFI in borad"},
                              {"E Invalid Peripheral Type: WIFI"}},
                TimestampCase{"LinesMatchTheirOwnSection",
                              "--TP\ngt-1,100\nb-3,900\n--LCD\ngt-1,900\nb-3,50\n",
                              101,
                              true,
                              {"I otaTimeStamp Match success: otaTimeStamp(101) later than  "
                               "maxEarliestSupportTime(100)"}},
                TimestampCase{"LineBeforeAnyHeader",
                              ",50\n--TP\ngt-1,10\n",
                              60,
                              true,
                              {"I Peripheral Type:  ", "I Earliest Support Time: 50",
                               "I Peripheral Type:  TP"}},
                TimestampCase{"MissingFile",
                              nullptr,
                              5,
                              false,
                              {"W Unable to open file: " + kPath, "E Fail to open " + kPath}}),
        [](const auto& info) { return info.param.name; });

// The three calls share one child because the stored stamp lasts from call to call, and the first
// must run before a stamp is set. The list entry "wifi:other" does not match w1 in the catalogue,
// so the result hangs on the stamp alone.
TEST(Timestamp, MatchFallsBackToTheStoredTimeStamp) {
    std::string timestamps = "--TP\ngt-1,100\n";
    Files files = fittedBoard(&timestamps);
    // Replaces the display list with a wifi entry. This stamp file can do without the display, as
    // its single section is TP.
    files["/vendor/etc/hardwareInfo.xml"] =
            "<x><hardwre_info index=\"1\"><hw Peripheral=\"wifi\">w1</hw></hardwre_info></x>";
    layOut(files);
    Props props = boardProps();
    // Added for this test alone: the cases above call _isLaterTimestamp directly and do without
    // the property.
    props["ro.vendor.ota_enter_timestamp_check"] = "true";
    Outcome o = afterInit(props, [] {
        std::vector<android::String16> list = {android::String16("wifi:other")};
        std::string s = boolText(_isMatchHardwareInfo(list));
        // Equal to the 100 listed for gt-1, hence not later and still false; 101 below is the
        // first stamp that passes.
        _setOtaTimestamp(100);
        s += boolText(_isMatchHardwareInfo(list));
        _setOtaTimestamp(101);
        s += boolText(_isMatchHardwareInfo(list));
        return s;
    });
    EXPECT_EQ(o.answer, "falsefalsetrue") << o.text();
    // The order ties the answers to their causes: the first false comes from the stamp still being
    // 0, the second from the comparison with 100.
    EXPECT_TRUE(o.inOrder({"D Enter Time match failed: otaTimeStamp is 0(INVALID VALUE)",
                           "D otaTimeStamp is 100", "D otaTimeStamp is 101",
                           "I otaTimeStamp Match success: otaTimeStamp(101) later than  "
                           "maxEarliestSupportTime(100)"}))
            << o.text();
}

}  // namespace
