// ProcessTransport's serving side: the thread pool, the links and channels it reads,
// running transactions with the caller's identity (README.md).
#include "Transport.h"

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <thread>

// A one-shot epoll entry hands its socket from the thread that re-arms it to whichever
// thread epoll_wait wakes next. ThreadSanitizer sees only EPOLL_CTL_ADD as ordering: it
// would take the re-arm's use of the socket and a later close() by the next thread for a
// race. In the TSan build the re-arm therefore runs under the connection's hand-off lock,
// and the woken thread takes that lock once: it can only be woken after the re-arm began,
// so it waits for its end, which is the order the kernel gives.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVHW_TSAN_HAND_OFF 1
#endif
#endif
#ifdef QVHW_TSAN_HAND_OFF
#define QVHW_HAND_OFF_BEGIN(conn) (conn)->handOff.lock()
#define QVHW_HAND_OFF_END(conn) (conn)->handOff.unlock()
#define QVHW_TAKE_OVER(conn)      \
    std::lock_guard<std::mutex> { \
        (conn)->handOff           \
    }
#else
#define QVHW_HAND_OFF_BEGIN(conn) ((void)0)
#define QVHW_HAND_OFF_END(conn) ((void)0)
#define QVHW_TAKE_OVER(conn) ((void)0)
#endif

#undef LOG_TAG
#define LOG_TAG "libbinder"

namespace android {

// Sets the calling identity of the transaction served on this thread.
struct HostCallScope {
    IPCThreadState* self;
    pid_t savedPid;
    uid_t savedUid;
    HostCallScope(pid_t pid, uid_t uid) : self(IPCThreadState::self()) {
        savedPid = self->mCallingPid;
        savedUid = self->mCallingUid;
        self->mCallingPid = pid;
        self->mCallingUid = uid;
    }
    ~HostCallScope() {
        self->mCallingPid = savedPid;
        self->mCallingUid = savedUid;
    }
};

namespace hostbinder {

namespace {

// Whether |fd|, handed over as a channel or a link, is what the transport makes for one
// (a SOCK_SEQPACKET socket). Anything else is a malformed message: a file the pool
// cannot even watch would stay open, one more for every message like it.
bool isPacketSocket(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

// How long a thread keeps reading a link or a channel whose sender paused.
constexpr long kLingerMicros = 1000;

}  // namespace

// ---- the pool ----

void ProcessTransport::setMaxThreads(size_t maxThreads) {
    std::lock_guard<std::mutex> l(mLock);
    mMaxThreads = maxThreads;
}

void ProcessTransport::startThreadPool() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mPoolStarted) return;
        mPoolStarted = true;
    }
    spawnThread();
}

void ProcessTransport::spawnThread() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mSpawned >= mMaxThreads) return;
        mSpawned++;
    }
    std::thread([this] { serveLoop(); }).detach();
}

void ProcessTransport::joinThreadPool() {
    {
        std::lock_guard<std::mutex> l(mLock);
        mPoolStarted = true;
    }
    serveLoop();
}

namespace {

uint32_t pollEvents(bool socketToPeer) {
    return EPOLLIN | EPOLLONESHOT | (socketToPeer ? uint32_t(EPOLLRDHUP) : 0u);
}

}  // namespace

void ProcessTransport::addConn(ConnKind kind, int fd, const std::shared_ptr<Peer>& peer,
                               uid_t uid) {
    // A thread that has read a link keeps reading it while its sender keeps sending.
    if (kind == ConnKind::kLink) setReceiveTimeout(fd, kLingerMicros);
    // Counted before the pool can see it, so that a drop at once gives back what it took.
    Conn* conn = new Conn{kind, fd, peer, 0, 0, 0, false, {}, uid, countsAsPeerFd(kind)};
    if (conn->counted) holdPeerFds(1);
    epoll_event ev{};
    ev.events = pollEvents(kind == ConnKind::kLink || kind == ConnKind::kChannel);
    ev.data.ptr = conn;
    std::lock_guard<std::mutex> l(mConnLock);
    if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ALOGE("binder pool: cannot watch a connection: %s", strerror(errno));
        // A channel is known only here: no one would ever read or close it. (A link's
        // descriptor is also the peer's, which closes it when the peer dies.)
        if (kind == ConnKind::kChannel) {
            close(fd);
            channelClosed(uid, peer->number);
        }
        if (conn->counted) releasePeerFds(1);
        delete conn;
        return;
    }
    mConns.insert(conn);
}

