// ProcessTransport's calling side: peers and their links, deaths, calls out (README.md);
// the objects and references in messages are the object table's (ObjectTable.cpp).
#include "Transport.h"

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include "FlatBinder.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#undef LOG_TAG
#define LOG_TAG "libbinder"

namespace android {

void HostParcelAccess::addBinder(Parcel& p, size_t offset, const sp<IBinder>& binder) {
    Parcel::Object obj;
    obj.offset = offset;
    obj.binder = binder;
    p.mObjects.push_back(obj);
}

void HostParcelAccess::addFd(Parcel& p, size_t offset, int fd) {
    Parcel::Object obj;
    obj.offset = offset;
    obj.fd = fd;
    obj.ownsFd = true;
    p.mObjects.push_back(obj);
}

namespace hostbinder {

namespace {
// How long a closed channel's process may take to show its death on the link: the kernel
// releases a dying process's descriptors in microseconds each, so a link still up after
// this belongs to a process that refused the channel and lives on.
constexpr int kDeathGraceMs = 100;
}  // namespace

Peer::~Peer() {
    for (int fd : idle) close(fd);
}

ProcessTransport& ProcessTransport::get() {
    // Never destroyed: pool threads may still run while the process exits.
    static ProcessTransport* transport = new ProcessTransport();
    return *transport;
}

ProcessTransport::ProcessTransport() {
    const char* dir = getenv("QVHW_DEVICE");
    if (dir != nullptr && dir[0] != '\0') {
        mInstance = dir;
        while (mInstance.size() > 1 && mInstance.back() == '/') mInstance.pop_back();
        mDir = mInstance + "/binder";
    }
    mFdBudget = raiseDescriptorLimit();
    mEpollFd = epoll_create1(EPOLL_CLOEXEC);
    mHoldTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (mHoldTimer >= 0) addConn(ConnKind::kHoldTimer, mHoldTimer, nullptr);
    mDeathEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mDeathEvent >= 0) addConn(ConnKind::kDeaths, mDeathEvent, nullptr);
    // Made now, not when first needed: a descriptor that appears later looks like a leak.
    mFlushWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void ProcessTransport::noInstance() {
    // Said once, when something first needs the instance: in-process use needs none.
    static std::once_flag once;
    std::call_once(once, [] { ALOGE("QVHW_DEVICE is not set: no binder instance to talk to"); });
}

size_t ProcessTransport::exportedObjectCount() {
    std::lock_guard<std::mutex> l(mLock);
    return mExports.size();
}

size_t ProcessTransport::peerCount() {
    std::lock_guard<std::mutex> l(mLock);
    return mPeers.size();
}

size_t ProcessTransport::proxyCount() {
    std::lock_guard<std::mutex> l(mLock);
    return mProxies.size();
}

// ---- the service manager and links to other processes ----

bool ProcessTransport::ensureContext() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mContextManager || mHaveNumber) return mHaveNumber;
    }
    if (mDir.empty()) {
        noInstance();
        return false;
    }
    std::lock_guard<std::mutex> cl(mContextLock);
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mHaveNumber) return true;
    }
    const std::string path = mDir + "/" + kServiceManagerName;
    int fd = -1;
    // A full backlog answers at once; try for a second, never holding a lock others need.
    for (int attempt = 0; attempt < 100; attempt++) {
        fd = connectEndpoint(path);
        if (fd >= 0 || errno != EAGAIN) break;
        poll(nullptr, 0, 10);
    }
    if (fd < 0) return false;
    // The service manager says who we are first; it answers at once unless it is stuck.
    pollfd pfd{fd, POLLIN, 0};
    InMessage in;
    if (poll(&pfd, 1, 5000) != 1 || receiveMessage(fd, &in, true) != OK ||
        in.header.kind != kWelcome) {
        close(fd);
        return false;
    }
    if (status_t(in.header.code) != OK) {
        close(fd);
        if (!mContextRefused.exchange(true)) {
            ALOGE("the service manager of %s refused this process: its uid %u holds too many "
                  "binder processes, or all of them too many descriptors (see its log)",
                  mInstance.c_str(), getuid());
        }
        return false;
    }
    auto peer = std::make_shared<Peer>(kContextManagerNumber);
    peer->link = fd;
    {
        std::lock_guard<std::mutex> l(mLock);
        mSelf = in.header.target;
        mHaveNumber = true;
        mPeers[kContextManagerNumber] = peer;
    }
    addConn(ConnKind::kLink, fd, peer);
    return true;
}

