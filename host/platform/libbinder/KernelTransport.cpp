// The transport over the kernel's binder driver: commands out and returns in through
// BINDER_WRITE_READ, per thread, as the platform's IPCThreadState speaks them.
//
// Objects: a local object is a node whose ptr is its random object id (no address goes
// to the driver); the parcel's flat objects already have the driver's layout, so only the
// offsets travel beside them. The driver counts the references: BR_INCREFS/BR_ACQUIRE
// and BR_RELEASE/BR_DECREFS decide how long a node's object is held here, and a proxy
// takes a strong and a weak reference on its handle for its life.
#include <linux/android/binder.h>
// The platform's headers define it again, to the same value.
#undef B_PACK_CHARS

#include "KernelTransport.h"

#include <binder/HostTesting.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "Transport.h"

#undef LOG_TAG
#define LOG_TAG "binder"

namespace android {
namespace hostbinder {

namespace {

// The platform's mapping: 1 MB less two pages.
constexpr size_t kMapSize = 1024 * 1024 - 8 * 1024;

template <typename T>
void put(std::vector<uint8_t>* out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof(T));
}

template <typename T>
T readAs(const uint8_t* p) {
    T value;
    memcpy(&value, p, sizeof(T));
    return value;
}

}  // namespace

// What one thread has queued for the driver, and its read buffer.
struct KernelTransport::ThreadState {
    std::vector<uint8_t> out;
    uint8_t in[256];
    size_t inSize = 0;
    size_t inPos = 0;
};

namespace {

// This thread's state, or |fallback| once the thread's own is gone: a proxy of a static
// released at exit comes after the main thread's thread-local state was destroyed.
KernelTransport::ThreadState& threadState(KernelTransport::ThreadState& fallback);

}  // namespace

bool KernelTransport::chosen() {
    static const bool kernel = [] {
        const char* choice = getenv("QVHW_BINDER");
        return choice != nullptr && strcmp(choice, "kernel") == 0;
    }();
    return kernel;
}

KernelTransport& KernelTransport::get() {
    // Never destroyed: pool threads may still run while the process exits.
    static KernelTransport* transport = new KernelTransport();
    return *transport;
}

KernelTransport::KernelTransport() {
    const char* device = getenv("QVHW_BINDER_DEVICE");
    if (device == nullptr || device[0] == '\0') device = "/dev/binder";
    mFd = open(device, O_RDWR | O_CLOEXEC);
    if (mFd < 0) {
        ALOGE("cannot open %s (%s): every binder call answers DEAD_OBJECT", device,
              strerror(errno));
        return;
    }
    binder_version version{};
    if (ioctl(mFd, BINDER_VERSION, &version) != 0 ||
        version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) {
        ALOGE("%s speaks binder protocol %d, not %d", device, version.protocol_version,
              BINDER_CURRENT_PROTOCOL_VERSION);
        close(mFd);
        mFd = -1;
        return;
    }
    mMap = mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, mFd, 0);
    if (mMap == MAP_FAILED) {
        ALOGE("cannot map %s: %s", device, strerror(errno));
        close(mFd);
        mFd = -1;
        return;
    }
    uint32_t maxThreads = uint32_t(mMaxThreads);
    ioctl(mFd, BINDER_SET_MAX_THREADS, &maxThreads);
}

