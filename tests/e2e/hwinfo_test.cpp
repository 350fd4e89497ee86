// End to end: the hardware information service on simulated boards, through qvhwctl:
// transactions 1, 2 and 3, the display id read through the GPIO sysfs, the camera
// module's information request, and the time stamp fallback.
#include <algorithm>
#include <string>
#include <vector>

#include "Board.h"
#include "BoardTest.h"

namespace {

using namespace qvhw::e2e;

// Tests here put lists of peripheral entries to the service of a simulated board and compare the
// client's output, the trace of the board's device models and the service's log, so that a right
// answer reached by a wrong probe still fails. matchCall and demoWith build the question, and
// kTrue and kFalse are the raw replies to it. The DemoBoard tests share one running board, so they
// look only at what their own call added to the trace. The other tests start a board of their own,
// because they alter its description, its fitted parts or the stored time stamp.
const char kService[] = "com.qv.hardwareInfo.IHardwareInfoService";

// The demo board's list (boards/demo: variant 2 of its catalogue).
const std::vector<std::string> kDemoEntries = {
        "wifi:rtl8821cs ap6256",   "codec:es8388",    "tp:gt911-1,gt911-2",
        "internal_camera:gc5035",  "usb_camera:null", "bt:rtl8821cs ap6256",
        "lcd:ili9881c-0,jd9365-2", "switch:null",     "emmc:KLMAG1JETD*H26M52208",
        "led_ic:aw2016",           "keyboard_ic:null"};

// `qvhwctl call SERVICE 2` with the entries as a String16 vector.
std::vector<std::string> matchCall(const std::vector<std::string>& entries) {
    // The count goes first as an i32 and each entry follows as its own s16 pair, so entries A and
    // B give "call SERVICE 2 i32 2 s16 A s16 B". The count must equal the number of pairs, or the
    // service would read a vector of another length than was sent.
    std::vector<std::string> args = {"call", kService, "2", "i32", std::to_string(entries.size())};
    for (const std::string& e : entries) {
        args.push_back("s16");
        args.push_back(e);
    }
    return args;
}

// The demo's entries with one replaced.
std::vector<std::string> demoWith(const std::string& type, const std::string& names) {
    // Works on a copy, as kDemoEntries is also the expected list of other tests.
    std::vector<std::string> entries = kDemoEntries;
    for (std::string& e : entries) {
        // The colon is part of the comparison, so "lcd" tests the four characters "lcd:" and a
        // type that is only the beginning of another, as "led" is of "led_ic", replaces nothing. A
        // type that is not in the list leaves it unchanged without an error.
        if (e.compare(0, type.size() + 1, type + ":") == 0) e = type + ":" + names;
    }
    return entries;
}

// The first word is the status header and the second the bool. A refusal also has a zero header,
// so kFalse means that the service ran the match and said no, not that the call failed.
const char kTrue[] = "Result: Parcel(00000000 00000001   '........')\n";
const char kFalse[] = "Result: Parcel(00000000 00000000   '........')\n";

// Boards that only need the hardware information service start without the Zigbee probe
// and the radio key chip.
BoardRecipe quickBoard() {
    // Returned by value so that a test can add to it before it builds the board, as ProbeBoards
    // does with hardware and BoardWithoutCatalogue with removed.
    BoardRecipe recipe;
    recipe.props = {"ro.vendor.zigbee_check_enable=false", "ro.vendor.433_check_enable=false"};
    return recipe;
}

// Flattens the records of one device to "device event details" strings, so that a test can compare
// a whole record at once and pick records by position.
std::vector<std::string> traceTexts(const Board& board, const std::string& device) {
    std::vector<std::string> texts;
    for (const TraceRecord& r : board.trace(device)) texts.push_back(r.text());
    return texts;
}

// A single query without a retry: the line must already be in the log when the call under test has
// answered. Tests use waitForLog for lines that may arrive later.
bool hasLog(const Board& board, const std::string& text) {
    return !board.log(text).empty();
}

// The base class is given this type as its template argument and takes the recipe, the services
// and the lifetime from the static members. With a suite lifetime the log and trace grow from test
// to test, so a test must neither expect them to be empty nor leave the board changed for the next
// one.
class DemoBoard : public BoardTest<DemoBoard> {
  public:
    static BoardRecipe recipe() { return quickBoard(); }
    static std::vector<std::string> services() { return {kService}; }
    static constexpr BoardLifetime kLifetime = BoardLifetime::Suite;
};

// Checks the list twice: the raw reply for its layout in the parcel, then the hwinfo verb for the
// text and order of the entries.
TEST_F(DemoBoard, ListIsElevenEntriesInTableOrder) {
    Result call = board().ctl({"call", kService, "1"});
    // In the dump 0000000b is 11 entries and 00000015 is 21, the length of "wifi:rtl8821cs
    // ap6256". Each later word holds two UTF-16 units with the first in the low half: 00690077 is
    // 'w' (0x77) and then 'i' (0x69). Finding the text at position 0 checks only the start of the
    // output.
    ASSERT_EQ(0, call.exitCode) << call.err;
    // The success header, true, then a vector of 11 strings, the first of 21 units.
    EXPECT_EQ(0u, call.out.find("Result: Parcel(\n"
                                "  0x00000000: 00000000 00000001 0000000b 00000015 "
                                "'................'\n"
                                "  0x00000010: 00690077 00690066 0072003a 006c0074 "
                                "'w.i.f.i.:.r.t.l.'\n"))
            << call.out;
    Result list = board().ctl({"hwinfo"});
    ASSERT_EQ(0, list.exitCode) << list.err;
    std::string expected;
    for (const std::string& e : kDemoEntries) expected += e + "\n";
    EXPECT_EQ(expected, list.out);
    // The overlay id 3 logged here is the one that the overlay_id entries in the next tests are
    // compared with.
    EXPECT_TRUE(hasLog(board(),
                       "service get peripherals(index=2,overlay id=3,xml "
                       "hwVersions=V2.1,product:qv-demo):"))
            << board().diagnostics();
}

TEST_F(DemoBoard, OwnListMatches) {
    Result r = board().ctl(matchCall(kDemoEntries));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(kTrue, r.out);
    // The ids 4,3 include the board's 3, so the overlay entry does not refuse. The answer is false
    // because only wifi is given out of the eleven types.
    Result verb = board().ctl({"hwinfo", "match", "overlay_id:4,3", kDemoEntries[0]});
    EXPECT_EQ("false\n", verb.out) << "the other types stay unmatched";
    EXPECT_EQ(3, verb.exitCode) << "a false match is the service's failure answer";
}

// The rest of the list is the one that OwnListMatches shows to be accepted, so the refusal can
// only come from the added entry, whose ids 4 and 5 leave out the board's 3.
TEST_F(DemoBoard, OverlayIdRefuses) {
    std::vector<std::string> entries = kDemoEntries;
    entries.push_back("overlay_id:4,5");
    EXPECT_EQ(kFalse, board().ctl(matchCall(entries)).out);
    EXPECT_TRUE(board().waitForLog("overlay ids(4,5) not include the one(3) on boards"));
}

// The display id comes from the hardware-id GPIOs: each is exported, set to input,
// read and unexported again.
TEST_F(DemoBoard, DisplayIdThroughGpioExport) {
    size_t before = board().trace("gpio").size();
    Result r = board().ctl(matchCall(demoWith("lcd", "jd9365-2")));
    EXPECT_EQ(kTrue, r.out) << r.err << board().diagnostics();
    std::vector<std::string> gpio;
    // Reads of a value file are traced under the device "node" with the path in the details, so
    // filtering by device alone would lose them. Walking the whole trace keeps both kinds in their
    // common order.
    for (const TraceRecord& t : board().trace()) {
        if (t.device == "gpio" || t.text().find("/sys/class/gpio") != std::string::npos) {
            gpio.push_back(t.text());
        }
    }
    ASSERT_GE(gpio.size(), before);
    // Two GPIOs with four records each make eight. Only the tail is compared, because earlier
    // tests on the shared board may have read the display id too. The min keeps the iterator
    // inside the vector when there are fewer records, so the comparison fails instead of reading
    // out of range.
    std::vector<std::string> last(gpio.end() - std::min<size_t>(8, gpio.size()), gpio.end());
    EXPECT_EQ((std::vector<std::string>{
                      "gpio export 65", "gpio direction 65 in",
                      "node read /sys/class/gpio/gpio65/value \"1\\n\"", "gpio unexport 65",
                      "gpio export 66", "gpio direction 66 in",
                      "node read /sys/class/gpio/gpio66/value \"0\\n\"", "gpio unexport 66"}),
              last);
    EXPECT_TRUE(hasLog(board(), "isLcdMatchByHwId: match")) << board().diagnostics();
    // The levels 1 and 0 are those that select jd9365-2, and "exported no" confirms that the probe
    // left neither GPIO exported.
    Result state = board().ctl({"sim", "gpio"});
    EXPECT_EQ(
            "gpio 65 value 1 exported no direction in\ngpio 66 value 0 exported no direction in\n",
            state.out);
}

TEST_F(DemoBoard, CameraInformationRequest) {
    // Earlier tests on the shared board have already asked the camera, so the new records are
    // found by their offset from this count.
    size_t before = board().trace("camera").size();
    // The entry does not name the fitted gc5035. It is the null in the list that lets it pass:
    // ov5695 alone is refused in SimControlsChangeTheFittedParts.
    Result r = board().ctl(matchCall(demoWith("internal_camera", "ov5695,null")));
    EXPECT_EQ(kTrue, r.out) << r.err << board().diagnostics();
    std::vector<std::string> camera = traceTexts(board(), "camera");
    // Exactly two requests: -ENODEV from subdev0 does not end the probe, and the name from subdev1
    // does.
    ASSERT_EQ(before + 2, camera.size());
    EXPECT_EQ("camera ioctl /dev/v4l-subdev0 0x8eb656c0 -ENODEV", camera[before]);
    EXPECT_EQ("camera ioctl /dev/v4l-subdev1 0x8eb656c0 0 \"gc5035\"", camera[before + 1]);
    EXPECT_TRUE(hasLog(board(), "isInternalCameraMatch: match")) << board().diagnostics();
}

TEST_F(DemoBoard, OtherCodesGoToTheBaseClass) {
    Result r = board().ctl({"call", kService, "4"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("UNKNOWN_TRANSACTION")) << r.err;
    // A count of -1 stands for a null vector. The reply then starts with fffffffc, which is -4 as
    // a signed word, binder's null pointer exception, in place of the zero header.
    Result null = board().ctl({"call", kService, "2", "i32", "-1"});
    EXPECT_EQ(0u, null.out.find("Result: Parcel(fffffffc ")) << null.out;
}

// A package that misses the fitted touch panel is accepted only when it is newer than
// every fitted part's earliest time (gt911-2, jd9365-2 and gc5035 in the demo's file).
TEST(HardwareInfo, TimestampFallbackAfterSetOtaTimestamp) {
    // Uses its own board, since the stored time stamp would change the answers of later tests on a
    // shared one.
    Board board(quickBoard());
    ASSERT_TRUE(board.start({kService}));
    std::vector<std::string> entries = demoWith("tp", "gt911-1");
    EXPECT_EQ(kFalse, board.ctl(matchCall(entries)).out);
    EXPECT_TRUE(board.waitForLog("Enter Time match failed: otaTimeStamp is 0(INVALID VALUE)"));

    // Sets exactly the latest of the parts' earliest times. The comparison is strict, so an equal
    // time stamp is still refused, and 1577836801 below is the smallest that passes.
    Result set = board.ctl({"call", kService, "3", "i64", "1577836800"});
    EXPECT_EQ("Result: Parcel(00000000    '....')\n", set.out) << set.err;
    EXPECT_EQ(kFalse, board.ctl(matchCall(entries)).out);
    EXPECT_TRUE(
            board.waitForLog("otaTimeStamp Match failed: otaTimeStamp(1577836800) earlier "
                             "than  maxEarliestSupportTime(1577836800)"))
            << board.diagnostics();

    EXPECT_EQ(0, board.ctl({"hwinfo", "timestamp", "1577836801"}).exitCode);
    EXPECT_EQ(kTrue, board.ctl(matchCall(entries)).out);
    EXPECT_TRUE(
            board.waitForLog("otaTimeStamp Match success: otaTimeStamp(1577836801) later "
                             "than  maxEarliestSupportTime(1577836800)"))
            << board.diagnostics();
    // This time is lower than the 1577836800 of the decision, which shows that the maximum over
    // the parts counts and not just one part's time.
    EXPECT_TRUE(board.waitForLog("Earliest Support Time: 1561939200"));
    EXPECT_TRUE(board.stopCleanly());
}

// The GPIO model answers as the kernel's GPIO sysfs does, also to other writers than the
// daemon's probe (a root shell on the board through the shell service; the refusals show
// in the trace, as the shell does not report a failed close of a redirection).
TEST(HardwareInfo, GpioSysfsAnswersAsTheKernel) {
    Board board(quickBoard());
    ASSERT_TRUE(board.start({kService, "com.qv.shell.IShellService"}));
    // The order matters: the second export and second unexport need the first to have succeeded,
    // "high" makes the line an output so that 0 can be written, and "in" makes the next write
    // fail.
    const std::string script =
            "cd /sys/class/gpio; echo 65 > export; echo 65 > export; echo 7 > export; "
            "echo high > gpio65/direction; cat gpio65/value; echo 0 > gpio65/value; "
            "cat gpio65/value; echo in > gpio65/direction; echo 1 > gpio65/value; "
            "echo 65 > unexport; echo 65 > unexport; ls";
    Result r = board.ctl({"shell", script});
    // The first cat prints 1 because "high" also sets the level, the second prints the 0 written
    // since. The final ls shows no gpio65, as unexport removes its directory.
    EXPECT_EQ("1\n0\nexport\nunexport\n", r.out) << r.err;
    std::vector<std::string> gpio;
    for (const TraceRecord& t : board.trace()) {
        if (t.device == "gpio" || t.details.find("/sys/class/gpio/") == 0) gpio.push_back(t.text());
    }
    // Accepted and refused steps are compared as one sequence, so an extra or missing record fails
    // too; a refused step carries its errno at the end.
    EXPECT_EQ((std::vector<std::string>{
                      "gpio export 65", "gpio export 65 -EBUSY", "gpio export 7 -EINVAL",
                      "gpio direction 65 high", "node read /sys/class/gpio/gpio65/value \"1\\n\"",
                      "node write /sys/class/gpio/gpio65/value \"0\\n\"",
                      "node read /sys/class/gpio/gpio65/value \"0\\n\"", "gpio direction 65 in",
                      "node write-error /sys/class/gpio/gpio65/value \"1\\n\" -EPERM",
                      "gpio unexport 65", "gpio unexport 65 -EINVAL"}),
              gpio);
}

// qvhwctl sim changes the parts that the probes find on a running board.
TEST(HardwareInfo, SimControlsChangeTheFittedParts) {
    Board board(quickBoard());
    ASSERT_TRUE(board.start({kService}));
    // Must come before the first match: both request counts are still 0, so start-up has not asked
    // the cameras.
    EXPECT_EQ("subdev0 -ENODEV requests 0\nsubdev1 gc5035 requests 0\n",
              board.ctl({"sim", "camera"}).out);
    // The same question is refused, the part is changed, and the question is then accepted on the
    // running daemon. An answer kept from the first probe would fail here.
    EXPECT_EQ(kFalse, board.ctl(matchCall(demoWith("internal_camera", "ov5695"))).out);
    EXPECT_EQ("ok\n", board.ctl({"sim", "camera", "set", "1", "ov5695"}).out);
    EXPECT_EQ(kTrue, board.ctl(matchCall(demoWith("internal_camera", "ov5695"))).out);
    EXPECT_EQ(kFalse, board.ctl(matchCall(demoWith("lcd", "ili9881c-0"))).out);
    // The demo's levels 1 and 0 become 0 and 0, which select ili9881c-0 instead of jd9365-2.
    EXPECT_EQ("ok\n", board.ctl({"sim", "gpio", "set", "65", "0"}).out);
    EXPECT_EQ(kTrue, board.ctl(matchCall(demoWith("lcd", "ili9881c-0"))).out);
    // The board's GPIOs are 65 and 66, so setting 64 must be refused.
    EXPECT_EQ(1, board.ctl({"sim", "gpio", "set", "64", "0"}).exitCode);
}

TEST(HardwareInfo, BoardWithoutCatalogue) {
    BoardRecipe recipe = quickBoard();
    // The path is relative to the board's file tree; the daemon looks for the same file as
    // /vendor/etc/hardwareInfo.xml.
    recipe.removed = {"vendor/etc/hardwareInfo.xml"};
    Board board(recipe);
    ASSERT_TRUE(board.start({kService}));
    Result list = board.ctl({"hwinfo"});
    EXPECT_EQ(
            "wifi:null\ncodec:null\ntp:null\ninternal_camera:null\nusb_camera:null\nbt:null\n"
            "lcd:null\nswitch:null\nemmc:null\nled_ic:null\nkeyboard_ic:null\n",
            list.out);
    // A count of 0 with no entries after it. With no catalogue there is nothing to miss, so even
    // the empty question is accepted.
    EXPECT_EQ(kTrue, board.ctl({"call", kService, "2", "i32", "0"}).out);
    EXPECT_TRUE(hasLog(board, "Error opening xml file:/vendor/etc/hardwareInfo.xml,err:"));
}

// One board description, one question to it and the expected results. The answer is the printed
// word without its newline; trace and absent hold whole records, while logs holds texts to be
// found within a line.
struct ProbeBoardCase {
    // Also becomes the name of the test, so it must be unique and made of letters and digits.
    const char* name;
    std::string hardware;
    std::vector<std::string> entries;
    std::string answer;
    std::vector<std::string> trace;   // records (device event details) that must appear
    std::vector<std::string> absent;  // records that must not
    std::vector<std::string> logs;    // log texts that must appear
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ProbeBoardCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeBoards : public testing::TestWithParam<ProbeBoardCase> {};

TEST_P(ProbeBoards, DriversAnswerAsTheBoardSays) {
    const ProbeBoardCase& c = GetParam();
    BoardRecipe recipe = quickBoard();
    recipe.hardware = c.hardware;
    Board board(recipe);
    ASSERT_TRUE(board.start({kService}));
    std::vector<std::string> args = {"hwinfo", "match"};
    args.insert(args.end(), c.entries.begin(), c.entries.end());
    Result r = board.ctl(args);
    EXPECT_EQ(c.answer + "\n", r.out) << r.err << board.diagnostics();
    // Taken from the whole trace of a fresh board, so a record in absent must not appear during
    // start-up either.
    std::vector<std::string> all;
    for (const TraceRecord& t : board.trace()) all.push_back(t.text());
    // Compares whole records, not parts of them: "gpio export 66" is not found in "gpio export 66
    // -EINVAL", so a case can tell an accepted export from a refused one.
    auto has = [&](const std::string& text) {
        return std::find(all.begin(), all.end(), text) != all.end();
    };
    for (const std::string& t : c.trace) EXPECT_TRUE(has(t)) << t << "\n" << board.diagnostics();
    for (const std::string& t : c.absent) EXPECT_FALSE(has(t)) << t;
    for (const std::string& l : c.logs)
        EXPECT_TRUE(hasLog(board, l)) << l << "\n" << board.diagnostics();
    // A probe that failed must not take the service down, so it is asked once more before the
    // stop.
    EXPECT_EQ(0, board.ctl({"hwinfo"}).exitCode) << "the service still answers";
    EXPECT_TRUE(board.stopCleanly());
}

// The first two cases vary the GPIOs: a failed export of 66 ends the display probe after 65 has
// been unexported, and GPIOs found exported are read without being exported or unexported. In the
// third, wifi misses, -EIO from subdev1 does not stop the camera probe, and the ov5695 found on
// subdev2 rules out the time stamp fallback. In the last, a name of 4000 characters is traced in
// full and does not match the entry "x".
INSTANTIATE_TEST_SUITE_P(
        HardwareInfo, ProbeBoards,
        testing::Values(
                ProbeBoardCase{
                        "GpioTheBoardLacks",
                        "[gpio]\n65 = 1\n",
                        demoWith("lcd", "jd9365-2"),
                        "false",
                        {"gpio export 65", "gpio unexport 65", "gpio export 66 -EINVAL"},
                        {"gpio direction 66 in"},
                        {"Failed to set gpio direction: 66", "Fail to get gpio value from gpio: 66",
                         "Fail to get lcdid", "Fail to get lcd info", "lcd flag is unmatch"}},
                ProbeBoardCase{
                        "ExportedGpiosAreReadInPlace",
                        "[gpio]\n65 = 0\n66 = 0\nexported = 65 66\n",
                        demoWith("lcd", "ili9881c-0"),
                        "true",
                        {"node read /sys/class/gpio/gpio65/value \"0\\n\"",
                         "node read /sys/class/gpio/gpio66/value \"0\\n\""},
                        {"gpio export 65", "gpio unexport 65", "gpio export 66"},
                        {"Read hw id gpios val (dis,id:val)(65:0)", "isLcdMatchByHwId: match"}},
                ProbeBoardCase{"SecondSupplierCamera",
                               "[camera]\nsubdev0 = -ENODEV\nsubdev1 = -EIO\nsubdev2 = ov5695\n",
                               demoWith("wifi", "other"),
                               "false",
                               {"camera ioctl /dev/v4l-subdev1 0x8eb656c0 -EIO",
                                "camera ioctl /dev/v4l-subdev2 0x8eb656c0 0 \"ov5695\""},
                               {},
                               {"wifi flag is unmatch",
                                "enter hw timestamp failue, beacause is two supply camera"}},
                // A module that writes no terminator: the name stays inside the record.
                ProbeBoardCase{"CameraNameFillingTheRecord",
                               "[camera]\nsubdev0 = " + std::string(4000, 'x') + "\n",
                               demoWith("internal_camera", "x"),
                               "false",
                               {"camera ioctl /dev/v4l-subdev0 0x8eb656c0 0 \"" +
                                std::string(4000, 'x') + "\""},
                               {},
                               {"isInternalCameraMatch: unmatch",
                                "enter hw timestamp failue, beacause is two supply camera"}}),
        [](const auto& info) { return info.param.name; });

}  // namespace