void ProcessTransport::rearm(Conn* conn) {
    epoll_event ev{};
    ev.events = pollEvents(conn->kind == ConnKind::kLink || conn->kind == ConnKind::kChannel);
    ev.data.ptr = conn;
    QVHW_HAND_OFF_BEGIN(conn);
    epoll_ctl(mEpollFd, EPOLL_CTL_MOD, conn->fd, &ev);
    QVHW_HAND_OFF_END(conn);
}

void ProcessTransport::dropConn(Conn* conn, bool ended) {
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    if (conn->kind == ConnKind::kLink) {
        // The peer is gone (or broke its link): nothing more comes from it. Its end is its
        // death, except to a service manager that watches the process itself.
        if (ended || linkEndIsDeath(conn->peer)) markDead(conn->peer);
        std::lock_guard<std::mutex> l(conn->peer->lock);
        if (conn->peer->link == conn->fd) conn->peer->link = -1;
        close(conn->fd);
    } else {
        close(conn->fd);
        if (conn->kind == ConnKind::kChannel) channelClosed(conn->uid, conn->peer->number);
    }
    if (conn->counted) releasePeerFds(1);
    std::lock_guard<std::mutex> l(mConnLock);
    mConns.erase(conn);
    // A thread that held the link may still be running its calls: it frees it.
    if (conn->runners > 0) {
        conn->dropped = true;
    } else {
        delete conn;
    }
}

void ProcessTransport::serveLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mLock);
            mIdle++;
        }
        epoll_event ev;
        // After a burst of work, the first thread that then waits a whole second gives
        // the memory freed meanwhile back to the system, as the board's allocator does
        // with the pages it no longer uses; glibc keeps them for the process otherwise.
        int n = epoll_wait(mEpollFd, &ev, 1, mTrimDue.load(std::memory_order_relaxed) ? 1000 : -1);
        if (n == 0 && mTrimDue.exchange(false)) malloc_trim(0);
        if (n == 1) mTrimDue.store(true, std::memory_order_relaxed);
        bool grow;
        {
            std::lock_guard<std::mutex> l(mLock);
            mIdle--;
            // Someone must be left to take the next transaction while this one runs.
            grow = n == 1 && mIdle == 0 && mPoolStarted && mSpawned < mMaxThreads;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            ALOGE("binder pool: epoll_wait: %s", strerror(errno));
            return;
        }
        if (n == 0) continue;
        if (grow) spawnThread();
        Conn* conn = static_cast<Conn*>(ev.data.ptr);
        QVHW_TAKE_OVER(conn);
        switch (conn->kind) {
            case ConnKind::kListen:
                mRole->accept();
                rearm(conn);
                break;
            case ConnKind::kLink:
                serveLink(conn);
                break;
            case ConnKind::kChannel:
                serveChannel(conn);
                break;
            case ConnKind::kHoldTimer:
                releaseHeldLinks(conn);
                break;
            case ConnKind::kDeaths:
                deliverDeaths(conn);
                break;
        }
    }
}

status_t ProcessTransport::execute(const sp<IBinder>& target, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags, pid_t pid, uid_t uid) {
    HostCallScope scope(pid, uid);
    return target->transact(code, data, reply, flags);
}

