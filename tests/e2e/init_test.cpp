// End to end: the board's init runs the services of the tree's .rc files: a service that
// ends, is killed or is restarted by ctl.restart comes back while the board runs on, the
// service manager's death brings everything back, and a critical service's crash loop
// reboots the board. A client meets the daemon's death and carries on.
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Board.h"
#include "WaitUntil.h"

namespace {

using namespace qvhw::e2e;
using std::chrono::seconds;

const char kHwInfo[] = "com.qv.hardwareInfo.IHardwareInfoService";
const std::vector<std::string> kServices = {kHwInfo, "com.qv.rgbleds.IRgbLedsService",
                                            "com.qv.shell.IShellService", "radiokey_service"};

pid_t onlyProcess(const Board& board, const std::string& name) {
    std::vector<pid_t> pids = boardProcesses(board.runDir(), name);
    return pids.size() == 1 ? pids[0] : -1;
}

// Waits until a process `name` of the board runs that is not `old`.
pid_t waitForNew(const Board& board, const std::string& name, pid_t old) {
    pid_t now = -1;
    qvhwtest::waitUntil(
            [&] {
                now = onlyProcess(board, name);
                return now > 0 && now != old;
            },
            seconds(30));
    return now;
}

// Each of the daemon's four services answers a call (0, or 3 for an answer of failure;
// 1 is no service or a failed transaction).
testing::AssertionResult allFourAnswer(Board& board) {
    const std::vector<std::vector<std::string>> calls = {
            {"hwinfo"}, {"led", "get-color", "1"}, {"shell", "true"}, {"radiokey", "status"}};
    for (const auto& call : calls) {
        Result last;
        const bool ok = qvhwtest::waitUntil(
                [&] {
                    last = board.ctl(call);
                    return last.exitCode == 0 || last.exitCode == 3;
                },
                seconds(30));
        if (!ok) {
            return testing::AssertionFailure() << "qvhwctl " << call[0] << " still fails ("
                                               << last.exitCode << "): " << last.err << "\n"
                                               << board.diagnostics();
        }
    }
    return testing::AssertionSuccess();
}

std::string property(Board& board, const std::string& name) {
    Result r = board.ctl({"getprop", name});
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

struct ComeBackCase {
    const char* name;
    // Ends the daemon (pid on the host) on a running board.
    void (*end)(Board& board, pid_t daemon);
    std::string logged;  // init's line about its end
};

void PrintTo(const ComeBackCase& c, std::ostream* os) {
    *os << c.name;
}

class DaemonComesBack : public testing::TestWithParam<ComeBackCase> {};

TEST_P(DaemonComesBack, WhileTheBoardRunsOn) {
    const ComeBackCase& c = GetParam();
    Board board;
    ASSERT_TRUE(board.start(kServices, {}, 60000));
    const pid_t daemon = onlyProcess(board, "qvhwd");
    const pid_t manager = onlyProcess(board, "servicemanager");
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(property(board, "init.svc.qvhwd"), "running");
    c.end(board, daemon);
    const pid_t next = waitForNew(board, "qvhwd", daemon);
    ASSERT_GT(next, 0) << board.diagnostics();
    EXPECT_TRUE(allFourAnswer(board));
    EXPECT_TRUE(board.running());
    EXPECT_EQ(onlyProcess(board, "servicemanager"), manager);
    EXPECT_EQ(property(board, "init.svc.qvhwd"), "running");
    EXPECT_EQ(board.log(c.logged).size(), 1u) << board.diagnostics();
    EXPECT_EQ(board.trace("board", "service-ended").size(), 1u);
    EXPECT_TRUE(board.stopCleanly());
}

INSTANTIATE_TEST_SUITE_P(
        Ways, DaemonComesBack,
        testing::Values(
                ComeBackCase{"CtlRestart",
                             [](Board& board, pid_t) {
                                 Result r = board.ctl({"setprop", "ctl.restart", "qvhwd"});
                                 ASSERT_EQ(r.exitCode, 0) << r.err;
                             },
                             "I init    : service qvhwd was killed by signal 9 (SIGKILL); "
                             "restarting in "},
                ComeBackCase{"Kill9",
                             [](Board&, pid_t daemon) { ASSERT_EQ(kill(daemon, SIGKILL), 0); },
                             "E init    : service qvhwd was killed by signal 9 (SIGKILL); "
                             "restarting in "},
                // A crash, as a sanitizer build would report SIGSEGV: SIGABRT.
                ComeBackCase{"Abort",
                             [](Board&, pid_t daemon) { ASSERT_EQ(kill(daemon, SIGABRT), 0); },
                             "E init    : service qvhwd was killed by signal 6 (SIGABRT); "
                             "restarting in "}),
        [](const testing::TestParamInfo<ComeBackCase>& info) { return info.param.name; });

// ctl.stop keeps the daemon down (no restart), ctl.start brings it back.
TEST(InitControl, StopKeepsTheDaemonDownUntilStart) {
    Board board;
    ASSERT_TRUE(board.start(kServices, {}, 60000));
    const pid_t daemon = onlyProcess(board, "qvhwd");
    ASSERT_EQ(board.ctl({"setprop", "ctl.stop", "qvhwd"}).exitCode, 0);
    ASSERT_TRUE(qvhwtest::waitUntil([&] { return property(board, "init.svc.qvhwd") == "stopped"; },
                                    seconds(10)));
    EXPECT_EQ(boardProcesses(board.runDir(), "qvhwd"), std::vector<pid_t>{});
    EXPECT_EQ(board.ctl({"shell", "true"}).exitCode, 1);
    // An unknown service is named in the log; nothing else happens.
    ASSERT_EQ(board.ctl({"setprop", "ctl.start", "qvhdw"}).exitCode, 0);
    EXPECT_TRUE(board.waitForLog("E init    : ctl.start: no such service 'qvhdw'"));
    ASSERT_EQ(board.ctl({"setprop", "ctl.start", "qvhwd"}).exitCode, 0);
    EXPECT_GT(waitForNew(board, "qvhwd", daemon), 0);
    EXPECT_TRUE(allFourAnswer(board));
    EXPECT_TRUE(board.stopCleanly());
}

// The service manager's death: it starts again, and through its onrestart so does the
// daemon, whose services a new client then finds.
TEST(InitServiceManager, DeathBringsEverythingBack) {
    Board board;
    ASSERT_TRUE(board.start(kServices, {}, 60000));
    const pid_t daemon = onlyProcess(board, "qvhwd");
    const pid_t manager = onlyProcess(board, "servicemanager");
    ASSERT_EQ(kill(manager, SIGKILL), 0);
    EXPECT_GT(waitForNew(board, "servicemanager", manager), 0) << board.diagnostics();
    EXPECT_GT(waitForNew(board, "qvhwd", daemon), 0) << board.diagnostics();
    EXPECT_TRUE(allFourAnswer(board));
    EXPECT_EQ(property(board, "init.svc.servicemanager"), "running");
    EXPECT_TRUE(board.stopCleanly());
}

// The service manager is critical: its fifth death within four minutes reboots the board
// into its bootloader, where nothing runs.
TEST(InitCritical, FiveCrashesRebootTheBoard) {
    Board board;
    ASSERT_TRUE(board.start({kHwInfo}, {}, 60000));
    pid_t manager = onlyProcess(board, "servicemanager");
    for (int death = 1; death <= 4; ++death) {
        ASSERT_EQ(kill(manager, SIGKILL), 0);
        manager = waitForNew(board, "servicemanager", manager);
        ASSERT_GT(manager, 0) << "death " << death << "\n" << board.diagnostics();
        ASSERT_TRUE(board.running());
    }
    ASSERT_EQ(kill(manager, SIGKILL), 0);
    EXPECT_EQ(board.waitExit(15000), 1);
    EXPECT_NE(board.output().find("qvhwemu: critical service servicemanager was killed by signal "
                                  "9 (SIGKILL), its 5th end in 4 minutes: the board rebooted "
                                  "into its bootloader"),
              std::string::npos)
            << board.output();
    EXPECT_EQ(board.trace("board", "reboot").size(), 1u);
    EXPECT_EQ(board.trace("board", "stop").size(), 1u);
    EXPECT_EQ(boardProcesses(board.runDir()), std::vector<pid_t>{});
}

// What an app developer's client does: it holds the service, sees DEAD_OBJECT when the
// daemon dies (and its death notice), gets the service again once init has restarted the
// daemon, and carries on. The client is a process of its own, as an app is.
class DeathWatcher : public android::IBinder::DeathRecipient {
  public:
    void binderDied(const android::wp<android::IBinder>&) override {
        std::lock_guard<std::mutex> lock(mLock);
        mDied = true;
        mChanged.notify_all();
    }
    bool waitDied(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mDied; });
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mDied = false;
};

android::status_t getHardwareInfo(const android::sp<android::IBinder>& service) {
    android::Parcel data, reply;
    data.writeInterfaceToken(android::String16(kHwInfo));
    const android::status_t status = service->transact(1, data, &reply);
    if (status != android::OK) return status;
    return reply.readExceptionCode() == 0 ? android::OK : android::UNKNOWN_ERROR;
}

// Exit codes of the client, each a step that failed.
enum ClientStep { kNoService = 10, kFirstCall, kNoDeathNotice, kNotDeadObject, kNotBack };

[[noreturn]] void appClient(const std::string& device, int readyFd) {
    setenv("QVHW_DEVICE", device.c_str(), 1);
    android::ProcessState::self()->startThreadPool();
    const android::String16 name(kHwInfo);
    android::sp<android::IBinder> service = android::defaultServiceManager()->getService(name);
    if (service == nullptr) _exit(kNoService);
    if (getHardwareInfo(service) != android::OK) _exit(kFirstCall);
    android::sp<DeathWatcher> watcher = new DeathWatcher();
    service->linkToDeath(watcher);
    const char ready = 'r';
    if (write(readyFd, &ready, 1) != 1) _exit(1);
    if (!watcher->waitDied(seconds(20))) _exit(kNoDeathNotice);
    if (getHardwareInfo(service) != android::DEAD_OBJECT) _exit(kNotDeadObject);
    // getService waits a few seconds for a service that is not registered yet; init
    // restarts the daemon within its restart period.
    const bool back = qvhwtest::waitUntil(
            [&] {
                service = android::defaultServiceManager()->getService(name);
                return service != nullptr && getHardwareInfo(service) == android::OK;
            },
            seconds(30));
    _exit(back ? 0 : kNotBack);
}

TEST(InitClient, SeesDeadObjectAndCarriesOnWithTheRestartedDaemon) {
    Board board;
    ASSERT_TRUE(board.start({kHwInfo}, {}, 60000));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t parent = getpid();
    const pid_t client = fork();
    if (client == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(ready[0]);
        appClient(board.runDir(), ready[1]);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the client never got the service";
    close(ready[0]);
    ASSERT_EQ(kill(onlyProcess(board, "qvhwd"), SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(qvhwtest::waitUntil([&] { return waitpid(client, &status, WNOHANG) == client; },
                                    seconds(60)));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "client step " << WEXITSTATUS(status) << " failed\n"
                                      << board.diagnostics();
    EXPECT_TRUE(board.stopCleanly());
}

}  // namespace
