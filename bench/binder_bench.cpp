// Binder call cost between two processes, each beside a raw UNIX-socket exchange of the
// same bytes measured in the same run; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <binder/Binder.h>
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

using namespace android;

namespace {

// What one binder message with an empty parcel puts on the socket: the wire header.
constexpr size_t kMessageBytes = 32;
constexpr uint32_t kEmptyCall = IBinder::FIRST_CALL_TRANSACTION;

class Empty : public BBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code == kEmptyCall) return OK;
        return BBinder::onTransact(code, data, reply, flags);
    }
};

sp<IBinder> gService;
int gRawTwoWay = -1;
int gRawOneWay = -1;

void BM_BinderTwoWay(benchmark::State& state) {
    Parcel data, reply;
    for (auto _ : state) {
        if (gService->transact(kEmptyCall, data, &reply) != OK) {
            state.SkipWithError("call failed");
            break;
        }
    }
}
BENCHMARK(BM_BinderTwoWay);

void BM_RawTwoWay(benchmark::State& state) {
    char buf[kMessageBytes] = {};
    for (auto _ : state) {
        if (send(gRawTwoWay, buf, sizeof(buf), 0) != ssize_t(sizeof(buf)) ||
            recv(gRawTwoWay, buf, sizeof(buf), 0) != ssize_t(sizeof(buf))) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_RawTwoWay);

// A one-way send never waits for the receiver: when its queue is full the send fails,
// and the benchmark lets the receiver catch up outside the timing.
void BM_BinderOneWay(benchmark::State& state) {
    Parcel data;
    int64_t full = 0;
    for (auto _ : state) {
        status_t err = gService->transact(kEmptyCall, data, nullptr, IBinder::FLAG_ONEWAY);
        if (err == FAILED_TRANSACTION) {
            full++;
            state.PauseTiming();
            usleep(1000);
            state.ResumeTiming();
        } else if (err != OK) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.counters["queue_full"] = double(full);
}
BENCHMARK(BM_BinderOneWay);

void BM_RawOneWay(benchmark::State& state) {
    char buf[kMessageBytes] = {};
    int64_t full = 0;
    for (auto _ : state) {
        ssize_t n = send(gRawOneWay, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) {
            full++;
            state.PauseTiming();
            usleep(1000);
            state.ResumeTiming();
        } else if (n != ssize_t(sizeof(buf))) {
            state.SkipWithError("raw send failed");
            break;
        }
    }
    state.counters["queue_full"] = double(full);
}
BENCHMARK(BM_RawOneWay);

// Prints the binder/raw ratios once every benchmark has run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.iterations > 0) mNs[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("two-way", "BM_BinderTwoWay", "BM_RawTwoWay");
        ratio("one-way", "BM_BinderOneWay", "BM_RawOneWay");
    }

  private:
    void ratio(const char* what, const char* binder, const char* raw) {
        if (!mNs.count(binder) || !mNs.count(raw) || mNs[raw] <= 0) return;
        printf("binder/raw %s: %.2fx (%.0f ns vs %.0f ns)\n", what, mNs[binder] / mNs[raw],
               mNs[binder], mNs[raw]);
    }
    std::map<std::string, double> mNs;
};

pid_t forkEcho(int fd, bool reply) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    char buf[kMessageBytes];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) _exit(0);
        if (reply && send(fd, buf, size_t(n), 0) != n) _exit(0);
    }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char dir[] = "/tmp/qvhw-binder-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("QVHW_DEVICE", dir, 1);
    pid_t sm = hostbinder::startServiceManager(QVHW_SERVICEMANAGER_BIN, dir);
    if (sm < 0) {
        fprintf(stderr, "servicemanager did not start\n");
        return 1;
    }

    // The raw peers and the binder server fork before this process uses binder at all.
    int twoWay[2], oneWay[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, twoWay);
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, oneWay);
    pid_t rawTwo = forkEcho(twoWay[1], true);
    pid_t rawOne = forkEcho(oneWay[1], false);
    close(twoWay[1]);
    close(oneWay[1]);
    gRawTwoWay = twoWay[0];
    gRawOneWay = oneWay[0];

    pid_t server = fork();
    if (server == 0) {
        sp<ProcessState> ps = ProcessState::self();
        if (defaultServiceManager()->addService(String16("bench.empty"), new Empty()) != OK) {
            _exit(1);
        }
        ps->startThreadPool();
        IPCThreadState::self()->joinThreadPool();
        _exit(0);
    }
    gService = defaultServiceManager()->getService(String16("bench.empty"));
    int rc = 1;
    if (gService != nullptr) {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        rc = 0;
    } else {
        fprintf(stderr, "bench.empty did not register\n");
    }
    gService.clear();
    close(gRawTwoWay);
    close(gRawOneWay);
    for (pid_t p : {server, rawTwo, rawOne}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    hostbinder::stopServiceManager(sm);
    nftw(dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
