// End to end: Debian's adb client against the board's adbd, as a new user meets it: each
// test with an adb server and a HOME of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Adb.h"
#include "Board.h"
#include "WaitUntil.h"

namespace {

using namespace qvhw::e2e;

const std::vector<std::string> kServices = {"com.qv.hardwareInfo.IHardwareInfoService",
                                            "com.qv.rgbleds.IRgbLedsService",
                                            "com.qv.shell.IShellService", "radiokey_service"};

// The board's owner: the key the board trusts, made once; every test's client holds a copy.
const AdbClient& owner() {
    static AdbClient client;
    return client;
}

std::vector<std::string> ownerKeyArgs() {
    return {"--adb-key", owner().publicKey()};
}

// One demo board for the tests that leave it as they found it.
class Adb : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        sBoard = new Board();
        sStarted = sBoard->start(kServices, ownerKeyArgs());
    }
    static void TearDownTestSuite() {
        delete sBoard;
        sBoard = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(sStarted);
        ASSERT_TRUE(client.connect(adbAddress(*sBoard)));
    }
    Board& board() { return *sBoard; }

    AdbClient client{&owner()};
    static inline Board* sBoard = nullptr;
    static inline testing::AssertionResult sStarted = testing::AssertionFailure();
};

TEST_F(Adb, DevicesListsTheBoardFromItsBuildProp) {
    const Result r = client.adb({"devices", "-l"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::string line = client.serial() + " ";
    const size_t at = r.out.find(line);
    ASSERT_NE(std::string::npos, at) << r.out;
    const std::string entry = r.out.substr(at, r.out.find('\n', at) - at);
    for (const char* want :
         {" device ", "product:qvhw_demo", "model:QVHW_Demo_Board", "device:demo"}) {
        EXPECT_NE(std::string::npos, entry.find(want)) << want << " in: " << entry;
    }
    EXPECT_EQ("device\n", client.device({"get-state"}).out);
}

TEST_F(Adb, AnotherUsersKeyIsRefused) {
    AdbClient stranger;
    ASSERT_TRUE(stranger.connect(adbAddress(board()), "unauthorized"));
    const Result r = stranger.device({"shell", "echo ran"}, 10000);
    EXPECT_NE(0, r.exitCode);
    EXPECT_EQ(std::string::npos, r.out.find("ran")) << r.out;
    EXPECT_NE(std::string::npos, (r.out + r.err).find("unauthorized")) << r.out << r.err;
    EXPECT_TRUE(board().waitForLog("offered a key this board does not trust"))
            << board().diagnostics();
}

TEST_F(Adb, ShellCommandsAsTheShellUser) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
    } cases[] = {
            // The shell protocol: stdout and stderr apart, the command's exit code.
            {{"shell", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
            {{"shell", "id"},
             0,
             "uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),"
             "1011(adb),1015(sdcard_rw),1028(sdcard_r),3001(net_bt_admin),3002(net_bt),"
             "3003(inet),3006(net_bw_stats),3009(readproc),3011(uhid)\n",
             ""},
            // Input reaches the command, and its end ends cat.
            {{"shell", "cat; echo done"}, 0, "done\n", ""},
            // The raw stream of a client without the protocol: one stream, no exit code.
            {{"shell", "-x", "echo out; echo err >&2; exit 3"}, 0, "out\nerr\n", ""},
            {{"exec-out", "echo raw"}, 0, "raw\n", ""},
    };
    for (const auto& c : cases) {
        const Result r = client.device(c.args);
        EXPECT_EQ(c.exitCode, r.exitCode) << c.args.back() << ": " << r.err;
        EXPECT_EQ(c.out, r.out) << c.args.back();
        EXPECT_EQ(c.err, r.err) << c.args.back();
    }
}

TEST_F(Adb, InteractiveShellOnAPty) {
    std::vector<std::string> argv = client.command({"-s", client.serial(), "shell"});
    std::vector<std::string> env = client.environment();
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(&a[0]);
    for (std::string& e : env) envp.push_back(&e[0]);
    args.push_back(nullptr);
    envp.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    std::string seen;
    auto readUntil = [&](const std::string& text) {
        return qvhwtest::waitUntil(
                [&] {
                    pollfd p{master, POLLIN, 0};
                    char buf[4096];
                    while (poll(&p, 1, 0) > 0) {
                        const ssize_t n = read(master, buf, sizeof buf);
                        if (n <= 0) break;
                        seen.append(buf, static_cast<size_t>(n));
                    }
                    return seen.find(text) != std::string::npos;
                },
                std::chrono::seconds(20));
    };
    // The shell's prompt first: what is typed before it may reach the client's terminal
    // before the client has made it raw.
    ASSERT_TRUE(readUntil("$ ")) << seen << board().diagnostics();
    // The answer, not the echo of the line: the shell computes it on the board's terminal.
    const std::string line = "echo \"tty=$(tty | cut -c1-8) sum=$((20+22))\"\n";
    ASSERT_EQ(ssize_t(line.size()), write(master, line.data(), line.size()));
    EXPECT_TRUE(readUntil("tty=/dev/pts sum=42")) << seen << board().diagnostics();
    const std::string quit = "exit 5\n";
    ASSERT_EQ(ssize_t(quit.size()), write(master, quit.data(), quit.size()));
    int status = 0;
    EXPECT_TRUE(qvhwtest::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                    std::chrono::seconds(20)))
            << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status << " " << seen;
    close(master);
}

TEST_F(Adb, PushThenPullTenMegabytes) {
    TempDir local;
    const std::string sent = local.path() + "/sent", back = local.path() + "/back";
    std::string bytes(10 * 1024 * 1024, '\0');
    std::mt19937 random(26);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(sent, std::ios::binary) << bytes;
    chmod(sent.c_str(), 0640);
    const std::string remote = "/data/local/tmp/ten-megabytes";
    Result r = client.device({"push", sent, remote}, 60000);
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    r = client.device({"pull", remote, back}, 60000);
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(readFile(back) == bytes) << "the pulled file differs from the pushed one";
    // On the board the file is the shell user's, with the mode it was pushed with.
    struct stat file {
    }, folder{};
    ASSERT_EQ(0, stat((board().runDir() + remote).c_str(), &file));
    ASSERT_EQ(0, stat((board().runDir() + "/data/local/tmp").c_str(), &folder));
    EXPECT_EQ(folder.st_uid, file.st_uid);
    EXPECT_EQ(0640u, file.st_mode & 0777);
    // Where the shell user may not write, the push fails and says why.
    r = client.device({"push", sent, "/vendor/etc/pushed"}, 60000);
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("/vendor/etc/pushed")) << r.out << r.err;
    client.device({"shell", "rm " + remote});
}