bool ProcessTransport::knownDead(ProcessNumber number) {
    if (number == kContextManagerNumber) return false;
    auto it = mPeers.find(number);
    if (it != mPeers.end()) return it->second->dead;
    // A number that died stays dead: a record or a note read after the death (a callback
    // still queued from a killed client) names a process that is not coming back. The
    // service manager knows every live process, so any other number is dead to it.
    return mContextManager ||
           std::find(mDeadNumbers.begin(), mDeadNumbers.end(), number) != mDeadNumbers.end();
}

std::shared_ptr<Peer> ProcessTransport::peerFor(ProcessNumber number) {
    auto it = mPeers.find(number);
    if (it != mPeers.end()) return it->second;
    auto peer = std::make_shared<Peer>(number);
    if (knownDead(number)) {
        peer->dead = true;
        return peer;
    }
    mPeers[number] = peer;
    return peer;
}

status_t ProcessTransport::ensureLinked(const std::shared_ptr<Peer>& peer) {
    if (peer->dead) return DEAD_OBJECT;
    if (peer->link >= 0) return OK;
    if (peer->number == kContextManagerNumber) {
        // The context link is made by ensureContext; a lost one is not made again here.
        return DEAD_OBJECT;
    }
    if (mContextManager) {
        // The service manager is linked to every live process: one it has no link to is
        // gone, or was never there (a record can name any number), or dropped for what it
        // sent while it lives on (its pidfd tells when it has gone).
        if (mRole->livesOn(peer)) return FAILED_TRANSACTION;
        markDead(peer);
        return DEAD_OBJECT;
    }
    std::lock_guard<std::mutex> g(peer->linkLock);
    if (peer->dead) return DEAD_OBJECT;
    if (peer->link >= 0) return OK;
    int fd = -1;
    status_t err = introduce(peer->number, &fd);
    if (err == DEAD_OBJECT) {
        markDead(peer);
        return err;
    }
    if (err != OK) return err;
    {
        std::lock_guard<std::mutex> l(peer->lock);
        if (peer->link < 0) peer->link = fd;
    }
    addConn(ConnKind::kLink, fd, peer);
    return OK;
}

status_t ProcessTransport::introduce(ProcessNumber number, int* linkFd) {
    if (!ensureContext()) return FAILED_TRANSACTION;
    std::shared_ptr<Peer> context;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mPeers.find(kContextManagerNumber);
        if (it == mPeers.end()) return FAILED_TRANSACTION;
        context = it->second;
    }
    status_t err;
    int fd = takeChannel(context, &err);
    if (fd < 0) return FAILED_TRANSACTION;
    OutMessage out(kIntroduce);
    out.header.target = number;
    InMessage in;
    err = sendMessage(fd, out, false);
    if (err == OK) err = receiveMessage(fd, &in, false);
    const bool answered = err == OK && in.header.kind == kIntroduced;
    if (!answered) close(fd);
    callDone(context, answered ? fd : -1);
    if (!answered) return FAILED_TRANSACTION;
    err = status_t(in.header.code);
    if (err != OK) return err == DEAD_OBJECT ? DEAD_OBJECT : FAILED_TRANSACTION;
    *linkFd = in.takeFd();
    if (*linkFd < 0) return FAILED_TRANSACTION;
    passCredentials(*linkFd);
    return OK;
}

int ProcessTransport::takeChannel(const std::shared_ptr<Peer>& peer, status_t* err) {
    std::lock_guard<std::mutex> l(peer->lock);
    if (!peer->idle.empty()) {
        int fd = peer->idle.back();
        peer->idle.pop_back();
        peer->callsOut++;
        return fd;
    }
    if (peer->link < 0) {
        *err = DEAD_OBJECT;
        return -1;
    }
    // A new channel: our end stays here, the other goes to the peer over the link.
    int fds[2];
    if (!makePair(fds)) {
        *err = FAILED_TRANSACTION;
        return -1;
    }
    OutMessage open(kOpenChannel);
    open.fds.push_back(fds[1]);
    *err = sendMessage(peer->link, open, true);
    close(fds[1]);
    if (*err != OK) {
        close(fds[0]);
        if (*err == WOULD_BLOCK) *err = FAILED_TRANSACTION;
        return -1;
    }
    peer->callsOut++;
    return fds[0];
}