bool KernelTransport::talk(ThreadState& t, bool read) {
    if (mFd < 0) return false;
    binder_write_read bwr{};
    bwr.write_size = t.out.size();
    bwr.write_buffer = binder_uintptr_t(t.out.data());
    if (read) {
        bwr.read_size = sizeof(t.in);
        bwr.read_buffer = binder_uintptr_t(t.in);
    }
    int r;
    do {
        r = ioctl(mFd, BINDER_WRITE_READ, &bwr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    t.out.erase(t.out.begin(), t.out.begin() + ptrdiff_t(bwr.write_consumed));
    if (read) {
        t.inSize = bwr.read_consumed;
        t.inPos = 0;
    }
    return true;
}

sp<BBinder> KernelTransport::localFor(uint64_t ptr) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLocals.find(ptr);
    return it == mLocals.end() ? nullptr : it->second.weak.promote();
}

std::vector<uint64_t> KernelTransport::offsetsOf(const Parcel& parcel) {
    std::vector<uint64_t> offsets;
    const size_t count = HostParcelAccess::objectCount(parcel);
    for (size_t i = 0; i < count; i++) {
        offsets.push_back(HostParcelAccess::objectOffset(parcel, i));
        const sp<IBinder>& binder = HostParcelAccess::objectBinder(parcel, i);
        BBinder* local = binder == nullptr ? nullptr : binder->localBinder();
        const size_t at = offsets.back();
        if (local == nullptr || at + sizeof(flat_binder_object) > parcel.dataSize()) continue;
        const uint64_t id = readAs<flat_binder_object>(parcel.data() + at).binder;
        // The node's ptr: the id the parcel wrote. The parcel holds the object until the
        // driver's BR_ACQUIRE, which comes to this thread before the call completes.
        std::vector<sp<BBinder>> seen;  // let go outside the lock
        std::lock_guard<std::mutex> l(mLock);
        Local& entry = mLocals[id];
        if (entry.weak.promote() == nullptr) entry.weak = local;
        // Entries of objects that died after the driver let go of them go now and then.
        if (mLocals.size() >= mSweepAt) {
            for (auto it = mLocals.begin(); it != mLocals.end();) {
                seen.push_back(it->second.weak.promote());
                const bool gone =
                        seen.back() == nullptr && it->second.strongs <= 0 && it->second.weaks <= 0;
                it = gone ? mLocals.erase(it) : std::next(it);
            }
            mSweepAt = std::max<size_t>(64, 2 * mLocals.size());
        }
    }
    return offsets;
}

void KernelTransport::queueTransaction(ThreadState& t, uint32_t cmd, int32_t handle, uint32_t code,
                                       const Parcel& data, const std::vector<uint64_t>& offsets,
                                       uint32_t flags) {
    binder_transaction_data tr{};
    tr.target.handle = uint32_t(handle);
    tr.code = code;
    tr.flags = flags | TF_ACCEPT_FDS;
    tr.data_size = data.dataSize();
    tr.offsets_size = offsets.size() * sizeof(binder_size_t);
    tr.data.ptr.buffer = binder_uintptr_t(data.data());
    tr.data.ptr.offsets = binder_uintptr_t(offsets.data());
    put(&t.out, cmd);
    put(&t.out, tr);
}

status_t KernelTransport::transact(BpBinder* proxy, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags) {
    if (mFd < 0) return DEAD_OBJECT;
    ThreadState fallback;
    ThreadState& t = threadState(fallback);
    const std::vector<uint64_t> offsets = offsetsOf(data);
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    queueTransaction(t, BC_TRANSACTION, proxy->handle(), code, data, offsets,
                     oneway ? TF_ONE_WAY : 0);
    Parcel unused;
    return waitForResponse(t, reply != nullptr ? reply : &unused, oneway);
}

status_t KernelTransport::waitForResponse(ThreadState& t, Parcel* reply, bool oneway) {
    for (;;) {
        if (t.inPos >= t.inSize && !talk(t, true)) return DEAD_OBJECT;
        while (t.inPos + sizeof(uint32_t) <= t.inSize) {
            const auto cmd = readAs<uint32_t>(t.in + t.inPos);
            const uint8_t* payload = t.in + t.inPos + sizeof(uint32_t);
            t.inPos += sizeof(uint32_t) + _IOC_SIZE(cmd);
            switch (cmd) {
                case BR_TRANSACTION_COMPLETE:
                    if (oneway || reply == nullptr) return OK;
                    break;
                case BR_DEAD_REPLY:
                    return DEAD_OBJECT;
                case BR_FAILED_REPLY:
                    return FAILED_TRANSACTION;
                case BR_REPLY: {
                    const auto tr = readAs<binder_transaction_data>(payload);
                    if ((tr.flags & TF_STATUS_CODE) != 0) {
                        status_t status = FAILED_TRANSACTION;
                        if (tr.data_size >= sizeof(status_t)) {
                            status = readAs<status_t>(reinterpret_cast<const uint8_t*>(
                                    uintptr_t(tr.data.ptr.buffer)));
                        }
                        queueFreeBuffer(t, tr);
                        talk(t, false);
                        return status;
                    }
                    unflatten(t, tr, reply);
                    queueFreeBuffer(t, tr);
                    talk(t, false);
                    return OK;
                }
                default:
                    handleCommand(t, cmd, payload);
                    break;
            }
        }
    }
}

void KernelTransport::unflatten(ThreadState& t, const binder_transaction_data& tr, Parcel* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(tr.data.ptr.buffer));
    const auto* offsets = reinterpret_cast<const binder_size_t*>(uintptr_t(tr.data.ptr.offsets));
    out->setData(bytes, tr.data_size);
    for (size_t i = 0; i < tr.offsets_size / sizeof(binder_size_t); i++) {
        const size_t at = offsets[i];
        if (at + sizeof(flat_binder_object) > tr.data_size) continue;
        const auto flat = readAs<flat_binder_object>(bytes + at);
        switch (flat.hdr.type) {
            case BINDER_TYPE_HANDLE: {
                // The proxy's references are queued before the buffer goes, which holds the
                // handle until then.
                sp<IBinder> proxy = proxyForHandle(int32_t(flat.handle));
                if (proxy != nullptr) HostParcelAccess::addBinder(*out, at, proxy);
                break;
            }
            case BINDER_TYPE_BINDER: {
                sp<BBinder> local = localFor(flat.binder);
                if (local != nullptr) HostParcelAccess::addBinder(*out, at, local);
                break;
            }
            case BINDER_TYPE_FD:
                HostParcelAccess::addFd(*out, at, int(readAs<binder_fd_object>(bytes + at).fd));
                break;
            default:
                break;
        }
    }
}

