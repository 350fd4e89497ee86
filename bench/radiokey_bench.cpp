// Radio key benchmarks: qvhwd's idle CPU with the module on, and key event to callback latency.
//
//   qvhw_bench_radiokey [--seconds N] [--rounds N]
//
// Prints its figures against their targets ("met" / "MISSED"); exits 1 only when a
// measurement could not be made (the board or a client did not come up):
//   idle CPU of qvhwd over 30 s (--seconds N) on the demo board: at most 0.5% of one core;
//   a key event sent to the board's chip -> the client's callback, beside its floor in the
//   same rounds: a raw datagram hop into a relay process that makes the same one-way call
//   to the same callback; at most 1.2 times the floor (medians), with every process on one
//   CPU and then each on its own.
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bench.h"
#include "Board.h"
#include "CallbackStub.h"
#include "KeyEvent.h"
#include "binder/IRadioKeyCallback.h"
#include "binder/IRadioKeyService.h"

namespace {

using com::qv::radiokey::IRadioKeyCallback;
using com::qv::radiokey::IRadioKeyService;
using namespace qvhw::e2e;
using namespace qvhw::bench;
namespace simchip = qvhw::simchip;

constexpr double kIdleTargetPercent = 0.5;
constexpr double kLatencyTargetRatio = 1.2;
constexpr int kSamplesPerRound = 40;
const char kCallbackName[] = "qvhw.bench.radiokey_callback";

// The pid of the qvhwd of the instance `runDir` (its environment names the instance).
pid_t findDaemon(const std::string& runDir) {
    const std::string want = "QVHW_DEVICE=" + runDir;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char exe[4096];
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        if (std::string(exe).find("/qvhwd") == std::string::npos) continue;
        std::string env = readFile(base + "/environ");
        std::replace(env.begin(), env.end(), '\0', '\n');
        for (const std::string& line : lines(env)) {
            if (line == want) found = pid;
        }
    }
    closedir(proc);
    return found;
}

// utime + stime of every thread of `pid`, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) stime = atol(field.c_str());
    }
    return utime + stime;
}

// Shared with the callback process: the receive time of the last callback and its count.
struct Shared {
    std::atomic<int64_t> receivedNs{0};
    std::atomic<int64_t> count{0};
    int wakeFd = -1;  // the client writes a byte here after each callback
};

class Callback : public CallbackStub<IRadioKeyCallback, &IRadioKeyCallback::onClick> {
  public:
    explicit Callback(Shared* shared) : mShared(shared) {}
    android::binder::Status onClick(int32_t, int32_t, int32_t, int32_t) override {
        mShared->receivedNs = nowNs();
        mShared->count++;
        const char byte = 1;
        ssize_t ignored = write(mShared->wakeFd, &byte, 1);
        (void)ignored;
        return android::binder::Status::ok();
    }

  private:
    Shared* mShared;
};

// The client process: registers the callback with the radio key service and publishes it
// for the plain one-way calls, then serves it.
[[noreturn]] void runClient(const std::string& runDir, Shared* shared) {
    setenv("QVHW_DEVICE", runDir.c_str(), 1);
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    android::sp<android::IBinder> service = sm->checkService(IRadioKeyService::SERVICE_NAME());
    if (service == nullptr) _exit(3);
    android::sp<Callback> callback = new Callback(shared);
    android::ProcessState::self()->startThreadPool();
    android::Parcel data, reply;
    data.writeInterfaceToken(IRadioKeyService::descriptor);
    data.writeStrongBinder(android::IInterface::asBinder(callback));
    if (service->transact(2, data, &reply, 0) != android::OK) _exit(4);
    sm->addService(android::String16(kCallbackName), android::IInterface::asBinder(callback));
    android::IPCThreadState::self()->joinThreadPool();
    _exit(0);
}

// Blocks (no spinning, so the measured processes get the CPU) until callback `count`.
bool waitCount(Shared* shared, int readFd, int64_t count) {
    while (shared->count.load() < count) {
        pollfd pfd{readFd, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) return false;
        char buffer[64];
        ssize_t ignored = read(readFd, buffer, sizeof buffer);
        (void)ignored;
    }
    return true;
}

