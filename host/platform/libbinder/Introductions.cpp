// Links and introductions: the service manager's part in linking processes (its endpoint,
// the context links it accepts, the introductions it makes and the links it hands over),
// and every process's bounds on what its peers make it hold (README.md).
#include "Transport.h"

#include <log/log.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#undef LOG_TAG
#define LOG_TAG "libbinder"

namespace android {
namespace hostbinder {

namespace {

// The service manager's endpoint, removed when it exits normally.
char gEndpointPath[4096];

}  // namespace

size_t ProcessTransport::raiseDescriptorLimit() {
    // Every peer costs a link, each caller a channel: a process talked to by thousands of
    // processes needs more descriptors than a shell's soft limit gives.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024 - kReservedFds;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) getrlimit(RLIMIT_NOFILE, &files);
    }
    const size_t limit = files.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(files.rlim_cur);
    return limit > 2 * kReservedFds ? limit - kReservedFds : limit / 2;
}

// ---- the service manager ----

void ProcessTransport::setContextObject(const sp<IBinder>& object) {
    std::lock_guard<std::mutex> l(mLock);
    mContextObject = object;
}

bool ProcessTransport::becomeContextManager() {
    std::lock_guard<std::mutex> cl(mContextLock);
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mContextManager) return true;
        if (mHaveNumber) return false;
    }
    if (mDir.empty()) {
        noInstance();
        return false;
    }
    // The instance folder is normally made by whoever starts the instance, and must be
    // reachable by every user's processes.
    if (mkdir(mInstance.c_str(), 0755) != 0 && errno != EEXIST) {
        ALOGE("cannot create %s: %s", mInstance.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    if (stat(mInstance.c_str(), &st) == 0 && (st.st_mode & 0055) != 0055) {
        chmod(mInstance.c_str(), (st.st_mode & 07777) | 0755);
    }
    if (mkdir(mDir.c_str(), 0755) != 0 && errno != EEXIST) {
        ALOGE("cannot create %s: %s", mDir.c_str(), strerror(errno));
        return false;
    }
    // Only the service manager's endpoint lives here: processes are linked to each other
    // through it, never by a path that someone else could take.
    chmod(mDir.c_str(), 0755);
    const std::string path = mDir + "/" + kServiceManagerName;
    int probe = connectEndpoint(path);
    if (probe >= 0 || errno == EAGAIN) {
        if (probe >= 0) close(probe);
        ALOGE("a service manager already serves %s", mInstance.c_str());
        return false;
    }
    int fd = listenEndpoint(path);
    if (fd < 0) {
        ALOGE("cannot listen at %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    uint32_t epoch = 0;
    while (epoch == 0) {
        if (getrandom(&epoch, sizeof(epoch), 0) != sizeof(epoch)) epoch = uint32_t(time(nullptr));
    }
    {
        std::lock_guard<std::mutex> l(mLock);
        mContextManager = true;
        mHaveNumber = true;
        mSelf = kContextManagerNumber;
        mNextNumber = uint64_t(epoch) << 32 | 1;
        mListenFd = fd;
    }
    mHandOffWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    snprintf(gEndpointPath, sizeof(gEndpointPath), "%s", path.c_str());
    atexit([] { unlink(gEndpointPath); });
    addConn(ConnKind::kListen, fd, nullptr);
    return true;
}

void ProcessTransport::shutdown() {
    std::lock_guard<std::mutex> l(mLock);
    if (mContextManager && gEndpointPath[0] != '\0') unlink(gEndpointPath);
}

bool ProcessTransport::admitLink(uid_t uid, pid_t pid) {
    std::lock_guard<std::mutex> l(mIntroLock);
    size_t& links = mLinksPerUid[uid];
    if (links < kMaxLinksPerUid && mPeerFds < mFdBudget) {
        links++;
        return true;
    }
    ALOGW("refusing process %d of uid %u a link: its uid holds %zu, all processes %zu of %zu",
          int(pid), uid, links, mPeerFds, mFdBudget);
    if (links == 0) mLinksPerUid.erase(uid);
    return false;
}

void ProcessTransport::acceptOne() {
    int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: the pending connection stays queued; do not spin on it.
            ALOGW("service manager endpoint: accept: %s", strerror(errno));
            poll(nullptr, 0, 10);
        }
        return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !passCredentials(fd)) {
        close(fd);
        return;
    }
    OutMessage welcome(kWelcome);
    if (!admitLink(cred.uid, cred.pid)) {
        // Told at once, so that the process gives up instead of waiting for us.
        welcome.header.code = uint32_t(FAILED_TRANSACTION);
        (void)sendMessage(fd, welcome, true);
        close(fd);
        return;
    }
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> l(mLock);
        peer = std::make_shared<Peer>(mNextNumber++);
        peer->uid = cred.uid;
        peer->pid = cred.pid;
        peer->link = fd;
        mPeers[peer->number] = peer;
    }
    // Its exit, not its link's end, is its death: a link can be dropped for what it sent
    // while its process lives on and holds names. The pidfd is taken after the connect;
    // a link that has already hung up belongs to a process that may be gone and whose pid
    // may be another's now, so it goes by its link alone.
    if (cred.pid > 0) {
        const int pidfd = int(syscall(SYS_pidfd_open, cred.pid, 0));
        pollfd hup{fd, POLLRDHUP, 0};
        if (pidfd >= 0 && poll(&hup, 1, 0) == 0) {
            peer->pidfd = pidfd;
            addConn(ConnKind::kExit, pidfd, peer);
        } else if (pidfd >= 0) {
            close(pidfd);
        }
    }
    welcome.header.target = peer->number;
    if (sendMessage(fd, welcome, true) != OK) {
        {
            std::lock_guard<std::mutex> l(peer->lock);
            peer->link = -1;
        }
        close(fd);
        if (peer->pidfd < 0) markDead(peer);  // else its pidfd tells
        return;
    }
    addConn(ConnKind::kLink, fd, peer);
}

