// qvhw_bench_log: what a log line costs on the demo board (the system calls of the process
// that logs it, its futex waits with four threads logging at once, the log daemon's system
// calls a line), and getHardwareInfo's throughput with one and with four callers.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <com/qv/hardwareInfo/IHardwareInfoService.h>
#include <log/log.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "qvhw/LogWire.h"
#include "qvhw/UnixAddress.h"

using namespace qvhw::bench;
using namespace qvhw::e2e;
using com::qv::hardwareInfo::IHardwareInfoService;

namespace {

constexpr int kLines = 4000;              // lines a measured process logs
constexpr double kSyscallsPerLine = 2.0;  // the target, for the process that logs
constexpr double kFutexPerLine = 0.01;    // "no lock shared": about no futex call a line
constexpr double kScaling = 3.0;          // 4 callers' calls/s over 1 caller's
constexpr int kWindowMs = 300;            // a throughput measurement

const char kHardwareInfo[] = "com.qv.hardwareInfo.IHardwareInfoService";

// --log-lines N T: the measured child: T threads log N lines in all, then it ends.
int logLines(int lines, int threads) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            for (int i = t; i < lines; i += threads) {
                __android_log_print(ANDROID_LOG_INFO, "logBench", "line %d of thread %d", i, t);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    return 0;
}

// strace -c's summary: calls of every system call ("total"), and of one.
struct Counts {
    long total = -1;
    long futex = 0;
};
Counts parseSummary(const std::string& path) {
    Counts c;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() < 5 || f[0] == "%" || f[0][0] == '-') continue;
        // "% time seconds usecs/call calls [errors] syscall"
        const std::string name = f.back();
        const long calls = atol(f[3].c_str());
        if (name == "total") c.total = calls;
        if (name == "futex") c.futex = calls;
    }
    return c;
}

// Runs this program's --log-lines mode under strace -f -c for the board `runDir`.
Counts tracedLogRun(const std::string& self, const std::string& runDir, int lines, int threads) {
    const std::string out = runDir + "/bench-strace.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QVHW_DEVICE", runDir.c_str(), 1);
        const std::string n = std::to_string(lines), t = std::to_string(threads);
        execl("/usr/bin/strace", "strace", "-f", "-c", "-o", out.c_str(), self.c_str(),
              "--log-lines", n.c_str(), t.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Counts{};
    return parseSummary(out);
}

// The board's process of that name, or -1.
pid_t findProcess(const std::string& runDir, const std::string& name) {
    const std::vector<pid_t> pids = boardProcesses(runDir, name);
    return pids.empty() ? -1 : pids.back();
}

// How many entries of process `pid` the log daemon holds.
long entriesOf(const std::string& runDir, pid_t pid) {
    qvhw::UnixAddress address(qvhw::logwire::socketPath(runDir, "logdr"));
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || !address.ok() || connect(fd, address.get(), address.size()) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const std::string request = "dumpAndClose lids=0 pid=" + std::to_string(pid);
    long count = 0;
    if (send(fd, request.data(), request.size(), 0) == ssize_t(request.size())) {
        char packet[8192];
        while (recv(fd, packet, sizeof packet, 0) > 0) ++count;
    }
    close(fd);
    return count;
}