void ProcessTransport::serveLink(Conn* conn) {
    // Messages come in runs on a link: read what is there in one go, so the thread stays
    // awake while its sender keeps sending. While another thread minds the pool, this one
    // then runs the calls it read and goes on reading the link (waiting kLingerMicros at
    // most), keeping it: a stream of one-way calls then costs one system call each on this
    // side, and no wake-up of another thread.
    constexpr size_t kBatch = 64;
    bool wait = false;  // the next read waits for the link's receive timeout
    for (;;) {
        std::vector<std::pair<uint64_t, OnewayCall>> toRun;  // objects this thread now runs
        bool parked = false;
        bool dropped = false;
        bool ended = false;  // by the process: every copy of its end closed
        bool drained = false;
        size_t got = 0;
        for (size_t i = 0; i < kBatch && !parked; i++) {
            InMessage in;
            status_t err = receiveMessage(conn->fd, &in, !(wait && i == 0));
            if (err == WOULD_BLOCK) {
                drained = true;
                break;
            }
            got++;
            if (err == NO_MEMORY) {
                // Out of descriptors here: the message lost what it carried. That is no
                // fault of its sender's, whose link stays.
                ALOGW("a message from process %llx lost its descriptors: this process has "
                      "no more",
                      (unsigned long long)conn->peer->number);
                continue;
            }
            if (err != OK || !handleLinkMessage(conn, in, &toRun, &parked)) {
                // The process is gone, or sent what no process of ours sends.
                if (err != DEAD_OBJECT && conn->peer->number == kContextManagerNumber) {
                    // Only the service manager writes here, and only its end ends this
                    // link: nothing another process sends may cut us off from it.
                    ALOGW("skipping a message from the service manager: malformed");
                    continue;
                }
                if (err != DEAD_OBJECT) {
                    ALOGW("dropping the link to process %llx: malformed",
                          (unsigned long long)conn->peer->number);
                }
                dropped = true;
                ended = err == DEAD_OBJECT;
                break;
            }
        }
        if (wait && got == 0) {
            // The sender paused: the pool watches the link again.
            rearm(conn);
            return;
        }
        if (dropped || parked || !drained || mIdle == 0 || mHoldTimer < 0) {
            // Everything read is queued before the link is read again, so the order of
            // arrival holds.
            if (dropped) {
                dropConn(conn, ended);
            } else if (!parked) {
                rearm(conn);
            }
            for (auto& run : toRun) runOneway(run.first, std::move(run.second));
            return;
        }
        if (!toRun.empty() && !holdAndRun(conn, &toRun)) return;
        wait = true;
    }
}

bool ProcessTransport::holdAndRun(Conn* conn, std::vector<std::pair<uint64_t, OnewayCall>>* toRun) {
    uint64_t hold;
    bool startTimer = false;
    {
        std::lock_guard<std::mutex> l(mConnLock);
        hold = ++mNextHold;
        conn->hold = hold;
        conn->holdTick = mHoldTicks;
        conn->runners++;
        if (!mHoldTimerArmed) mHoldTimerArmed = startTimer = true;
    }
    if (startTimer) {
        itimerspec tick{};
        tick.it_value.tv_nsec = kHoldTickMs * 1000000L;
        timerfd_settime(mHoldTimer, 0, &tick, nullptr);
    }
    for (auto& run : *toRun) runOneway(run.first, std::move(run.second));
    std::lock_guard<std::mutex> l(mConnLock);
    const bool kept = conn->hold == hold;
    if (kept) conn->hold = 0;
    if (--conn->runners == 0 && conn->dropped) {
        delete conn;  // dropped by the thread the timer handed it to
        return false;
    }
    return kept;
}

void ProcessTransport::releaseHeldLinks(Conn* timer) {
    uint64_t expirations;
    ssize_t ignored = read(timer->fd, &expirations, sizeof(expirations));
    (void)ignored;
    {
        std::lock_guard<std::mutex> l(mConnLock);
        mHoldTicks++;
        bool held = false;
        for (Conn* conn : mConns) {
            if (conn->hold == 0) continue;
            if (mHoldTicks - conn->holdTick >= 2) {
                // Held for a whole tick: one of its calls is slow, or blocks. The pool reads
                // the link again; its holder goes back to the pool when its calls are done.
                conn->hold = 0;
                rearm(conn);
            } else {
                held = true;
            }
        }
        mHoldTimerArmed = held;
        if (held) {
            itimerspec tick{};
            tick.it_value.tv_nsec = kHoldTickMs * 1000000L;
            timerfd_settime(mHoldTimer, 0, &tick, nullptr);
        }
    }
    rearm(timer);
}