void KernelTransport::queueFreeBuffer(ThreadState& t, const binder_transaction_data& tr) {
    put(&t.out, uint32_t(BC_FREE_BUFFER));
    put(&t.out, binder_uintptr_t(tr.data.ptr.buffer));
}

void KernelTransport::execute(ThreadState& t, const binder_transaction_data& tr) {
    Parcel data;
    unflatten(t, tr, &data);
    sp<IBinder> target;
    if (tr.target.ptr == 0) {
        std::lock_guard<std::mutex> l(mLock);
        target = mContextObject;
    } else {
        target = localFor(tr.target.ptr);
    }
    const bool oneway = (tr.flags & TF_ONE_WAY) != 0;
    Parcel reply;
    status_t err = UNKNOWN_TRANSACTION;
    if (target != nullptr) {
        ScopedCallingIdentity caller(tr.sender_euid, tr.sender_pid);
        err = target->transact(tr.code, data, &reply, oneway ? IBinder::FLAG_ONEWAY : 0);
    }
    // The buffer goes back only now: the driver hands the object's next one-way call to
    // the process once the last one's buffer is free, which keeps them in order.
    queueFreeBuffer(t, tr);
    if (oneway) {
        talk(t, false);
        return;
    }
    if (err == OK) {
        const std::vector<uint64_t> offsets = offsetsOf(reply);
        queueTransaction(t, BC_REPLY, 0, 0, reply, offsets, 0);
        waitForResponse(t, nullptr, true);
    } else {
        Parcel status;
        status.writeInt32(err);
        queueTransaction(t, BC_REPLY, 0, 0, status, {}, TF_STATUS_CODE);
        waitForResponse(t, nullptr, true);
    }
}

void KernelTransport::handleCommand(ThreadState& t, uint32_t cmd, const uint8_t* payload) {
    switch (cmd) {
        case BR_TRANSACTION:
            execute(t, readAs<binder_transaction_data>(payload));
            break;
        case BR_INCREFS:
        case BR_ACQUIRE:
        case BR_RELEASE:
        case BR_DECREFS: {
            const auto pc = readAs<binder_ptr_cookie>(payload);
            sp<BBinder> released, alive;  // let go outside the lock
            {
                // The driver's counts, as they come: BR_ACQUIRE goes to the thread that sent
                // the object, BR_RELEASE to any pool thread, so a release of the node's last
                // reference may be read after the acquire of the next. The entry stays while
                // its object lives, and the strong hold follows the balance.
                std::lock_guard<std::mutex> l(mLock);
                auto it = mLocals.find(pc.ptr);
                if (it != mLocals.end()) {
                    Local& e = it->second;
                    if (cmd == BR_INCREFS) e.weaks++;
                    if (cmd == BR_DECREFS) e.weaks--;
                    if (cmd == BR_ACQUIRE && ++e.strongs == 1) e.strong = e.weak.promote();
                    if (cmd == BR_RELEASE && --e.strongs == 0) released = std::move(e.strong);
                    alive = e.weak.promote();
                    if (e.weaks <= 0 && e.strongs <= 0 && alive == nullptr) mLocals.erase(it);
                }
            }
            if (cmd == BR_INCREFS || cmd == BR_ACQUIRE) {
                put(&t.out, uint32_t(cmd == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE));
                put(&t.out, pc);
                talk(t, false);
            }
            break;
        }
        case BR_DEAD_BINDER: {
            const auto cookie = readAs<binder_uintptr_t>(payload);
            sp<BpBinder> proxy;
            {
                std::lock_guard<std::mutex> l(mLock);
                auto it = mDeathCookies.find(cookie);
                if (it != mDeathCookies.end()) proxy = it->second.promote();
            }
            if (proxy != nullptr) proxy->sendObituary();
            put(&t.out, uint32_t(BC_DEAD_BINDER_DONE));
            put(&t.out, cookie);
            talk(t, false);
            break;
        }
        case BR_SPAWN_LOOPER:
            // Always: the driver asks only below BINDER_SET_MAX_THREADS, and asks for no
            // other thread until this one registers.
            std::thread([this] { poolLoop(false); }).detach();
            break;
        case BR_ERROR:
            ALOGE("the binder driver answered BR_ERROR %d", readAs<int32_t>(payload));
            break;
        default:
            // BR_NOOP, BR_OK, BR_CLEAR_DEATH_NOTIFICATION_DONE, BR_FINISHED: nothing to do.
            break;
    }
}

