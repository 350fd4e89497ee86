// End to end: the radio key module on simulated boards: gate, frequency, chip status, events,
// registry.
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ParcelDump.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "WaitUntil.h"
#include "binder/Framing.h"
#include "binder/IRadioKeyCallback.h"
#include "binder/IRadioKeyService.h"

namespace {

using namespace qvhw::e2e;
using com::qv::radiokey::IRadioKeyCallback;
using com::qv::radiokey::IRadioKeyService;

const char kService[] = "radiokey_service";

// The demo board with the module on, plus the given [radiokey] keys and properties.
BoardRecipe radioBoard(const std::string& radiokeyKeys = "", std::vector<std::string> props = {}) {
    BoardRecipe recipe;
    recipe.props = std::move(props);
    recipe.props.push_back("ro.vendor.433_check_enable=true");
    // No Zigbee probe: it only delays the module, which starts after it.
    recipe.props.push_back("ro.vendor.zigbee_check_enable=false");
    recipe.hardware = "[zigbee]\n[radiokey]\nchip_status = 7\nrssi_dbm = -60\n" + radiokeyKeys;
    return recipe;
}

// The demo board's build.prop without the given keys (a property left unset). The
// recipe's own props replace the demo's lines of the same key, as a merged board's do.
BoardRecipe withoutProps(BoardRecipe recipe, const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& line : lines(readFile(sourceDir() + "/boards/demo/build.prop"))) {
        bool drop = false;
        for (const std::string& key : keys) drop |= line.rfind(key + "=", 0) == 0;
        for (const std::string& p : recipe.props)
            drop |= line.rfind(p.substr(0, p.find('=') + 1), 0) == 0;
        if (!drop) text += line + "\n";
    }
    for (const std::string& p : recipe.props) {
        bool drop = false;
        for (const std::string& key : keys) drop |= p.rfind(key + "=", 0) == 0;
        if (!drop) text += p + "\n";
    }
    recipe.props.clear();
    recipe.useRawBuildProp = true;
    recipe.rawBuildProp = text;
    return recipe;
}

// What `qvhwctl call` prints for a reply of an OK status header and then `values`.
std::string callResult(const std::vector<int32_t>& values) {
    android::Parcel reply;
    reply.writeInt32(0);
    for (int32_t v : values) reply.writeInt32(v);
    return "Result: " + android::hostbinder::parcelToString(reply) + "\n";
}

// What `qvhwctl call` prints for a reply that is only the status header of `status`.
std::string callStatus(const android::binder::Status& status) {
    android::Parcel reply;
    status.writeToParcel(&reply);
    return "Result: " + android::hostbinder::parcelToString(reply) + "\n";
}

size_t countTrace(const Board& board, const std::string& text) {
    size_t n = 0;
    for (const TraceRecord& r : board.trace("chip")) n += r.text() == text;
    return n;
}

using qvhwtest::waitUntil;

// A client process of the board whose output lines go to a file: either `qvhwctl ...`
// or a callback client written here (registering several times, or dying at once).
class Client {
  public:
    Client(const Board& board, const std::string& name)
        : mOut(board.runDir() + "/" + name + ".out") {
        mDevice = board.runDir();
    }
    ~Client() { kill(SIGKILL); }

