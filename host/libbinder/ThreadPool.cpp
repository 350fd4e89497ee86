// ProcessTransport's serving side: the endpoint, the thread pool, and running
// transactions with the caller's identity (README.md).
#include "Transport.h"

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <thread>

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

// This process's endpoint, removed when the process exits normally.
char gEndpointPath[4096];

}  // namespace

// ---- serving ----

bool ProcessTransport::ensureListening(bool asContextManager) {
    std::lock_guard<std::mutex> l(mLock);
    if (!mSelfName.empty()) return !asContextManager || mContextManager;
    if (mDir.empty()) {
        noInstance();
        return false;
    }
    // The instance folder is normally made by whoever starts the instance.
    if (mkdir(mInstance.c_str(), 0755) == 0) chmod(mInstance.c_str(), 0755);
    if (mkdir(mDir.c_str(), 01777) == 0) {
        // Every user's processes make their endpoints here; the sticky bit keeps them
        // from removing each other's.
        chmod(mDir.c_str(), 01777);
    } else if (errno != EEXIST) {
        ALOGE("cannot create %s: %s", mDir.c_str(), strerror(errno));
        return false;
    }
    std::string name;
    if (asContextManager) {
        name = kServiceManagerName;
        const std::string path = mDir + "/" + name;
        int probe = connectEndpoint(path);
        if (probe >= 0) {
            close(probe);
            ALOGE("a service manager already serves %s", mInstance.c_str());
            return false;
        }
    } else {
        uint32_t rnd = 0;
        if (getrandom(&rnd, sizeof(rnd), 0) != sizeof(rnd)) rnd = uint32_t(time(nullptr));
        char buf[32];
        snprintf(buf, sizeof(buf), "%d.%08x", int(getpid()), rnd);
        name = buf;
    }
    mListenFd = listenEndpoint(mDir + "/" + name);
    if (mListenFd < 0) {
        ALOGE("cannot listen at %s/%s: %s", mDir.c_str(), name.c_str(), strerror(errno));
        return false;
    }
    mEpollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = nullptr;
    epoll_ctl(mEpollFd, EPOLL_CTL_ADD, mListenFd, &ev);
    mSelfName = name;
    mContextManager = asContextManager;
    snprintf(gEndpointPath, sizeof(gEndpointPath), "%s/%s", mDir.c_str(), name.c_str());
    atexit([] { unlink(gEndpointPath); });
    return true;
}

void ProcessTransport::setContextObject(const sp<IBinder>& object) {
    std::lock_guard<std::mutex> l(mLock);
    mContextObject = object;
}

bool ProcessTransport::becomeContextManager() {
    if (!ensureListening(true)) return false;
    // The instance folder must be reachable by every user's processes.
    struct stat st;
    if (stat(mInstance.c_str(), &st) == 0 && (st.st_mode & 0055) != 0055) {
        chmod(mInstance.c_str(), (st.st_mode & 07777) | 0755);
    }
    return true;
}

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
    if (!ensureListening(false)) return;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mSpawned >= mMaxThreads) return;
        mSpawned++;
    }
    std::thread([this] { serveLoop(); }).detach();
}

void ProcessTransport::joinThreadPool() {
    if (!ensureListening(false)) {
        ALOGE("no binder endpoint: nothing to serve");
        return;
    }
    serveLoop();
}

void ProcessTransport::shutdown() {
    std::lock_guard<std::mutex> l(mLock);
    if (mListenFd >= 0 && !mSelfName.empty()) unlink((mDir + "/" + mSelfName).c_str());
}

void ProcessTransport::rearm(Conn* conn) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = conn;
    epoll_ctl(mEpollFd, EPOLL_CTL_MOD, conn->fd, &ev);
}

void ProcessTransport::acceptOne() {
    int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors: the pending connection stays queued; do not spin on it.
        ALOGW("binder endpoint: accept: %s", strerror(errno));
        usleep(10 * 1000);
    }
    epoll_event lev{};
    lev.events = EPOLLIN | EPOLLONESHOT;
    lev.data.ptr = nullptr;
    epoll_ctl(mEpollFd, EPOLL_CTL_MOD, mListenFd, &lev);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        return;
    }
    Conn* conn = new Conn{fd, cred.pid, cred.uid};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = conn;
    if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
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
        int n = epoll_wait(mEpollFd, &ev, 1, -1);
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
        if (ev.data.ptr == nullptr) {
            acceptOne();
        } else {
            serveConnection(static_cast<Conn*>(ev.data.ptr));
        }
    }
}

