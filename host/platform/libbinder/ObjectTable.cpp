// ProcessTransport's object table: proxies and their handles, the objects in messages
// (flatten, unflatten) and the references they carry across processes (README.md,
// "Objects and references"). Its lock is mLock; what it promotes or lets go of under
// that lock is released after it, since a proxy's destructor takes it again.
#include "Transport.h"

#include <binder/Binder.h>
#include <log/log.h>

#include "FlatBinder.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#undef LOG_TAG
#define LOG_TAG "libbinder"

namespace android {
namespace hostbinder {

// ---- proxies ----

int32_t ProcessTransport::newHandle() {
    do {
        mNextHandle = mNextHandle == INT32_MAX ? 1 : mNextHandle + 1;
    } while (mHandles.count(mNextHandle) != 0);
    return mNextHandle;
}

void ProcessTransport::setLastHandleForTest(int32_t handle) {
    std::lock_guard<std::mutex> l(mLock);
    mNextHandle = handle;
}

sp<IBinder> ProcessTransport::proxyForHandle(int32_t handle) {
    if (handle == 0) {
        {
            std::lock_guard<std::mutex> l(mLock);
            if (mContextManager) return mContextObject;
        }
        ensureContext();
    }
    sp<BpBinder> existing;  // a dead one is released after the lock
    std::lock_guard<std::mutex> l(mLock);
    std::pair<ProcessNumber, uint64_t> key{kContextManagerNumber, kContextObjectId};
    if (handle != 0) {
        auto h = mHandles.find(handle);
        if (h == mHandles.end()) return nullptr;
        key = h->second;
    }
    auto it = mProxies.find(key);
    if (it != mProxies.end()) {
        existing = it->second.proxy.promote();
        if (existing != nullptr && !existing->mPeer->dead) return existing;
    }
    if (handle != 0) return nullptr;
    // The service manager's proxy; dead at once when there is no service manager.
    std::shared_ptr<Peer> peer = peerFor(kContextManagerNumber);
    sp<BpBinder> proxy = new BpBinder(0, peer, kContextObjectId);
    if (peer->link < 0) {
        proxy->mAlive = false;
        proxy->mObitsSent = true;
        mPeers.erase(kContextManagerNumber);
    }
    mProxies[key] = ProxyEntry{proxy.get(), proxy, 0};
    mHandles[0] = key;
    return proxy;
}

void ProcessTransport::resetContextProxy() {
    std::shared_ptr<Peer> context;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mPeers.find(kContextManagerNumber);
        if (it == mPeers.end() || mContextManager) return;
        context = it->second;
    }
    if (!peerLinkAlive(context)) markDead(context);
}

void ProcessTransport::proxyDestroyed(BpBinder* proxy) {
    const uint32_t refs = proxy->mReferences.exchange(0);
    const std::shared_ptr<Peer>& peer = proxy->mPeer;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mProxies.find({peer->number, proxy->mObject});
        if (it != mProxies.end() && it->second.raw == proxy) {
            mHandles.erase(it->second.handle);
            mProxies.erase(it);
        }
    }
    if (peer->dead) return;
    if (peer->link < 0) {
        // Never linked: no release costs an introduction, which would make a made-up
        // owner cost a round trip per record. An owner that counted us has linked to us
        // (it does so for every new holder), so only a release racing that link is left
        // to our death; a peer known for nothing else is forgotten with its last proxy.
        std::lock_guard<std::mutex> l(mLock);
        const auto first = mProxies.lower_bound({peer->number, 0});
        const bool proxiesLeft = first != mProxies.end() && first->first.first == peer->number;
        // One that holds objects of ours stays known: its death must drop them.
        const bool holds = std::any_of(mExports.begin(), mExports.end(), [&](const auto& e) {
            return e.second.holders.count(peer->number) != 0;
        });
        auto it = mPeers.find(peer->number);
        if (!proxiesLeft && !holds && it != mPeers.end() && it->second == peer && peer->link < 0 &&
            peer->number != kContextManagerNumber) {
            mPeers.erase(it);
        }
        return;
    }
    if (refs == 0) return;
    // The owner counted a reference for every record it or a forwarder sent us.
    noteRelease(peer, proxy->mObject, refs);
}

bool ProcessTransport::watchOwner(BpBinder* proxy) {
    return ensureLinked(proxy->mPeer) != DEAD_OBJECT;
}

// ---- objects in parcels ----

sp<IBinder> ProcessTransport::localObject(uint64_t id) {
    if (mContextManager && id == kContextObjectId) return mContextObject;
    auto it = mExports.find(id);
    return it == mExports.end() ? nullptr : it->second.object;
}