TEST_F(Adb, LogcatShowsTheShellServicesLinesAfterACall) {
    // A call the shell service refuses (it serves root and system) leaves its line.
    const Result call = board().ctl({"--as", "shell", "shell", "id"});
    EXPECT_NE(0, call.exitCode) << call.out;
    std::string out;
    EXPECT_TRUE(qvhwtest::waitUntil([&] {
        out = client.device({"logcat", "-d", "-s", "ShellService"}).out;
        return out.find("execute command permission denied") != std::string::npos;
    })) << out;
    for (const std::string& line : lines(out)) {
        if (line.rfind("--------- beginning of", 0) == 0) continue;
        EXPECT_NE(std::string::npos, line.find(" ShellService")) << line;
    }
}

// Boards of their own: these restart or stop what the others use.
class AdbLifecycle : public testing::Test {
  protected:
    testing::AssertionResult startBoard(const BoardRecipe& recipe = BoardRecipe{}) {
        board = std::make_unique<Board>(recipe);
        testing::AssertionResult started = board->start(kServices, ownerKeyArgs());
        if (!started) return started;
        return client.connect(adbAddress(*board));
    }
    // `adb shell id -u` once adbd answers again after a restart.
    std::string uidAfterRestart() {
        client.device({"wait-for-device"}, 30000);
        std::string uid;
        qvhwtest::waitUntil(
                [&] {
                    const Result r = client.device({"shell", "id -u"}, 10000);
                    uid = r.out;
                    return r.exitCode == 0;
                },
                std::chrono::seconds(30));
        return uid;
    }

