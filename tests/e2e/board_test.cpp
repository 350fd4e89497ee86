// End to end: the simulated board itself: the sandbox's view, driver nodes and the trace,
// side-by-side boards, board checks, teardown, the faster clock.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "BoardTest.h"
#include "WaitUntil.h"

namespace {

using namespace qvhw::e2e;
namespace fs = std::filesystem;

const char kShell[] = "com.qv.shell.IShellService";

std::string shellOut(Board& board, const std::string& command) {
    Result r = board.ctl({"shell", command});
    return r.out;
}

// A small board of its own: a vendor file, data-only sysfs and device-tree nodes, and
// the example driver's node.
BoardRecipe smallBoard() {
    BoardRecipe recipe;
    recipe.base = "";
    recipe.files["vendor/etc/x"] = "only on this board\n";
    recipe.files["sys/class/tpinfo/tpinfo_ic_info"] = "type:tpx\nid:1\n";
    recipe.files["proc/device-tree/dsi@ff450000/dsi,id1"] = std::string("\0\0\0\x05", 4);
    recipe.hardware = "[example]\nnode = /sys/class/example/value\n";
    return recipe;
}

// One small board for each suite of the sandbox's view.
class SandboxView : public BoardTest<SandboxView> {
  public:
    static BoardRecipe recipe() { return smallBoard(); }
    static std::vector<std::string> services() { return {kShell}; }
    static constexpr BoardLifetime kLifetime = BoardLifetime::Suite;
};

struct ViewCase {
    const char* name;
    std::string command;
    std::string out;
};

void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.name;
}

class SandboxPaths : public SandboxView, public testing::WithParamInterface<ViewCase> {};