bool ProcessTransport::handleLinkMessage(Conn* conn, InMessage& in,
                                         std::vector<std::pair<uint64_t, OnewayCall>>* toRun,
                                         bool* parked) {
    const std::shared_ptr<Peer>& peer = conn->peer;
    switch (in.header.kind) {
        case kTransaction: {
            if (!(in.header.flags & IBinder::FLAG_ONEWAY)) return false;
            const size_t bytes = transactionCost(in.header.dataSize, in.header.objectCount);
            bool senderFull;
            {
                // A sender with a pool keeps its one-way calls within half of our buffer
                // before it sends (transact); one without cannot hear our reports.
                std::lock_guard<std::mutex> l(peer->lock);
                senderFull = peer->onewayQueued + bytes > kMaxOnewayInFlight;
                if (!senderFull) peer->onewayQueued += bytes;
            }
            const bool full =
                    senderFull || mOnewayInFlight.fetch_add(bytes) + bytes > kMaxOnewayInFlight;
            if (full || mInFlight.fetch_add(bytes) + bytes > kMaxTransactionData) {
                if (!senderFull) {
                    mOnewayInFlight -= bytes;
                    if (!full) mInFlight -= bytes;
                }
                ALOGW("one-way call %u from process %llx refused: %s", in.header.code,
                      (unsigned long long)peer->number,
                      senderFull ? "its one-way calls in flight fill half of this "
                                   "process's buffer"
                                 : "the one-way calls in flight fill half of this "
                                   "process's buffer");
                releaseRefused(in);
                onewayDone(peer, bytes, !senderFull);
                return true;
            }
            auto data = std::make_unique<Parcel>();
            if (unflatten(in, data.get()) != OK) {
                mOnewayInFlight -= bytes;
                mInFlight -= bytes;
                return false;
            }
            const uint64_t target = in.header.target;
            bool there;
            {
                std::lock_guard<std::mutex> l(mLock);
                there = localObject(target) != nullptr;
            }
            if (!there) {
                // A call to an object that is not there goes nowhere, and costs no queue.
                mOnewayInFlight -= bytes;
                mInFlight -= bytes;
                data.reset();
                onewayDone(peer, bytes, true);
                return true;
            }
            OnewayCall call{in.header.code, in.header.flags, in.pid,    in.uid,
                            bytes,          std::move(data), conn->peer};
            std::lock_guard<std::mutex> l(mAsyncLock);
            AsyncQueue& q = mAsync[target];
            if (!q.busy) {
                q.busy = true;
                toRun->emplace_back(target, std::move(call));
                return true;
            }
            q.pending.push_back(std::move(call));
            if (q.pending.size() >= kMaxPendingOneway) {
                // Read again once the queue has drained (runOneway re-arms it).
                q.parked.push_back(conn);
                *parked = true;
            }
            return true;
        }
        case kOpenChannel: {
            const int fd = in.takeFd();
            if (fd < 0) return false;
            if (!isPacketSocket(fd)) {
                close(fd);
                return false;
            }
            // Counted against its opener's uid, from the kernel's credentials, and its
            // process: neither can be made up.
            if (!admitChannel(in.uid, peer)) {
                close(fd);
                return true;
            }
            passCredentials(fd);
            // How long a thread stays on a channel whose caller paused.
            setReceiveTimeout(fd, kLingerMicros);
            addConn(ConnKind::kChannel, fd, peer, in.uid);
            return true;
        }
        case kAcquireFor: {
            struct {
                uint64_t holder;
                uint32_t count;
                uint32_t pad;
            } body;
            if (in.header.dataSize != sizeof(body)) return false;
            memcpy(&body, in.data, sizeof(body));
            std::shared_ptr<Peer> holder;
            {
                std::lock_guard<std::mutex> l(mLock);
                auto it = mExports.find(in.header.target);
                // Only a process that holds a reference may pass one on.
                if (it == mExports.end() || body.holder == mSelf) return true;
                auto from = it->second.holders.find(peer->number);
                if (from == it->second.holders.end() || from->second <= 0) return true;
                holder = peerFor(body.holder);
                // A holder already dead holds nothing: markDead has dropped its counts,
                // or drops them after this (it takes mLock once the holder is dead).
                if (holder->dead) return true;
                int64_t& held = it->second.holders[body.holder];
                held += body.count;
                if (held == 0) it->second.holders.erase(body.holder);
            }
            // The new holder's death must reach us: link to it if we are not linked yet
            // (a holder that is already dead is dropped by markDead).
            (void)ensureLinked(holder);
            return true;
        }
        case kOnewayDone: {
            std::lock_guard<std::mutex> l(peer->lock);
            peer->onewayOut -= std::min(peer->onewayOut, size_t(in.header.code));
            return true;
        }
        case kRelease: {
            {
                std::lock_guard<std::mutex> l(peer->lock);
                if (peer->callsOut > 0) {
                    peer->heldReleases[in.header.target] += int64_t(in.header.code);
                    return true;
                }
            }
            applyReleases(peer->number, {{in.header.target, int64_t(in.header.code)}});
            return true;
        }
        case kPeerLink: {
            // Only the service manager links processes.
            if (peer->number != kContextManagerNumber || mContextManager) return false;
            const int fd = in.takeFd();
            if (fd < 0) return false;
            if (!isPacketSocket(fd)) {
                close(fd);
                return false;
            }
            passCredentials(fd);
            std::shared_ptr<Peer> other;
            {
                std::lock_guard<std::mutex> l(mLock);
                other = peerFor(in.header.target);
            }
            {
                std::lock_guard<std::mutex> l(other->lock);
                if (other->link < 0 && !other->dead) other->link = fd;
            }
            // A second link (both sides asked at once) is read too, never written.
            addConn(ConnKind::kLink, fd, other);
            return true;
        }
        default:
            return false;
    }
}

