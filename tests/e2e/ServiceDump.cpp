/*
 * Forks a short-lived binder client that hands the service a pipe's write end in a dump request,
 * while the parent collects the text from the read end.
 */
#include "ServiceDump.h"

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String16.h>

namespace qvhw {
namespace e2e {

std::string serviceDump(const std::string& runDir, const std::string& name) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    // A child must not print what the parent has buffered.
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl() took effect sends no death signal, so the child checks
        // for that itself.
        if (getppid() != parent) _exit(1);
        setenv("QVHW_DEVICE", runDir.c_str(), 1);
        android::sp<android::IBinder> service =
                android::defaultServiceManager()->checkService(android::String16(name.c_str()));
        if (service == nullptr) _exit(3);
        android::Parcel data, reply;
        // The dump request carries the descriptor first, then the argument count, here zero.
        data.writeFileDescriptor(fds[1]);
        data.writeInt32(0);
        _exit(service->transact(android::IBinder::DUMP_TRANSACTION, data, &reply) == android::OK
                      ? 0
                      : 4);
    }
    close(fds[1]);
    // The text ends when the child and the service have both closed their copies.
    std::string out;
    if (pid > 0) {
        pollfd p = {fds[0], POLLIN, 0};
        char buf[256];
        // The 10 s limit restarts with each chunk; on a timeout the text so far is kept.
        while (poll(&p, 1, 10000) == 1) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        // Ends a child still blocked in transact(); one already exited keeps its pid until
        // waitpid().
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return out;
}

}  // namespace e2e
}  // namespace qvhw
