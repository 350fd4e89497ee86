// Host-only helpers: the instance's binder folder, and its service manager process.
#include <binder/HostInstance.h>

#include "KernelTransport.h"
#include "Wire.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

// Starts, probes and stops the service manager process of one instance folder, and builds the
// paths that belong to it. The folder travels to the child in its environment, the same variable
// that instanceDir reads. Both waiting functions repeat one probe, a connection that must be
// greeted with a welcome message, until a deadline. A pid returned by startServiceManager is the
// caller's to end with stopServiceManager, which also reaps it.
extern char** environ;

namespace android {
namespace hostbinder {

namespace {

// The monotonic clock keeps a change of the wall time from stretching or cutting a wait. 2 s and
// 500000000 ns give 2500.
int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The service manager answers a new connection at once with the number it gives it.
bool pingServiceManager(const std::string& instance) {
    // Over the driver the device has one context manager, whichever instance it serves.
        if (KernelTransport::chosen()) return KernelTransport::pingContextManager();
    int fd = connectEndpoint(serviceManagerEndpoint(instance));
    if (fd < 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    InMessage in;
    const bool ok = poll(&pfd, 1, 1000) == 1 && receiveMessage(fd, &in, true) == OK &&
                    in.header.kind == kWelcome;
    close(fd);
    return ok;
}

}  // namespace

std::string instanceDir() {
    const char* dir = getenv("QVHW_DEVICE");
    return dir == nullptr ? std::string() : std::string(dir);
}

std::string binderDir(const std::string& instance) {
    return instance + "/binder";
}

std::string serviceManagerEndpoint(const std::string& instance) {
    return binderDir(instance) + "/servicemanager";
}

// Probes before it looks at the clock, so even a timeout of 0 gets one try. A probe begun just
// before the deadline can overrun it by its own poll time.
bool waitForServiceManager(const std::string& instance, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        if (pingServiceManager(instance)) return true;
        if (nowMs() >= deadline) return false;
        usleep(10 * 1000);
    }
}

pid_t startServiceManager(const std::string& binary, const std::string& instance, int timeoutMs) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        // The inherited setting is left out so that the child finds just the one added below. 12
        // is the length of the name with its equals sign.
        if (strncmp(*e, "QVHW_DEVICE=", 12) != 0) env.push_back(*e);
    }
    env.push_back("QVHW_DEVICE=" + instance);
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string arg0 = binary;
    char* argv[] = {&arg0[0], nullptr};
    pid_t pid;
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        if (pingServiceManager(instance)) return pid;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid || nowMs() >= deadline) break;
        usleep(10 * 1000);
    }
    stopServiceManager(pid);
    return -1;
}

void stopServiceManager(pid_t pid) {
    // kill reads 0 and negative numbers as process groups, so the -1 of a failed start must stop
    // here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 200 rounds of 10 ms give the process about two seconds to leave after SIGTERM before
    // SIGKILL. A negative result means there is no such child left to wait for.
    for (int i = 0; i < 200; i++) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) return;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace hostbinder
}  // namespace android