status_t ProcessTransport::flatten(const Parcel& parcel, ProcessNumber dest, OutMessage* msg,
                                   Flattened* out) {
    const size_t count = HostParcelAccess::objectCount(parcel);
    if (count == 0) return OK;
    for (size_t i = 0; i < count; i++) {
        const sp<IBinder>& binder = HostParcelAccess::objectBinder(parcel, i);
        // An object of ours is named by our number, which the service manager gives.
        if (binder != nullptr && binder->localBinder() != nullptr && !ensureContext()) {
            return FAILED_TRANSACTION;
        }
    }
    // Records go out in the order of their place in the data, as the receiver expects,
    // even when the writer went back to fill in an object.
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return HostParcelAccess::objectOffset(parcel, a) <
               HostParcelAccess::objectOffset(parcel, b);
    });
    std::lock_guard<std::mutex> l(mLock);
    // A receiver already dead holds nothing: its death has dropped (or, taking mLock
    // after it is marked, drops) what it held, and would never release what it got now.
    const bool destDead = knownDead(dest);
    for (size_t i : order) {
        WireObject rec{};
        const size_t offset = HostParcelAccess::objectOffset(parcel, i);
        if (offset + sizeof(FlatBinderObject) > parcel.dataSize()) return BAD_VALUE;
        rec.offset = uint32_t(offset);
        const sp<IBinder>& binder = HostParcelAccess::objectBinder(parcel, i);
        if (binder == nullptr) {
            int fd = HostParcelAccess::objectFd(parcel, i);
            if (fd < 0) return BAD_VALUE;
            rec.kind = kObjectFd;
            msg->fds.push_back(fd);
        } else if (BBinder* local = binder->localBinder()) {
            FlatBinderObject flat;
            memcpy(&flat, parcel.data() + offset, sizeof(flat));
            rec.kind = kObjectBinder;
            rec.owner = mSelf;
            rec.id = flat.word;
            if (mContextManager && binder == mContextObject) {
                rec.id = kContextObjectId;
            } else {
                // Held while the receiver holds it: one reference per record.
                if (!destDead) {
                    Export& e = mExports[rec.id];
                    if (e.object == nullptr) e.object = local;
                    e.holders[dest]++;
                    out->exported.push_back(rec.id);
                }
            }
        } else {
            BpBinder* proxy = binder->remoteBinder();
            rec.kind = kObjectBinder;
            rec.owner = proxy->mPeer->number;
            rec.id = proxy->mObject;
            const bool context = rec.owner == kContextManagerNumber && rec.id == kContextObjectId;
            if (rec.owner != dest && !context) out->forwards.push_back({proxy->mPeer, rec.id});
        }
        msg->objects.push_back(rec);
    }
    return OK;
}

void ProcessTransport::sendForwards(const Flattened& f, ProcessNumber dest) {
    // The note leaves before the message that carries the reference, unless the owner's
    // link is full: it then waits for room (Notes.cpp) ahead of our own later release,
    // so our reference keeps the object while the receiver's release may overtake it
    // (the owner's counts allow for that).
    for (const Forward& fw : f.forwards) {
        if (ensureLinked(fw.owner) != OK) continue;
        noteAcquire(fw.owner, fw.id, dest, 1);
    }
}

void ProcessTransport::takeBack(const Flattened& f, ProcessNumber dest) {
    std::vector<sp<IBinder>> freed;  // released after the lock: a destructor may call out
    std::lock_guard<std::mutex> l(mLock);
    for (uint64_t id : f.exported) releaseHolder(id, dest, 1, &freed);
    // A forwarded reference that never left stays counted at its owner until this
    // receiver dies: a one-way call to a flooded process is the only way here.
}

void ProcessTransport::releaseHolder(uint64_t id, ProcessNumber holder, int64_t count,
                                     std::vector<sp<IBinder>>* freed) {
    auto it = mExports.find(id);
    if (it == mExports.end()) return;
    auto& holders = it->second.holders;
    int64_t& held = holders[holder];
    held -= count;
    if (held == 0) holders.erase(holder);
    for (const auto& h : holders) {
        if (h.second > 0) return;
    }
    freed->push_back(std::move(it->second.object));
    mExports.erase(it);
    std::lock_guard<std::mutex> al(mAsyncLock);
    auto q = mAsync.find(id);
    if (q != mAsync.end() && !q->second.busy) mAsync.erase(q);
}

void ProcessTransport::applyReleases(ProcessNumber holder,
                                     const std::map<uint64_t, int64_t>& releases) {
    std::vector<sp<IBinder>> freed;  // released after the lock
    std::lock_guard<std::mutex> l(mLock);
    for (const auto& r : releases) releaseHolder(r.first, holder, r.second, &freed);
}