void ProcessTransport::processExited(Conn* conn) {
    std::shared_ptr<Peer> peer = conn->peer;
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    close(conn->fd);
    {
        std::lock_guard<std::mutex> l(mConnLock);
        mConns.erase(conn);
        delete conn;
    }
    {
        std::lock_guard<std::mutex> il(mIntroLock);
        mPeerFds--;
    }
    markDead(peer);
    // A child it forked may still hold the link: the pool sees its end and frees it.
    std::lock_guard<std::mutex> l(peer->lock);
    if (peer->link >= 0) ::shutdown(peer->link, SHUT_RDWR);
}

bool ProcessTransport::linkEndIsDeath(const std::shared_ptr<Peer>& peer) const {
    return !mContextManager || peer->pidfd < 0;
}

void ProcessTransport::forgetIntroductions(const std::shared_ptr<Peer>& peer) {
    std::vector<int> closed;
    {
        std::lock_guard<std::mutex> l(mLock);
        std::lock_guard<std::mutex> il(mIntroLock);
        for (ProcessNumber n : peer->introducedTo) {
            auto p = mPeers.find(n);
            if (p != mPeers.end()) p->second->introducedBy.erase(peer->number);
        }
        for (ProcessNumber n : peer->introducedBy) {
            auto p = mPeers.find(n);
            if (p != mPeers.end()) p->second->introducedTo.erase(peer->number);
        }
        peer->introducedTo.clear();
        peer->introducedBy.clear();
        if (peer->uid != uid_t(-1)) {
            auto u = mLinksPerUid.find(peer->uid);
            if (u != mLinksPerUid.end() && --u->second == 0) mLinksPerUid.erase(u);
        }
        // Links on their way to or from it go nowhere now.
        for (auto h = mHandOffs.begin(); h != mHandOffs.end();) {
            if ((h->target != peer && h->from != peer->number) || h->sending) {
                ++h;
                continue;
            }
            closed.push_back(h->fd);
            auto u = mHandOffsPerUid.find(h->askerUid);
            if (u != mHandOffsPerUid.end() && --u->second == 0) mHandOffsPerUid.erase(u);
            mPeerFds--;
            h = mHandOffs.erase(h);
        }
    }
    for (int fd : closed) close(fd);
}