// The daemon sees the board's paths and nothing of the host's devices, sysfs or files.
TEST_P(SandboxPaths, ShellSeesTheBoard) {
    EXPECT_EQ(shellOut(board(), GetParam().command), GetParam().out) << board().diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
        Cases, SandboxPaths,
        testing::Values(
                ViewCase{"VendorFile", "cat /vendor/etc/x", "only on this board\n"},
                ViewCase{"DataNode", "cat /sys/class/tpinfo/tpinfo_ic_info", "type:tpx\nid:1\n"},
                ViewCase{"DeviceTree", "od -An -tx1 '/proc/device-tree/dsi@ff450000/dsi,id1'",
                         " 00 00 00 05\n"},
                ViewCase{"OwnProcfs", "test -r /proc/self/status && echo yes", "yes\n"},
                ViewCase{"SysHoldsOnlyTheBoard", "ls /sys /sys/class",
                         "/sys:\nclass\n\n/sys/class:\nexample\ntpinfo\n"},
                ViewCase{"DevHoldsOnlyTheBoard", "ls /dev",
                         "fd\nnull\nstderr\nstdin\nstdout\nurandom\nzero\n"},
                ViewCase{"BoardFilesReadOnly", "echo x > /vendor/etc/x 2>/dev/null || echo refused",
                         "refused\n"},
                ViewCase{"NoHostSourceTree", "test -e " + sourceDir() + "/boards || echo hidden",
                         "hidden\n"}),
        [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// The same through the service's own transaction, as the platform's tool shows it.
TEST_F(SandboxView, CallReadsVendorFile) {
    Result r = board().ctl({"call", kShell, "1", "s16", "cat /vendor/etc/x"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The UTF-16 output in the dump's text column.
    EXPECT_NE(r.out.find("'o.n.l.y. .o.n. .'"), std::string::npos) << r.out;
}

// Each open-write-close of a node is one record with exactly the bytes written.
TEST_F(SandboxView, NodeWriteIsOneTraceRecord) {
    ASSERT_EQ(board().ctl({"shell", "printf 'a\\001b\\n' > /sys/class/example/value"}).exitCode, 0);
    // The driver's refusal reaches the writer (at close, as the write is delivered then).
    // The host's tee names the errno; the board's (toybox's, first on PATH) fails silently.
    EXPECT_EQ(shellOut(board(),
                       "printf fail | /usr/bin/tee /sys/class/example/value 2>&1 >/dev/null; "
                       "echo $?"),
              "/usr/bin/tee: /sys/class/example/value: Invalid argument\n1\n");
    EXPECT_EQ(shellOut(board(), "cat /sys/class/example/value"), "a\001b\n\n");

    std::vector<std::string> records;
    for (const TraceRecord& r : board().trace("node")) records.push_back(r.text());
    EXPECT_EQ(records, (std::vector<std::string>{
                               "node write /sys/class/example/value \"a\\x01b\\n\"",
                               "node write-error /sys/class/example/value \"fail\" -EINVAL",
                               "node read /sys/class/example/value \"a\\x01b\\n\\n\"",
                       }));
    Result state = board().ctl({"sim", "example"});
    EXPECT_EQ(state.exitCode, 0) << state.err;
    EXPECT_EQ(state.out, "value=a\001b\n writes=1\n");
}

TEST_F(SandboxView, SimReachesTheModels) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
    } cases[] = {
            {{"sim"}, 0, "models: example\n", ""},
            {{"sim", "example", "set", "from-test"}, 0, "ok\n", ""},
            {{"sim", "example", "bogus"}, 1, "", "qvhwctl: sim: usage: sim example set TEXT\n"},
            {{"sim", "nosuch"},
             1,
             "",
             "qvhwctl: sim: no model 'nosuch' on this board (models: example)\n"},
    };
    for (const Case& c : cases) {
        Result r = board().ctl(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    EXPECT_EQ(shellOut(board(), "cat /sys/class/example/value"), "from-test\n");
    // Another user is told that it is refused (not a reset connection).
    Result other = board().ctl({"sim", "example"}, 2000, 2000);
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err, "qvhwctl: sim: permission denied: only uid " + std::to_string(geteuid()) +
                                 " (who runs the board) or root may control it\n");
}

// Two instances share nothing: properties, services, the sandbox's /tmp.
TEST(Boards, SideBySideShareNothing) {
    BoardRecipe a = smallBoard(), b = smallBoard();
    a.props = {"ro.vendor.qvhw_board=a"};
    b.props = {"ro.vendor.qvhw_board=b"};
    Board boardA(a), boardB(b);
    ASSERT_TRUE(boardA.start({kShell}));
    ASSERT_TRUE(boardB.start({kShell}));

    EXPECT_EQ(boardA.ctl({"getprop", "ro.vendor.qvhw_board"}).out, "a\n");
    EXPECT_EQ(boardB.ctl({"getprop", "ro.vendor.qvhw_board"}).out, "b\n");
    ASSERT_EQ(boardA.ctl({"setprop", "vendor.qvhw.only_a", "1"}).exitCode, 0);
    EXPECT_EQ(boardA.ctl({"getprop", "vendor.qvhw.only_a"}).out, "1\n");
    EXPECT_EQ(boardB.ctl({"getprop", "vendor.qvhw.only_a"}).out, "\n");
    EXPECT_EQ(shellOut(boardA, "echo a > /tmp/mark && cat /tmp/mark"), "a\n");
    EXPECT_EQ(shellOut(boardB, "cat /tmp/mark 2>/dev/null || echo none"), "none\n");
    ASSERT_EQ(shellOut(boardA, "printf A > /sys/class/example/value"), "");
    EXPECT_EQ(boardB.trace("node", "write").size(), 0u);

    // B's services are its own: they stay when A's daemon is gone.
    ASSERT_TRUE(boardA.stopCleanly());
    EXPECT_NE(boardA.ctl({"check", kShell}).out, "Service com.qv.shell.IShellService: found\n");
    EXPECT_EQ(boardB.ctl({"check", kShell}).out, "Service com.qv.shell.IShellService: found\n");
    EXPECT_EQ(shellOut(boardB, "echo still"), "still\n");
    EXPECT_TRUE(boardB.stopCleanly());
}

// SIGINT and SIGTERM both end the board with nothing left: no process, no mount, no
// run dir when qvhwemu made it, and nothing the sandbox wrote on the host.
TEST(Boards, TeardownLeavesNothingBehind) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        BoardRecipe recipe = smallBoard();
        recipe.ownRunDir = true;
        recipe.hardware += "[zigbee]\n";  // a UART too
        const std::string hostMark = "/tmp/qvhw-sandbox-mark-" + std::to_string(getpid());
        Board board(recipe);
        ASSERT_TRUE(board.start({kShell}));
        const std::string runDir = board.runDir();
        ASSERT_EQ(shellOut(board, "echo x > " + hostMark + " && echo written"), "written\n");
        EXPECT_FALSE(fs::exists(hostMark));
        // While it runs, the checks below see it (so they can fail).
        EXPECT_GE(boardProcesses(runDir).size(), 3u);
        EXPECT_EQ(boardProcesses(runDir, "qvhwd").size(), 1u);
        EXPECT_EQ(mountsUnder(runDir).size(), 1u);

        ASSERT_EQ(kill(board.pid(), sig), 0);
        EXPECT_EQ(board.waitExit(), 0) << board.diagnostics();
        EXPECT_EQ(boardProcesses(runDir), std::vector<pid_t>{});
        EXPECT_EQ(mountsUnder(runDir), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(runDir));
        EXPECT_FALSE(fs::exists("/vendor/etc/x"));
    }
}

// A model stuck in a call cannot keep the board alive: a second signal (or the grace
// time) kills what is left and still cleans up.
TEST(Boards, StuckModelStillStops) {
    BoardRecipe recipe = smallBoard();
    recipe.ownRunDir = true;
    Board board(recipe);
    ASSERT_TRUE(board.start({kShell}));
    const std::string runDir = board.runDir();
    std::thread client([&] { board.ctl({"sim", "example", "hang"}); });
    ASSERT_TRUE(board.waitForTrace("example hang"));  // the main loop is in the model now
    ASSERT_EQ(kill(board.pid(), SIGTERM), 0);
    EXPECT_EQ(board.waitExit(500), -1);  // still stuck
    ASSERT_EQ(kill(board.pid(), SIGTERM), 0);
    EXPECT_EQ(board.waitExit(), 1) << board.diagnostics();
    client.join();
    EXPECT_NE(board.output().find("the board did not stop in time"), std::string::npos);
    EXPECT_EQ(boardProcesses(runDir), std::vector<pid_t>{});
    EXPECT_EQ(mountsUnder(runDir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(runDir));
}

// A kept run dir holds the run's record; the next run resets it but for persist/.
TEST(Boards, RunDirIsResetButPersistKept) {
    Board board(smallBoard());
    // What other tools leave in an instance folder before qvhwemu first runs in it.
    fs::create_directories(board.runDir() + "/properties");
    std::ofstream(board.runDir() + "/log") << "an earlier line\n";
    ASSERT_TRUE(board.start({kShell}));
    EXPECT_TRUE(board.log("an earlier line").empty());
    ASSERT_EQ(board.ctl({"setprop", "persist.qvhw.kept", "yes"}).exitCode, 0);
    ASSERT_EQ(board.ctl({"setprop", "vendor.qvhw.dropped", "yes"}).exitCode, 0);
    ASSERT_TRUE(board.stopCleanly());
    EXPECT_EQ(board.trace("board", "stop").size(), 1u);
    EXPECT_FALSE(fs::exists(board.runDir() + "/emu.sock"));
    EXPECT_FALSE(fs::exists(board.runDir() + "/nodes"));

    ASSERT_TRUE(board.start({kShell}));
    EXPECT_EQ(board.trace("board", "start").size(), 1u);
    EXPECT_EQ(board.ctl({"getprop", "persist.qvhw.kept"}).out, "yes\n");
    EXPECT_EQ(board.ctl({"getprop", "vendor.qvhw.dropped"}).out, "\n");
    EXPECT_TRUE(board.stopCleanly());
}

// A second board on a folder in use is refused, names the running board, and leaves it
// whole: same services, same properties, same log.
TEST(Boards, SecondBoardOnAFolderInUseIsRefused) {
    Board board(smallBoard());
    ASSERT_TRUE(board.start({kShell}));
    ASSERT_EQ(board.ctl({"setprop", "vendor.qvhw.first", "still"}).exitCode, 0);
    Result second =
            run({binDir() + "/qvhwemu", "--run-dir", board.runDir(), board.boardDir()}, {}, 20000);
    EXPECT_EQ(second.exitCode, 1);
    const std::string runDir = std::filesystem::canonical(board.runDir()).string();
    EXPECT_NE(second.out.find(runDir + " is in use by the board of qvhwemu pid " +
                              std::to_string(board.pid()) + ": reach it with qvhwctl --device " +
                              runDir),
              std::string::npos)
            << second.out;
    EXPECT_TRUE(board.running());
    EXPECT_EQ(board.ctl({"check", kShell}).out, "Service com.qv.shell.IShellService: found\n");
    EXPECT_EQ(board.ctl({"getprop", "vendor.qvhw.first"}).out, "still\n");
    EXPECT_EQ(shellOut(board, "echo alive"), "alive\n");
    EXPECT_FALSE(board.log("ShellService: instantiate").empty());
    EXPECT_EQ(mountsUnder(board.runDir()).size(), 1u);
    // Nor may the bare instance's tool reset the running board's properties.
    Result reset = board.ctl({"start-props"});
    EXPECT_EQ(reset.exitCode, 1);
    EXPECT_EQ(reset.err.rfind("qvhwctl: start-props: a board runs in " + board.runDir() +
                                      " (qvhwemu pid " + std::to_string(board.pid()) + ")",
                              0),
              0u)
            << reset.err;
    EXPECT_EQ(board.ctl({"getprop", "vendor.qvhw.first"}).out, "still\n");
    EXPECT_TRUE(board.stopCleanly());
}

// A board killed outright takes its processes with it; its dead node mount stays, and
// the next start on the folder removes it and says so.
TEST(Boards, KilledBoardIsCleanedUpByTheNextStart) {
    Board board(smallBoard());
    ASSERT_TRUE(board.start({kShell}));
    const std::string runDir = board.runDir();
    ASSERT_EQ(kill(board.pid(), SIGKILL), 0);
    EXPECT_EQ(board.waitExit(), 128 + SIGKILL);
    EXPECT_TRUE(qvhwtest::waitUntil([&] { return boardProcesses(runDir).empty(); }))
            << boardProcesses(runDir).size() << " board processes left";
    EXPECT_EQ(mountsUnder(runDir).size(), 1u);  // what the kernel leaves of a killed FUSE server

    ASSERT_TRUE(board.start({kShell}));
    EXPECT_NE(board.output().find("qvhwemu: removed the dead node mount that a killed board "
                                  "left on "),
              std::string::npos)
            << board.output();
    EXPECT_EQ(mountsUnder(runDir).size(), 1u);  // the new board's own
    EXPECT_EQ(shellOut(board, "printf x > /sys/class/example/value && echo ok"), "ok\n");
    EXPECT_TRUE(board.stopCleanly());
    EXPECT_EQ(mountsUnder(runDir), std::vector<std::string>{});
}

TEST(Boards, RunDirOfSomethingElseIsNotWiped) {
    TempDir dir;
    std::ofstream(dir.path() + "/precious") << "keep me";
    Result r = run({binDir() + "/qvhwemu", "--run-dir", dir.path(), sourceDir() + "/boards/demo"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("not empty and not a board instance folder"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir.path() + "/precious"), "keep me");
}

struct BadBoardCase {
    const char* name;
    BoardRecipe recipe;
    const char* missingFile;  // a board file deleted after the fixture is made
    std::string message;      // part of qvhwemu's output
};

void PrintTo(const BadBoardCase& c, std::ostream* os) {
    *os << c.name;
}

class BadBoard : public testing::TestWithParam<BadBoardCase> {};

// A broken board is refused before anything starts, naming the file and line.
TEST_P(BadBoard, IsRefusedWithFileAndLine) {
    const BadBoardCase& c = GetParam();
    Board board(c.recipe);
    if (*c.missingFile) fs::remove_all(board.boardDir() + "/" + c.missingFile);
    board.spawn();
    EXPECT_EQ(board.waitExit(), 1);
    std::string expected = c.message;
    size_t at = expected.find("BOARD");
    if (at != std::string::npos) expected.replace(at, 5, board.boardDir());
    EXPECT_NE(board.output().find(expected), std::string::npos) << board.output();
    EXPECT_EQ(boardProcesses(board.runDir()), std::vector<pid_t>{});
    EXPECT_EQ(mountsUnder(board.runDir()), std::vector<std::string>{});
}

BoardRecipe rawProps(const std::string& text) {
    BoardRecipe recipe = smallBoard();
    recipe.useRawBuildProp = true;
    recipe.rawBuildProp = text;
    return recipe;
}
BoardRecipe rawHardware(const std::string& text) {
    BoardRecipe recipe = smallBoard();
    recipe.useRawHardware = true;
    recipe.rawHardware = text;
    return recipe;
}
BoardRecipe withFile(const std::string& path) {
    BoardRecipe recipe = smallBoard();
    recipe.files[path] = "x";
    return recipe;
}

// The board adds an init script of its own beside the tree's.
BoardRecipe withRc(const std::string& text) {
    BoardRecipe recipe = smallBoard();
    recipe.files["vendor/etc/init/extra.rc"] = text;
    return recipe;
}

INSTANTIATE_TEST_SUITE_P(
        Cases, BadBoard,
        testing::Values(
                BadBoardCase{"NoBuildProp", smallBoard(), "build.prop",
                             "BOARD/build.prop: missing or unreadable"},
                BadBoardCase{"NoHardwareConf", smallBoard(), "hardware.conf",
                             "BOARD/hardware.conf: cannot be read"},
                BadBoardCase{"NoRoot", smallBoard(), "root", "BOARD/root: missing"},
                BadBoardCase{"PropWithoutValue", rawProps("# ok\nro.a=1\nro.b\n"), "",
                             "BOARD/build.prop:3: "},
                BadBoardCase{"HardwareLine", rawHardware("[board]\nname = x\nnonsense\n"), "",
                             "BOARD/hardware.conf:3: expected 'key = value'"},
                BadBoardCase{"UnknownSection", rawHardware("[board]\nname = x\n\n [led ]\n"), "",
                             "BOARD/hardware.conf:4: unknown section [led] (known: board, "},
                BadBoardCase{"UnknownKey", rawHardware("[board]\nname = x\n[leds]\ncuont = 4\n"),
                             "",
                             "BOARD/hardware.conf:4: unknown key 'cuont' in [leds] (known: count, "
                             "max_brightness, answer)"},
                BadBoardCase{
                        "SectionTwice", rawHardware("[board]\nname = x\n[example]\n[board]\n"), "",
                        "BOARD/hardware.conf:4: section [board] given twice (first at line 1)"},
                BadBoardCase{"KeyTwice", rawHardware("[leds]\ncount = 4\ncount = 5\n"), "",
                             "BOARD/hardware.conf:3: [leds] count given twice (first at line 2)"},
                BadBoardCase{"OutOfRange", rawHardware("[radiokey]\nrssi_dbm = 5\n"), "",
                             "BOARD/hardware.conf:2: [radiokey] rssi_dbm must be -200 to 0, not 5"},
                BadBoardCase{"NotAnInteger", rawHardware("[leds]\nmax_brightness = bright\n"), "",
                             "BOARD/hardware.conf:2: [leds] max_brightness: not an integer"},
                BadBoardCase{"DriverConfig", rawHardware("[example]\nnode = relative\n"), "",
                             "BOARD/hardware.conf:2: example node must be a free absolute path"},
                BadBoardCase{"FileOnDriverNode", withFile("sys/class/example/value"), "",
                             "BOARD/root/sys/class/example/value: collides with a simulated"},
                BadBoardCase{"HostFolder", withFile("usr/bin/x"), "",
                             "BOARD/root/usr: the sandbox takes /usr from the host"},
                BadBoardCase{"InitOption",
                             withRc("service extra /vendor/bin/extra\n"
                                    "    class hal\n    seclabel u:r:extra:s0\n"),
                             "",
                             "BOARD/root/vendor/etc/init/extra.rc:3: unknown option 'seclabel' in "
                             "service extra"},
                BadBoardCase{"InitServiceTwice", withRc("service qvhwd /vendor/bin/qvhwd\n"), "",
                             "BOARD/root/vendor/etc/init/extra.rc:1: service qvhwd given twice "
                             "(first at "}),
        [](const testing::TestParamInfo<BadBoardCase>& info) { return info.param.name; });

// --time-rate runs the daemon (and what it starts) on a clock N times faster.
TEST(Boards, TimeRateSpeedsUpTheDaemonsClock) {
    Board board(smallBoard());
    ASSERT_TRUE(board.start({kShell}, {"--time-rate", "20"}));
    auto begin = std::chrono::steady_clock::now();
    Result r = board.ctl({"shell", "a=$(date +%s); sleep 6; b=$(date +%s); echo $((b - a))"});
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    int faked = std::atoi(r.out.c_str());
    EXPECT_GE(faked, 5) << r.out;
    EXPECT_LT(wall, 3.0);  // six faked seconds are a third of a second at x20
    EXPECT_TRUE(board.stopCleanly());
}

// On a terminal the board is shown live: the status line and the models' views,
// redrawn in place, and a Ctrl-C stops it cleanly.
TEST(Boards, TerminalShowsTheBoardLive) {
    TempDir dir;
    const std::string board = makeBoard(smallBoard(), dir.path() + "/board");
    const std::string runDir = dir.path() + "/run";
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl((binDir() + "/qvhwemu").c_str(), "qvhwemu", "--run-dir", runDir.c_str(),
              board.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    auto readFor = [&](int ms, const std::string& until) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline &&
               (until.empty() || screen.find(until) == std::string::npos)) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, static_cast<size_t>(n));
        }
    };
    readFor(15000, "board fixture | up ");
    EXPECT_NE(screen.find("board fixture | up "), std::string::npos) << screen;
    // The example model's live view follows its state.
    Result r = run({binDir() + "/qvhwctl", "--device", runDir, "sim", "example", "set", "shown"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    readFor(5000, "\033[1mshown");
    EXPECT_NE(screen.find("example /sys/class/example/value: \033[1mshown"), std::string::npos)
            << screen;
    EXPECT_NE(screen.find("\033[J"), std::string::npos);  // redrawn in place
    // The status line's qvhwd pid is the one its log lines carry, the pid on the board,
    // and so the one that qvhwctl logcat --pid selects.
    std::string shownPid;
    const std::regex pidInStatus("qvhwd pid ([0-9]+) ");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        std::string last = screen.substr(screen.rfind("board fixture | up "));
        if (std::regex_search(last, m, pidInStatus)) {
            shownPid = m[1];
            break;
        }
        readFor(200, "");
    }
    ASSERT_FALSE(shownPid.empty()) << screen;
    std::string logPid;
    for (const std::string& line : lines(readFile(runDir + "/log"))) {
        if (line.find("ShellService: instantiate") == std::string::npos || line.size() < 19)
            continue;
        logPid = std::to_string(std::atoi(line.c_str() + 18));
    }
    EXPECT_EQ(shownPid, logPid) << readFile(runDir + "/log");
    Result byPid = run({binDir() + "/qvhwctl", "--device", runDir, "logcat", "-d", "-v", "tag",
                        "--pid", shownPid, "-s", "ShellService"});
    EXPECT_NE(byPid.out.find("I/ShellService: instantiate"), std::string::npos) << byPid.out;
    kill(pid, SIGINT);
    readFor(5000, "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    close(master);
    EXPECT_EQ(boardProcesses(runDir), std::vector<pid_t>{});
    EXPECT_EQ(mountsUnder(runDir), std::vector<std::string>{});
}

// `./qvhw run BOARD -- OPTIONS` runs that board (by path or by a name under boards/) in
// its own instance folder run/NAME, with the options passed on to qvhwemu.
TEST(QvhwRun, RunsTheGivenBoardInItsOwnFolder) {
    const std::string script = sourceDir() + "/qvhw";
    const std::map<std::string, std::string> env = {
            {"QVHW_NO_BUILD", "1"},
            {"QVHW_BUILD_PREFIX", fs::path(binDir()).parent_path().string()}};
    struct BadRun {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } const bad[] = {
            {{"run", "no-such-board"}, 1, "qvhw: run: no board 'no-such-board': name a folder"},
            {{"run", "demo", "--time-rate"}, 2, "qvhw: run: unexpected argument --time-rate"},
    };
    for (const BadRun& c : bad) {
        std::vector<std::string> argv = {script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv, env);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }

    // A board folder of its own, given by path; its name is its folder's.
    TempDir dir;
    const std::string name = "e2e-run-" + std::to_string(getpid());
    const std::string boardDir = makeBoard(smallBoard(), dir.path() + "/" + name);
    const std::string runDir = sourceDir() + "/run/" + name;
    Board board(smallBoard());
    board.spawnWith({script, "run", boardDir, "--", "--time-rate", "20"}, env, runDir);
    EXPECT_TRUE(board.waitForServices({kShell}));
    // In a checkout the board's users cannot enter, run/ links to a folder they can reach,
    // and the board runs in that folder.
    const std::string realRunDir = fs::canonical(sourceDir() + "/run").string() + "/" + name;
    EXPECT_NE(board.output().find("qvhwemu: board fixture is up in " + realRunDir + "\n"),
              std::string::npos)
            << board.output();
    // The clock runs 20 times faster: --time-rate reached qvhwemu.
    Result r = board.ctl({"shell", "a=$(date +%s); sleep 4; b=$(date +%s); echo $((b - a))"});
    EXPECT_GE(std::atoi(r.out.c_str()), 3) << r.out << r.err;
    EXPECT_TRUE(board.stopCleanly());
    fs::remove_all(realRunDir);
}

// An instance folder deeper than a UNIX socket's sun_path: the binder endpoints, the
// control socket (`qvhwctl sim`) and the chip's event socket (`sim key`, and the radiokey
// model's `key` from inside qvhwemu) are all reached.
TEST(Boards, DeepRunDirIsReachedByEveryTool) {
    BoardRecipe recipe = smallBoard();
    recipe.hardware += "[radiokey]\nchip_status = 7\n";
    recipe.props = {"ro.vendor.433_check_enable=true", "ro.vendor.zigbee_check_enable=false"};
    Board board(recipe);
    TempDir dir;
    std::string runDir = dir.path();
    while (runDir.size() <= sizeof(sockaddr_un{}.sun_path)) runDir += "/a-rather-deep-folder";
    fs::create_directories(fs::path(runDir).parent_path());
    board.spawnWith({binDir() + "/qvhwemu", "--run-dir", runDir, board.boardDir()}, {}, runDir);
    ASSERT_TRUE(board.waitForServices({kShell, "radiokey_service"}));
    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));

    Result r = board.ctl({"sim"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "models: example radiokey\n");
    r = board.ctl({"sim", "key", "1", "2", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(board.waitForTrace("chip radiokey_recv_poll (1, 2, 3) = 0")) << board.diagnostics();
    // The same event through qvhwemu's control path, the browser panel's remote.
    r = board.ctl({"sim", "radiokey", "key", "4", "5", "6"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(board.waitForTrace("chip radiokey_recv_poll (4, 5, 6) = 0")) << board.diagnostics();
    r = board.ctl({"sim", "radiokey"});
    EXPECT_EQ(r.out,
              "chip_status=7 rssi_dbm=-60 init_delay_ms=0 reset_delay_ms=0 keys_sent=1 "
              "last_key=\"key 4 5 6\"\n")
            << r.err;
    EXPECT_TRUE(board.stopCleanly());
}

// `sim key` is one datagram to the simulated chip's socket, RSSI only when given.
TEST(SimKey, SendsOneDatagram) {
    TempDir dir;
    const std::string path = dir.path() + "/radiokey.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::vector<std::string> args;
        std::string datagram;
    } cases[] = {{{"1", "2", "3", "-40"}, "key 1 2 3 -40"}, {{"7", "0x10", "-1"}, "key 7 16 -1"}};
    for (const Case& c : cases) {
        std::vector<std::string> argv = {binDir() + "/qvhwctl", "--device", dir.path(), "sim",
                                         "key"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.datagram);
    }
    close(fd);
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"1", "2"}, {"1", "2", "x"}, {"1", "2", "3"}}) {
        std::vector<std::string> argv = {binDir() + "/qvhwctl", "--device",
                                         bad.back() == "3" ? "/nonexistent" : dir.path(), "sim",
                                         "key"};
        argv.insert(argv.end(), bad.begin(), bad.end());
        Result r = run(argv);
        EXPECT_EQ(r.exitCode, bad.back() == "3" ? 1 : 2) << bad.back();
        EXPECT_EQ(r.err.rfind("qvhwctl: sim: ", 0), 0u) << r.err;
    }
}

}  // namespace
