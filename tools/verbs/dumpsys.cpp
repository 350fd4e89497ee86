// dumpsys: the platform's tool for what services say of themselves. -l lists them,
// `dumpsys NAME [ARGS...]` prints one service's dump, plain `dumpsys` every service's in
// turn under its header line.
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "ParseNumber.h"
#include "ServiceCall.h"
#include "ServiceOutput.h"

using namespace android;

namespace qvhwctl {
namespace {

// The platform's default: a service gets 10 s to write its dump.
constexpr int kDefaultTimeoutMs = 10000;

std::string utf8(const String16& s) {
    return std::string(String8(s).string());
}

// Sorted, as the platform's tool lists them.
std::vector<std::string> serviceNames(const sp<IServiceManager>& sm) {
    std::vector<std::string> names;
    const Vector<String16> services = sm->listServices();
    for (size_t i = 0; i < services.size(); ++i) names.push_back(utf8(services[i]));
    std::sort(names.begin(), names.end());
    return names;
}

void writeOut(const char* data, size_t size) {
    fwrite(data, 1, size, stdout);
}

// A dump's call, on a thread of its own: a service that never answers its dump keeps only
// that thread, which the tool leaves behind when the time is up.
struct DumpCall {
    std::atomic<bool> done{false};
    status_t status = OK;
};

enum class Dumped { kOk, kTimedOut, kFailed };

// Copies what `service` writes to its end of a pipe to stdout until it has closed it,
// at most timeoutMs. The pipe is read as it fills, so a large dump never blocks the
// service on a full pipe.
Dumped dumpService(const std::string& name, const sp<IBinder>& service,
                   const Vector<String16>& args, int timeoutMs, bool* leftThread) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error(std::string("dumpsys: pipe: ") + strerror(errno));
        return Dumped::kFailed;
    }
    auto call = std::make_shared<DumpCall>();
    // The thread owns the write end: it is closed once the call returns, so that the
    // read end sees the end of the dump when the service has closed its copy too.
    const int remote = fds[1];
    std::thread([call, service, args, remote] {
        call->status = service->dump(remote, args);
        close(remote);
        call->done = true;
    }).detach();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Dumped result = Dumped::kOk;
    char buf[4096];
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
        if (left <= 0) {
            result = Dumped::kTimedOut;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeOut(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (result == Dumped::kTimedOut) {
        printf("*** SERVICE '%s' DUMP TIMEOUT (%dms) EXPIRED ***\n\n", name.c_str(), timeoutMs);
        *leftThread = *leftThread || !call->done;
        return result;
    }
    // The pipe ended: the call has returned or is about to (its thread closes the end
    // right after); its status decides.
    while (!call->done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (call->status != OK) {
        fflush(stdout);
        fprintf(stderr, "Error dumping service info: (%s) %s\n", statusName(call->status).c_str(),
                name.c_str());
        return Dumped::kFailed;
    }
    return result;
}

std::string now() {
    const time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

int dumpsysMain(int argc, char** argv) {
    int timeoutMs = kDefaultTimeoutMs;
    bool list = false;
    std::set<std::string> skipped;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "-l") {
            list = true;
        } else if ((arg == "-t" || arg == "-T") && i + 1 < argc) {
            int value = 0;
            if (!qvhw::parseInteger(argv[i + 1], &value, 1, 24 * 3600 * 1000)) {
                return usageError("dumpsys", "invalid timeout '" + std::string(argv[i + 1]) + "'");
            }
            timeoutMs = arg == "-t" ? std::min(value, 24 * 3600) * 1000 : value;
            ++i;
        } else if (arg == "--skip" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) skipped.insert(name);
        } else if (arg == "--") {
            ++i;
            break;
        } else {
            return usageError("dumpsys", "unknown option '" + arg + "'");
        }
    }
    // A list asks the service manager alone; a dump waits for a booting daemon's services.
    sp<IServiceManager> sm = serviceManager(false, !list);
    if (sm == nullptr) {
        fprintf(stderr, "dumpsys: Unable to get default service manager!\n");
        return 20;
    }
    std::vector<std::string> names;
    Vector<String16> args;
    if (i < argc) {
        names.push_back(argv[i]);
        for (int a = i + 1; a < argc; ++a) args.add(String16(argv[a]));
    } else {
        for (const std::string& name : serviceNames(sm)) {
            if (skipped.count(name) == 0) names.push_back(name);
        }
    }
    if (list) {
        printf("Currently running services:\n");
        for (const std::string& name : names) printf("  %s\n", name.c_str());
        return 0;
    }
    // One service named: its dump alone; every service: each under its header.
    const bool headers = i >= argc;
    bool leftThread = false;
    for (const std::string& name : names) {
        sp<IBinder> service = sm->checkService(String16(name.c_str()));
        if (service == nullptr) {
            fflush(stdout);
            fprintf(stderr, "Can't find service: %s\n", name.c_str());
            continue;
        }
        if (headers) {
            printf("---------------------------------------------------------------------------"
                   "----\nDUMP OF SERVICE %s:\n",
                   name.c_str());
        }
        fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        const Dumped dumped = dumpService(name, service, args, timeoutMs, &leftThread);
        if (headers && dumped != Dumped::kTimedOut) {
            const double took =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            printf("--------- %.3fs was the duration of dumpsys %s, ending at: %s\n", took,
                   name.c_str(), now().c_str());
        }
        fflush(stdout);
    }
    if (leftThread) {
        // A dump that never ended holds a thread in its call: end without unwinding the
        // binder layer under it.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    return 0;
}

}  // namespace

QVHWCTL_COMMAND({"dumpsys",
                 "dumpsys [-t SECONDS | -T MS] [-l | --skip NAME,... | SERVICE [ARGS...]]",
                 "As the platform's dumpsys: without SERVICE every service's dump in turn, each\n"
                 "under a \"DUMP OF SERVICE NAME:\" line (--skip leaves the named ones out);\n"
                 "with SERVICE its dump alone, ARGS handed to it; -l only lists the services.\n"
                 "A service has 10 s (-t, -T) to write its dump. Exit status 0; 20 when no\n"
                 "service manager answers.\n",
                 dumpsysMain});

}  // namespace qvhwctl
