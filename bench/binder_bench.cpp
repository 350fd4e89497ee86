// Binder calls between two pinned processes, interleaved in rounds with raw UNIX-socket
// exchanges of the same bytes, and the ratios of each round against their targets.
//
//   qvhw_bench_binder [--rounds N] [--calls N] [--cpus A,B]
//
// Figures (bench/README.md): two-way calls (empty, 4 KB, 64 KB) and one-way calls measured
// to their delivery in the server, each beside the raw exchange, with both processes on
// one CPU and then on two; then the throughput of 1, 4 and 16 caller processes beside raw
// callers.
// Exits 1 only when a measurement could not be made.
#include <binder/Binder.h>
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bench.h"

using namespace android;
using namespace qvhw::bench;

namespace {

// About what one binder message puts on the socket besides its parcel (the wire header):
// a raw exchange sends this much more than the payload and answers this much.
constexpr size_t kHeaderBytes = 32;
constexpr size_t kLargestPayload = 512 * 1024;
constexpr uint32_t kEmptyCall = IBinder::FIRST_CALL_TRANSACTION;
constexpr uint32_t kPayloadCall = IBinder::FIRST_CALL_TRANSACTION + 1;
constexpr uint32_t kOneWayCall = IBinder::FIRST_CALL_TRANSACTION + 2;
// One-way calls in flight at most: below any receiver's queue, so that the stream measures
// delivery rather than what a full queue does.
constexpr uint32_t kOneWayWindow = 16;
constexpr int kMaxCallers = 16;
constexpr int kCallerCounts[] = {1, 4, 16};
constexpr int kThroughputRounds = 5;
constexpr int kThroughputWindowMs = 150;
// The throughput placement: both processes share this many CPUs (or every allowed one).
constexpr size_t kThroughputCpus = 8;

// Deliveries counted in the server, in memory shared with it: the client waits on the
// count (a futex) until the call it needs has been delivered.
struct Counter {
    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> wakeAt{0};
};
struct Shared {
    Counter binder;
    Counter raw;
};
Shared* gShared = nullptr;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

void countDelivery(Counter& c) {
    const uint32_t n = c.delivered.fetch_add(1) + 1;
    if (n == c.wakeAt.load()) futex(&c.delivered, FUTEX_WAKE, INT32_MAX, nullptr);
}

// Blocks until |want| calls have been delivered; false after 2 s without them.
bool waitDelivered(Counter& c, uint32_t want) {
    const int64_t end = nowNs() + 2000000000LL;
    for (;;) {
        const uint32_t seen = c.delivered.load();
        if (seen >= want) return true;
        c.wakeAt.store(want);
        if (c.delivered.load() >= want) return true;
        if (nowNs() > end) return false;
        const timespec slice{0, 100000000};
        futex(&c.delivered, FUTEX_WAIT, seen, &slice);
    }
}

class BenchObject : public BBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case kEmptyCall:
            case kPayloadCall:
                return OK;
            case kOneWayCall:
                countDelivery(gShared->binder);
                return OK;
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

// The raw peer: one thread per connection. A two-way connection answers every message
// with kHeaderBytes; the one-way connection counts what it receives.
[[noreturn]] void runRawServer(const std::vector<int>& twoWay, int oneWay) {
    std::vector<std::thread> threads;
    for (int fd : twoWay) {
        threads.emplace_back([fd] {
            std::vector<char> buf(kHeaderBytes + kLargestPayload);
            for (;;) {
                if (recv(fd, buf.data(), buf.size(), 0) <= 0) return;
                if (send(fd, buf.data(), kHeaderBytes, 0) != ssize_t(kHeaderBytes)) return;
            }
        });
    }
    threads.emplace_back([oneWay] {
        char buf[kHeaderBytes];
        while (recv(oneWay, buf, sizeof buf, 0) > 0) countDelivery(gShared->raw);
    });
    for (std::thread& t : threads) t.join();
    _exit(0);
}

[[noreturn]] void runBinderServer() {
    sp<ProcessState> ps = ProcessState::self();
    // Objects are served only from threads that joined the pool: start it before the
    // object is handed out.
    ps->startThreadPool();
    if (defaultServiceManager()->addService(String16("bench.binder"), new BenchObject()) != OK) {
        _exit(1);
    }
    IPCThreadState::self()->joinThreadPool();
    _exit(0);
}

struct Peers {
    sp<IBinder> service;
    std::vector<int> rawTwoWay;  // one connection per caller; [0] for the latency rounds
    int rawOneWay = -1;
    pid_t server = -1, rawServer = -1;
    // The caller processes of the throughput rounds, and the pipes to and from each.
    std::vector<pid_t> callers;
    std::vector<int> callerOrders, callerCounts;
};

// Each measurement answers nanoseconds per call, or -1 when a call failed.
using Measurement = std::function<double(int calls)>;

double binderTwoWay(const Peers& p, size_t payload, int calls) {
    Parcel data, reply;
    if (payload > 0) memset(data.writeInplace(payload), 0x5a, payload);
    const uint32_t code = payload > 0 ? kPayloadCall : kEmptyCall;
    const int64_t t0 = nowNs();
    for (int i = 0; i < calls; ++i) {
        if (p.service->transact(code, data, &reply) != OK) return -1;
    }
    return double(nowNs() - t0) / calls;
}

bool rawExchange(int fd, const char* buf, size_t bytes, char* answer) {
    return send(fd, buf, bytes, 0) == ssize_t(bytes) &&
           recv(fd, answer, kHeaderBytes, 0) == ssize_t(kHeaderBytes);
}

double rawTwoWay(const Peers& p, size_t payload, int calls) {
    std::vector<char> buf(kHeaderBytes + payload, 0x5a);
    char answer[kHeaderBytes];
    const int64_t t0 = nowNs();
    for (int i = 0; i < calls; ++i) {
        if (!rawExchange(p.rawTwoWay[0], buf.data(), buf.size(), answer)) return -1;
    }
    return double(nowNs() - t0) / calls;
}

// A stream of one-way calls with at most kOneWayWindow in flight, timed until the server
// has been handed the last one. |send| answers OK, FAILED_TRANSACTION (queue full: wait
// for a delivery and send again) or another error.
double oneWayStream(Counter& counter, int calls, uint32_t window,
                    const std::function<status_t()>& send, int* queueFull) {
    counter.delivered = 0;
    counter.wakeAt = 0;
    const int64_t t0 = nowNs();
    for (uint32_t i = 0; i < uint32_t(calls); ++i) {
        if (i >= window && !waitDelivered(counter, i - window + 1)) return -1;
        status_t err;
        while ((err = send()) == FAILED_TRANSACTION) {
            ++*queueFull;
            if (!waitDelivered(counter, counter.delivered.load() + 1)) return -1;
        }
        if (err != OK) return -1;
    }
    if (!waitDelivered(counter, uint32_t(calls))) return -1;
    return double(nowNs() - t0) / calls;
}

double binderOneWay(const Peers& p, int calls, uint32_t window, int* queueFull) {
    Parcel data;
    return oneWayStream(
            gShared->binder, calls, window,
            [&] { return p.service->transact(kOneWayCall, data, nullptr, IBinder::FLAG_ONEWAY); },
            queueFull);
}

double rawOneWay(const Peers& p, int calls, uint32_t window) {
    char buf[kHeaderBytes] = {};
    int unused = 0;
    return oneWayStream(
            gShared->raw, calls, window,
            [&] {
                return send(p.rawOneWay, buf, sizeof buf, 0) == ssize_t(sizeof buf) ? OK
                                                                                    : UNKNOWN_ERROR;
            },
            &unused);
}

// One figure measured once per round: its name and what it costs per call.
struct Figure {
    const char* name;
    int callsDivisor;  // the larger payloads make fewer calls per round
    Measurement measure;
    std::vector<double> ns;
};

bool place(const Peers& p, const cpu_set_t& client, const cpu_set_t& server) {
    bool ok = pinProcess(0, client) && pinProcess(p.server, server) &&
              pinProcess(p.rawServer, server);
    for (pid_t caller : p.callers) ok = ok && pinProcess(caller, client);
    return ok;
}

void printRow(const std::string& name, const std::vector<double>& v, const char* unit,
              double scale) {
    const Spread s = spread(v);
    printf("  %-34s %10.2f %10.2f %10.2f  %s\n", name.c_str(), s.min / scale, s.median / scale,
           s.max / scale, unit);
}

void printColumns() {
    printf("  %-34s %10s %10s %10s\n", "", "min", "median", "max");
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return out;
}

// What one placement's ratios are held to (0: no target there).
struct Limits {
    double empty, kb64, kb512;
};

// The latency rounds of one placement; false when a call failed.
bool latencyRounds(const Peers& p, const std::string& placement, const Limits& limits, int rounds,
                   int calls) {
    int queueFull = 0;
    std::vector<Figure> figures = {
            {"binder two-way, empty", 1, [&](int n) { return binderTwoWay(p, 0, n); }, {}},
            {"raw exchange, empty", 1, [&](int n) { return rawTwoWay(p, 0, n); }, {}},
            {"binder two-way, 4 KB", 2, [&](int n) { return binderTwoWay(p, 4096, n); }, {}},
            {"raw exchange, 4 KB", 2, [&](int n) { return rawTwoWay(p, 4096, n); }, {}},
            {"binder two-way, 64 KB", 4, [&](int n) { return binderTwoWay(p, 65536, n); }, {}},
            {"raw exchange, 64 KB", 4, [&](int n) { return rawTwoWay(p, 65536, n); }, {}},
            {"binder one-way, to delivery",
             1,
             [&](int n) { return binderOneWay(p, n, kOneWayWindow, &queueFull); },
             {}},
            {"raw one-way, to delivery",
             1,
             [&](int n) { return rawOneWay(p, n, kOneWayWindow); },
             {}},
            // One call at a time, each waited for: a radio key event's callback.
            {"binder one-way, isolated",
             4,
             [&](int n) { return binderOneWay(p, n, 1, &queueFull); },
             {}},
            {"raw one-way, isolated", 4, [&](int n) { return rawOneWay(p, n, 1); }, {}},
            {"binder two-way, 512 KB",
             20,
             [&](int n) { return binderTwoWay(p, 512 * 1024, n); },
             {}},
            {"raw exchange, 512 KB", 20, [&](int n) { return rawTwoWay(p, 512 * 1024, n); }, {}},
    };
    // A first round warms caches, pool threads and socket buffers; it is not counted.
    for (int round = -1; round < rounds; ++round) {
        for (Figure& f : figures) {
            const double ns = f.measure(std::max(1, calls / f.callsDivisor));
            if (ns < 0) {
                fprintf(stderr, "binder bench: %s failed (%s)\n", f.name, placement.c_str());
                return false;
            }
            if (round >= 0) f.ns.push_back(ns);
        }
    }
    printf("\n%s, %d rounds\n", placement.c_str(), rounds);
    printColumns();
    for (const Figure& f : figures) printRow(f.name, f.ns, "us/call", 1000.0);
    const std::vector<double> empty = ratios(figures[0].ns, figures[1].ns);
    printRow("ratio two-way empty / raw", empty, "x", 1);
    printRow("ratio two-way 4 KB / raw", ratios(figures[2].ns, figures[3].ns), "x", 1);
    const std::vector<double> kb64 = ratios(figures[4].ns, figures[5].ns);
    printRow("ratio two-way 64 KB / raw", kb64, "x", 1);
    const std::vector<double> kb512 = ratios(figures[10].ns, figures[11].ns);
    printRow("ratio two-way 512 KB / raw", kb512, "x", 1);
    const std::vector<double> oneWay = ratios(figures[6].ns, figures[0].ns);
    printRow("ratio one-way / two-way (binder)", oneWay, "x", 1);
    printRow("ratio one-way / two-way (raw)", ratios(figures[7].ns, figures[1].ns), "x", 1);
    printRow("ratio one-way isolated / raw", ratios(figures[8].ns, figures[9].ns), "x", 1);
    if (queueFull > 0) printf("  (one-way sends refused by a full queue: %d)\n", queueFull);
    printTarget("two-way empty / raw, " + placement, empty, limits.empty, true);
    if (limits.kb64 > 0) printTarget("two-way 64 KB / raw, " + placement, kb64, limits.kb64, true);
    if (limits.kb512 > 0) {
        printTarget("two-way 512 KB / raw, " + placement, kb512, limits.kb512, true);
    }
    printTarget("one-way delivery / two-way, " + placement, oneWay, 0.6, true);
    return true;
}

// What a caller process is told to do: calls of one kind for a window of time.
enum class CallKind : int32_t { kBinder, kRaw };
struct CallerOrder {
    CallKind kind;
    int32_t windowMs;
};

// One caller process: forked before this process used binder, so that it connects as a
// client of its own, and told over |orders| what to call; it answers its count of calls
// (-1 when one failed) on |counts|. Its raw connection is |rawFd|.
[[noreturn]] void runCaller(int orders, int counts, int rawFd) {
    sp<IBinder> service;
    for (;;) {
        CallerOrder order;
        if (read(orders, &order, sizeof order) != ssize_t(sizeof order)) _exit(0);
        if (order.kind == CallKind::kBinder && service == nullptr) {
            service = defaultServiceManager()->getService(String16("bench.binder"));
        }
        int64_t n = 0;
        const int64_t end = nowNs() + int64_t(order.windowMs) * 1000000;
        while (n >= 0 && nowNs() < end) {
            bool ok;
            if (order.kind == CallKind::kBinder) {
                Parcel data, reply;
                ok = service != nullptr && service->transact(kEmptyCall, data, &reply) == OK;
            } else {
                char buf[kHeaderBytes] = {}, answer[kHeaderBytes];
                ok = rawExchange(rawFd, buf, sizeof buf, answer);
            }
            n = ok ? n + 1 : -1;
        }
        if (write(counts, &n, sizeof n) != ssize_t(sizeof n)) _exit(1);
    }
}

// Calls per second of the first |callers| caller processes, each calling for the window;
// -1 when a call failed.
double throughput(const Peers& p, int callers, CallKind kind) {
    const CallerOrder order{kind, kThroughputWindowMs};
    for (int i = 0; i < callers; ++i) {
        if (write(p.callerOrders[size_t(i)], &order, sizeof order) != ssize_t(sizeof order)) {
            return -1;
        }
    }
    int64_t total = 0;
    for (int i = 0; i < callers; ++i) {
        int64_t n = -1;
        if (read(p.callerCounts[size_t(i)], &n, sizeof n) != ssize_t(sizeof n) || n < 0) return -1;
        total += n;
    }
    return double(total) * 1000.0 / kThroughputWindowMs;
}

bool throughputRounds(const Peers& p, const std::string& placement) {
    std::vector<double> binder[3], raw[3];
    for (int round = -1; round < kThroughputRounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            const double b = throughput(p, kCallerCounts[k], CallKind::kBinder);
            const double r = throughput(p, kCallerCounts[k], CallKind::kRaw);
            if (b < 0 || r < 0) {
                fprintf(stderr, "binder bench: a call failed with %d callers\n", kCallerCounts[k]);
                return false;
            }
            if (round < 0) continue;
            binder[k].push_back(b);
            raw[k].push_back(r);
        }
    }
    printf("\nthroughput of caller processes, %s, %d rounds of %d ms\n", placement.c_str(),
           kThroughputRounds, kThroughputWindowMs);
    printColumns();
    for (int k = 0; k < 3; ++k) {
        const std::string n = std::to_string(kCallerCounts[k]);
        printRow("binder, " + n + " caller(s)", binder[k], "k calls/s", 1000.0);
        printRow("raw, " + n + " caller(s)", raw[k], "k calls/s", 1000.0);
    }
    const std::vector<double> scale = ratios(binder[1], binder[0]);
    printRow("binder 4 callers / 1 caller", scale, "x", 1);
    printRow("raw 4 callers / 1 caller", ratios(raw[1], raw[0]), "x", 1);
    const std::vector<double> sixteen = ratios(binder[2], raw[2]);
    printRow("binder / raw, 16 callers", sixteen, "x", 1);
    printTarget("throughput 4 callers / 1 caller", scale, 3.0, false);
    printTarget("throughput binder / raw, 16 callers", sixteen, 0.7, false);
    return true;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

std::string cpuList(const std::vector<int>& cpus) {
    std::string out;
    for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15, calls = 2000;
    std::vector<int> cpus = allowedCpus();
    if (cpus.empty()) return 1;
    const std::vector<int> picked = pickCpus(cpus, 2);
    std::pair<int, int> two = {picked.front(), picked.back()};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
        if (strcmp(argv[i], "--calls") == 0) calls = std::max(10, atoi(argv[i + 1]));
        if (strcmp(argv[i], "--cpus") == 0) sscanf(argv[i + 1], "%d,%d", &two.first, &two.second);
    }
    const cpu_set_t whole = cpuSet(cpus);