status_t ProcessTransport::sendOnLink(const std::shared_ptr<Peer>& peer, const OutMessage& msg) {
    std::lock_guard<std::mutex> l(peer->lock);
    if (peer->link < 0) return DEAD_OBJECT;
    // Never waits for the receiver: a full queue fails like the platform's exhausted
    // async buffer.
    return sendMessage(peer->link, msg, true);
}

bool ProcessTransport::peerLinkAlive(const std::shared_ptr<Peer>& peer, int graceMs) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> l(peer->lock);
        if (peer->link < 0) return false;
        if (graceMs <= 0) {
            pollfd pfd{peer->link, POLLRDHUP, 0};
            return poll(&pfd, 1, 0) == 0 || !(pfd.revents & (POLLHUP | POLLRDHUP | POLLERR));
        }
        // The wait holds no lock: a copy of the link shows its end as the link does.
        fd = fcntl(peer->link, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return true;
    }
    pollfd pfd{fd, POLLRDHUP, 0};
    int n;
    do {
        n = poll(&pfd, 1, graceMs);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n <= 0 || !(pfd.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

void ProcessTransport::markDead(const std::shared_ptr<Peer>& peer) {
    if (peer->dead.exchange(true)) return;
    // Declared before the lock, so released after it: the last reference to a proxy may
    // be the one promoted here, and a proxy's destructor takes mLock.
    std::vector<sp<BpBinder>> proxies;
    std::vector<sp<IBinder>> freed;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mPeers.find(peer->number);
        if (it != mPeers.end() && it->second == peer) mPeers.erase(it);
        if (peer->number != kContextManagerNumber) {
            mDeadNumbers[mNextDead] = peer->number;
            mNextDead = (mNextDead + 1) % mDeadNumbers.size();
        }
        const auto first = mProxies.lower_bound({peer->number, 0});
        for (auto p = first; p != mProxies.end() && p->first.first == peer->number; ++p) {
            sp<BpBinder> proxy = p->second.proxy.promote();
            if (proxy != nullptr) proxies.push_back(std::move(proxy));
        }
        // What the dead process held of ours it holds no more.
        for (auto e = mExports.begin(); e != mExports.end();) {
            e->second.holders.erase(peer->number);
            bool held = false;
            for (const auto& h : e->second.holders) held = held || h.second > 0;
            if (held) {
                ++e;
            } else {
                freed.push_back(std::move(e->second.object));
                std::lock_guard<std::mutex> al(mAsyncLock);
                auto q = mAsync.find(e->first);
                if (q != mAsync.end() && !q->second.busy) mAsync.erase(q);
                e = mExports.erase(e);
            }
        }
        if (peer->number == kContextManagerNumber && !mContextManager) mHaveNumber = false;
    }
    if (mContextManager) mRole->forget(peer);
    {
        std::lock_guard<std::mutex> l(peer->lock);
        for (int fd : peer->idle) close(fd);
        peer->idle.clear();
    }
    // Proxies of another entry for the same number are not this death's to tell.
    proxies.erase(std::remove_if(proxies.begin(), proxies.end(),
                                 [&](const sp<BpBinder>& p) { return p->mPeer != peer; }),
                  proxies.end());
    queueDeaths(std::move(proxies), std::move(freed));
}

void ProcessTransport::queueDeaths(std::vector<sp<BpBinder>> proxies,
                                   std::vector<sp<IBinder>> freed) {
    if (proxies.empty() && freed.empty()) return;
    if (mDeathEvent < 0) {
        // No way to wake the pool (no eventfd): told here, as a last resort.
        for (const sp<BpBinder>& p : proxies) p->sendObituary();
        return;
    }
    {
        std::lock_guard<std::mutex> l(mDeathLock);
        for (sp<BpBinder>& p : proxies) mDeathNotices.push_back(std::move(p));
        for (sp<IBinder>& b : freed) mDeathReleased.push_back(std::move(b));
    }
    // A process with no pool yet hears when its pool starts, as on the board, where only
    // a binder thread reads the driver's death notices.
    const uint64_t one = 1;
    ssize_t ignored = write(mDeathEvent, &one, sizeof one);
    (void)ignored;
}

void ProcessTransport::deliverDeaths(Conn* event) {
    uint64_t count;
    ssize_t ignored = read(event->fd, &count, sizeof count);
    (void)ignored;
    std::vector<sp<BpBinder>> proxies;
    std::vector<sp<IBinder>> released;
    {
        std::lock_guard<std::mutex> l(mDeathLock);
        proxies.swap(mDeathNotices);
        released.swap(mDeathReleased);
    }
    rearm(event);
    for (const sp<BpBinder>& p : proxies) p->sendObituary();
    // |released| goes here, outside every lock: an object's destructor may call out.
}

// ---- calls out ----

status_t ProcessTransport::transact(BpBinder* proxy, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags) {
    const std::shared_ptr<Peer>& peer = proxy->mPeer;
    status_t err = ensureLinked(peer);
    if (err != OK) return err;
    OutMessage out(kTransaction);
    out.header.code = code;
    out.header.flags = flags & ~uint32_t(kDataInFd);
    out.header.target = proxy->mObject;
    out.header.dataSize = uint32_t(data.dataSize());
    out.data = data.data();
    if (data.dataSize() > kMaxTransactionData) return FAILED_TRANSACTION;
    Flattened refs;
    err = flatten(data, peer->number, &out, &refs);
    if (err != OK) {
        takeBack(refs, peer->number);
        return err;
    }
    out.header.objectCount = uint32_t(out.objects.size());
    sendForwards(refs, peer->number);

    if (flags & IBinder::FLAG_ONEWAY) {
        const size_t cost = transactionCost(out.header.dataSize, out.objects.size());
        {
            std::lock_guard<std::mutex> l(peer->lock);
            if (peer->link < 0) {
                err = DEAD_OBJECT;
            } else if (mPoolStarted && peer->onewayOut + cost > kMaxOnewayInFlight) {
                // Refused before it leaves, so that no call reported OK is dropped.
                ALOGW("one-way call %u to process %llx refused: %zu bytes of one-way calls "
                      "to it are in flight",
                      code, (unsigned long long)peer->number, peer->onewayOut);
                err = FAILED_TRANSACTION;
            } else {
                err = sendMessage(peer->link, out, true);
                if (err == OK) peer->onewayOut += cost;
            }
        }
        if (err == WOULD_BLOCK) {
            ALOGW("one-way call %u to process %llx refused: its queue is full", code,
                  (unsigned long long)peer->number);
            err = FAILED_TRANSACTION;
        }
        if (err != OK) takeBack(refs, peer->number);
        if (err == DEAD_OBJECT) markDead(peer);
        return err;
    }

    out.reuseDataFile = true;
    int fd = takeChannel(peer, &err);  // counts the call out
    if (fd < 0) {
        takeBack(refs, peer->number);
        if (err == DEAD_OBJECT) markDead(peer);
        return err;
    }
    bool keep = false;
    err = sendAndReceive(fd, out, reply, peer, refs, &keep);
    if (!keep) dropRequestFile();
    callDone(peer, keep ? fd : -1);
    return err;
}

status_t ProcessTransport::sendAndReceive(int fd, const OutMessage& out, Parcel* reply,
                                          const std::shared_ptr<Peer>& peer, const Flattened& refs,
                                          bool* keep) {
    status_t err = sendMessage(fd, out, false);
    if (err != OK) takeBack(refs, peer->number);
    InMessage in;
    if (err == OK) err = receiveMessage(fd, &in, false);
    if (err == NO_MEMORY) {
        // The reply lost its descriptors: this process has no more. The channel is fine.
        *keep = true;
        return FAILED_TRANSACTION;
    }
    if (err == OK && in.header.kind != kReply) err = BAD_VALUE;
    if (err != OK) {
        close(fd);
        if (err == DEAD_OBJECT) {
            // A channel closes when its process does, or when that process refused it. A
            // dying process's sockets are released one by one, its newest (the channels)
            // first and its link among the last, so the link is given a moment to end
            // before the close counts as a refusal: a caller waiting in a process that dies
            // gets DEAD_OBJECT, as on the board.
            if (peerLinkAlive(peer, kDeathGraceMs)) return FAILED_TRANSACTION;
            markDead(peer);
        }
        return err;
    }
    *keep = true;
    const status_t remote = status_t(in.header.code);
    if (remote != OK) return remote;
    if (reply != nullptr) {
        reply->freeData();
        err = unflatten(in, reply);
        if (err != OK) reply->freeData();
    }
    return err;
}

}  // namespace hostbinder
}  // namespace android
