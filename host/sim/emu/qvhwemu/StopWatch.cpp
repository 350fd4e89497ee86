// Stop signals and the last-resort cleanup of a board whose teardown hangs.
#include "StopWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "Trace.h"

namespace qvhw {
namespace emu {

// The constructor starts a thread that sleeps in poll() on the signal descriptor and a private
// wake pipe, with no timeout until a first signal or arm() sets a deadline. The first signal is
// passed on through the notify pipe; a second one, or the deadline passing, ends the loop and
// leads to rescue(), which exits the whole process. done() sets a flag that the loop tests, and
// the destructor wakes and joins the thread. The setters and rescue() share the cleanup data under
// mLock.
StopWatch::StopWatch(int signalFd, int graceMs) : mSignalFd(signalFd), mGraceMs(graceMs) {
    if (pipe2(mNotify, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(mWake, O_CLOEXEC) != 0) {
        perror("qvhwemu: pipe");
        _exit(1);
    }
    mThread = std::thread([this] { watch(); });
}

StopWatch::~StopWatch() {
    // The flag is set before the wake byte is sent: the other way round the thread could take the
    // byte, see mDone still false and sleep again without a timeout, and join() would hang.
    done();
    char byte = 0;
    ssize_t ignored = write(mWake[1], &byte, 1);
    (void)ignored;
    mThread.join();
    for (int fd : {mNotify[0], mNotify[1], mWake[0], mWake[1]}) close(fd);
}

void StopWatch::setRunDir(const std::string& runDir, bool temporary) {
    std::lock_guard<std::mutex> lock(mLock);
    mRunDir = runDir;
    mTemporary = temporary;
}

void StopWatch::setNodesMount(const std::string& mountpoint) {
    std::lock_guard<std::mutex> lock(mLock);
    mNodesMount = mountpoint;
}

void StopWatch::addProcessGroup(pid_t group) {
    std::lock_guard<std::mutex> lock(mLock);
    mGroups.push_back(group);
}

void StopWatch::removeProcessGroup(pid_t group) {
    std::lock_guard<std::mutex> lock(mLock);
    mGroups.erase(std::remove(mGroups.begin(), mGroups.end(), group), mGroups.end());
}

void StopWatch::arm() {
    mArmed = true;
    char byte = 1;
    ssize_t ignored = write(mWake[1], &byte, 1);
    (void)ignored;
}

void StopWatch::done() {
    mDone = true;
}

void StopWatch::watch() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::time_point::max();
    int signals = 0;
    while (!mDone) {
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Clamped because poll() takes a negative timeout as "wait for ever"; a deadline
            // already passed gives 0 and ends the grace at once.
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd fds[2] = {{mSignalFd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (mDone) return;
        if (ready == 0) break;  // the grace ran out
        if (fds[1].revents & POLLIN) {
            char byte;
            ssize_t ignored = read(mWake[0], &byte, 1);
            (void)ignored;
            // Arming after a signal does not extend the grace that is already running.
            if (mArmed && deadline == Clock::time_point::max()) {
                deadline = Clock::now() + std::chrono::milliseconds(mGraceMs);
            }
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(mSignalFd, &info, sizeof info) != sizeof info) continue;
            if (++signals > 1) break;  // asked twice: do not wait any longer
            int signo = static_cast<int>(info.ssi_signo);
            ssize_t ignored = write(mNotify[1], &signo, sizeof signo);
            (void)ignored;
            deadline = Clock::now() + std::chrono::milliseconds(mGraceMs);
        }
    }
    if (!mDone) rescue();
}

void StopWatch::rescue() {
    std::lock_guard<std::mutex> lock(mLock);
    fprintf(stderr, "qvhwemu: the board did not stop in time; killing its processes\n");
    for (pid_t group : mGroups) {
        if (group > 0) kill(-group, SIGKILL);
    }
    if (!mNodesMount.empty() && umount2(mNodesMount.c_str(), MNT_DETACH) != 0) {
        // A normal user's FUSE mount is undone through the setuid helper.
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/fusermount3", "fusermount3", "-u", "-z", mNodesMount.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    if (!mRunDir.empty()) {
        traceRecord("board", "stop", "forced: the teardown did not finish");
        std::error_code ec;
        if (mTemporary) std::filesystem::remove_all(mRunDir, ec);
    }
    // The main thread is still inside the stuck model and the file system's thread was
    // never joined: the process ends here as it is. Not through _exit(), which a
    // ThreadSanitizer build intercepts to report the threads left running as leaks and
    // to change the exit status; this end is the forced one the caller asked for.
    syscall(SYS_exit_group, 1);
    _exit(1);  // not reached
}

}  // namespace emu
}  // namespace qvhw