BoardRecipe benchBoard() {
    BoardRecipe recipe;
    recipe.props = {"ro.vendor.433_check_enable=true"};
    return recipe;
}

// Starts the board and waits for its radio key chip; false after a message when it did not
// come up.
bool startBoard(Board& board) {
    if (!board.start({"radiokey_service"})) {
        fprintf(stderr, "radiokey bench: the demo board did not start\n%s\n",
                board.diagnostics().c_str());
        return false;
    }
    board.waitForTrace("chip radiokey_init");
    return true;
}

bool idleCpu(int seconds) {
    Board board(benchBoard());
    if (!startBoard(board)) return false;
    const pid_t daemon = findDaemon(board.runDir());
    if (daemon <= 0) {
        fprintf(stderr, "radiokey bench: qvhwd of %s not found\n", board.runDir().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up work settles
    const long ticks0 = cpuTicks(daemon);
    const int64_t t0 = nowNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long ticks1 = cpuTicks(daemon);
    const double wall = (nowNs() - t0) / 1e9;
    const double cpu = double(ticks1 - ticks0) / sysconf(_SC_CLK_TCK);
    const double percent = 100.0 * cpu / wall;
    const bool met = percent <= kIdleTargetPercent;
    printf("radiokey idle: qvhwd used %.3f%% of one core over %.1f s (%.3f s CPU); target <= "
           "%.1f%%: %s\n",
           percent, wall, cpu, kIdleTargetPercent, met ? "met" : "MISSED");
    return true;
}

// The floor's middle process: takes each datagram (the four values, binary) and makes the
// one-way call the daemon makes for an event, to the same callback.
[[noreturn]] void runRelay(const std::string& runDir, int fd) {
    setenv("QVHW_DEVICE", runDir.c_str(), 1);
    android::sp<android::IBinder> callback =
            android::defaultServiceManager()->checkService(android::String16(kCallbackName));
    if (callback == nullptr) _exit(3);
    const char ready = 1;
    if (send(fd, &ready, 1, 0) != 1) _exit(4);
    for (;;) {
        int32_t values[4];
        if (recv(fd, values, sizeof values, 0) != ssize_t(sizeof values)) _exit(0);
        android::Parcel data, reply;
        data.writeInterfaceToken(IRadioKeyCallback::descriptor);
        for (int32_t v : values) data.writeInt32(v);
        callback->transact(1, data, &reply, android::IBinder::FLAG_ONEWAY);
    }
}

// Where the processes run: the sender (this process), the middle (qvhwd, or the relay for
// the floor) and the receiver (the callback's client).
struct Placement {
    std::string name;
    cpu_set_t sender, middle, receiver;
};

struct Processes {
    pid_t daemon = -1, client = -1, relay = -1;
};

bool place(const Processes& p, const Placement& where) {
    return pinProcess(0, where.sender) && pinProcess(p.daemon, where.middle) &&
           pinProcess(p.relay, where.middle) && pinProcess(p.client, where.receiver);
}

// Rounds of alternated samples (an event, then the floor) so that both see the same machine
// state; false when a callback did not arrive.
bool latencyRounds(const Processes& p, const Placement& where, int rounds, Shared* shared,
                   int wakeFd, int eventSock, const std::string& runDir, int relaySock) {
    if (!place(p, where)) {
        fprintf(stderr, "radiokey bench: could not pin the processes (%s)\n", where.name.c_str());
        return false;
    }
    std::vector<double> event, floor, ratio;
    int64_t expected = shared->count.load();
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up and is not counted
        std::vector<double> eventUs, floorUs;
        for (int i = 0; i < kSamplesPerRound; ++i) {
            const simchip::Event key{{i, 0, 0}, true, -40};
            int64_t t0 = nowNs();
            simchip::sendEvent(eventSock, runDir, key);
            if (!waitCount(shared, wakeFd, ++expected)) return false;
            eventUs.push_back((shared->receivedNs.load() - t0) / 1000.0);
            // Each sample starts from idle processes, as a key press would find them.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));

            const int32_t values[4] = {i, 0, 0, -40};
            t0 = nowNs();
            send(relaySock, values, sizeof values, 0);
            if (!waitCount(shared, wakeFd, ++expected)) return false;
            floorUs.push_back((shared->receivedNs.load() - t0) / 1000.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (round < 0) continue;
        const double e = spread(eventUs).median, f = spread(floorUs).median;
        event.push_back(e);
        floor.push_back(f);
        ratio.push_back(e / f);
    }
    printf("\nradiokey event path, %s, %d rounds of %d events (medians of each round)\n",
           where.name.c_str(), rounds, kSamplesPerRound);
    printf("  %-44s %8s %8s %8s\n", "", "min", "median", "max");
    auto row = [](const char* name, const std::vector<double>& v, const char* unit) {
        const Spread s = spread(v);
        printf("  %-44s %8.1f %8.1f %8.1f  %s\n", name, s.min, s.median, s.max, unit);
    };
    row("key event -> callback (qvhwd)", event, "us");
    row("floor: datagram hop + one-way call (relay)", floor, "us");
    auto ratioRow = [](const char* name, const std::vector<double>& v) {
        const Spread s = spread(v);
        printf("  %-44s %8.2f %8.2f %8.2f  x\n", name, s.min, s.median, s.max);
    };
    ratioRow("ratio event / floor", ratio);
    printTarget("radiokey event -> callback / floor, " + where.name, ratio, kLatencyTargetRatio,
                true);
    return true;
}

bool latency(int rounds) {
    Board board(benchBoard());
    if (!startBoard(board)) return false;
    Processes p;
    p.daemon = findDaemon(board.runDir());
    auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED || p.daemon <= 0) {
        fprintf(stderr, "radiokey bench: qvhwd of %s not found\n", board.runDir().c_str());
        return false;
    }
    new (shared) Shared();
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    shared->wakeFd = wake[1];
    p.client = fork();
    if (p.client == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        runClient(board.runDir(), shared);
    }
    int relayPair[2] = {-1, -1};
    bool ok = board.waitForServices({kCallbackName}) &&
              socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, relayPair) == 0;
    if (ok) {
        p.relay = fork();
        if (p.relay == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(relayPair[0]);
            runRelay(board.runDir(), relayPair[1]);
        }
        close(relayPair[1]);
        pollfd ready{relayPair[0], POLLIN, 0};
        char byte;
        ok = poll(&ready, 1, 5000) == 1 && recv(relayPair[0], &byte, 1, 0) == 1;
    }
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!ok || sock < 0) {
        fprintf(stderr,
                "radiokey bench: the client, the relay or the event socket did not come "
                "up\n");
        ok = false;
    }

    const std::vector<int> cpus = allowedCpus();
    const std::vector<int> three = pickCpus(cpus, 3);
    Placement one{"one CPU (every process on cpu " + std::to_string(three[0]) + ")",
                  cpuSet({three[0]}), cpuSet({three[0]}), cpuSet({three[0]})};
    Placement apart{"three CPUs (sender on cpu " + std::to_string(three[0]) + ", qvhwd and relay " +
                            "on cpu " + std::to_string(three[1 % three.size()]) +
                            ", client on cpu " + std::to_string(three[2 % three.size()]) + ")",
                    cpuSet({three[0]}), cpuSet({three[1 % three.size()]}),
                    cpuSet({three[2 % three.size()]})};
    bool measured = ok;
    for (const Placement* where : {&one, &apart}) {
        if (measured) {
            measured = latencyRounds(p, *where, rounds, shared, wake[0], sock, board.runDir(),
                                     relayPair[0]);
        }
    }
    if (ok && !measured) {
        fprintf(stderr, "radiokey bench: a callback did not arrive\n%s\n",
                board.diagnostics().c_str());
    }
    pinProcess(0, cpuSet(cpus));  // the idle figure's board runs where it likes
    for (pid_t pid : {p.client, p.relay}) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (sock >= 0) close(sock);
    if (relayPair[0] >= 0) close(relayPair[0]);
    close(wake[0]);
    close(wake[1]);
    munmap(shared, sizeof(Shared));
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30, rounds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, atoi(argv[i + 1]));
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
    }
    const bool latencyMeasured = latency(rounds);
    const bool idleMeasured = idleCpu(seconds);
    return latencyMeasured && idleMeasured ? 0 : 1;
}