void ProcessTransport::serveChannel(Conn* conn) {
    // The thread that serves a channel keeps reading it while its caller keeps calling,
    // as long as another thread waits for the rest of the pool's work: a run of calls
    // then costs two system calls each, with no wake-up of another thread in between.
    bool first = true;
    for (;;) {
        InMessage in;
        status_t err = receiveMessage(conn->fd, &in, first);
        first = false;
        if (err == WOULD_BLOCK) break;  // nothing yet, or the caller paused
        if (!serveChannelMessage(conn, in, err)) return;
        if (mIdle == 0) break;
    }
    rearm(conn);
}

bool ProcessTransport::serveChannelMessage(Conn* conn, InMessage& in, status_t err) {
    if (err == NO_MEMORY) {
        // The request lost its descriptors here (this process has no more): refused, and
        // the channel, which its caller did nothing wrong on, stays.
        OutMessage failed(kReply);
        failed.header.code = uint32_t(FAILED_TRANSACTION);
        if (sendMessage(conn->fd, failed, true) == OK) return true;
        dropConn(conn);
        return false;
    }
    if (err == OK && in.header.kind == kIntroduce && mContextManager) {
        mRole->introduce(conn->peer, conn->fd, in);
        return true;
    }
    if (err == OK && (in.header.kind != kTransaction || (in.header.flags & IBinder::FLAG_ONEWAY))) {
        err = BAD_VALUE;
    }
    if (err != OK) {
        // The caller is gone, or sent what no caller of ours sends: drop this channel.
        dropConn(conn);
        return false;
    }
    OutMessage out(kReply);
    Parcel reply;
    Flattened refs;
    const size_t bytes = transactionCost(in.header.dataSize, in.header.objectCount);
    if (mInFlight.fetch_add(bytes) + bytes > kMaxTransactionData) {
        // As on the board: the process's transaction buffer is full.
        ALOGW("call %u from process %llx refused: this process's buffer is full", in.header.code,
              (unsigned long long)conn->peer->number);
        out.header.code = uint32_t(FAILED_TRANSACTION);
        releaseRefused(in);
    } else {
        Parcel data;
        status_t result = unflatten(in, &data);
        sp<IBinder> target;
        if (result == OK) {
            std::lock_guard<std::mutex> l(mLock);
            target = localObject(in.header.target);
            if (target == nullptr) result = DEAD_OBJECT;
        }
        if (result == OK) {
            result = execute(target, in.header.code, data, &reply, in.header.flags, in.pid, in.uid);
        }
        out.header.code = uint32_t(result);
        if (result == OK) {
            out.header.dataSize = uint32_t(reply.dataSize());
            out.data = reply.data();
            if (reply.dataSize() > kMaxTransactionData ||
                flatten(reply, conn->peer->number, &out, &refs) != OK) {
                takeBack(refs, conn->peer->number);
                refs = Flattened();
                out.objects.clear();
                out.fds.clear();
                out.header.code = uint32_t(FAILED_TRANSACTION);
                out.header.dataSize = 0;
            }
            out.header.objectCount = uint32_t(out.objects.size());
        }
    }
    mInFlight -= bytes;
    sendForwards(refs, conn->peer->number);
    // A caller waits for its reply before it sends again, so its queue always has room;
    // one that does not read its replies is dropped rather than allowed to hold a thread.
    err = sendMessage(conn->fd, out, true);
    if (err == FAILED_TRANSACTION) {
        // The reply does not fit: tell the caller instead of leaving it waiting.
        takeBack(refs, conn->peer->number);
        OutMessage failed(kReply);
        failed.header.code = uint32_t(FAILED_TRANSACTION);
        err = sendMessage(conn->fd, failed, true);
    } else if (err != OK) {
        takeBack(refs, conn->peer->number);
    }
    if (err != OK) {
        // The caller died while we served it; nothing else depends on this channel.
        dropConn(conn);
        return false;
    }
    return true;
}

