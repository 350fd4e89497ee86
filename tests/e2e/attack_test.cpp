// End to end: hostile clients against the daemon on one board. After each attack every
// service answers, and the daemon's memory, descriptors and radio key registry are back
// where they were before it.
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "BoardEntry.h"
#include "ResidentSize.h"
#include "ServiceDump.h"
#include "WaitUntil.h"
#include "binder/Framing.h"
#include "binder/IRadioKeyCallback.h"
#include "binder/IRadioKeyService.h"
#include "leds_helpers.h"

namespace {

using namespace qvhw::e2e;
using com::qv::radiokey::IRadioKeyCallback;
using com::qv::radiokey::IRadioKeyService;
using qvhw::e2e::leds::kShellUid;
using qvhw::e2e::leds::loadAsShell;
using qvhw::e2e::leds::shellFifo;
using Clock = std::chrono::steady_clock;

// What the daemon's resident memory may differ from its level before an attack: the
// allocator keeps some freed pages, and a leak of an attack's size is far larger.
constexpr long kRssToleranceKb = 1024;
// What the daemon's descriptor count may exceed its level by: it keeps idle connections
// for its own calls to the service manager, one more or one fewer from moment to moment.
// A leak grows with the clients of an attack (a thousand per round) or with its rounds.
constexpr long kFdTolerance = 2;
// Radio key clients per round of the registration storm, and how many run at once.
constexpr int kRegistrants = 1000;
constexpr int kInFlight = 16;
// One-way registrations each client queues before it is killed.
constexpr int kQueued = 4;

// The demo board with every service of the daemon: LEDs, the radio key chip, no Zigbee
// probe (it only delays the radio key module).
BoardRecipe fullBoard() {
    BoardRecipe recipe;
    recipe.props = {"ro.vendor.433_check_enable=true", "ro.vendor.zigbee_check_enable=false"};
    recipe.hardware = "[zigbee]\n[leds]\ncount = 32\n[radiokey]\nchip_status = 7\nrssi_dbm = -60\n";
    return recipe;
}

// A forked child that speaks binder itself, as board user `uid` (entering the board as
// `qvhwctl --as` does). The test process never speaks binder, so a child never shares its
// parent's binder connections, and the parent has no other thread at the fork.
template <typename Body>
pid_t forkClient(const std::string& device, int uid, Body body) {
    std::string why;
    qvhw::BoardEntry entry;
    if (!qvhw::requestBoardEntry(device, &entry, &why)) {
        ADD_FAILURE() << "cannot enter the board: " << why;
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        if (qvhw::enterBoard(entry, uid_t(uid), gid_t(uid)) != 0) _exit(5);
        setenv("QVHW_DEVICE", device.c_str(), 1);
        body();
        _exit(0);
    }
    close(entry.userNs);
    return pid;
}

android::sp<android::IBinder> radioKeyService() {
    return android::defaultServiceManager()->checkService(IRadioKeyService::SERVICE_NAME());
}

// The radio key service's answer to the binder dump request ("registered callbacks: N"),
// or "" when it did not come.
std::string radioKeyDump(const Board& board) {
    return serviceDump(board.runDir(), "radiokey_service");
}

std::string registered(size_t n) {
    return "registered callbacks: " + std::to_string(n) + "\n";
}

class Callback : public android::BnInterface<IRadioKeyCallback> {
  public:
    android::binder::Status onClick(int32_t, int32_t, int32_t, int32_t) override {
        return android::binder::Status::ok();
    }
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        return com::qv::framing::onTransact(
                this, code, data, reply,
                [&] { return android::BBinder::onTransact(code, data, reply, flags); },
                &IRadioKeyCallback::onClick);
    }
};