sp<IBinder> KernelTransport::proxyForHandle(int32_t handle) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mProxies.find(handle);
    if (it != mProxies.end()) {
        sp<BpBinder> existing = it->second.promote();
        if (existing != nullptr) return existing;
    }
    auto& peer = mPeers[handle];
    if (peer == nullptr) peer = std::make_shared<Peer>(ProcessNumber(handle));
    sp<BpBinder> proxy = new BpBinder(handle, peer, uint64_t(handle));
    mProxies[handle] = proxy;
    if (mFd >= 0) {
        ThreadState fallback;
        ThreadState& t = threadState(fallback);
        put(&t.out, uint32_t(BC_INCREFS));
        put(&t.out, uint32_t(handle));
        put(&t.out, uint32_t(BC_ACQUIRE));
        put(&t.out, uint32_t(handle));
        // Now: a received parcel's BC_FREE_BUFFER, which comes next, lets go of the
        // reference the buffer held.
        talk(t, false);
    }
    return proxy;
}

void KernelTransport::proxyDestroyed(BpBinder* proxy) {
    const int32_t handle = proxy->handle();
    uint64_t cookie = 0;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mProxies.find(handle);
        if (it != mProxies.end() && it->second.unsafe_get() == proxy) mProxies.erase(it);
        auto watched = mWatched.find(proxy);
        if (watched != mWatched.end()) {
            cookie = watched->second;
            mDeathCookies.erase(cookie);
            mWatched.erase(watched);
        }
    }
    if (mFd < 0) return;
    ThreadState fallback;
    ThreadState& t = threadState(fallback);
    if (cookie != 0) {
        put(&t.out, uint32_t(BC_CLEAR_DEATH_NOTIFICATION));
        binder_handle_cookie hc{};
        hc.handle = uint32_t(handle);
        hc.cookie = binder_uintptr_t(cookie);
        put(&t.out, hc);
    }
    put(&t.out, uint32_t(BC_RELEASE));
    put(&t.out, uint32_t(handle));
    put(&t.out, uint32_t(BC_DECREFS));
    put(&t.out, uint32_t(handle));
    talk(t, false);
}

bool KernelTransport::watchOwner(BpBinder* proxy) {
    if (mFd < 0) return false;
    uint64_t cookie;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mWatched.count(proxy) != 0) return true;
        cookie = mNextCookie++;
        mWatched[proxy] = cookie;
        mDeathCookies[cookie] = proxy;
    }
    ThreadState fallback;
    ThreadState& t = threadState(fallback);
    put(&t.out, uint32_t(BC_REQUEST_DEATH_NOTIFICATION));
    binder_handle_cookie hc{};
    hc.handle = uint32_t(proxy->handle());
    hc.cookie = binder_uintptr_t(cookie);
    put(&t.out, hc);
    return talk(t, false);
}

void KernelTransport::setContextObject(const sp<IBinder>& object) {
    std::lock_guard<std::mutex> l(mLock);
    mContextObject = object;
}