status_t ProcessTransport::execute(const sp<IBinder>& target, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags, pid_t pid, uid_t uid) {
    HostCallScope scope(pid, uid);
    return target->transact(code, data, reply, flags);
}

void ProcessTransport::dropConnection(Conn* conn) {
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    close(conn->fd);
    delete conn;
}

void ProcessTransport::serveConnection(Conn* conn) {
    // One-way calls come in runs on a link connection: read what is there in one go, so
    // the thread stays awake while its sender keeps sending.
    constexpr size_t kBatch = 64;
    std::vector<std::pair<uint64_t, OnewayCall>> toRun;  // objects this thread now runs
    bool rearmConn = true;
    for (size_t i = 0; i < kBatch; i++) {
        InMessage in;
        status_t err = receiveMessage(conn->fd, &in, true);
        if (err == WOULD_BLOCK) break;
        if (err == OK && in.header.kind != kTransaction) err = BAD_VALUE;
        auto data = std::make_unique<Parcel>();
        if (err == OK) err = unflatten(in, data.get());
        if (err != OK) {
            // The client is gone, or sent what no client of ours sends: drop it alone.
            if (err != DEAD_OBJECT)
                ALOGW("dropping a connection from pid %d: malformed", conn->pid);
            dropConnection(conn);
            rearmConn = false;
            break;
        }
        const WireHeader h = in.header;
        sp<IBinder> target;
        {
            std::lock_guard<std::mutex> l(mLock);
            target = localObject(h.target);
        }
        if (!(h.flags & IBinder::FLAG_ONEWAY)) {
            // A caller sends its next call only once it has this reply.
            rearmConn = serveTwoWay(conn, h, *data, target);
            break;
        }
        if (target == nullptr) continue;
        OnewayCall call{h.code, h.flags, conn->pid, conn->uid, std::move(data)};
        std::lock_guard<std::mutex> l(mAsyncLock);
        AsyncQueue& q = mAsync[h.target];
        if (!q.busy) {
            q.busy = true;
            toRun.emplace_back(h.target, std::move(call));
            continue;
        }
        q.pending.push_back(std::move(call));
        if (q.pending.size() >= kMaxPendingOneway) {
            // Read again once the queue has drained (runOneway re-arms it).
            q.parked.push_back(conn);
            rearmConn = false;
            break;
        }
    }
    // Everything read is queued before the connection is read again, so the order of
    // arrival holds.
    if (rearmConn) rearm(conn);
    for (auto& run : toRun) runOneway(run.first, std::move(run.second));
}

bool ProcessTransport::serveTwoWay(Conn* conn, const WireHeader& h, const Parcel& data,
                                   const sp<IBinder>& target) {
    Parcel reply;
    status_t result = target == nullptr ? DEAD_OBJECT
                                        : execute(target, h.code, data, &reply, h.flags, conn->pid,
                                                  conn->uid);
    OutMessage out;
    out.header.magic = kWireMagic;
    out.header.kind = kReply;
    out.header.code = uint32_t(result);
    if (result == OK) {
        out.header.dataSize = uint32_t(reply.dataSize());
        out.data = reply.data();
        if (flatten(reply, &out) != OK) {
            out.objects.clear();
            out.fds.clear();
            out.header.code = uint32_t(FAILED_TRANSACTION);
            out.header.dataSize = 0;
        }
        out.header.objectCount = uint32_t(out.objects.size());
    }
    // A caller waits for its reply before it sends again, so its queue always has room;
    // one that does not read its replies is dropped rather than allowed to hold a thread.
    status_t err = sendMessage(conn->fd, out, true);
    if (err == FAILED_TRANSACTION) {
        // The reply does not fit: tell the caller instead of leaving it waiting.
        OutMessage failed;
        failed.header.magic = kWireMagic;
        failed.header.kind = kReply;
        failed.header.code = uint32_t(FAILED_TRANSACTION);
        err = sendMessage(conn->fd, failed, true);
    }
    if (err != OK) {
        // The caller died while we served it; nothing else depends on this connection.
        dropConnection(conn);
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
            // Stubs may write a reply even for one-way calls; it goes nowhere.
            Parcel unused;
            execute(object, call.code, *call.data, &unused, call.flags, call.pid, call.uid);
        }
        std::lock_guard<std::mutex> l(mAsyncLock);
        AsyncQueue& q = mAsync[target];
        if (q.pending.size() <= kMaxPendingOneway / 2) {
            for (Conn* parked : q.parked) rearm(parked);
            q.parked.clear();
        }
        if (q.pending.empty()) {
            q.busy = false;
            return;
        }
        call = std::move(q.pending.front());
        q.pending.pop_front();
    }
}

}  // namespace hostbinder
}  // namespace android
