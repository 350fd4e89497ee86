// End to end: the board's userland as its shell user meets it through adb. mksh and
// toybox at /system/bin on PATH, the board's names for its users, the platform's commands
// answering as qvhwctl's verbs do, and /data/local/tmp the shell user's.
#include <map>
#include <string>
#include <vector>

#include "Adb.h"
#include "Board.h"
#include "WaitUntil.h"

namespace {

using namespace qvhw::e2e;

constexpr int kShell = 2000;
constexpr int kRoot = 0;
constexpr int kNobody = 9999;
constexpr int kApp = 10001;  // the board's first app (u0_a1): a stranger to the shell

const std::vector<std::string> kServices = {"com.qv.hardwareInfo.IHardwareInfoService",
                                            "com.qv.rgbleds.IRgbLedsService",
                                            "com.qv.shell.IShellService", "radiokey_service"};

// One board for the suite, reached as a new user reaches it: Debian's adb with a server
// and a key of its own. The shell user's commands go through `adb shell`; the board's
// other users are entered through the daemon's sandbox (Board::inBoard).
class Userland : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        sAdb = new AdbClient();
        sBoard = new Board();
        sStarted = sBoard->start(kServices, {"--adb", "0", "--adb-key", sAdb->publicKey()});
        if (sStarted) sStarted = sAdb->connect(adbAddress(*sBoard));
    }
    static void TearDownTestSuite() {
        delete sAdb;
        delete sBoard;
        sAdb = nullptr;
        sBoard = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sStarted); }

    static Board& board() { return *sBoard; }
    // COMMAND as the board's shell user, through adb shell.
    static Result asShell(const std::string& command) { return sAdb->device({"shell", command}); }

  private:
    static inline AdbClient* sAdb = nullptr;
    static inline Board* sBoard = nullptr;
    static inline testing::AssertionResult sStarted = testing::AssertionFailure();
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Userland, TheShellUserFindsTheBoardsShellAndCommandsByPath) {
    struct Case {
        std::string command, expected;
        bool exact;
    };
    const std::vector<Case> cases = {
            {"id",
             "uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),"
             "1011(adb),1015(sdcard_rw),1028(sdcard_r),3001(net_bt_admin),3002(net_bt),"
             "3003(inet),3006(net_bw_stats),3009(readproc),3011(uhid)\n",
             true},
            {"command -v sh ls cat ps id grep service getprop setprop logcat dumpsys cmd",
             "/system/bin/sh\n/system/bin/ls\n/system/bin/cat\n/system/bin/ps\n/system/bin/id\n"
             "/system/bin/grep\n/system/bin/service\n/system/bin/getprop\n/system/bin/setprop\n"
             "/system/bin/logcat\n/system/bin/dumpsys\n/system/bin/cmd\n",
             true},
            {"echo $PATH", "/system/bin:", false},
            // The shell is mksh, the commands toybox's.
            {"echo $KSH_VERSION", "MIRBSD KSH", false},
            {"ls --version 2>&1; readlink /system/bin/ls", "toybox", false},
            {"ls -ld /data/local/tmp", "drwxrwx--x 2 shell shell", false},
    };
    for (const Case& c : cases) {
        const Result r = asShell(c.command);
        EXPECT_EQ(r.exitCode, 0) << c.command << ": " << r.err;
        if (c.exact) {
            EXPECT_EQ(r.out, c.expected) << c.command;
        } else {
            EXPECT_TRUE(contains(r.out, c.expected)) << c.command << ":\n" << r.out << r.err;
        }
    }
}

// The board's commands are qvhwctl's verbs: the same answers, texts and exit codes.
TEST_F(Userland, PlatformCommandsAnswerExactlyAsQvhwctl) {
    struct Case {
        std::string command;
        std::vector<std::string> qvhwctl;
    };
    const std::vector<Case> cases = {
            {"service list", {"list"}},
            {"service check radiokey_service", {"check", "radiokey_service"}},
            {"service check no.such.service", {"check", "no.such.service"}},
            {"service call com.qv.hardwareInfo.IHardwareInfoService 1",
             {"call", "com.qv.hardwareInfo.IHardwareInfoService", "1"}},
            {"service call com.qv.rgbleds.IRgbLedsService 3 i32 1",
             {"call", "com.qv.rgbleds.IRgbLedsService", "3", "i32", "1"}},
            // Refused to the shell user by the service: the same refusal.
            {"service call com.qv.shell.IShellService 1 s16 id",
             {"call", "com.qv.shell.IShellService", "1", "s16", "id"}},
            {"service call no.such.service 1", {"call", "no.such.service", "1"}},
            {"getprop ro.build.version.release", {"getprop", "ro.build.version.release"}},
            {"getprop no.such.property fallback", {"getprop", "no.such.property", "fallback"}},
    };
    for (const Case& c : cases) {
        const Result onBoard = asShell(c.command);
        const Result ctl = board().ctl(c.qvhwctl, kShell);
        EXPECT_EQ(onBoard.exitCode, ctl.exitCode) << c.command << ": " << onBoard.err;
        EXPECT_EQ(onBoard.out, ctl.out) << c.command;
        EXPECT_FALSE(onBoard.out.empty() && onBoard.err.empty()) << c.command;
    }
    // Usage errors name the board's command, not qvhwctl.
    const Result usage = asShell("service call");
    EXPECT_EQ(usage.exitCode, 10);
    EXPECT_TRUE(contains(usage.err, "service: No service specified for call")) << usage.err;
    EXPECT_TRUE(contains(usage.err, "Usage: service list")) << usage.err;
    EXPECT_FALSE(contains(usage.err, "qvhwctl")) << usage.err;
}

