// Hardware match: the request log, the overlay, name and probe rules, the final scan,
// the timestamp gate, the working limits, the board's list and concurrent matches.
#include <gtest/gtest.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Fixture.h"
#include "hardwareinfo/HardwareInfo.h"
#include "hardwareinfo/HardwareMatch.h"
#include "hardwareinfo/Probes.h"
#include "qvhw/LogCapture.h"

using namespace com::qv::hardwareInfo;
using namespace hwtest;

namespace {

using Hw = std::vector<std::pair<std::string, std::string>>;

// Board index 1, overlay id 5 (boardProps), with these catalogue names.
Files board(const Hw& hw, Files files = {}) {
    // The overlay id equals the one in boardProps, so the names are applied at start-up without a
    // mismatch.
    std::string xml =
            "<x product=\"qv\"><hardwre_info index=\"1\" overlay_id=\"5\" hw_version=\"v\">";
    for (const auto& [type, names] : hw) {
        // Types and names go into the XML unescaped, so they must not contain markup characters
        // such as "&" or "<".
        xml += "<hw Peripheral=\"" + type + "\">" + names + "</hw>";
    }
    // The argument is a copy that may already hold device nodes; the catalogue is added beside
    // them, so one call describes the whole board.
    files["/vendor/etc/hardwareInfo.xml"] = xml + "</hardwre_info></x>";
    return files;
}

std::vector<android::String16> toList(const std::vector<std::string>& entries) {
    std::vector<android::String16> list;
    // The explicit length keeps an embedded NUL in the entry. The case with "wifi", a NUL and "x"
    // relies on it: cut at the NUL, the entry would no longer test a type that merely begins with
    // a known name.
    for (const std::string& e : entries) list.emplace_back(e.c_str(), e.size());
    return list;
}

// The camera sub-devices cannot answer in the unit sandbox; a case that needs a fitted
// sensor replaces only the camera probe.
std::string gCamera;
// The probe's only parameter is its output, so the sensor name has to reach it through a global.
// On false the output is left untouched, as for a probe that finds nothing.
bool fakeCamera(std::string& out) {
    if (gCamera.empty()) return false;
    out = gCamera;
    return true;
}
// The touch and display probes stay the real ones and read the fixture nodes, so a camera case
// still exercises them.
const PeripheralProbes kFakeCameraProbes = {getTpInfo, getLcdInfoFromXml, fakeCamera};

// One request against one board. The trailing members have defaults, so a case names only what it
// needs; the order of the members matters because the cases are written positionally.
struct MatchCase {
    const char* name;
    Files files;
    // Entries have the form type:names and are taken in order. For a repeated type the last one
    // decides: "wifi:w1" then "wifi:x" is refused on a w1 board, and the reverse order is
    // accepted. A mismatching overlay_id entry ends the request, so the entries after it are not
    // compared.
    std::vector<std::string> entries;
    bool answer;
    std::vector<std::string> lines;     // in this order
    std::vector<std::string> absent{};  // lines that must not appear
    // Shows the special meaning of "null" in a package's camera list: "x,null" accepts a fitted
    // gc5035, but "null" does not accept an ov5695.
    std::string camera{};               // a fitted sensor (fake camera probe) when set
    // Replaced by cases that need another overlay id, a skip switch or the timestamp check.
    Props props = boardProps();
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

// Start-up runs before the capture, so the outcome's log begins with the match itself. The case is
// captured by reference, which is fine because the child finishes before this returns.
Outcome runMatch(const MatchCase& c) {
    layOut(c.files);
    return afterInit(c.props, [&] {
        // Set in the child, so the parent's global stays empty and no sensor carries over to the
        // next case.
        gCamera = c.camera;
        // Without a sensor name the overload with the module's own probes runs, and its camera
        // probe fails because layOut has removed the sub-device nodes.
        bool ok = c.camera.empty() ? _isMatchHardwareInfo(toList(c.entries))
                                   : _isMatchHardwareInfo(toList(c.entries), kFakeCameraProbes);
        return boolText(ok);
    });
}

class HardwareMatch : public testing::TestWithParam<MatchCase> {};

// Checks the answer, the reasons in order and the rules that must have stayed silent. The answer
// alone would not do, since a refusal by name, by overlay or by a limit looks the same.
TEST_P(HardwareMatch, Rules) {
    const MatchCase& c = GetParam();
    Outcome o = runMatch(c);
    EXPECT_EQ(o.answer, boolText(c.answer)) << o.text();
    EXPECT_TRUE(o.inOrder(c.lines)) << o.text();
    for (const std::string& line : c.absent) EXPECT_FALSE(o.has(line)) << line << "\n" << o.text();
}

// The content "type:gt" and "id:3" is joined to "gt-3" by the probe. On a board whose catalogue
// says gt-1, "tp:gt-2,gt-3" therefore fails by name but passes by probe. With "tp:gt-2, gt-3" the
// second piece keeps its blank and the probe finds no match.
const char kTpNode[] = "/sys/class/tpinfo/tpinfo_ic_info";
// Holds one big-endian cell. With flag 3 and the catalogue names "a-1,b-3", the display probe
// accepts "lcd:b-3", although the name rule fails because a-1 is not in the package's list.
const char kFlagNode[] = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/hwid-flag";
// Logged when a peripheral was left unmatched and the timestamp check is off. Accepted requests
// and an overlay refusal do not get this far, so their cases list it as absent.
const std::string kSkipTimestamp =
        "I skip hw timestamp check, beacause ro.vendor.ota_enter_timestamp_check is not set to "
        "true";

// Enables the timestamp fallback for boards that failed by name. No case here stores a package
// time stamp, so the check sees 0 and refuses; the cases only show whether it was reached, which a
// fitted camera other than the default prevents.
Props withTimestampCheck() {
    Props p = boardProps();
    p["ro.vendor.ota_enter_timestamp_check"] = "true";
    return p;
}

// Every piece of the board's name must occur in the package's text: board "w1 w3" fails against
// "w1", while board "ab" passes against "xabc". A probe can turn a failed name into a match but
// does not undo a match. The limits are tested on both sides: 7 + 94 = 101 bytes pass and 4 + 98 =
// 102 are refused; for overlay ids 1 + 62 = 63 pass and 1 + 63 = 64 are refused. The latter entry
// has only 75 bytes, so the entry limit does not interfere.
INSTANTIATE_TEST_SUITE_P(
        Match, HardwareMatch,
        testing::Values(
                MatchCase{"EmptyListOnNullBoard",
                          board({}),
                          {},
                          true,
                          {},
                          {"I wifi flag is unmatch"}},
                MatchCase{"EmptyListLeavesBoardUnmatched",
                          board({{"wifi", "w1"}, {"bt", "b1"}}),
                          {},
                          false,
                          {"I wifi flag is unmatch", kSkipTimestamp},
                          {"I bt flag is unmatch"}},
                MatchCase{"NamesAndFailingProbe",
                          board({{"wifi", "w2"}, {"tp", "t1"}}),
                          {"wifi:w1,w2", "tp:t1"},
                          true,
                          {"E get tp info error: tpinfo_ic_info not found", "E Fail to get tpinfo",
                           "I isTpMatchByTpInfo: match"},
                          {kSkipTimestamp}},
                MatchCase{
                        "BoardNameIsASubstring", board({{"wifi", "ab"}}), {"wifi:xabc"}, true, {}},
                MatchCase{"EveryBoardPieceMustOccur",
                          board({{"wifi", "w1 w3"}}),
                          {"wifi:w1"},
                          false,
                          {"E isPeripheraloneByOneMatch:peripheralNameInited:w1 w3 not match "
                           "peripheralNameOta:w1",
                           "E isPeripheralMatch,typeName:wifi,w1 w3 inited,w1 given",
                           "I wifi flag is unmatch", kSkipTimestamp}},
                MatchCase{"ProbeRaisesFlag",
                          board({{"tp", "gt-1"}}, {{kTpNode, "type:gt\nid:3\n"}}),
                          {"tp:gt-2,gt-3"},
                          true,
                          {"E isPeripheralMatch,typeName:tp,gt-1 inited,gt-2,gt-3 given",
                           "I take tp info: gt-3", "I isTpMatchByTpInfo: match"}},
                MatchCase{"ProbePiecesAreNotTrimmed",
                          board({{"tp", "gt-1"}}, {{kTpNode, "type:gt\nid:3\n"}}),
                          {"tp:gt-2, gt-3"},
                          false,
                          {"I isTpMatchByTpInfo: unmatch", "I tp flag is unmatch"}},
                MatchCase{"ProbeNeverLowersFlag",
                          board({{"tp", "gt-1"}}, {{kTpNode, "type:gt\nid:3\n"}}),
                          {"tp:gt-1"},
                          true,
                          {"I take tp info: gt-3", "I isTpMatchByTpInfo: match"}},
                MatchCase{"DisplayProbe",
                          board({{"lcd", "a-1,b-3"}}, {{kFlagNode, cell(3)}}),
                          {"lcd:b-3"},
                          true,
                          {"E isPeripheralMatch,typeName:lcd,a-1,b-3 inited,b-3 given",
                           "I isLcdMatchByHwId: match"}},
                MatchCase{"CameraNullStandsForDefaultSensor",
                          board({{"internal_camera", "c1"}}),
                          {"internal_camera:x,null"},
                          true,
                          {"I isInternalCameraMatch: match"},
                          {},
                          "gc5035"},
                MatchCase{"CameraNullIsNotAnotherSensor",
                          board({{"internal_camera", "c1"}}),
                          {"internal_camera:null"},
                          false,
                          {"I isInternalCameraMatch: unmatch", "I internal_camera flag is unmatch"},
                          {},
                          "ov5695"},
                MatchCase{"CameraProbeFails",
                          board({{"internal_camera", "c1"}}),
                          {"internal_camera:c1"},
                          true,
                          {"E Fail to get internal camera", "I isInternalCameraMatch: match"}},
                MatchCase{"PackageNamesPeripheralBoardLacks",
                          board({}),
                          {"internal_camera:c1", "usb_camera:null"},
                          true,
                          {"I isPeripheralMatch,typeName:internal_camera,c1 given,null "
                           "inited,add abiltiy..."},
                          {"I isPeripheralMatch,typeName:usb_camera,null given,null inited,add "
                           "abiltiy..."}},
                MatchCase{"LaterEntryOfSameTypeWins",
                          board({{"wifi", "w1"}}),
                          {"wifi:w1", "wifi:x"},
                          false,
                          {"I wifi flag is unmatch"}},
                MatchCase{"LaterEntryOfSameTypeWinsBack",
                          board({{"wifi", "w1"}}),
                          {"wifi:x", "wifi:w1"},
                          true,
                          {}},
                MatchCase{"OverlayMismatchRefusesAtOnce",
                          board({{"wifi", "w1"}, {"bt", "b1"}}),
                          {"wifi:w1", "overlay_id:3,4", "bt:zz"},
                          false,
                          {"I isMatchoverlayId:0",
                           "E overlay ids(3,4) not include the one(5) on boards"},
                          {"E isPeripheralMatch,typeName:bt,b1 inited,zz given",
                           "I bt flag is unmatch", kSkipTimestamp}},
                MatchCase{"OverlayFound",
                          board({{"wifi", "w1"}}),
                          {"overlay_id: 4 ** 5,", "wifi:w1"},
                          true,
                          {"I isMatchoverlayId:1"}},
                MatchCase{"OverlayEmptyNamesNothing",
                          board({}),
                          {"overlay_id:"},
                          false,
                          {"I isMatchoverlayId:0",
                           "E overlay ids() not include the one(5) on boards"}},
                MatchCase{"OverlayIgnoredWithoutBoardId",
                          board({}),
                          {"overlay_id:3,4"},
                          true,
                          {},
                          {"I isMatchoverlayId:0"},
                          "",
                          {{"ro.vendor.hardwareinfo_index", "1"},
                           {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-9-OK"}}},
                MatchCase{"OtherTypesHaveNoEffect",
                          board({{"wifi", "w1"}}),
                          {"gpu:g1", "version:2", "wifi:w1", ":", "wifi2:x"},
                          true,
                          {}},
                MatchCase{"TypeWithEmbeddedNulIsNoType",
                          board({{"wifi", "w1"}}),
                          {std::string("wifi\0x:w1", 9)},
                          false,
                          {"I wifi flag is unmatch"}},
                MatchCase{"SkipAnswersTrueForAnyList",
                          board({{"wifi", "w1"}}),
                          {"overlay_id:3", "wifi:zz"},
                          true,
                          {"I skip  hw match,beacause ro.vendor.ota_skip_hw_info=true"},
                          {"I service get match peripherals,peripherals given:",
                           "I isMatchoverlayId:0"},
                          "",
                          {{"ro.vendor.hardwareinfo_index", "1"},
                           {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-5-OK"},
                           {"ro.vendor.ota_skip_hw_info", "true"}}},
                MatchCase{"SecondSupplierCameraClosesTimestampGate",
                          board({{"wifi", "w1"}}),
                          {},
                          false,
                          {"I wifi flag is unmatch",
                           "I enter hw timestamp failue, beacause is two supply camera"},
                          {"D Enter Time match failed: otaTimeStamp is 0(INVALID VALUE)"},
                          "c1",
                          withTimestampCheck()},
                MatchCase{"DefaultCameraOpensTimestampGate",
                          board({{"wifi", "w1"}}),
                          {},
                          false,
                          {"D Enter Time match failed: otaTimeStamp is 0(INVALID VALUE)"},
                          {},
                          "gc5035",
                          withTimestampCheck()},
                MatchCase{"NoCameraOpensTimestampGate",
                          board({{"wifi", "w1"}}),
                          {},
                          false,
                          {"I wifi flag is unmatch",
                           "D Enter Time match failed: otaTimeStamp is 0(INVALID VALUE)"},
                          {"I enter hw timestamp failue, beacause is two supply camera"},
                          "",
                          withTimestampCheck()},
                // Working limits: 101 bytes an entry, 63 bytes of overlay ids.
                MatchCase{"EntryAtLimit",
                          board({{"wifi", "w1"}}),
                          {"wifi:w1" + std::string(101 - 7, ' ')},
                          true,
                          {}},
                MatchCase{"EntryOverLimitRefused",
                          board({}),
                          {"gpu:" + std::string(98, 'g'), "wifi:w1"},
                          false,
                          {"E peripherals entry of 102 bytes is longer than 101: gpu:" +
                           std::string(98, 'g')}},
                MatchCase{"EntryWithoutColonRefused",
                          board({}),
                          {"wifi"},
                          false,
                          {"E peripherals entry without \":\": wifi"}},
                MatchCase{"OverlayIdsAtLimit",
                          board({}),
                          {"overlay_id:5" + std::string(62, ',')},
                          true,
                          {"I isMatchoverlayId:1"}},
                MatchCase{"OverlayIdsOverLimitRefused",
                          board({}),
                          {"overlay_id:5" + std::string(63, ',')},
                          false,
                          {"E overlay ids(5" + std::string(63, ',') +
                           ") of 64 bytes are longer than 63"},
                          {"I isMatchoverlayId:1"}}),
        [](const auto& info) { return info.param.name; });

// Pins the start of the log by position, which the ordered check cannot do: the request must be
// written, in the caller's order, before any rule reports.
TEST(Match, RequestIsLoggedBeforeTheRules) {
    // The wifi entry fails first and the overlay entry follows, which shows that a name mismatch
    // does not end the request: the overlay is still examined and the unmatched flag is reported
    // last.
    MatchCase c{"", board({{"wifi", "w1"}}), {"wifi:x", "overlay_id:5"}, false, {}};
    Outcome o = runMatch(c);
    // The first five lines are compared exactly; the rest is checked by order only, because the
    // dump of the whole table lies in between.
    std::vector<std::string> head(o.log.begin(), o.log.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{
                            "I service get match peripherals,peripherals given:", "I wifi:x",
                            "I overlay_id:5",
                            "I service  hardwareInfo inited:", "I >>>hardware info Dump Begin"}))
            << o.text();
    EXPECT_TRUE(o.inOrder({"I <<<hardware info Dump End",
                           "E isPeripheraloneByOneMatch:peripheralNameInited:w1 not match "
                           "peripheralNameOta:x",
                           "I isMatchoverlayId:1", "I wifi flag is unmatch"}))
            << o.text();
}

// Covers the list the board reports about itself, both as returned and as logged.
TEST(Match, BoardListInTableOrder) {
    // The longest name the table can hold. With "keyboard_ic:" the entry has 12 + 127 = 139 bytes,
    // more than the 101 allowed for an entry in a match request, so it shows that this list is not
    // cut to that limit.
    std::string longName(127, 'n');
    layOut(board({{"wifi", "w1 w2"}, {"keyboard_ic", longName}}));
    Outcome o = afterInit(boardProps(), [] {
        std::vector<android::String16> list;
        bool ok = _getHardwareInfo(list);
        std::string s = boolText(ok);
        // Converts each entry from UTF-16 to UTF-8. The std::string copies the text before the
        // temporary String8 is destroyed at the end of the statement.
        for (const android::String16& e : list) s += "|" + std::string(android::String8(e).c_str());
        return s;
    });
    // All eleven types are listed, with "null" for those the board lacks, so a caller gets a list
    // of the same length from every board.
    std::vector<std::string> entries = {"wifi:w1 w2",
                                        "codec:null",
                                        "tp:null",
                                        "internal_camera:null",
                                        "usb_camera:null",
                                        "bt:null",
                                        "lcd:null",
                                        "switch:null",
                                        "emmc:null",
                                        "led_ic:null",
                                        "keyboard_ic:" + longName};
    std::string expected = "true";
    std::vector<std::string> log = {
            "I service get peripherals(index=1,overlay id=5,xml hwVersions=v,product:qv):"};
    // Answer and log are built from the same entries, so the test also demands that both have the
    // same order and wording.
    for (const std::string& e : entries) {
        expected += "|" + e;
        log.push_back("I " + e);
    }
    EXPECT_EQ(o.answer, expected);
    // Whole-log equality: the header line and one line per entry, with nothing else.
    EXPECT_EQ(o.log, log);
}

// Matches on several binder threads at once answer as they do alone, and each match's
// log lines stay together, identical to those of a match run alone.
TEST(Match, ConcurrentMatchesLikeOneAtATime) {
    // The touch node reads gt-3 while the catalogue says gt-1, so the probe matters for the
    // outcome of some lists.
    layOut(board({{"wifi", "w1"}, {"tp", "gt-1"}}, {{kTpNode, "type:gt\nid:3\n"}}));
    Outcome o = afterInit(boardProps(), [] {
        // Chosen so that answers and logs differ: the first list passes through the probe (gt-3),
        // the second fails both by name and by probe (gt-2), and the third passes by name (gt-1).
        // A mix-up between threads would therefore show.
        const std::vector<std::vector<std::string>> lists = {
                {"wifi:w1", "tp:gt-3"}, {"wifi:w1", "tp:gt-2"}, {"wifi:w2 w1", "tp:x,gt-1"}};
        std::vector<bool> alone;
        std::vector<std::vector<qvhw::LogLine>> aloneLines;
        // Reference runs, done before any thread starts. The capture is local to each round, so
        // each block holds the lines of exactly one match.
        for (const auto& entries : lists) {
            qvhw::LogCapture capture;
            alone.push_back(_isMatchHardwareInfo(toList(entries)));
            aloneLines.push_back(capture.lines());
        }
        constexpr int kThreads = 6;
        constexpr int kRounds = 20;
        // One slot per thread, so the threads can write without a lock. The reference vectors are
        // only read while they run.
        std::vector<std::string> failures(kThreads);
        // A single capture for all threads, created before they start, records their lines in the
        // order they were logged.
        qvhw::LogCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop changes it; the rest is
            // captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    // Shifts the list by thread and round, so neighbouring threads work on
                    // different lists: in round 0, threads 0, 1 and 2 take lists 0, 1 and 2.
                    size_t which = (t + r) % lists.size();
                    if (_isMatchHardwareInfo(toList(lists[which])) != alone[which]) {
                        failures[t] = "answer differs for list " + std::to_string(which);
                    }
                }
            });
        }
        // Joining must precede reading the failures and the captured lines, both of which the
        // threads are still filling until then.
        for (std::thread& t : threads) t.join();
        for (const std::string& f : failures) {
            // Becomes the child's answer and so appears in the parent's comparison. Each return in
            // this lambda has to yield std::string, because the return type is deduced.
            if (!f.empty()) return f;
        }
        std::vector<qvhw::LogLine> lines = capture.lines();
        size_t pos = 0;
        int blocks = 0;
        // Splits the common log into blocks that each equal a lone run. The request lines at the
        // head of a block tell the lists apart. Each match logs at least its request, so a matched
        // block always moves the position forward.
        while (pos < lines.size()) {
            bool matched = false;
            for (const auto& block : aloneLines) {
                // The size test comes first so that the comparison cannot run past the end of the
                // captured lines.
                if (pos + block.size() <= lines.size() &&
                    std::equal(block.begin(), block.end(), lines.begin() + pos)) {
                    pos += block.size();
                    matched = true;
                    break;
                }
            }
            // One line of another match inside a block is enough to end up here, and the position
            // tells where the mixing began.
            if (!matched) return "lines from " + std::to_string(pos) + " match no lone run";
            ++blocks;
        }
        return std::string("blocks:") + std::to_string(blocks);
    });
    // 6 threads times 20 rounds give 120 blocks; a smaller number would mean that the lines of
    // some match were lost.
    EXPECT_EQ(o.answer, "blocks:120") << o.text();
}

}  // namespace