    AdbClient client{&owner()};
    std::unique_ptr<Board> board;
};

TEST_F(AdbLifecycle, RootAndUnrootRestartAdbdOnADebuggableBoard) {
    ASSERT_TRUE(startBoard());
    Result r = client.device({"root"}, 30000);
    EXPECT_NE(std::string::npos, r.out.find("restarting adbd as root")) << r.out << r.err;
    // The old adbd may answer once more before it ends: wait for root's.
    EXPECT_TRUE(qvhwtest::waitUntil([&] { return uidAfterRestart() == "0\n"; },
                                    std::chrono::seconds(40)))
            << board->diagnostics();
    r = client.device({"unroot"}, 30000);
    EXPECT_NE(std::string::npos, r.out.find("restarting adbd as non root")) << r.out << r.err;
    EXPECT_TRUE(qvhwtest::waitUntil([&] { return uidAfterRestart() == "2000\n"; },
                                    std::chrono::seconds(40)))
            << board->diagnostics();
    EXPECT_TRUE(board->stopCleanly());
}

TEST_F(AdbLifecycle, RootIsRefusedOnABoardThatIsNotDebuggable) {
    BoardRecipe recipe;
    recipe.props = {"ro.debuggable=0"};
    ASSERT_TRUE(startBoard(recipe));
    const Result r = client.device({"root"}, 30000);
    EXPECT_NE(std::string::npos, r.out.find("adbd cannot run as root in production builds"))
            << r.out << r.err;
    EXPECT_EQ("2000\n", client.device({"shell", "id -u"}).out);
    EXPECT_TRUE(board->stopCleanly());
}

TEST_F(AdbLifecycle, RebootBringsTheServicesBack) {
    ASSERT_TRUE(startBoard());
    const Result r = client.device({"reboot"}, 30000);
    EXPECT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(board->waitForLog("Rebooted: the services start again", 30000))
            << board->diagnostics();
    const Result wait = client.device({"wait-for-device"}, 60000);
    EXPECT_EQ(0, wait.exitCode) << wait.err;
    EXPECT_TRUE(board->waitForServices(kServices, 60000));
    // The client reconnects on its own schedule: wait-for-device may have seen the old
    // connection before it ended, so the state is waited for too.
    std::string state;
    EXPECT_TRUE(qvhwtest::waitUntil(
            [&] { return (state = client.device({"get-state"}, 5000).out) == "device\n"; },
            std::chrono::seconds(60)))
            << state << board->diagnostics();
    EXPECT_EQ("2000\n", uidAfterRestart()) << board->diagnostics();
    EXPECT_TRUE(board->stopCleanly());
}

TEST_F(AdbLifecycle, AStoppedBoardDisconnects) {
    ASSERT_TRUE(startBoard());
    EXPECT_TRUE(board->stopCleanly());
    // The client sees the connection end: no state of a device, and commands fail at once
    // rather than wait on a connection that no longer answers.
    std::string state;
    EXPECT_TRUE(qvhwtest::waitUntil(
            [&] {
                state = client.device({"get-state"}, 5000).out;
                return state != "device\n";
            },
            std::chrono::seconds(20)))
            << state;
    const Result r = client.device({"shell", "true"}, 15000);
    EXPECT_NE(0, r.exitCode);
    EXPECT_EQ(std::string::npos, r.err.find("killed after")) << r.err;
}

}  // namespace