// The log daemon's system calls a line while one process logs kLines lines at once.
double logdSyscallsPerLine(const std::string& self, const std::string& runDir, pid_t logd) {
    const std::string out = runDir + "/bench-strace-logd.txt";
    int attached[2];
    if (pipe(attached) != 0) return -1;
    const pid_t tracer = fork();
    if (tracer == 0) {
        dup2(attached[1], STDERR_FILENO);
        const std::string p = std::to_string(logd);
        execl("/usr/bin/strace", "strace", "-c", "-o", out.c_str(), "-p", p.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(attached[1]);
    // strace says when it has attached.
    std::string said;
    char buf[256];
    for (ssize_t n; said.find("attached") == std::string::npos &&
                    (n = read(attached[0], buf, sizeof buf)) > 0;) {
        said.append(buf, static_cast<size_t>(n));
    }
    const pid_t writer = fork();
    if (writer == 0) {
        setenv("QVHW_DEVICE", runDir.c_str(), 1);
        _exit(logLines(kLines, 1));
    }
    waitpid(writer, nullptr, 0);
    // Once the log daemon holds the writer's lines, it has received them all.
    const long kept = entriesOf(runDir, writer);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    close(attached[0]);
    const Counts c = parseSummary(out);
    if (c.total < 0 || kept <= 0) return -1;
    return double(c.total) / double(kept);
}

struct Shared {
    std::atomic<int64_t> calls{0};
    std::atomic<int> failed{0}, ready{0};
    int64_t windowNs = 0;  // from the go to the stop, as the client measured it
};

// A client process of `callers` threads calling getHardwareInfo (or, with `ping`, only
// pinging the same service: the binder's own floor) for kWindowMs; calls/s.
double hardwareInfoRate(const std::string& runDir, int callers, const cpu_set_t& cpus,
                        bool ping = false) {
    auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared) Shared;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sched_setaffinity(0, sizeof cpus, &cpus);
        setenv("QVHW_DEVICE", runDir.c_str(), 1);
        auto hw = android::interface_cast<IHardwareInfoService>(
                android::defaultServiceManager()->getService(android::String16(kHardwareInfo)));
        if (hw == nullptr) _exit(3);
        const android::sp<android::IBinder> binder = android::IInterface::asBinder(hw);
        auto call = [&](std::vector<android::String16>* list, bool* result) {
            return ping ? binder->pingBinder() == android::OK
                        : hw->getHardwareInfo(list, result).isOk();
        };
        std::atomic<bool> go{false}, stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t) {
            threads.emplace_back([&] {
                std::vector<android::String16> list;
                bool result = false;
                // One call first: a caller's first call also sets up its connection.
                if (!call(&list, &result)) shared->failed = 1;
                ++shared->ready;
                while (!go) std::this_thread::yield();
                while (!stop) {
                    if (!call(&list, &result)) shared->failed = 1;
                    shared->calls.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        while (shared->ready.load() < callers) std::this_thread::yield();
        const int64_t t0 = nowNs();
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        stop = true;
        shared->windowNs = nowNs() - t0;
        for (std::thread& t : threads) t.join();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double rate = WIFEXITED(status) && WEXITSTATUS(status) == 0 && shared->failed == 0 &&
                                        shared->windowNs > 0
                                ? double(shared->calls.load()) / (shared->windowNs / 1e9)
                                : -1;
    munmap(shared, sizeof(Shared));
    return rate;
}

void printSpread(const char* what, const std::vector<double>& v, const char* unit) {
    const Spread s = spread(v);
    printf("%s: median %.2f%s (min %.2f, max %.2f)\n", what, s.median, unit, s.min, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--log-lines") == 0) {
        return logLines(atoi(argv[2]), atoi(argv[3]));
    }
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
    }
    if (access("/usr/bin/strace", X_OK) != 0) {
        fprintf(stderr, "log bench: /usr/bin/strace missing (install Debian's strace)\n");
        return 1;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    Board board;
    if (!board.start({kHardwareInfo})) {
        fprintf(stderr, "log bench: the demo board did not start\n%s\n",
                board.diagnostics().c_str());
        return 1;
    }
    const std::string runDir = board.runDir();
    const pid_t daemon = findProcess(runDir, "qvhwd"), logd = findProcess(runDir, "logd");
    if (daemon <= 0 || logd <= 0) {
        fprintf(stderr, "log bench: qvhwd or logd of %s not found\n", runDir.c_str());
        return 1;
    }
    // The daemon, the log daemon and the client on the same CPUs, as in the binder bench.
    const std::vector<int> cpus = pickCpus(allowedCpus(), 8);
    const cpu_set_t set = cpuSet(cpus);
    pinProcess(daemon, set);
    pinProcess(logd, set);

    std::vector<double> perLine, futexPerLine, logdPerLine, one, four, scaling, pingScaling;
    for (int r = 0; r < rounds; ++r) {
        const Counts base = tracedLogRun(self, runDir, 0, 1),
                     lines = tracedLogRun(self, runDir, kLines, 1);
        const Counts base4 = tracedLogRun(self, runDir, 0, 4),
                     lines4 = tracedLogRun(self, runDir, kLines, 4);
        if (base.total < 0 || lines.total < 0 || base4.total < 0 || lines4.total < 0) {
            fprintf(stderr, "log bench: strace could not count a logging process's calls\n");
            return 1;
        }
        perLine.push_back(double(lines.total - base.total) / kLines);
        futexPerLine.push_back(double(std::max(0L, lines4.futex - base4.futex)) / kLines);
        const double d = logdSyscallsPerLine(self, runDir, logd);
        if (d > 0) logdPerLine.push_back(d);
        const double r1 = hardwareInfoRate(runDir, 1, set), r4 = hardwareInfoRate(runDir, 4, set);
        if (r1 <= 0 || r4 <= 0) {
            fprintf(stderr, "log bench: getHardwareInfo failed\n");
            return 1;
        }
        one.push_back(r1);
        four.push_back(r4);
        scaling.push_back(r4 / r1);
        const double p1 = hardwareInfoRate(runDir, 1, set, true),
                     p4 = hardwareInfoRate(runDir, 4, set, true);
        if (p1 > 0 && p4 > 0) pingScaling.push_back(p4 / p1);
    }
    printf("log line, in the process that logs it (%d lines a round, %d rounds):\n", kLines,
           rounds);
    printSpread("  system calls a line", perLine, "");
    printSpread("  futex calls a line, 4 threads logging", futexPerLine, "");
    if (!logdPerLine.empty())
        printSpread("  the log daemon's system calls a line", logdPerLine, "");
    printf("getHardwareInfo on the demo board (%d ms a window, CPUs", kWindowMs);
    for (int c : cpus) printf(" %d", c);
    printf("):\n");
    printSpread("  1 caller", one, " calls/s");
    printSpread("  4 callers", four, " calls/s");
    printSpread("  4 callers / 1", scaling, "x");
    // What binder itself reaches with 4 callers of the same daemon on this machine now: a
    // ping, answered by the pool without the service.
    printSpread("  reference: a ping of the service, 4 callers / 1", pingScaling, "x");
    bool met = printTarget("log line: system calls in the process that logs", perLine,
                           kSyscallsPerLine, true);
    met &= printTarget("log line: futex calls with 4 threads logging (no lock shared)",
                       futexPerLine, kFutexPerLine, true);
    met &= printTarget("getHardwareInfo: 4 callers' calls/s over 1 caller's", scaling, kScaling,
                       false);
    (void)met;
    board.stop();
    return 0;
}
