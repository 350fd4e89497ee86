// ProcessWatch: one epoll set of pidfds and a thread that reports each exit once.
#include "ProcessWatch.h"

#include <log/log.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#undef LOG_TAG
#define LOG_TAG "servicemanager"

namespace android {

ProcessWatch::ProcessWatch(std::function<void(pid_t)> exited) : mExited(std::move(exited)) {
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mEpoll < 0 || mWake < 0) {
        ALOGE("cannot watch registrants' exits: %s", strerror(errno));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // pid 0 is never watched: the wake-up
    epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &ev);
    mThread = std::thread([this] { run(); });
}

ProcessWatch::~ProcessWatch() {
    if (mThread.joinable()) {
        const uint64_t stop = 1;
        ssize_t ignored = write(mWake, &stop, sizeof stop);
        (void)ignored;
        mThread.join();
    }
    for (const auto& w : mWatched) close(w.second.pidfd);
    if (mEpoll >= 0) close(mEpoll);
    if (mWake >= 0) close(mWake);
}

bool ProcessWatch::watch(pid_t pid) {
    if (pid <= 0 || !mThread.joinable()) return false;
    std::lock_guard<std::mutex> l(mLock);
    auto known = mWatched.find(pid);
    if (known != mWatched.end()) {
        known->second.watches++;
        return true;
    }
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    // A kernel without pidfds (before 5.3) cannot tell: the name then goes with its
    // binder's process only.
    if (fd < 0) {
        mNoPidfds = errno == ENOSYS;
        return mNoPidfds;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = uint64_t(pid);
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return false;
    }
    mWatched[pid] = Watched{fd, 1};
    return true;
}

void ProcessWatch::unwatch(pid_t pid) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mWatched.find(pid);
    if (it == mWatched.end() || --it->second.watches > 0) return;
    close(it->second.pidfd);  // also leaves the epoll set
    mWatched.erase(it);
}

bool ProcessWatch::alive(pid_t pid) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mWatched.find(pid);
    // One no longer watched had its exit taken by the watch's thread already.
    if (it == mWatched.end()) return mNoPidfds;
    pollfd ended{it->second.pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) == 0;
}

size_t ProcessWatch::watchedCount() {
    std::lock_guard<std::mutex> l(mLock);
    return mWatched.size();
}

void ProcessWatch::run() {
    for (;;) {
        epoll_event ev;
        const int n = epoll_wait(mEpoll, &ev, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || ev.data.u64 == 0) return;
        const pid_t pid = pid_t(ev.data.u64);
        {
            std::lock_guard<std::mutex> l(mLock);
            auto it = mWatched.find(pid);
            if (it == mWatched.end()) continue;
            close(it->second.pidfd);  // also leaves the epoll set
            mWatched.erase(it);
        }
        mExited(pid);
    }
}

}  // namespace android