    void runCtl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {binDir() + "/qvhwctl", "--device", mDevice};
        argv.insert(argv.end(), args.begin(), args.end());
        spawn([&] {
            std::vector<char*> cargs;
            for (std::string& a : argv) cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            _exit(127);
        });
    }

    // Registers one callback `times` times, then serves it; with oneWayAndExit, sends one
    // registration without waiting and ends before the service has handled it.
    void runCallbackClient(int times, bool oneWayAndExit = false) {
        spawn([&] { callbackClient(times, oneWayAndExit); });
    }

    std::vector<std::string> lines() const { return qvhw::e2e::lines(readFile(mOut)); }
    size_t count(const std::string& line) const {
        auto all = lines();
        return std::count(all.begin(), all.end(), line);
    }
    bool waitForLine(const std::string& line, size_t times = 1) const {
        return waitUntil([&] { return count(line) >= times; });
    }
    void kill(int sig) {
        if (mPid <= 0) return;
        ::kill(mPid, sig);
        waitpid(mPid, &mStatus, 0);
        mPid = -1;
    }
    // Waits for the client to end by itself; its exit code (or -1).
    int wait() {
        if (mPid <= 0) return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1;
        waitpid(mPid, &mStatus, 0);
        mPid = -1;
        return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1;
    }

  private:
    class Callback : public android::BnInterface<IRadioKeyCallback> {
      public:
        android::binder::Status onClick(int32_t v1, int32_t v2, int32_t v3, int32_t rssi) override {
            printf("key %d %d %d %d\n", v1, v2, v3, rssi);
            fflush(stdout);
            return android::binder::Status::ok();
        }
        android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                     android::Parcel* reply, uint32_t flags) override {
            return com::qv::framing::onTransact(
                    this, code, data, reply,
                    [&] { return android::BBinder::onTransact(code, data, reply, flags); },
                    &IRadioKeyCallback::onClick);
        }
    };

    [[noreturn]] void callbackClient(int times, bool oneWayAndExit) {
        setenv("QVHW_DEVICE", mDevice.c_str(), 1);
        android::sp<android::IBinder> service =
                android::defaultServiceManager()->checkService(IRadioKeyService::SERVICE_NAME());
        if (service == nullptr) _exit(3);
        android::sp<Callback> callback = new Callback();
        android::ProcessState::self()->startThreadPool();
        for (int i = 0; i < times; ++i) {
            android::Parcel data, reply;
            data.writeInterfaceToken(IRadioKeyService::descriptor);
            data.writeStrongBinder(android::IInterface::asBinder(callback));
            const uint32_t flags = oneWayAndExit ? android::IBinder::FLAG_ONEWAY : 0;
            if (service->transact(2, data, &reply, flags) != android::OK) _exit(4);
        }
        if (oneWayAndExit) _exit(0);
        printf("listening\n");
        fflush(stdout);
        android::IPCThreadState::self()->joinThreadPool();
        _exit(0);
    }

    template <typename Body>
    void spawn(Body body) {
        pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            int fd = open(mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            body();
            _exit(0);
        }
    }

    std::string mOut, mDevice;
    pid_t mPid = -1;
    int mStatus = 0;
};

struct GateCase {
    const char* name;
    const char* value;  // nullptr: unset
    bool on;
};