void ProcessTransport::callDone(const std::shared_ptr<Peer>& peer, int channel) {
    std::map<uint64_t, int64_t> releases;
    {
        std::lock_guard<std::mutex> l(peer->lock);
        if (channel >= 0) {
            if (peer->dead) {
                close(channel);
            } else {
                peer->idle.push_back(channel);
            }
        }
        if (--peer->callsOut > 0 || peer->heldReleases.empty()) return;
        releases.swap(peer->heldReleases);
    }
    applyReleases(peer->number, releases);
}

status_t ProcessTransport::unflatten(InMessage& msg, Parcel* parcel) {
    std::vector<uint8_t>& data = HostParcelAccess::data(*parcel);
    if (!msg.owned.empty()) {
        data.swap(msg.owned);  // read from a memory file: already this process's copy
    } else {
        data.assign(msg.data, msg.data + msg.header.dataSize);
    }
    parcel->setDataPosition(0);
    if (msg.header.objectCount == 0) return msg.fds.empty() ? OK : BAD_VALUE;

    size_t nextFd = 0;
    size_t minOffset = 0;
    std::vector<sp<BpBinder>> replaced;  // released after the lock, as in markDead
    std::lock_guard<std::mutex> l(mLock);
    for (uint32_t i = 0; i < msg.header.objectCount; i++) {
        WireObject rec;
        memcpy(&rec, &msg.objects[i], sizeof(rec));
        if (rec.offset % 4 != 0 || rec.offset < minOffset ||
            size_t(rec.offset) + sizeof(FlatBinderObject) > data.size()) {
            return BAD_VALUE;
        }
        minOffset = size_t(rec.offset) + sizeof(FlatBinderObject);
        FlatBinderObject flat{0, FLAT_BINDER_FLAGS, 0, 0};
        if (rec.kind == kObjectFd) {
            if (nextFd >= msg.fds.size()) return BAD_VALUE;
            const int fd = msg.fds[nextFd];
            msg.fds[nextFd++] = -1;
            flat.type = BINDER_TYPE_FD;
            flat.word = uint64_t(uint32_t(fd));
            flat.cookie = 1;
            HostParcelAccess::addFd(*parcel, rec.offset, fd);
        } else if (rec.kind == kObjectBinder) {
            sp<IBinder> binder;
            if ((mHaveNumber || mContextManager) && rec.owner == mSelf) {
                // One of ours coming home: the object itself, never a proxy to it. One
                // that we no longer hold reads as null.
                binder = localObject(rec.id);
                flat.type = BINDER_TYPE_BINDER;
                flat.word = binder == nullptr ? 0 : rec.id;
            } else if (rec.owner == kContextManagerNumber && rec.id != kContextObjectId) {
                // The service manager exports nothing but its context object: any other
                // object of it is made up, and reads as a bad object reads on the board
                // (BAD_TYPE), costing no proxy.
                flat.type = 0;
            } else {
                const auto key = std::make_pair(rec.owner, rec.id);
                sp<BpBinder> proxy;
                auto it = mProxies.find(key);
                if (it != mProxies.end()) proxy = it->second.proxy.promote();
                const bool context =
                        rec.owner == kContextManagerNumber && rec.id == kContextObjectId;
                // A dead proxy stays the object's proxy: its process is not coming back
                // (the service manager's, which comes back with a new link, excepted).
                if (proxy != nullptr && proxy->mPeer->dead && context) {
                    replaced.push_back(std::move(proxy));
                }
                if (proxy == nullptr) {
                    std::shared_ptr<Peer> peer = peerFor(rec.owner);
                    const int32_t handle = context ? 0 : newHandle();
                    proxy = new BpBinder(handle, peer, rec.id);
                    if (peer->dead) {
                        proxy->mAlive = false;
                        proxy->mObitsSent = true;
                    }
                    mProxies[key] = ProxyEntry{proxy.get(), proxy, handle};
                    mHandles[handle] = key;
                }
                // The owner counts a reference only while it lives.
                if (!context && !proxy->mPeer->dead) proxy->mReferences++;
                flat.type = BINDER_TYPE_HANDLE;
                flat.word = uint64_t(uint32_t(proxy->handle()));
                binder = proxy;
            }
            if (binder != nullptr) HostParcelAccess::addBinder(*parcel, rec.offset, binder);
        } else {
            return BAD_VALUE;
        }
        memcpy(data.data() + rec.offset, &flat, sizeof(flat));
    }
    return nextFd == msg.fds.size() ? OK : BAD_VALUE;
}

}  // namespace hostbinder
}  // namespace android