// `count` radio key clients, at most kInFlight at a time, each killed with SIGKILL while
// it registers: it queues kQueued registrations of fresh callbacks (one-way, so they are
// sure to be in the daemon's queue), tells its pid, and starts one more, waiting one; the
// test kills it on reading the pid. The daemon serves most of them for a client that is
// dead or dying. Answers how many clients did not get as far as the calls.
int registrationStorm(const Board& board, int count, int uid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return count;
    std::set<pid_t> running;
    int started = 0, failed = 0;
    auto startOne = [&] {
        const pid_t pid = forkClient(board.runDir(), uid, [&] {
            const pid_t self = getpid();
            android::sp<android::IBinder> service = radioKeyService();
            // The pool runs before the calls, so nothing stands between them and the pid.
            android::ProcessState::self()->startThreadPool();
            auto registration = [&](uint32_t flags) {
                android::sp<Callback> callback = new Callback();
                android::Parcel data, reply;
                data.writeInterfaceToken(IRadioKeyService::descriptor);
                data.writeStrongBinder(android::IInterface::asBinder(callback));
                return service->transact(2, data, &reply, flags);
            };
            bool queued = service != nullptr;
            for (int i = 0; queued && i < kQueued; ++i)
                queued = registration(android::IBinder::FLAG_ONEWAY) == android::OK;
            const pid_t told = queued ? self : -self;
            if (write(ready[1], &told, sizeof(told)) != sizeof(told) || !queued) _exit(3);
            registration(0);
            _exit(0);
        });
        if (pid > 0) running.insert(pid);
        ++started;
    };
    while (started < count && int(running.size()) < kInFlight) startOne();
    pollfd p = {ready[0], POLLIN, 0};
    while (!running.empty()) {
        pid_t told = 0;
        if (poll(&p, 1, 20000) != 1 || read(ready[0], &told, sizeof(told)) != sizeof(told)) {
            ADD_FAILURE() << running.size() << " clients never reached their registration";
            failed += int(running.size());
            for (pid_t pid : running) kill(pid, SIGKILL);
            for (pid_t pid : running) waitpid(pid, nullptr, 0);
            break;
        }
        const pid_t pid = told < 0 ? -told : told;
        failed += told < 0;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        running.erase(pid);
        if (started < count) startOne();
    }
    close(ready[0]);
    close(ready[1]);
    return failed;
}

pid_t daemonPid(const Board& board) {
    std::vector<pid_t> pids = boardProcesses(board.runDir(), "qvhwd");
    return pids.size() == 1 ? pids[0] : -1;
}

// One question to each of the daemon's four services and what a working one answers.
struct ServiceCheck {
    const char* service;
    std::vector<std::string> args;
    std::string out;  // "" when any output will do
};

const ServiceCheck kChecks[] = {
        {"hardware information", {"hwinfo"}, ""},
        {"RGB LEDs", {"led", "stop"}, "result: 1\n"},
        {"shell", {"shell", "echo", "up"}, "up\n"},
        {"radio key", {"radiokey", "status"}, "chip status: 7\n"},
};

const char* const kServiceNames[] = {"com.qv.hardwareInfo.IHardwareInfoService",
                                     "com.qv.rgbleds.IRgbLedsService", "com.qv.shell.IShellService",
                                     "radiokey_service"};
const std::vector<std::string> kAllServices(std::begin(kServiceNames), std::end(kServiceNames));