TEST_F(Userland, DumpsysListsDumpsOneAndDumpsEveryServiceUnderItsHeader) {
    std::string listed = "Currently running services:\n";
    for (const std::string& name : kServices) listed += "  " + name + "\n";
    const Result list = asShell("dumpsys -l");
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, listed);
    EXPECT_EQ(asShell("cmd -l").out, listed);

    // One service: its dump alone (the radio key registry writes one).
    const Result one = asShell("dumpsys radiokey_service");
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_FALSE(one.out.empty());
    EXPECT_FALSE(contains(one.out, "DUMP OF SERVICE")) << one.out;

    // Every service in name order, each under its header, the radio key's dump in its place.
    const Result all = asShell("dumpsys");
    EXPECT_EQ(all.exitCode, 0) << all.err;
    size_t at = 0;
    for (const std::string& name : kServices) {
        const size_t header = all.out.find("DUMP OF SERVICE " + name + ":\n", at);
        ASSERT_NE(header, std::string::npos) << name << " after " << at << ":\n" << all.out;
        const size_t end =
                all.out.find("was the duration of dumpsys " + name + ", ending at: ", header);
        ASSERT_NE(end, std::string::npos) << name << ":\n" << all.out;
        if (name == "radiokey_service") {
            EXPECT_TRUE(contains(all.out.substr(header, end - header), one.out)) << all.out;
        }
        at = end;
    }
    const Result skipped = asShell("dumpsys --skip radiokey_service");
    EXPECT_FALSE(contains(skipped.out, "radiokey_service")) << skipped.out;

    const Result missing = asShell("dumpsys no.such.service");
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_EQ(missing.err, "Can't find service: no.such.service\n");
}

TEST_F(Userland, CmdSendsTheShellCommandTransaction) {
    struct Case {
        std::string command;
        int exitCode;
        std::string err;
    };
    const std::vector<Case> cases = {
            // The daemon's services run no shell commands: their receiver hears -38.
            {"cmd radiokey_service help", 218,
             "cmd: service radiokey_service has no shell commands: -38 (INVALID_OPERATION)\n"},
            {"cmd", 20, "cmd: No service specified; use -l to list all services\n"},
            {"cmd no.such.service", 20, "cmd: Can't find service: no.such.service\n"},
    };
    for (const Case& c : cases) {
        const Result r = asShell(c.command);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.command << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
}

TEST_F(Userland, SetpropThenGetpropRoundTripsForTheBoardsRoot) {
    const Result set = board().inBoard(
            "setprop debug.userland.check 7 && getprop debug.userland.check", kRoot);
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, "7\n");
    // Seen from the host's side as well.
    EXPECT_EQ(board().ctl({"getprop", "debug.userland.check"}).out, "7\n");
    // The shell user reads properties; only root and system set them on this board.
    const Result refused = asShell("setprop debug.userland.check 8");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "setprop: failed to set property 'debug.userland.check'"))
            << refused.err;
    EXPECT_EQ(asShell("getprop debug.userland.check").out, "7\n");
}

TEST_F(Userland, LogcatShowsOnlyTheTagAskedFor) {
    ASSERT_EQ(board().ctl({"shell", "true"}).exitCode, 0);
    ASSERT_TRUE(board().waitForLog("ShellService"));
    const Result r = asShell("logcat -d -s ShellService");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    size_t shown = 0;
    for (const std::string& line : lines(r.out)) {
        if (line.rfind("--------- beginning of ", 0) == 0) continue;
        EXPECT_TRUE(contains(line, " ShellService: ")) << line;
        ++shown;
    }
    EXPECT_GT(shown, 0u) << r.out << r.err;
}

// /data/local/tmp is the shell user's (shell:shell 0771): it writes there, other board
// users pass through it only.
TEST_F(Userland, DataLocalTmpIsTheShellUsersToWrite) {
    struct Case {
        int uid;
        std::string command;
        bool works;
        std::string out;
    };
    const std::vector<Case> cases = {
            {kShell, "echo pushed > /data/local/tmp/f && cat /data/local/tmp/f", true, "pushed\n"},
            {kShell, "mkdir /data/local/tmp/d && ls /data/local/tmp", true, "d\nf\n"},
            {kNobody, "echo x > /data/local/tmp/g", false, ""},
            {kApp, "ls /data/local/tmp", false, ""},
            {kApp, "mkdir /data/local/tmp/e", false, ""},
            {kApp, "rm /data/local/tmp/f", false, ""},
    };
    for (const Case& c : cases) {
        const Result r = c.uid == kShell ? asShell(c.command) : board().inBoard(c.command, c.uid);
        EXPECT_EQ(r.exitCode == 0, c.works) << c.uid << " " << c.command << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.uid << " " << c.command;
        if (!c.works) {
            EXPECT_TRUE(contains(r.err, "ermission denied"))
                    << c.uid << " " << c.command << ": " << r.err;
        }
    }
    // What the shell user wrote is the shell user's, in the instance folder too.
    EXPECT_EQ(readFile(board().runDir() + "/data/local/tmp/f"), "pushed\n");
    const Result owner = asShell("stat -c '%U:%G' /data/local/tmp/f");
    EXPECT_EQ(owner.out, "shell:shell\n");
}

}  // namespace
