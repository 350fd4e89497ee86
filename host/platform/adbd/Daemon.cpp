#define LOG_TAG "adbd"

#include "Daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qvhw {
namespace adbd {

// After a stream asked for adbd's end, how long its last words may take to go.
constexpr long long kLastWordsMs = 2000;

long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Daemon::Daemon(int listenFd, int signalFd, Context context)
    : mListenFd(listenFd), mSignalFd(signalFd), mContext(std::move(context)) {
    mContext.children.watch = [this](pid_t pid, Service* service) { mChildren[pid] = service; };
    mContext.children.forget = [this](pid_t pid) { mChildren.erase(pid); };
    mContext.afterExit = [this](AfterExit after) {
        if (mAfter == AfterExit::kNothing) mAfter = after;
    };
}

Daemon::~Daemon() {
    mConnections.clear();
    reap();
}

void Daemon::accept(long long nowMs) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(mListenFd, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Out of descriptors: the client waits in the backlog rather than spin the loop.
        if (errno == EMFILE || errno == ENFILE) mAcceptPausedUntil = nowMs + 100;
        return;
    }
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
    }
    const std::string peer = std::string(host) + ":" + std::to_string(port);
    if (mConnections.size() >= kMaxConnections) {
        auto waiting = std::find_if(mConnections.begin(), mConnections.end(),
                                    [](const auto& c) { return !c->online() && !c->closed(); });
        if (waiting == mConnections.end()) {
            ALOGW("refused %s: %zu clients are connected already", peer.c_str(), kMaxConnections);
            close(fd);
            return;
        }
        (*waiting)->close("the oldest unauthenticated connection makes room for " + peer);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    mConnections.push_back(std::make_unique<Connection>(fd, peer, mContext, nowMs));
}

void Daemon::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        auto it = mChildren.find(pid);
        if (it != mChildren.end()) it->second->childEnded(pid, status);
    }
}

AfterExit Daemon::run() {
    long long afterSince = -1;
    while (!mStop) {
        const long long now = monotonicMs();
        if (mAfter != AfterExit::kNothing) {
            if (afterSince < 0) afterSince = now;
            const bool drained = std::all_of(mConnections.begin(), mConnections.end(),
                                             [](const auto& c) { return c->drained(); });
            if (drained || now - afterSince > kLastWordsMs) break;
        }
        Waits waits;
        long long deadline = -1;
        waits.add(mSignalFd, POLLIN, [this](short) {
            signalfd_siginfo info{};
            while (read(mSignalFd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGCHLD) {
                    reap();
                } else {
                    ALOGI("stopping on signal %u", info.ssi_signo);
                    mStop = true;
                }
            }
        });
        if (now >= mAcceptPausedUntil) {
            waits.add(mListenFd, POLLIN, [this](short) { accept(monotonicMs()); });
        } else {
            deadline = mAcceptPausedUntil;
        }
        for (const auto& c : mConnections) c->wait(&waits);
        for (const auto& c : mConnections) {
            const long long d = c->deadline();
            if (d >= 0 && (deadline < 0 || d < deadline)) deadline = d;
        }
        int timeout = -1;
        if (waits.again) {
            timeout = 0;
        } else if (mAfter != AfterExit::kNothing) {
            timeout = 50;
        } else if (deadline >= 0) {
            timeout = static_cast<int>(std::max(0LL, deadline - now));
        }
        const int n = poll(waits.fds.data(), waits.fds.size(), timeout);
        if (n < 0 && errno != EINTR) {
            ALOGE("poll: %s", strerror(errno));
            break;
        }
        for (size_t i = 0; n > 0 && i < waits.fds.size(); ++i) {
            if (waits.fds[i].revents != 0) waits.handlers[i](waits.fds[i].revents);
        }
        const long long after = monotonicMs();
        for (const auto& c : mConnections) c->flush(after);
        mConnections.erase(std::remove_if(mConnections.begin(), mConnections.end(),
                                          [](const auto& c) { return c->closed(); }),
                           mConnections.end());
    }
    for (const auto& c : mConnections) c->close("adbd stops");
    mConnections.clear();
    return mAfter;
}

}  // namespace adbd
}  // namespace qvhw