bool KernelTransport::becomeContextManager() {
    if (mFd < 0) return false;
    flat_binder_object obj{};
    obj.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS | 0x7f;
    if (ioctl(mFd, BINDER_SET_CONTEXT_MGR_EXT, &obj) == 0) return true;
    int unused = 0;
    return ioctl(mFd, BINDER_SET_CONTEXT_MGR, &unused) == 0;
}

bool KernelTransport::contextManagerAnswers() {
    if (mFd < 0) return false;
    ThreadState fallback;
    ThreadState& t = threadState(fallback);
    Parcel data, reply;
    queueTransaction(t, BC_TRANSACTION, 0, IBinder::PING_TRANSACTION, data, {}, 0);
    return waitForResponse(t, &reply, false) == OK;
}

bool KernelTransport::pingContextManager() {
    const char* device = getenv("QVHW_BINDER_DEVICE");
    if (device == nullptr || device[0] == '\0') device = "/dev/binder";
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    void* map = mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    bool answered = false;
    if (map != MAP_FAILED) {
        binder_transaction_data tr{};
        tr.code = IBinder::PING_TRANSACTION;
        std::vector<uint8_t> out;
        put(&out, uint32_t(BC_TRANSACTION));
        put(&out, tr);
        bool done = false;
        while (!done) {
            uint8_t in[256];
            binder_write_read bwr{};
            bwr.write_size = out.size();
            bwr.write_buffer = binder_uintptr_t(out.data());
            // A context manager that takes a second to answer a ping is not there yet.
            pollfd pfd{fd, POLLIN, 0};
            if (out.empty() && poll(&pfd, 1, 1000) != 1) break;
            bwr.read_size = sizeof(in);
            bwr.read_buffer = binder_uintptr_t(in);
            if (ioctl(fd, BINDER_WRITE_READ, &bwr) != 0) break;
            out.clear();
            for (size_t at = 0; at + sizeof(uint32_t) <= bwr.read_consumed;) {
                const auto cmd = readAs<uint32_t>(in + at);
                const uint8_t* payload = in + at + sizeof(uint32_t);
                at += sizeof(uint32_t) + _IOC_SIZE(cmd);
                if (cmd == BR_REPLY) {
                    answered =
                            (readAs<binder_transaction_data>(payload).flags & TF_STATUS_CODE) == 0;
                    done = true;
                } else if (cmd == BR_DEAD_REPLY || cmd == BR_FAILED_REPLY) {
                    done = true;
                }
            }
        }
        munmap(map, kMapSize);
    }
    close(fd);
    return answered;
}

void KernelTransport::poolLoop(bool first) {
    ThreadState fallback;
    ThreadState& t = threadState(fallback);
    put(&t.out, uint32_t(first ? BC_ENTER_LOOPER : BC_REGISTER_LOOPER));
    for (;;) {
        if (t.inPos >= t.inSize && !talk(t, true)) {
            if (errno == EAGAIN || errno == EINTR) continue;
            ALOGE("binder pool thread ends: %s", strerror(errno));
            return;
        }
        while (t.inPos + sizeof(uint32_t) <= t.inSize) {
            const auto cmd = readAs<uint32_t>(t.in + t.inPos);
            const uint8_t* payload = t.in + t.inPos + sizeof(uint32_t);
            t.inPos += sizeof(uint32_t) + _IOC_SIZE(cmd);
            handleCommand(t, cmd, payload);
        }
    }
}

void KernelTransport::startThreadPool() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mPoolStarted || mFd < 0) return;
        mPoolStarted = true;
    }
    std::thread([this] { poolLoop(true); }).detach();
}

void KernelTransport::joinThreadPool() {
    if (mFd < 0) return;
    poolLoop(true);
}

void KernelTransport::setMaxThreads(size_t maxThreads) {
    std::lock_guard<std::mutex> l(mLock);
    mMaxThreads = maxThreads;
    uint32_t n = uint32_t(maxThreads);
    if (mFd >= 0) ioctl(mFd, BINDER_SET_MAX_THREADS, &n);
}

namespace {

// Trivially destructible: readable after the thread's other thread-locals are gone.
thread_local bool tStateGone = false;

struct ThreadStateHolder {
    KernelTransport::ThreadState state;
    ~ThreadStateHolder() { tStateGone = true; }
};
thread_local ThreadStateHolder tState;

KernelTransport::ThreadState& threadState(KernelTransport::ThreadState& fallback) {
    return tStateGone ? fallback : tState.state;
}

}  // namespace

}  // namespace hostbinder
}  // namespace android
