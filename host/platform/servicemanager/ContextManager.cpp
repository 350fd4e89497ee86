// ContextManager: the service manager's endpoint, the numbers and links it gives out, its
// introductions and the hand-off of new links.
#include "ContextManager.h"

#include <log/log.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "servicemanager"

namespace android {
namespace hostbinder {

namespace {

// The endpoint, removed when the service manager exits normally.
char gEndpointPath[4096];

}  // namespace

ContextManager::ContextManager(ProcessTransport& transport)
    : mTransport(transport), mExits([this](pid_t pid) { exited(pid); }) {}

void ContextManager::install() {
    ProcessTransport& t = ProcessTransport::get();
    t.setContextRole(std::make_unique<ContextManager>(t));
}

bool ContextManager::start() {
    const std::string& instance = mTransport.mInstance;
    const std::string& dir = mTransport.mDir;
    // The instance folder is normally made by whoever starts the instance, and must be
    // reachable by every user's processes.
    if (mkdir(instance.c_str(), 0755) != 0 && errno != EEXIST) {
        ALOGE("cannot create %s: %s", instance.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    if (stat(instance.c_str(), &st) == 0 && (st.st_mode & 0055) != 0055) {
        chmod(instance.c_str(), (st.st_mode & 07777) | 0755);
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        ALOGE("cannot create %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    // Only the service manager's endpoint lives here: processes are linked to each other
    // through it, never by a path that someone else could take.
    chmod(dir.c_str(), 0755);
    const std::string path = dir + "/" + kServiceManagerName;
    int probe = connectEndpoint(path);
    if (probe >= 0 || errno == EAGAIN) {
        if (probe >= 0) close(probe);
        ALOGE("a service manager already serves %s", instance.c_str());
        return false;
    }
    mListenFd = listenEndpoint(path);
    if (mListenFd < 0) {
        ALOGE("cannot listen at %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // A restarted service manager never hands out a number that a live process still
    // knows for another: numbers carry this run's random epoch.
    uint32_t epoch = 0;
    while (epoch == 0) {
        if (getrandom(&epoch, sizeof(epoch), 0) != sizeof(epoch)) epoch = uint32_t(time(nullptr));
    }
    mNextNumber = uint64_t(epoch) << 32 | 1;
    mHandOffWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    snprintf(gEndpointPath, sizeof(gEndpointPath), "%s", path.c_str());
    atexit([] { unlink(gEndpointPath); });
    mTransport.addConn(ProcessTransport::ConnKind::kListen, mListenFd, nullptr);
    return true;
}

void ContextManager::stop() {
    if (gEndpointPath[0] != '\0') unlink(gEndpointPath);
}

bool ContextManager::admitLink(uid_t uid, pid_t pid) {
    std::lock_guard<std::mutex> l(mLock);
    size_t& links = mLinksPerUid[uid];
    if (links < kMaxLinksPerUid && mTransport.roomForPeerFds(2)) {
        links++;
        return true;
    }
    ALOGW("refusing process %d of uid %u a link: its uid holds %zu, or all processes as many "
          "descriptors as the service manager gives",
          int(pid), uid, links);
    if (links == 0) mLinksPerUid.erase(uid);
    return false;
}

void ContextManager::accept() {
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
    // A link it closed is its death; one we drop for what came on it is not, while its
    // process lives on and holds names: its pidfd tells when it has gone. The watch is
    // taken after the connect; a link that has already hung up belongs to a process that
    // may be gone and whose pid may be another's now, so it goes by its link alone.
    // Decided and recorded in one step: a watch found here must not be let go of by the
    // last other link of the same process ending meanwhile.
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> tl(mTransport.mLock);
        peer = std::make_shared<Peer>(mNextNumber++);
        peer->uid = cred.uid;
        peer->link = fd;
        mTransport.mPeers[peer->number] = peer;
        std::lock_guard<std::mutex> l(mLock);
        bool watched = false;
        if (cred.pid > 0 && mLinksOfPid.count(cred.pid) != 0) {
            watched = true;
        } else if (cred.pid > 0 && mTransport.roomForPeerFds(1) && mExits.watch(cred.pid)) {
            pollfd hup{fd, POLLRDHUP, 0};
            watched = poll(&hup, 1, 0) == 0;
            if (watched) {
                mTransport.holdPeerFds(1);  // the pidfd
            } else {
                mExits.unwatch(cred.pid);
            }
        }
        mLinked[peer->number] = Linked{cred.uid, cred.pid, watched, {}, {}};
        if (watched) mLinksOfPid[cred.pid].insert(peer->number);
    }
    welcome.header.target = peer->number;
    if (sendMessage(fd, welcome, true) != OK) {
        {
            std::lock_guard<std::mutex> l(peer->lock);
            peer->link = -1;
        }
        close(fd);
        mTransport.markDead(peer);
        return;
    }
    mTransport.addConn(ProcessTransport::ConnKind::kLink, fd, peer);
}

void ContextManager::exited(pid_t pid) {
    std::vector<std::shared_ptr<Peer>> gone;
    {
        std::lock_guard<std::mutex> tl(mTransport.mLock);
        std::lock_guard<std::mutex> l(mLock);
        auto it = mLinksOfPid.find(pid);
        if (it == mLinksOfPid.end()) return;
        for (ProcessNumber n : it->second) {
            auto p = mTransport.mPeers.find(n);
            if (p != mTransport.mPeers.end()) gone.push_back(p->second);
        }
        mLinksOfPid.erase(it);
        mTransport.releasePeerFds(1);
    }
    for (const std::shared_ptr<Peer>& peer : gone) {
        mTransport.markDead(peer);
        // A child it forked may still hold the link: the pool sees its end and frees it.
        std::lock_guard<std::mutex> l(peer->lock);
        if (peer->link >= 0) ::shutdown(peer->link, SHUT_RDWR);
    }
}

bool ContextManager::livesOn(const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLinked.find(peer->number);
    // A process that has ended but whose exit is not handled yet has closed its links: a
    // caller that saw it end must get DEAD_OBJECT, not be told that it lives on.
    return it != mLinked.end() && it->second.watched && !peer->dead && mExits.alive(it->second.pid);
}

std::deque<ContextManager::HandOff>::iterator ContextManager::dropHandOff(
        std::deque<HandOff>::iterator h) {
    close(h->fd);
    auto u = mHandOffsPerUid.find(h->askerUid);
    if (u != mHandOffsPerUid.end() && --u->second == 0) mHandOffsPerUid.erase(u);
    mTransport.releasePeerFds(1);
    return mHandOffs.erase(h);
}

void ContextManager::forget(const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLinked.find(peer->number);
    if (it != mLinked.end()) {
        for (ProcessNumber n : it->second.introducedTo) {
            auto p = mLinked.find(n);
            if (p != mLinked.end()) p->second.introducedBy.erase(peer->number);
        }
        for (ProcessNumber n : it->second.introducedBy) {
            auto p = mLinked.find(n);
            if (p != mLinked.end()) p->second.introducedTo.erase(peer->number);
        }
        auto u = mLinksPerUid.find(it->second.uid);
        if (u != mLinksPerUid.end() && --u->second == 0) mLinksPerUid.erase(u);
        // A process with no link left is watched no longer: nothing of it is left to free.
        auto w = mLinksOfPid.find(it->second.pid);
        if (it->second.watched && w != mLinksOfPid.end()) {
            w->second.erase(peer->number);
            if (w->second.empty()) {
                mLinksOfPid.erase(w);
                mExits.unwatch(it->second.pid);
                mTransport.releasePeerFds(1);
            }
        }
        mLinked.erase(it);
    }
    // Links on their way to or from it go nowhere now.
    for (auto h = mHandOffs.begin(); h != mHandOffs.end();) {
        if ((h->target == peer || h->from == peer->number) && !h->sending) {
            h = dropHandOff(h);
        } else {
            ++h;
        }
    }
}

void ContextManager::introduce(const std::shared_ptr<Peer>& from, int channel,
                               const InMessage& in) {
    const ProcessNumber to = in.header.target;
    OutMessage reply(kIntroduced);
    reply.header.target = to;
    // A process the service manager does not know is not alive: it is linked to every one.
    reply.header.code = uint32_t(DEAD_OBJECT);
    std::shared_ptr<Peer> target;
    {
        std::lock_guard<std::mutex> l(mTransport.mLock);
        auto it = mTransport.mPeers.find(to);
        if (to != from->number && it != mTransport.mPeers.end() && !it->second->dead) {
            target = it->second;
        }
    }
    bool introduced = false;
    if (target != nullptr) {
        std::lock_guard<std::mutex> l(mLock);
        // One link each way per pair of live processes: a live process never loses its
        // link, so asking again is never a client's need, and each link costs both sides
        // a descriptor.
        auto asker = mLinked.find(from->number);
        auto other = mLinked.find(to);
        if (asker != mLinked.end() && other != mLinked.end()) {
            introduced = asker->second.introducedTo.insert(to).second;
            if (introduced) other->second.introducedBy.insert(from->number);
        }
    }
    int fds[2] = {-1, -1};
    if (target == nullptr) {
        // DEAD_OBJECT, as set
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
            // A target whose link we dropped lives on: it cannot be linked, but is not dead.
            const bool dead = err == DEAD_OBJECT && !livesOn(target);
            reply.header.code = uint32_t(dead ? DEAD_OBJECT : FAILED_TRANSACTION);
            std::lock_guard<std::mutex> l(mLock);
            auto asker = mLinked.find(from->number);
            if (asker != mLinked.end()) asker->second.introducedTo.erase(to);
            auto other = mLinked.find(to);
            if (other != mLinked.end()) other->second.introducedBy.erase(from->number);
        }
    }
    (void)sendMessage(channel, reply, true);
    if (fds[0] >= 0) close(fds[0]);
}

status_t ContextManager::handOff(const std::shared_ptr<Peer>& target, ProcessNumber from,
                                 uid_t askerUid, int fd) {
    bool queued;
    {
        std::lock_guard<std::mutex> l(mLock);
        queued = std::any_of(mHandOffs.begin(), mHandOffs.end(),
                             [&](const HandOff& h) { return h.target == target; });
    }
    if (!queued) {
        OutMessage link(kPeerLink);
        link.header.target = from;
        link.fds.push_back(fd);
        const status_t err = mTransport.sendOnLink(target, link);
        if (err != WOULD_BLOCK) {
            close(fd);
            return err;
        }
    }
    // The target's link is full (it holds net.unix.max_dgram_qlen messages): the new link
    // waits here for room, in the order asked, as a call on the board waits, and the
    // asker's first call waits for the target to take it.
    size_t forTarget = 0;
    bool start = false;
    {
        std::lock_guard<std::mutex> l(mLock);
        for (const HandOff& h : mHandOffs) forTarget += h.target == target;
        size_t& forUid = mHandOffsPerUid[askerUid];
        if (forTarget >= kMaxHandOffsPerTarget || forUid >= kMaxHandOffsPerUid ||
            mHandOffWake < 0 || !mTransport.roomForPeerFds(1)) {
            if (forUid == 0) mHandOffsPerUid.erase(askerUid);
        } else {
            forUid++;
            mTransport.holdPeerFds(1);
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

void ContextManager::handOffLoop() {
    for (;;) {
        // The targets with links waiting, each polled for room on its link.
        std::vector<std::shared_ptr<Peer>> targets;
        {
            std::lock_guard<std::mutex> l(mLock);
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
                    std::lock_guard<std::mutex> l(mLock);
                    auto h = std::find_if(mHandOffs.begin(), mHandOffs.end(),
                                          [&](const HandOff& x) { return x.target == target; });
                    if (h == mHandOffs.end()) break;
                    h->sending = true;
                    next = *h;
                }
                OutMessage link(kPeerLink);
                link.header.target = next.from;
                link.fds.push_back(next.fd);
                const status_t err = mTransport.sendOnLink(target, link);
                std::lock_guard<std::mutex> l(mLock);
                auto h = std::find_if(mHandOffs.begin(), mHandOffs.end(), [&](const HandOff& x) {
                    return x.target == target && x.fd == next.fd;
                });
                if (h == mHandOffs.end()) break;
                if (err == WOULD_BLOCK && !target->dead) {
                    h->sending = false;
                    break;
                }
                if (err != OK) {
                    // Its link is gone: the asker's end shows that as the target's end.
                    ALOGW("link to process %llx not handed over: %d",
                          (unsigned long long)target->number, err);
                }
                dropHandOff(h);
            }
        }
    }
}

}  // namespace hostbinder
}  // namespace android