void ProcessTransport::handleIntroduce(Conn* conn, const InMessage& in) {
    const std::shared_ptr<Peer>& from = conn->peer;
    const ProcessNumber to = in.header.target;
    OutMessage reply(kIntroduced);
    reply.header.target = to;
    // A process the service manager does not know is not alive: it is linked to every one.
    reply.header.code = uint32_t(DEAD_OBJECT);
    std::shared_ptr<Peer> target;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mPeers.find(to);
        if (to != from->number && it != mPeers.end() && !it->second->dead) target = it->second;
    }
    bool introduced = false;
    if (target != nullptr) {
        std::lock_guard<std::mutex> l(mIntroLock);
        // One link each way per pair of live processes: a live process never loses its
        // link, so asking again is never a client's need, and each link costs both sides
        // a descriptor.
        introduced = from->introducedTo.insert(to).second;
        if (introduced) target->introducedBy.insert(from->number);
    }
    int fds[2] = {-1, -1};
    if (target == nullptr) {
        // DEAD_OBJECT as set
    } else if (!introduced) {
        ALOGW("process %llx (uid %u) asked for a second link to process %llx: refused",
              (unsigned long long)from->number, from->uid, (unsigned long long)to);
        reply.header.code = uint32_t(FAILED_TRANSACTION);
    } else if (!makePair(fds)) {
        reply.header.code = uint32_t(FAILED_TRANSACTION);
    } else {
        const status_t err = handOff(target, from->number, from->uid, fds[1]);
        if (err == OK) {
            reply.header.code = uint32_t(OK);
            reply.fds.push_back(fds[0]);
        } else {
            reply.header.code = uint32_t(err == DEAD_OBJECT ? DEAD_OBJECT : FAILED_TRANSACTION);
            std::lock_guard<std::mutex> l(mIntroLock);
            from->introducedTo.erase(to);
            target->introducedBy.erase(from->number);
        }
    }
    (void)sendMessage(conn->fd, reply, true);
    if (fds[0] >= 0) close(fds[0]);
}

status_t ProcessTransport::handOff(const std::shared_ptr<Peer>& target, ProcessNumber from,
                                   uid_t askerUid, int fd) {
    OutMessage link(kPeerLink);
    link.header.target = from;
    link.fds.push_back(fd);
    bool queued;
    {
        std::lock_guard<std::mutex> l(mIntroLock);
        queued = std::any_of(mHandOffs.begin(), mHandOffs.end(),
                             [&](const HandOff& h) { return h.target == target; });
    }
    if (!queued) {
        const status_t err = sendOnLink(target, link);
        if (err != WOULD_BLOCK) {
            close(fd);
            return err;
        }
    }
    // The target's link is full (it holds net.unix.max_dgram_qlen messages): the link
    // waits here for room, in the order asked, as a call on the board waits, and the
    // asker's first call waits for the target to take it.
    size_t forTarget = 0;
    bool start = false;
    {
        std::lock_guard<std::mutex> l(mIntroLock);
        for (const HandOff& h : mHandOffs) forTarget += h.target == target;
        size_t& forUid = mHandOffsPerUid[askerUid];
        if (forTarget >= kMaxHandOffsPerTarget || forUid >= kMaxHandOffsPerUid ||
            mPeerFds >= mFdBudget || mHandOffWake < 0) {
            if (forUid == 0) mHandOffsPerUid.erase(askerUid);
        } else {
            forUid++;
            mPeerFds++;
            mHandOffs.push_back(HandOff{target, from, askerUid, fd});
            start = !mHandOffThread;
            mHandOffThread = true;
            fd = -1;
        }
    }
    if (fd >= 0) {
        ALOGW("link to process %llx refused: %zu wait for it already",
              (unsigned long long)target->number, forTarget);
        close(fd);
        return FAILED_TRANSACTION;
    }
    if (start) std::thread([this] { handOffLoop(); }).detach();
    const uint64_t one = 1;
    ssize_t ignored = write(mHandOffWake, &one, sizeof one);
    (void)ignored;
    return OK;
}