void ProcessTransport::runOneway(uint64_t target, OnewayCall call) {
    for (;;) {
        sp<IBinder> object;
        {
            std::lock_guard<std::mutex> l(mLock);
            object = localObject(target);
        }
        if (object != nullptr) {
            // Stubs may write a reply and a status even for one-way calls; they go nowhere,
            // as on the board.
            Parcel unused;
            (void)execute(object, call.code, *call.data, &unused, call.flags, call.pid, call.uid);
        }
        mOnewayInFlight -= call.bytes;
        mInFlight -= call.bytes;
        call.data.reset();
        object.clear();
        onewayDone(call.from, call.bytes, true);
        call.from.reset();
        std::lock_guard<std::mutex> l(mAsyncLock);
        AsyncQueue& q = mAsync[target];
        if (q.pending.size() <= kMaxPendingOneway / 2) {
            for (Conn* parked : q.parked) rearm(parked);
            q.parked.clear();
        }
        if (q.pending.empty()) {
            q.busy = false;  // the entry stays until its object is gone
            return;
        }
        call = std::move(q.pending.front());
        q.pending.pop_front();
    }
}

void ProcessTransport::onewayDone(const std::shared_ptr<Peer>& from, size_t bytes, bool queued) {
    // Reported in batches: a stream of calls costs one note per kOnewayReport bytes, an
    // isolated call (a key event's callback) one per kOnewayReportIdle bytes, so the
    // sender's view is behind by less than that once its calls are done.
    constexpr size_t kOnewayReport = 64 * 1024;
    constexpr size_t kOnewayReportIdle = 4 * 1024;
    size_t report = 0;
    {
        std::lock_guard<std::mutex> l(from->lock);
        if (queued) from->onewayQueued -= std::min(from->onewayQueued, bytes);
        from->onewayDoneUnreported += bytes;
        const size_t done = from->onewayDoneUnreported;
        const bool idle = from->onewayQueued == 0;
        if (from->link >= 0 && (done >= kOnewayReport || (idle && done >= kOnewayReportIdle))) {
            report = done;
        }
    }
    if (report == 0) return;
    OutMessage note(kOnewayDone);
    note.header.code = uint32_t(report);
    // A full queue keeps the count, and the report goes once the link has room.
    const status_t err = sendOnLink(from, note);
    if (err == WOULD_BLOCK) noteOnewayReport(from);
    if (err != OK) return;
    std::lock_guard<std::mutex> l(from->lock);
    from->onewayDoneUnreported -= report;
}

void ProcessTransport::releaseRefused(InMessage& in) {
    Parcel refused;
    if (unflatten(in, &refused) != OK) return;
    // |refused| goes here, outside every lock: its proxies tell their owners.
}

}  // namespace hostbinder
}  // namespace android