// The binder layer's hand-made wire client (binder_test_peer) as the shell user.
Result peerAsShell(const Board& board, const std::vector<std::string>& args) {
    std::vector<std::string> argv{binDir() + "/binder_test_peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{"QVHW_DEVICE", board.runDir()}}, 60000, kShellUid, kShellUid);
}

struct Attack {
    const char* name;
    int rounds;
    // Runs one round as the hostile user.
    std::function<void(Board&)> run;
};

// Neither the shell user nor an app registers a name on the board, qvhwd's or a new one,
// and a uid that asks for link after link to qvhwd gets one: qvhwd keeps its descriptors
// and its link to the service manager, so its four names stay listed and answered.
TEST(Attacks, NamesAndLinksStayWithQvhwd) {
    Board board(fullBoard());
    ASSERT_TRUE(board.start(kAllServices));
    const pid_t daemon = daemonPid(board);
    ASSERT_GT(daemon, 0);
    const long fdsBefore = descriptors(daemon);
    const std::string peer = binDir() + "/binder_test_peer";
    const std::map<std::string, std::string> env = {{"QVHW_DEVICE", board.runDir()}};
    constexpr int kAppUid = 10057;
    for (int uid : {kShellUid, kAppUid}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        for (const char* name : {"com.qv.shell.IShellService", "evil.new.name"}) {
            Result r = run({peer, "serve", name}, env, 20000, uid, uid);
            EXPECT_EQ(r.exitCode, 1) << name << " was registered: " << r.err;
        }
        Result r =
                run({peer, "relink", "com.qv.shell.IShellService", "3000"}, env, 60000, uid, uid);
        EXPECT_EQ(r.out, "1\n") << r.err;
    }
    EXPECT_TRUE(qvhwtest::waitUntil([&] {
        return descriptors(daemon) <= fdsBefore + kFdTolerance;
    })) << descriptorList(daemon);
    Result list = board.ctl({"list"});
    for (const char* name : kServiceNames) {
        EXPECT_NE(list.out.find(name), std::string::npos) << name << " is gone:\n" << list.out;
    }
    EXPECT_EQ(list.out.find("evil.new.name"), std::string::npos);
    Result r = board.ctl({"shell", "echo", "still qvhwd"});
    EXPECT_EQ(r.out, "still qvhwd\n") << r.err;
    EXPECT_TRUE(board.stopCleanly());
}

// A flood of lookups of qvhwd's names: each answer hands the asker a reference, which the
// service manager tells qvhwd of on its link. No such note is lost (qvhwd would count its
// references wrong), and fresh clients and another uid's new links are served meanwhile.
TEST(Attacks, ALookupFloodLosesNoNoteAndStopsNoClient) {
    Board board(fullBoard());
    ASSERT_TRUE(board.start(kAllServices));
    const pid_t daemon = daemonPid(board);
    ASSERT_GT(daemon, 0);
    const long fdsBefore = descriptors(daemon);
    constexpr int kLookups = 20000, kFlooders = 8;
    Result flood;
    std::thread flooder([&] {
        flood = peerAsShell(board, {"lookups", "com.qv.rgbleds.IRgbLedsService",
                                    std::to_string(kLookups), std::to_string(kFlooders)});
    });
    constexpr int kAppUid = 10057;
    const std::string peer = binDir() + "/binder_test_peer";
    const std::map<std::string, std::string> env = {{"QVHW_DEVICE", board.runDir()}};
    int fresh = 0, linked = 0;
    for (int i = 0; i < 12; ++i) {
        fresh += board.ctl({"shell", "echo", "fresh"}).out == "fresh\n";
        linked += run({peer, "relink", "com.qv.shell.IShellService", "1"}, env, 60000, kAppUid,
                      kAppUid)
                          .out == "1\n";
    }
    flooder.join();
    EXPECT_EQ(fresh, 12);
    EXPECT_EQ(linked, 12);
    EXPECT_EQ(flood.out, std::to_string(kLookups * kFlooders) + "\n") << flood.err;
    const std::vector<std::string> lost = board.log("lost: its queue is full");
    EXPECT_EQ(lost.size(), 0u) << lost.front();
    // The flooders' references went with their processes.
    EXPECT_TRUE(qvhwtest::waitUntil([&] {
        return descriptors(daemon) <= fdsBefore + kFdTolerance;
    })) << descriptorList(daemon);
    Result r = board.ctl({"led", "stop"});
    EXPECT_EQ(r.out, "result: 1\n") << r.err;
    EXPECT_TRUE(board.stopCleanly());
}

TEST(Attacks, TheDaemonAnswersAndReturnsToItsLevelAfterEach) {
    Board board(fullBoard());
    ASSERT_TRUE(board.start(kAllServices));
    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
    const pid_t daemon = daemonPid(board);
    ASSERT_GT(daemon, 0);
    const std::string fifo = shellFifo(board);
    ASSERT_FALSE(fifo.empty());

    const Attack attacks[] = {
            {"effect file that is a FIFO without a writer", 1,
             [&](Board& b) {
                 for (int i = 0; i < 20; ++i) {
                     Result r = loadAsShell(b, fifo);
                     ASSERT_EQ(r.out, "result: 0\n") << "load " << i << ": " << r.err;
                 }
             }},
            // The parser would be asked to hold the whole file: its allocation fails and
            // ends the process unless the file is refused before it is read.
            {"effect file of a terabyte (sparse)", 1,
             [&](Board& b) {
                 const std::string huge = b.runDir() + "/data/local/tmp/huge.xml";
                 ASSERT_EQ(run({"truncate", "-s", "1T", huge}, {}, 20000, kShellUid, kShellUid)
                                   .exitCode,
                           0);
                 Result r = loadAsShell(b, huge);
                 EXPECT_EQ(r.out, "result: 0\n") << r.err;
             }},
            // The dump's write meets a pipe without a reader: it fails (EPIPE) and ends
            // that dump; SIGPIPE would end the daemon.
            {"a dump into a pipe nobody reads", 1,
             [&](Board& b) {
                 Result r = peerAsShell(b, {"dump-unread", "radiokey_service"});
                 EXPECT_EQ(r.exitCode, 0) << r.err;
                 EXPECT_EQ(r.out, "0\n");
             }},
            {"radio key clients killed while registering", 3,
             [&](Board& b) { EXPECT_EQ(registrationStorm(b, kRegistrants, kShellUid), 0); }},
            // 100 000 records of made-up processes, of the daemon's own objects never sent
            // out and of the service manager's, to each service.
            {"forged binder records", 3,
             [&](Board& b) {
                 for (const char* name : kServiceNames) {
                     Result r = peerAsShell(b, {"forge", name, "25"});
                     EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
                 }
             }},
            {"a flood of channels", 1,
             [&](Board& b) {
                 for (const char* name : kServiceNames) {
                     Result r = peerAsShell(b, {"channels", name, "500"});
                     EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
                 }
             }},
            // Connections to the service manager that never say who they are, held while
            // the services are called, then dropped with their process.
            {"the service manager's endpoint held", 1,
             [&](Board& b) {
                 const std::string held = b.runDir() + "/data/local/tmp/held";
                 std::thread hog([&] { peerAsShell(b, {"hog", "500", held}); });
                 EXPECT_TRUE(qvhwtest::waitUntil([&] { return !readFile(held).empty(); }));
                 Result r = b.ctl({"shell", "echo", "held"});
                 EXPECT_EQ(r.out, "held\n") << r.err;
                 // As the shell user in the board, which shows the board's uids.
                 run({"pkill", "-KILL", "-u", std::to_string(kShellUid), "-f",
                      "binder_test_peer hog"},
                     {{"QVHW_DEVICE", b.runDir()}}, 20000, kShellUid, kShellUid);
                 hog.join();
             }},
    };

    // A live listener: it stays registered through every attack and hears a key after each.
    const std::string listenOut = board.runDir() + "/listen.out";
    const std::string ctl = binDir() + "/qvhwctl";
    struct Listener {
        pid_t pid = -1;
        ~Listener() { stop(); }
        void stop() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    } listener;
    listener.pid = fork();
    if (listener.pid == 0) {
        int fd = open(listenOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, STDOUT_FILENO);
        execl(ctl.c_str(), ctl.c_str(), "--device", board.runDir().c_str(), "radiokey", "listen",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(qvhwtest::waitUntil(
            [&] { return readFile(listenOut).find("listening") != std::string::npos; }));
    int keys = 0;
    const long fdsAtStart = descriptors(daemon);

    // The first storm grows the binder pool to its full size and the allocator's heap
    // with it, which then stay: the level is taken after one round of each attack.
    for (const Attack& a : attacks) a.run(board);
    std::string dump;
    EXPECT_TRUE(qvhwtest::waitUntil([&] { return (dump = radioKeyDump(board)) == registered(1); }))
            << "after the first round: " << dump;
    // The lower of the counts when idle at start and after the first round: a count
    // taken just after a call may still hold that call's connection.
    const long fdsBefore = std::min(fdsAtStart, descriptors(daemon));
    const std::string fdListBefore = descriptorList(daemon);
    const long rssBefore = rssKb(daemon);
    ASSERT_GT(fdsBefore, 0);
    ASSERT_GT(rssBefore, 0);

    for (const Attack& a : attacks) {
        for (int round = 1; round <= a.rounds; ++round) {
            SCOPED_TRACE(std::string(a.name) + ", round " + std::to_string(round));
            a.run(board);
            const auto ended = Clock::now();
            for (const ServiceCheck& c : kChecks) {
                Result r = board.ctl(c.args);
                const auto ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - ended).count();
                EXPECT_EQ(r.exitCode, 0) << c.service << ": " << r.err;
                if (!c.out.empty()) {
                    EXPECT_EQ(r.out, c.out) << c.service;
                }
                printf("%s, round %d: %s answered %.1f ms after the attack\n", a.name, round,
                       c.service, ms);
            }
            const std::string key = std::to_string(++keys);
            EXPECT_EQ(board.ctl({"sim", "key", key, "0", "0", "-40"}).exitCode, 0);
            EXPECT_TRUE(qvhwtest::waitUntil([&] {
                return readFile(listenOut).find("key " + key + " 0 0 -40") != std::string::npos;
            })) << "the listener did not hear key "
                << key;

            EXPECT_TRUE(qvhwtest::waitUntil([&] {
                return (dump = radioKeyDump(board)) == registered(1);
            })) << dump;
            long fds = 0;
            EXPECT_TRUE(qvhwtest::waitUntil([&] {
                return (fds = descriptors(daemon)) <= fdsBefore + kFdTolerance;
            })) << fds
                << " descriptors, " << fdsBefore << " before:\n"
                << descriptorList(daemon) << "before:\n"
                << fdListBefore;
            long rss = rssKb(daemon);
            if (qvhwtest::residentSizeMeaningful()) {
                EXPECT_TRUE(qvhwtest::waitUntil([&] {
                    return (rss = rssKb(daemon)) <= rssBefore + kRssToleranceKb;
                })) << rss
                    << " kB resident, " << rssBefore << " kB before";
            }
            printf("%s, round %d: %s, %ld descriptors (%ld before), %ld kB (%ld kB before)\n",
                   a.name, round, dump.substr(0, dump.size() - 1).c_str(), fds, fdsBefore, rss,
                   rssBefore);
        }
    }
    listener.stop();
    EXPECT_TRUE(board.stopCleanly());
}

}  // namespace
