// BpBinder: calls to an object in another process, and its death notices.
#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include "KernelTransport.h"
#include "Transport.h"

namespace android {

BpBinder* BpBinder::create(int32_t handle) {
    sp<IBinder> b = hostbinder::KernelTransport::chosen()
                            ? hostbinder::KernelTransport::get().proxyForHandle(handle)
                            : hostbinder::ProcessTransport::get().proxyForHandle(handle);
    return b == nullptr ? nullptr : b->remoteBinder();
}

BpBinder::BpBinder(int32_t handle, std::shared_ptr<hostbinder::Peer> peer, uint64_t object)
    : mHandle(handle), mPeer(std::move(peer)), mObject(object) {}

BpBinder::~BpBinder() {
    if (hostbinder::KernelTransport::chosen()) {
        hostbinder::KernelTransport::get().proxyDestroyed(this);
        return;
    }
    hostbinder::ProcessTransport::get().proxyDestroyed(this);
}

// Asks the remote object on first use and caches the answer. The lock is dropped during the call,
// so the cache is tested again afterwards and a name stored meanwhile by another thread stays. A
// failed call stores nothing, and a later call asks again while the proxy is alive.
const String16& BpBinder::getInterfaceDescriptor() const {
    std::unique_lock<std::mutex> l(mLock);
    if (mDescriptorCache.size() == 0 && mAlive) {
        Parcel send, reply;
        l.unlock();
        status_t err = const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, send, &reply);
        String16 res;
        if (err == NO_ERROR) res = reply.readString16();
        l.lock();
        if (err == NO_ERROR && mDescriptorCache.size() == 0) mDescriptorCache = res;
    }
    return mDescriptorCache;
}

// The peer's flag is checked as well, so a lost connection shows here even before a call through
// this proxy has failed.
bool BpBinder::isBinderAlive() const {
    return mAlive && !mPeer->dead;
}

status_t BpBinder::pingBinder() {
    Parcel send, reply;
    return transact(PING_TRANSACTION, send, &reply);
}

status_t BpBinder::dump(int fd, const Vector<String16>& args) {
    Parcel send, reply;
    // BBinder::onTransact reads these in the same order: descriptor, count, then strings. Change
    // both sides together.
    send.writeFileDescriptor(fd);
    send.writeInt32(int32_t(args.size()));
    for (size_t i = 0; i < args.size(); i++) send.writeString16(args[i]);
    return transact(DUMP_TRANSACTION, send, &reply);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (!mAlive) return DEAD_OBJECT;
    status_t err =
            hostbinder::KernelTransport::chosen()
                    ? hostbinder::KernelTransport::get().transact(this, code, data, reply, flags)
                    : hostbinder::ProcessTransport::get().transact(this, code, data, reply, flags);
    if (err == DEAD_OBJECT) mAlive = false;
    return err;
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    // The owner's death is seen on the link to it: make sure there is one. An owner found
    // dead has its notices on their way from the pool; none is delivered on this thread,
    // whose caller may hold the lock a recipient takes.
    const bool watched = hostbinder::KernelTransport::chosen()
                                 ? hostbinder::KernelTransport::get().watchOwner(this)
                                 : hostbinder::ProcessTransport::get().watchOwner(this);
    if (!watched) return DEAD_OBJECT;
    std::lock_guard<std::mutex> l(mLock);
    if (mObitsSent) return DEAD_OBJECT;
    mObituaries.push_back(Obituary{recipient, cookie, flags});
    return NO_ERROR;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> l(mLock);
    if (mObitsSent) return DEAD_OBJECT;
    for (auto it = mObituaries.begin(); it != mObituaries.end(); ++it) {
        // A null recipient means match by cookie alone; the flags must be equal in both cases.
        // Only the first match is removed, so a recipient linked twice needs two calls.
        if ((it->recipient == recipient || (recipient == nullptr && it->cookie == cookie)) &&
            it->flags == flags) {
            if (outRecipient != nullptr) *outRecipient = it->recipient;
            mObituaries.erase(it);
            return NO_ERROR;
        }
    }
    return NAME_NOT_FOUND;
}

BpBinder* BpBinder::remoteBinder() {
    return this;
}

void BpBinder::sendObituary() {
    std::vector<Obituary> obits;
    {
        std::lock_guard<std::mutex> l(mLock);
        mAlive = false;
        // Makes the notice a one-time event: a second caller returns here, and the swap below
        // leaves no entry to be told twice.
        if (mObitsSent) return;
        mObitsSent = true;
        obits.swap(mObituaries);
    }
    // Outside the lock: a recipient may call back into this proxy.
    wp<IBinder> self(this);
    for (const Obituary& ob : obits) {
        // The list holds recipients weakly, so one that has since been destroyed fails to promote
        // and is skipped.
        sp<DeathRecipient> recipient = ob.recipient.promote();
        if (recipient != nullptr) recipient->binderDied(self);
    }
}

}  // namespace android