// Only "true" starts the module; otherwise one untagged line and no chip call or thread.
TEST(RadioKeyGate, OnlyExactlyTrueStartsTheService) {
    const GateCase cases[] = {
            {"true", "true", true},
            {"upper case", "TRUE", false},
            {"false", "false", false},
            {"unset", nullptr, false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        BoardRecipe recipe = radioBoard();
        recipe = withoutProps(recipe, {"ro.vendor.433_check_enable"});
        if (c.value != nullptr)
            recipe.rawBuildProp += std::string("ro.vendor.433_check_enable=") + c.value + "\n";
        Board board(recipe);
        if (c.on) {
            ASSERT_TRUE(board.start({kService}));
            EXPECT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
            EXPECT_TRUE(board.waitForLog("RadioKeyService: request"));
            EXPECT_EQ(board.log("RadioKeyService begin").size(), 1u);
            EXPECT_TRUE(board.log("skip check Radiokey").empty());
        } else {
            ASSERT_TRUE(board.start());
            ASSERT_TRUE(board.waitForLog("radio_key_module skip check Radiokey"));
            // The module is the last to start: once its line is there, the entry is done.
            Result check = board.ctl({"check", kService});
            EXPECT_NE(check.out.find("not found"), std::string::npos) << check.out << check.err;
            EXPECT_TRUE(board.trace("chip").empty());
            EXPECT_TRUE(board.log("RadioKeyService").empty());
        }
        EXPECT_TRUE(board.stopCleanly());
    }
}

struct FrequencyCase {
    const char* name;
    const char* stored;  // persist.radiokey.frequence in build.prop, nullptr: unset
    int frequency;
};

TEST(RadioKeyFrequency, SetUpUsesTheStoredFrequency) {
    const FrequencyCase cases[] = {
            {"unset", nullptr, 433},
            {"stored", "315", 315},
            {"not a number", "abc", 0},
    };
    for (const FrequencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        BoardRecipe recipe = withoutProps(radioBoard(), {"persist.radiokey.frequence"});
        if (c.stored != nullptr)
            recipe.rawBuildProp += std::string("persist.radiokey.frequence=") + c.stored + "\n";
        Board board(recipe);
        ASSERT_TRUE(board.start({kService}));
        const std::string f = std::to_string(c.frequency);
        EXPECT_TRUE(board.waitForTrace("chip radiokey_init (" + f + ") = 0"));
        EXPECT_EQ(board.log("RadioKeyService: RadioKeyService init, frequency=[" + f + "]").size(),
                  1u);
    }
}

// The new frequency re-sets the chip at once and initialises it at the next start.
TEST(RadioKeyFrequency, SetFrequencyIsStoredAndSurvivesARestart) {
    Board board(withoutProps(radioBoard(), {"persist.radiokey.frequence"}));
    ASSERT_TRUE(board.start({kService}));
    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
    Result r = board.ctl({"call", kService, "4", "i32", "315"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, callResult({}));
    EXPECT_TRUE(board.waitForTrace("chip radiokey_reset (315) = 0"));
    EXPECT_EQ(board.log("RadioKeyService: set property -> 315").size(), 1u);
    EXPECT_EQ(readFile(board.runDir() + "/persist/persist.radiokey.frequence"), "315");

    // Code 4 without its int32 changes nothing.
    r = board.ctl({"call", kService, "4"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(readFile(board.runDir() + "/persist/persist.radiokey.frequence"), "315");
    EXPECT_EQ(countTrace(board, "chip radiokey_reset (315) = 0"), 1u);

    ASSERT_TRUE(board.stopCleanly());
    ASSERT_TRUE(board.start({kService}));
    EXPECT_TRUE(board.waitForTrace("chip radiokey_init (315) = 0"));
    EXPECT_TRUE(board.waitForLog("RadioKeyService init, frequency=[315]"));
}

// A slow chip (the board's delays) shows the status before set-up and during a reset.
TEST(RadioKeyChipStatus, UnknownUntilTheChipIsReady) {
    Board board(radioBoard("init_delay_ms = 2000\nreset_delay_ms = 2000\n"));
    ASSERT_TRUE(board.start({kService}));
    Result r = board.ctl({"radiokey", "status"});
    EXPECT_EQ(r.out, "chip status: -1\n") << r.err;
    EXPECT_EQ(r.exitCode, 3) << "a chip that is not ready is the service's failure answer";
    EXPECT_EQ(board.trace("chip", "radiokey_detect_chip").size(), 0u);

    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
    r = board.ctl({"call", kService, "3"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, callResult({7}));
    EXPECT_EQ(board.trace("chip", "radiokey_detect_chip").size(), 1u);

    Client reset(board, "reset");
    reset.runCtl({"radiokey", "frequency", "315"});
    ASSERT_TRUE(board.waitForLog("set property -> 315"));
    r = board.ctl({"radiokey", "status"});
    EXPECT_EQ(r.out, "chip status: -1\n") << r.err;
    EXPECT_EQ(reset.wait(), 0);
    EXPECT_EQ(reset.lines(), std::vector<std::string>{"frequency: 315"});
    EXPECT_EQ(board.ctl({"radiokey", "status"}).out, "chip status: 7\n");
    EXPECT_EQ(board.trace("chip", "radiokey_detect_chip").size(), 2u);
}

// Each poll that gave an event is followed by exactly one signal read and one callback.
TEST(RadioKeyEvents, EachEventReachesTheListenerOnce) {
    Board board(radioBoard());
    ASSERT_TRUE(board.start({kService}));
    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
    Client listener(board, "listen");
    listener.runCtl({"radiokey", "listen"});
    ASSERT_TRUE(listener.waitForLine("listening"));

    EXPECT_EQ(board.ctl({"sim", "key", "1", "2", "3", "-40"}).exitCode, 0);
    EXPECT_EQ(board.ctl({"sim", "key", "-7", "0", "65535"}).exitCode, 0);
    EXPECT_EQ(board.ctl({"sim", "key", "9", "9", "9", "-1"}).exitCode, 0);
    ASSERT_TRUE(listener.waitForLine("key 9 9 9 -1")) << board.diagnostics();
    EXPECT_EQ(listener.lines(), (std::vector<std::string>{"listening", "key 1 2 3 -40",
                                                          "key -7 0 65535 -60", "key 9 9 9 -1"}));

    // The receive path's records are written just after the event went out.
    ASSERT_TRUE(board.waitForTrace("chip radiokey_get_rssi_dbm () = -1"));
    std::vector<std::string> calls;
    for (const TraceRecord& r : board.trace("chip")) calls.push_back(r.event + " " + r.details);
    auto from = std::find(calls.begin(), calls.end(), "radiokey_init (433) = 0");
    ASSERT_NE(from, calls.end());
    EXPECT_EQ(std::vector<std::string>(from + 1, calls.end()),
              (std::vector<std::string>{
                      "radiokey_recv_poll (1, 2, 3) = 0",
                      "radiokey_get_rssi_dbm () = -40",
                      "radiokey_recv_poll (-7, 0, 65535) = 0",
                      "radiokey_get_rssi_dbm () = -60",
                      "radiokey_recv_poll (9, 9, 9) = 0",
                      "radiokey_get_rssi_dbm () = -1",
              }));
    EXPECT_EQ(board.ctl({"radiokey", "rssi"}).out, "rssi: -1\n");

    // The listener ends with the board's daemon.
    EXPECT_TRUE(board.stopCleanly());
    EXPECT_EQ(listener.wait(), 1);
    EXPECT_EQ(listener.lines().back(), "qvhwctl: radiokey: the service died");
}

// Two clients, one of them registered twice, one killed, one dead before registration.
TEST(RadioKeyRegistry, EveryLiveClientGetsEachEventOnce) {
    Board board(radioBoard());
    ASSERT_TRUE(board.start({kService}));
    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
    Client twice(board, "twice");
    twice.runCallbackClient(2);
    Client victim(board, "victim");
    victim.runCallbackClient(1);
    Client listener(board, "listen");
    listener.runCtl({"radiokey", "listen"});
    for (Client* c : {&twice, &victim, &listener}) ASSERT_TRUE(c->waitForLine("listening"));

    EXPECT_EQ(board.ctl({"sim", "key", "1", "2", "3", "-40"}).exitCode, 0);
    EXPECT_EQ(board.ctl({"sim", "key", "4", "5", "6", "-41"}).exitCode, 0);
    for (Client* c : {&twice, &victim, &listener}) {
        ASSERT_TRUE(c->waitForLine("key 4 5 6 -41"));
        EXPECT_EQ(c->lines(),
                  (std::vector<std::string>{"listening", "key 1 2 3 -40", "key 4 5 6 -41"}));
    }

    // A null callback is refused before the service sees it.
    Result r = board.ctl({"call", kService, "2", "null"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, callStatus(android::binder::Status::fromExceptionCode(
                             android::binder::Status::EX_NULL_POINTER)));

    victim.kill(SIGKILL);
    Client dead(board, "dead");
    dead.runCallbackClient(1, true);
    EXPECT_EQ(dead.wait(), 0);
    EXPECT_EQ(board.ctl({"sim", "key", "7", "8", "9", "-42"}).exitCode, 0);
    EXPECT_EQ(board.ctl({"sim", "key", "1", "1", "1", "-43"}).exitCode, 0);
    for (Client* c : {&twice, &listener}) {
        ASSERT_TRUE(c->waitForLine("key 1 1 1 -43"));
        EXPECT_EQ(c->count("key 7 8 9 -42"), 1u);
    }
    EXPECT_TRUE(board.running());
    EXPECT_EQ(board.ctl({"radiokey", "status"}).out, "chip status: 7\n");
    EXPECT_TRUE(board.stopCleanly());
}

// What many clients of one uid meet: 500 root clients each register a callback and hear
// every key exactly once, and 300 clients started at once are all answered. Each client is
// forked from this process, which itself never speaks binder.
class CountingCallback : public android::BnInterface<IRadioKeyCallback> {
  public:
    explicit CountingCallback(std::atomic<int>* heard) : mHeard(heard) {}
    android::binder::Status onClick(int32_t key, int32_t, int32_t, int32_t) override {
        if (key > 0 && key <= kKeys) mHeard[key - 1]++;
        return android::binder::Status::ok();
    }
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        return com::qv::framing::onTransact(
                this, code, data, reply,
                [&] { return android::BBinder::onTransact(code, data, reply, flags); },
                &IRadioKeyCallback::onClick);
    }
    static constexpr int kKeys = 3;

  private:
    std::atomic<int>* mHeard;
};

// Shared with the forked clients: per client, its readiness and the keys it heard.
struct ClientBoard {
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<int> heard[500][CountingCallback::kKeys];
};

template <typename Body>
std::vector<pid_t> forkClients(const Board& board, int count, Body body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("QVHW_DEVICE", board.runDir().c_str(), 1);
            _exit(body(i));
        }
        pids.push_back(pid);
    }
    return pids;
}

TEST(RadioKeyScale, FiveHundredClientsEachHearEveryKeyOnce) {
    constexpr int kClients = 500;
    Board board(radioBoard());
    ASSERT_TRUE(board.start({kService}));
    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
    void* shared = mmap(nullptr, sizeof(ClientBoard), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    ClientBoard* clients = new (shared) ClientBoard();
    std::vector<pid_t> pids = forkClients(board, kClients, [&](int i) {
        android::sp<android::IBinder> service =
                android::defaultServiceManager()->getService(IRadioKeyService::SERVICE_NAME());
        android::ProcessState::self()->startThreadPool();
        android::sp<CountingCallback> callback = new CountingCallback(clients->heard[i]);
        android::Parcel data, reply;
        data.writeInterfaceToken(IRadioKeyService::descriptor);
        data.writeStrongBinder(android::IInterface::asBinder(callback));
        if (service == nullptr || service->transact(2, data, &reply) != android::OK ||
            reply.readInt32() != 0) {
            clients->failed++;
            return 1;
        }
        clients->ready++;
        pause();
        return 0;
    });
    EXPECT_TRUE(qvhwtest::waitUntil([&] { return clients->ready + clients->failed == kClients; },
                                    std::chrono::seconds(120)));
    EXPECT_EQ(clients->failed.load(), 0);
    for (int key = 1; key <= CountingCallback::kKeys; key++) {
        EXPECT_EQ(board.ctl({"sim", "key", std::to_string(key), "0", "0", "-40"}).exitCode, 0);
    }
    // One-way calls to a client arrive in order: the last key heard, every key was.
    auto lastHeardByAll = [&] {
        for (int i = 0; i < kClients; i++) {
            if (clients->heard[i][CountingCallback::kKeys - 1] == 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(qvhwtest::waitUntil(lastHeardByAll, std::chrono::seconds(60)));
    int wrong = 0;
    for (int i = 0; i < kClients; i++) {
        for (int k = 0; k < CountingCallback::kKeys; k++) wrong += clients->heard[i][k] != 1;
    }
    EXPECT_EQ(wrong, 0) << "client keys heard other than once";
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    munmap(shared, sizeof(ClientBoard));
    EXPECT_TRUE(board.stopCleanly());
}

TEST(RadioKeyScale, ThreeHundredClientsStartedAtOnceAreAllAnswered) {
    constexpr int kClients = 300;
    Board board(radioBoard());
    ASSERT_TRUE(board.start({kService}));
    ASSERT_TRUE(board.waitForTrace("chip radiokey_init (433) = 0"));
    // Every client waits at a gate, then all look the service up and call it at once.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids = forkClients(board, kClients, [&](int) {
        close(gate[1]);
        char byte;
        if (read(gate[0], &byte, 1) != 0) return 4;
        android::sp<android::IBinder> service =
                android::defaultServiceManager()->getService(IRadioKeyService::SERVICE_NAME());
        android::Parcel data, reply;
        data.writeInterfaceToken(IRadioKeyService::descriptor);
        if (service == nullptr) return 2;
        const android::status_t err = service->transact(3, data, &reply);  // getChipStatus
        return err == android::OK && reply.readInt32() == 0 && reply.readInt32() == 7 ? 0 : 3;
    });
    close(gate[0]);
    close(gate[1]);  // opens the gate
    int answered = 0;
    for (pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            answered++;
        }
    }
    EXPECT_EQ(answered, kClients);
    EXPECT_TRUE(board.stopCleanly());
}

}  // namespace