void ProcessTransport::handOffLoop() {
    for (;;) {
        // The targets with links waiting, each polled for room on its link.
        std::vector<std::shared_ptr<Peer>> targets;
        {
            std::lock_guard<std::mutex> l(mIntroLock);
            for (const HandOff& h : mHandOffs) {
                if (std::find(targets.begin(), targets.end(), h.target) == targets.end()) {
                    targets.push_back(h.target);
                }
            }
        }
        std::vector<pollfd> fds{{mHandOffWake, POLLIN, 0}};
        for (const auto& t : targets) fds.push_back({t->link.load(), POLLOUT, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            ALOGE("link hand-offs: poll: %s", strerror(errno));
            return;
        }
        uint64_t count;
        ssize_t ignored = read(mHandOffWake, &count, sizeof count);
        (void)ignored;
        for (size_t i = 0; i < targets.size(); i++) {
            if (fds[i + 1].revents == 0 && fds[i + 1].fd >= 0) continue;
            const std::shared_ptr<Peer>& target = targets[i];
            for (;;) {
                HandOff next{};
                {
                    std::lock_guard<std::mutex> l(mIntroLock);
                    auto h = std::find_if(mHandOffs.begin(), mHandOffs.end(),
                                          [&](const HandOff& x) { return x.target == target; });
                    if (h == mHandOffs.end()) break;
                    h->sending = true;
                    next = *h;
                }
                OutMessage link(kPeerLink);
                link.header.target = next.from;
                link.fds.push_back(next.fd);
                const status_t err = sendOnLink(target, link);
                std::lock_guard<std::mutex> l(mIntroLock);
                auto h = std::find_if(mHandOffs.begin(), mHandOffs.end(), [&](const HandOff& x) {
                    return x.target == target && x.fd == next.fd;
                });
                if (h == mHandOffs.end()) break;
                if (err == WOULD_BLOCK && !target->dead) {
                    h->sending = false;
                    break;
                }
                close(h->fd);
                auto u = mHandOffsPerUid.find(h->askerUid);
                if (u != mHandOffsPerUid.end() && --u->second == 0) mHandOffsPerUid.erase(u);
                mPeerFds--;
                mHandOffs.erase(h);
                if (err != OK) {
                    // Its link is gone: the asker's end shows that as the target's end.
                    ALOGW("link to process %llx not handed over: %d",
                          (unsigned long long)target->number, err);
                }
            }
        }
    }
}

bool ProcessTransport::admitChannel(uid_t uid, const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> l(mIntroLock);
    size_t& forPeer = mChannels[peer->number];
    size_t& forUid = mChannelsPerUid[uid];
    if (forPeer < kMaxChannelsPerPeer && forUid < kMaxChannelsPerUid && mPeerFds < mFdBudget) {
        forPeer++;
        forUid++;
        return true;
    }
    ALOGW("process %llx (uid %u) opened %zu channels, its uid %zu, all peers hold %zu of %zu: "
          "refusing another",
          (unsigned long long)peer->number, uid, forPeer, forUid, mPeerFds, mFdBudget);
    if (forPeer == 0) mChannels.erase(peer->number);
    if (forUid == 0) mChannelsPerUid.erase(uid);
    return false;
}

void ProcessTransport::channelClosed(uid_t uid, ProcessNumber number) {
    std::lock_guard<std::mutex> l(mIntroLock);
    auto p = mChannels.find(number);
    if (p != mChannels.end() && --p->second == 0) mChannels.erase(p);
    auto u = mChannelsPerUid.find(uid);
    if (u != mChannelsPerUid.end() && --u->second == 0) mChannelsPerUid.erase(u);
}

}  // namespace hostbinder
}  // namespace android