    char dir[] = "/tmp/qvhw-binder-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("QVHW_DEVICE", dir, 1);
    pid_t sm = hostbinder::startServiceManager(QVHW_SERVICEMANAGER_BIN, dir);
    if (sm < 0) {
        fprintf(stderr, "binder bench: the service manager did not start\n");
        return 1;
    }
    gShared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (gShared == MAP_FAILED) return 1;
    new (gShared) Shared();

    // The raw peer and the binder server fork before this process uses binder at all.
    Peers p;
    std::vector<int> rawServerEnds;
    for (int i = 0; i <= kMaxCallers; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
        // A 512 KB exchange is one message: the sending ends need room for it (as root;
        // otherwise the raw 512 KB figure fails, saying so).
        const int room = int(2 * (kHeaderBytes + kLargestPayload));
        for (int end : pair) {
            if (setsockopt(end, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
                setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
            }
        }
        if (i < kMaxCallers) {
            p.rawTwoWay.push_back(pair[0]);
        } else {
            p.rawOneWay = pair[0];
        }
        rawServerEnds.push_back(pair[1]);
    }
    p.rawServer = fork();
    if (p.rawServer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int oneWay = rawServerEnds.back();
        rawServerEnds.pop_back();
        runRawServer(rawServerEnds, oneWay);
    }
    for (int fd : rawServerEnds) close(fd);
    p.server = fork();
    if (p.server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        runBinderServer();
    }
    for (int i = 0; i < kMaxCallers; ++i) {
        int orders[2], counts[2];
        if (pipe2(orders, O_CLOEXEC) != 0 || pipe2(counts, O_CLOEXEC) != 0) return 1;
        const pid_t caller = fork();
        if (caller == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent's ends of its pipes and of the earlier callers': held here, they
            // would never end.
            close(orders[1]);
            close(counts[0]);
            for (int fd : p.callerOrders) close(fd);
            for (int fd : p.callerCounts) close(fd);
            runCaller(orders[0], counts[1], p.rawTwoWay[size_t(i)]);
        }
        close(orders[0]);
        close(counts[1]);
        p.callers.push_back(caller);
        p.callerOrders.push_back(orders[1]);
        p.callerCounts.push_back(counts[0]);
    }
    p.service = defaultServiceManager()->getService(String16("bench.binder"));

    bool ok = p.service != nullptr;
    if (!ok) fprintf(stderr, "binder bench: bench.binder did not register\n");
    if (ok) {
        printf("binder bench: %d rounds of %d calls (4 KB: %d, 64 KB: %d); one-way streams "
               "keep %u calls in flight\n",
               rounds, calls, calls / 2, calls / 4, kOneWayWindow);
        const cpu_set_t one = cpuSet({two.first});
        ok = place(p, one, one) &&
             latencyRounds(p, "one CPU (both on cpu " + std::to_string(two.first) + ")",
                           Limits{1.2, 1.5, 2.0}, rounds, calls);
    }
    if (ok) {
        ok = place(p, cpuSet({two.first}), cpuSet({two.second})) &&
             latencyRounds(p,
                           "two CPUs (client on cpu " + std::to_string(two.first) +
                                   ", server on cpu " + std::to_string(two.second) + ")",
                           Limits{1.1, 0, 0}, rounds, calls);
    }
    if (ok) {
        const std::vector<int> shared(cpus.end() - long(std::min(kThroughputCpus, cpus.size())),
                                      cpus.end());
        ok = place(p, cpuSet(shared), cpuSet(shared)) &&
             throughputRounds(p, "both on cpus " + cpuList(shared));
    }
    place(p, whole, whole);

    p.service.clear();
    for (int fd : p.rawTwoWay) close(fd);
    close(p.rawOneWay);
    for (int fd : p.callerOrders) close(fd);  // each caller ends when its orders do
    for (int fd : p.callerCounts) close(fd);
    for (pid_t pid : p.callers) waitpid(pid, nullptr, 0);
    for (pid_t pid : {p.server, p.rawServer}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    hostbinder::stopServiceManager(sm);
    nftw(dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return ok ? 0 : 1;
}
