// End to end: the board's users are the board's own. A host user who did not start the
// board is a stranger to it; the daemon runs as its init service names it; the board's
// files and nodes have the owners the board gives them.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "Board.h"
#include "BoardTest.h"
#include "WaitUntil.h"

namespace {

using namespace qvhw::e2e;

const char kShell[] = "com.qv.shell.IShellService";
// The first human user of a Debian host: the board's system user has the same number.
const int kStrangerUid = 1000;

class Identity : public BoardTest<Identity> {
  public:
    static std::vector<std::string> services() {
        return {"com.qv.hardwareInfo.IHardwareInfoService", "com.qv.rgbleds.IRgbLedsService",
                kShell};
    }
    static constexpr BoardLifetime kLifetime = BoardLifetime::Suite;
};

// argv run on the host as the stranger: not entering the board (run()'s uid is a board
// uid), so through setpriv.
Result asStranger(const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"setpriv", "--reuid=" + std::to_string(kStrangerUid),
                                     "--regid=" + std::to_string(kStrangerUid), "--clear-groups",
                                     "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return run(args);
}

TEST_F(Identity, TheDaemonRunsAsItsInitServiceSays) {
    const Result id = board().ctl({"shell", "id"});
    EXPECT_EQ(id.exitCode, 0) << id.err;
    EXPECT_EQ(id.out, "uid=1000(system) gid=1000(system) groups=1000(system),1006(camera)\n");
    // No capabilities at all: the commands it runs have none either.
    const Result caps = board().ctl({"shell", "grep -E '^Cap(Inh|Prm|Eff|Amb)' /proc/self/status"});
    EXPECT_EQ(caps.out,
              "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
              "CapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n")
            << caps.err;
}

// A process of another host uid calls the shell service straight through the binder
// endpoint (open to every local user, as /dev/binder is): it reads as the overflow uid in
// the board, which the service refuses, and nothing runs.
TEST_F(Identity, AHostUserOfAnotherUidIsRefusedByTheShellService) {
    const std::string marker = board().runDir() + "/data/local/tmp/stranger-ran";
    const size_t refusals = board().log("execute command permission denied").size();
    const Result r = asStranger(
            {binDir() + "/qvhwctl", "--device", board().runDir(), "shell", "id; touch " + marker});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(qvhwtest::waitUntil([&] {
        return board().log("execute command permission denied").size() > refusals;
    })) << board().diagnostics();
    EXPECT_EQ(board().ctl({"shell", "test -e " + marker + " || echo absent"}).out, "absent\n");

    // Nor can it enter the board as one of its users: only who started it may.
    const Result entered = asStranger(
            {binDir() + "/qvhwctl", "--device", board().runDir(), "--as", "system", "shell", "id"});
    EXPECT_EQ(entered.exitCode, 1);
    EXPECT_EQ(entered.out, "");
    EXPECT_NE(entered.err.find("qvhwctl: --as: cannot enter the board: permission denied"),
              std::string::npos)
            << entered.err;
}

TEST_F(Identity, AHostUserOfAnotherUidSeesNothingOfTheBoardsFiles) {
    const std::string dir = board().runDir();
    const std::vector<std::vector<std::string>> reads = {
            {"ls", dir},
            {"cat", dir + "/log"},
            {"cat", dir + "/trace"},
            {"cat", dir + "/hardware.conf"},
            {"ls", dir + "/properties"},
            {"ls", dir + "/persist"},
            {"ls", dir + "/nodes"},
            {"cat", dir + "/nodes/sys/class/rgbled/get_color"},
            {"ls", dir + "/data/local/tmp"},
    };
    for (const std::vector<std::string>& argv : reads) {
        const Result r = asStranger(argv);
        EXPECT_NE(r.exitCode, 0) << argv[0] << " " << argv[1] << ":\n" << r.out;
        EXPECT_EQ(r.out, "") << argv[1];
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << argv[1] << ": " << r.err;
    }
    // The board's root (who started it) reads them all.
    EXPECT_FALSE(readFile(dir + "/log").empty());
    // The log daemon serves a reader without log rights only its own uid's lines: the
    // stranger's are none of the board's.
    const Result logcat = asStranger({binDir() + "/qvhwctl", "--device", dir, "logcat", "-d"});
    EXPECT_EQ(logcat.out.find("qvhwd"), std::string::npos) << logcat.out;
    EXPECT_EQ(logcat.out.find("HardwareInfoService"), std::string::npos) << logcat.out;
    EXPECT_NE(board().ctl({"logcat", "-d"}).out.find("HardwareInfoService"), std::string::npos);
}

// The nodes and the instance folder as the daemon sees them, with the board's names.
TEST_F(Identity, BoardFilesHaveTheOwnersTheBoardGivesThem) {
    const Result r =
            board().ctl({"shell",
                         "stat -c '%U:%G %a %n' /sys/class/rgbled /sys/class/rgbled/set_color "
                         "/sys/class/gpio/export /dev/v4l-subdev1 /dev/ttyS3 " +
                                 board().runDir() + " " + board().runDir() + "/data/local/tmp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "system:system 755 /sys/class/rgbled\n"
              "system:system 644 /sys/class/rgbled/set_color\n"
              "system:system 200 /sys/class/gpio/export\n"
              "root:camera 660 /dev/v4l-subdev1\n"
              "system:system 660 /dev/ttyS3\n"
              "root:system 771 " +
                      board().runDir() +
                      "\n"
                      "shell:shell 771 " +
                      board().runDir() + "/data/local/tmp\n");
}

// Entering as a board user: the shell user's session has its board groups (log among
// them, so that logcat shows it every line, as on the board).
TEST_F(Identity, EnteringAsShellGivesTheShellUsersIds) {
    const std::map<std::string, std::string> env = {{"QVHW_DEVICE", board().runDir()}};
    const Result id = run({"id", "-u"}, env, 20000, 2000, 2000);
    EXPECT_EQ(id.out, "2000\n") << id.err;
    const Result groups = run({"id", "-G"}, env, 20000, 2000, 2000);
    EXPECT_EQ(groups.out.rfind("2000 ", 0), 0u) << groups.out;
    EXPECT_NE((groups.out).find(" 1007 "), std::string::npos) << groups.out;
    const Result logcat = board().ctl({"logcat", "-d"}, 2000, 2000);
    EXPECT_NE(logcat.out.find("HardwareInfoService"), std::string::npos) << logcat.err;
}

// A run dir that the board's users could not reach (below a folder of mode 0700) is
// refused before anything starts, saying why.
TEST(IdentityRunDir, BelowAFolderClosedToOtherUsersIsRefused) {
    Board board;
    TempDir closed;
    ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
    const std::string runDir = closed.path() + "/run";
    const Result r = run({binDir() + "/qvhwemu", "--run-dir", runDir, board.boardDir()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(closed.path() +
                         " is closed to other users (no o+x), so the board's "
                         "users cannot reach " +
                         runDir),
              std::string::npos)
            << r.out << r.err;
    EXPECT_EQ(mountsUnder(closed.path()), std::vector<std::string>{});
}

}  // namespace
