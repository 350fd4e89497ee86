// End to end: daemon start-up and the shell service on the demo board, through qvhwctl.
#include <ostream>
#include <string>
#include <vector>

#include "Board.h"
#include "BoardTest.h"

namespace {

using namespace qvhw::e2e;

// Checks a simulated board's daemon from outside, through qvhwctl: which services register, in
// what order the modules start, and how the shell service treats commands from different users.
// The tests on the Shell fixture share one running board, and ShellVerb derives from it to run a
// table of command lines there. StartupGatesOff starts a board of its own because it needs other
// properties. Results are judged by exit code, output text and the daemon's log.
const char kShell[] = "com.qv.shell.IShellService";

// One demo board for both suites: every test only reads it or runs commands.
class Shell : public BoardTest<Shell> {
  public:
    static std::vector<std::string> services() {
        return {"com.qv.hardwareInfo.IHardwareInfoService", "com.qv.rgbleds.IRgbLedsService",
                kShell, "radiokey_service"};
    }
    static constexpr BoardLifetime kLifetime = BoardLifetime::Program;
};

// Finds the first entry that contains text as a substring and returns its index, so two results
// can be compared as start order. A missing entry gives npos.
size_t firstLine(const std::vector<std::string>& log, const std::string& text) {
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

TEST_F(Shell, ServicesListedUnderTheirNames) {
    const Result r = board().ctl({"list"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    // Each entry pairs a registered name with its interface descriptor in brackets. They are equal
    // except for radiokey_service, so that line shows the two are reported separately.
    for (const char* line : {"com.qv.hardwareInfo.IHardwareInfoService: "
                             "[com.qv.hardwareInfo.IHardwareInfoService]",
                             "com.qv.rgbleds.IRgbLedsService: [com.qv.rgbleds.IRgbLedsService]",
                             "com.qv.shell.IShellService: [com.qv.shell.IShellService]",
                             "radiokey_service: [com.qv.radiokey.IRadioKeyService]"}) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }
}

TEST_F(Shell, ModulesStartInOrder) {
    const std::vector<std::string> log = board().log();
    const size_t leds = firstLine(log, "RgbLedsSevice begin");
    const size_t shell = firstLine(log, "ShellService: instantiate.....");
    const size_t radio = firstLine(log, "RadioKeyService begin");
    // npos is the largest size_t, so a missing radio line would satisfy the last comparison below;
    // presence is therefore asserted before order.
    ASSERT_NE(std::string::npos, leds) << board().diagnostics();
    ASSERT_NE(std::string::npos, shell) << board().diagnostics();
    ASSERT_NE(std::string::npos, radio) << board().diagnostics();
    EXPECT_LT(leds, shell);
    EXPECT_LT(shell, radio);
}

// Both gates off: the three services of the first three modules, and no radio key
// service; the pool serves them.
TEST(StartupGatesOff, ThreeServicesRegistered) {
    BoardRecipe recipe;
    recipe.props = {"ro.vendor.zigbee_check_enable=false", "ro.vendor.433_check_enable=false"};
    Board board(recipe);
    ASSERT_TRUE(board.start({"com.qv.hardwareInfo.IHardwareInfoService",
                             "com.qv.rgbleds.IRgbLedsService", kShell}));
    const Result list = board.ctl({"list"});
    EXPECT_EQ(0, list.exitCode) << list.err;
    // The exact count catches an unexpected extra service, which the search for radiokey_service
    // alone would miss.
    EXPECT_NE(std::string::npos, list.out.find("Found 3 services:")) << list.out;
    EXPECT_EQ(std::string::npos, list.out.find("radiokey_service")) << list.out;
    const Result shell = board.ctl({"shell", "echo", "served"});
    EXPECT_EQ(0, shell.exitCode) << shell.err;
    EXPECT_EQ("served\n", shell.out);
}

// Status header, the int32 result, then a vector of one string: "hi\n".
TEST_F(Shell, CallFromRootPrintsReply) {
    const Result r = board().ctl({"call", kShell, "1", "s16", "echo hi"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    // The first four words are status 0, result 0, one string, and its length of 3 UTF-16 units.
    // Little-endian 00690068 holds 'h' then 'i', and 0000000a holds the newline and the
    // terminating zero.
    EXPECT_EQ(
            "Result: Parcel(\n"
            "  0x00000000: 00000000 00000000 00000001 00000003 '................'\n"
            "  0x00000010: 00690068 0000000a                   'h.i.....        ')\n",
            r.out);
}

TEST_F(Shell, CallFromOtherUserRefused) {
    const std::string marker = board().runDir() + "/refused-ran";
    const Result r = board().ctl({"call", kShell, "1", "s16", "touch " + marker}, 2000, 2000);
    EXPECT_EQ(1, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("-1 (PERMISSION_DENIED)")) << r.err;
    EXPECT_EQ("", readFile(marker));
    EXPECT_TRUE(board().waitForLog("ShellService: execute command permission denied"))
            << board().diagnostics();
}

struct ShellCase {
    // Also becomes the generated test's name, so it must be unique in the table and use only
    // letters, digits or underscores.
    const char* name;
    std::vector<std::string> words;
    int uid;
    int exitCode;
    std::string out;
    std::string err;  // a part of standard error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ShellCase's namespace;
// failures then show the case name instead of raw bytes.
void PrintTo(const ShellCase& c, std::ostream* os) {
    *os << c.name;
}

class ShellVerb : public Shell, public testing::WithParamInterface<ShellCase> {};

TEST_P(ShellVerb, RunsCommandLine) {
    const ShellCase& c = GetParam();
    std::vector<std::string> args = {"shell"};
    // Words stay separate arguments here, so joining them is left to the code under test: "echo",
    // "hi", "there" must print "hi there".
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Result r = board().ctl(args, c.uid, c.uid);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
        Cases, ShellVerb,
        testing::Values(ShellCase{"WordsJoined", {"echo", "hi", "there"}, -1, 0, "hi there\n", ""},
                        ShellCase{"ExitStatusPassedOn", {"echo x; exit 7"}, -1, 7, "x\n", ""},
                        ShellCase{"SystemServed", {"echo", "ok"}, 1000, 0, "ok\n", ""},
                        // A broken pipe does not end the daemon, but a command it starts
                        // still dies of one (141) once its first 1023 bytes are read.
                        ShellCase{"EndlessOutputEndsWithThePipe",
                                  {"while :; do printf a; done"},
                                  -1,
                                  128 + 13,
                                  std::string(1023, 'a'),
                                  ""},
                        ShellCase{"ShellUserRefused",
                                  {"echo", "no"},
                                  2000,
                                  1,
                                  "",
                                  "qvhwctl: shell: permission denied: -1 (PERMISSION_DENIED)\n"}),
        [](const testing::TestParamInfo<ShellCase>& info) { return info.param.name; });

}  // namespace
