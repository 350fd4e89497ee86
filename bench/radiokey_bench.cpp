// Radio key benchmarks: qvhwd's idle CPU with the module on, and key event to callback latency.
//
// Prints its figures against their targets ("met" / "MISSED"); exits 1 only when a
// measurement could not be made (the board or the client did not come up):
//   idle CPU of qvhwd over 30 s (--seconds N) on the demo board: at most 0.5% of one core;
//   injected key event -> client callback, beside a plain one-way call to the same
//   callback in the same run: at most 1.5 times the one-way call (medians).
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
#include <sys/un.h>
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

#include "Board.h"
#include "CallbackStub.h"
#include "binder/IRadioKeyCallback.h"
#include "binder/IRadioKeyService.h"

namespace {

using com::qv::radiokey::IRadioKeyCallback;
using com::qv::radiokey::IRadioKeyService;
using namespace qvhw::e2e;

constexpr double kIdleTargetPercent = 0.5;
constexpr double kLatencyTargetRatio = 1.5;
constexpr int kSamples = 300;
const char kCallbackName[] = "qvhw.bench.radiokey_callback";

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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

class Callback : public qvhwctl::CallbackStub<IRadioKeyCallback, &IRadioKeyCallback::onClick> {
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * v.size()))];
}

BoardSpec benchBoard() {
    BoardSpec spec;
    spec.props = {"ro.vendor.433_check_enable=true"};
    return spec;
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

bool latency() {
    Board board(benchBoard());
    if (!startBoard(board)) return false;
    auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared) Shared();
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    shared->wakeFd = wake[1];
    pid_t client = fork();
    if (client == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        runClient(board.runDir(), shared);
    }
    if (!board.waitForServices({kCallbackName})) {
        fprintf(stderr, "radiokey bench: the client did not come up\n");
        kill(client, SIGKILL);
        return false;
    }
    // This process speaks binder only after the fork.
    setenv("QVHW_DEVICE", board.runDir().c_str(), 1);
    android::sp<android::IBinder> callback =
            android::defaultServiceManager()->checkService(android::String16(kCallbackName));
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = board.runDir() + "/radiokey.sock";
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (callback == nullptr || sock < 0 || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "radiokey bench: no callback or event socket\n");
        kill(client, SIGKILL);
        return false;
    }

    std::vector<double> eventUs, oneWayUs;
    int64_t expected = shared->count.load();
    bool ok = true;
    for (int i = 0; i < kSamples && ok; ++i) {
        // Alternate the two paths so that both see the same machine state.
        const std::string text = "key " + std::to_string(i) + " 0 0 -40";
        int64_t t0 = nowNs();
        sendto(sock, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ok = waitCount(shared, wake[0], ++expected);
        eventUs.push_back((shared->receivedNs.load() - t0) / 1000.0);
        // Each measurement starts from idle processes, as a key press would find them.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

        android::Parcel data, reply;
        data.writeInterfaceToken(IRadioKeyCallback::descriptor);
        for (int32_t v : {i, 0, 0, -40}) data.writeInt32(v);
        t0 = nowNs();
        callback->transact(1, data, &reply, android::IBinder::FLAG_ONEWAY);
        ok = ok && waitCount(shared, wake[0], ++expected);
        oneWayUs.push_back((shared->receivedNs.load() - t0) / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    close(sock);
    close(wake[0]);
    close(wake[1]);
    if (!ok) {
        fprintf(stderr, "radiokey bench: a callback did not arrive\n%s\n",
                board.diagnostics().c_str());
        return false;
    }
    const double ratio = median(eventUs) / median(oneWayUs);
    const bool met = ratio <= kLatencyTargetRatio;
    printf("radiokey event -> callback: median %.1f us, p90 %.1f us (%d events)\n", median(eventUs),
           percentile(eventUs, 0.9), kSamples);
    printf("one-way call -> callback:   median %.1f us, p90 %.1f us (%d calls)\n", median(oneWayUs),
           percentile(oneWayUs, 0.9), kSamples);
    printf("radiokey latency ratio %.2f; target <= %.1f: %s\n", ratio, kLatencyTargetRatio,
           met ? "met" : "MISSED");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, atoi(argv[i + 1]));
    }
    const bool latencyMeasured = latency();
    const bool idleMeasured = idleCpu(seconds);
    return latencyMeasured && idleMeasured ? 0 : 1;
}
