// ProcessTransport's calling side: endpoints, proxies, the objects in messages, calls out,
// and the death watch (README.md).
#include "Transport.h"

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include "FlatBinder.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#undef LOG_TAG
// Carries a call on a proxy to the process that owns the object, and converts the objects inside
// parcels to wire records and back. transact flattens the data, sends it to the owner's endpoint
// and, for a two-way call, waits on that connection for the reply and unflattens it. A proxy is
// known by endpoint name and object id; its handle is only this process's number for that pair.
// mLock guards the maps and is taken before an endpoint's own lock; neither is held while waiting
// for a reply or sending obituaries. A link's hang-up or a refused connection ends in
// endpointDied.
#define LOG_TAG "libbinder"

namespace android {

// Records the object in the parcel's table only; unflatten writes the matching FlatBinderObject
// bytes into the data itself.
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
    // The parcel becomes the owner, so unflatten blanks its slot in the message first; otherwise
    // two owners would hold one descriptor.
    obj.ownsFd = true;
    p.mObjects.push_back(obj);
}

namespace hostbinder {

// Runs when the last shared_ptr goes, so no descriptor number here can be reused while a map or a
// call still refers to the endpoint.
Endpoint::~Endpoint() {
    for (int fd : idle) close(fd);
    if (link >= 0) close(link);
}

ProcessTransport& ProcessTransport::get() {
    // Never destroyed: pool threads may still run while the process exits.
    static ProcessTransport* transport = new ProcessTransport();
    return *transport;
}

ProcessTransport::ProcessTransport() {
    const char* dir = getenv("QVHW_DEVICE");
    if (dir != nullptr && dir[0] != '\0') {
        // Trailing slashes are cut but a lone "/" stays: "/run/vm//" gives the instance "/run/vm"
        // and the folder "/run/vm/binder". Unset or empty leaves both strings empty, which
        // endpointFor tests.
        mInstance = dir;
        while (mInstance.size() > 1 && mInstance.back() == '/') mInstance.pop_back();
        mDir = mInstance + "/binder";
    }
}

void ProcessTransport::noInstance() {
    // Said once, when something first needs the instance: in-process use needs none.
    static std::once_flag once;
    std::call_once(once, [] { ALOGE("QVHW_DEVICE is not set: no binder instance to talk to"); });
}

// ---- proxies and endpoints ----

std::shared_ptr<Endpoint> ProcessTransport::endpointFor(const std::string& name) {
    // Called with mLock held.
    auto it = mEndpoints.find(name);
    if (it != mEndpoints.end()) return it->second;
    auto ep = std::make_shared<Endpoint>(name, mDir + "/" + name);
    if (mDir.empty()) noInstance();
    ep->link = mDir.empty() ? -1 : connectEndpoint(ep->path);
    if (ep->link < 0) {
        // Nothing listens there: the process is gone (or never was).
        ep->dead = true;
        // A dead endpoint is returned but not stored in mEndpoints, so the next lookup of the name
        // tries to connect again.
        return ep;
    }
    mEndpoints[name] = ep;
    watchLink(ep);
    return ep;
}

// Returns the existing proxy while it is referenced and its endpoint lives; otherwise builds a new
// one, reusing the handle already given to this name and id. A handle therefore keeps its meaning
// when its proxy is released or the owner restarts.
sp<BpBinder> ProcessTransport::proxyFor(const std::string& name, uint64_t id) {
    // Called with mLock held.
    const auto key = std::make_pair(name, id);
    auto h = mHandleByKey.find(key);
    if (h != mHandleByKey.end()) {
        sp<BpBinder> existing = mProxies[h->second].proxy.promote();
        if (existing != nullptr && !existing->mEndpoint->dead) return existing;
    }
    std::shared_ptr<Endpoint> ep = endpointFor(name);
    int32_t handle;
    if (name == kServiceManagerName && id == kContextObjectId) {
        handle = 0;
    } else if (h != mHandleByKey.end()) {
        handle = h->second;
    } else {
        handle = mNextHandle++;
    }
    sp<BpBinder> proxy = new BpBinder(handle, ep, id);
    if (ep->dead) {
        // A proxy born dead is marked as already reported and stays out of ep->proxies, so
        // endpointDied does not send its obituary.
        proxy->mAlive = false;
        proxy->mObitsSent = true;
    } else {
        std::lock_guard<std::mutex> l(ep->lock);
        ep->proxies.push_back(proxy);
    }
    mHandleByKey[key] = handle;
    mProxies[handle] = ProxyEntry{name, id, proxy};
    return proxy;
}

// Handle 0 goes through proxyFor, which replaces a proxy whose endpoint died. Any other handle
// returns its current proxy even if dead, and rebuilds it from the stored name and id only once
// nobody holds it. An unknown handle gives nullptr.
sp<IBinder> ProcessTransport::proxyForHandle(int32_t handle) {
    std::lock_guard<std::mutex> l(mLock);
    if (handle == 0) {
        if (mContextManager) return mContextObject;
        return proxyFor(kServiceManagerName, kContextObjectId);
    }
    auto it = mProxies.find(handle);
    if (it == mProxies.end()) return nullptr;
    sp<BpBinder> proxy = it->second.proxy.promote();
    if (proxy != nullptr) return proxy;
    return proxyFor(it->second.endpoint, it->second.id);
}

void ProcessTransport::resetContextProxy() {
    std::shared_ptr<Endpoint> ep;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mEndpoints.find(kServiceManagerName);
        if (it == mEndpoints.end()) return;
        // The copy keeps the endpoint alive after mLock is released; endpointDied takes that
        // non-recursive lock itself.
        ep = it->second;
    }
    endpointDied(ep);
}

void ProcessTransport::endpointDied(const std::shared_ptr<Endpoint>& ep) {
    std::vector<sp<BpBinder>> proxies;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mEndpoints.find(ep->name);
        // By the time a late report comes in, a new endpoint may be registered under the same
        // name; comparing pointers keeps that one in the map.
        if (it != mEndpoints.end() && it->second == ep) mEndpoints.erase(it);
        // Stop watching before the link can be closed, or a reused descriptor number could be
        // matched to this old endpoint.
        if (mWatchFd >= 0 && ep->link >= 0 && mWatched.count(ep->link)) {
            epoll_ctl(mWatchFd, EPOLL_CTL_DEL, ep->link, nullptr);
            mWatched.erase(ep->link);
        }
        std::lock_guard<std::mutex> el(ep->lock);
        // Being marked dead is not enough to stop: a failed one-way send sets the flag without
        // telling the proxies. Only a dead endpoint with an empty list has nothing left to do.
        if (ep->dead.exchange(true) && ep->proxies.empty()) return;
        for (const wp<BpBinder>& w : ep->proxies) {
            sp<BpBinder> p = w.promote();
            if (p != nullptr) proxies.push_back(p);
        }
        ep->proxies.clear();
    }
    // Sent with both locks released, since code run by an obituary may call back into the
    // transport and need mLock.
    for (const sp<BpBinder>& p : proxies) p->sendObituary();
}

void ProcessTransport::watchLink(const std::shared_ptr<Endpoint>& ep) {
    // Called with mLock held.
    if (mWatchFd < 0) {
        mWatchFd = epoll_create1(EPOLL_CLOEXEC);
        // Without a watch, a death is noticed only when a call fails.
        if (mWatchFd < 0) return;
        std::thread([this] { watchLoop(); }).detach();
    }
    epoll_event ev{};
    // The peer never writes on the link: readable means it hung up.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = ep->link;
    // The caller holds mLock until the map entry is in, so watchLoop cannot look up an early event
    // before it exists.
    if (epoll_ctl(mWatchFd, EPOLL_CTL_ADD, ep->link, &ev) == 0) mWatched[ep->link] = ep;
}

void ProcessTransport::watchLoop() {
    for (;;) {
        epoll_event events[16];
        int n = epoll_wait(mWatchFd, events, 16, -1);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; i++) {
            std::shared_ptr<Endpoint> ep;
            {
                std::lock_guard<std::mutex> l(mLock);
                auto it = mWatched.find(events[i].data.fd);
                // Another thread may have run endpointDied after epoll_wait returned; its entry is
                // then gone and the event is stale.
                if (it == mWatched.end()) continue;
                ep = it->second;
            }
            endpointDied(ep);
        }
    }
}

// ---- objects in parcels ----

sp<IBinder> ProcessTransport::localObject(uint64_t id) {
    // Called with mLock held.
    if (mContextManager && id == kContextObjectId) return mContextObject;
    auto it = mExports.find(id);
    return it == mExports.end() ? nullptr : it->second;
}

status_t ProcessTransport::flatten(const Parcel& parcel, OutMessage* msg) {
    const size_t count = HostParcelAccess::objectCount(parcel);
    if (count == 0) return OK;
    for (size_t i = 0; i < count; i++) {
        const sp<IBinder>& binder = HostParcelAccess::objectBinder(parcel, i);
        // A local object is sent as this process's endpoint name and an id, so the endpoint must
        // be ready before any record is built. This is done before mLock is taken.
        if (binder != nullptr && binder->localBinder() != nullptr && !ensureListening(false)) {
            return FAILED_TRANSACTION;
        }
    }
    // Records go out in the order of their place in the data, as the receiver expects,
    // even when the writer went back to fill in an object.
    std::vector<size_t> order(count);
    // Sorts indexes, leaving the parcel untouched: objects added at offsets 0, 96 and 48 go out in
    // the order 0, 2, 1.
    for (size_t i = 0; i < count; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return HostParcelAccess::objectOffset(parcel, a) <
               HostParcelAccess::objectOffset(parcel, b);
    });
    bool exported = false;
    std::unique_lock<std::mutex> l(mLock);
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
            // The descriptor's place in this list pairs it with its record: the nth descriptor
            // record takes the nth entry. The parcel still owns it.
            msg->fds.push_back(fd);
        } else if (BBinder* local = binder->localBinder()) {
            FlatBinderObject flat;
            memcpy(&flat, parcel.data() + offset, sizeof(flat));
            rec.kind = kObjectBinder;
            rec.id = flat.word;
            if (mContextManager && binder == mContextObject) {
                // The context object travels under its fixed id and needs no entry in mExports,
                // because localObject finds it by that id.
                rec.id = kContextObjectId;
            } else {
                // Held for the life of the process: other processes may keep proxies.
                mExports.emplace(rec.id, sp<IBinder>(local));
                exported = true;
            }
            snprintf(rec.endpoint, sizeof(rec.endpoint), "%s", mSelfName.c_str());
        } else {
            BpBinder* proxy = binder->remoteBinder();
            rec.kind = kObjectBinder;
            // Names the owner's endpoint, not ours, so the receiver connects to the owner directly
            // and calls do not pass through this process.
            rec.id = proxy->mObject;
            snprintf(rec.endpoint, sizeof(rec.endpoint), "%s", proxy->mEndpoint->name.c_str());
        }
        msg->objects.push_back(rec);
    }
    if (exported && !mPoolStarted) {
        // A process that hands out an object must serve calls to it.
        mPoolStarted = true;
        l.unlock();
        spawnThread();
    }
    return OK;
}

status_t ProcessTransport::unflatten(InMessage& msg, Parcel* parcel) {
    std::vector<uint8_t>& data = HostParcelAccess::data(*parcel);
    // Copied because msg.data points into the thread's receive buffer, which its next receive
    // overwrites.
    data.assign(msg.data, msg.data + msg.header.dataSize);
    parcel->setDataPosition(0);
    if (msg.header.objectCount == 0) return msg.fds.empty() ? OK : BAD_VALUE;

    size_t nextFd = 0;
    size_t minOffset = 0;
    std::lock_guard<std::mutex> l(mLock);
    for (uint32_t i = 0; i < msg.header.objectCount; i++) {
        WireObject rec;
        // Records follow data of any length and may be misaligned, hence the copy.
        memcpy(&rec, &msg.objects[i], sizeof(rec));
        // Offsets must rise without overlap and leave room for a whole object, so no record can
        // overwrite an earlier one or write past the data.
        if (rec.offset % 4 != 0 || rec.offset < minOffset ||
            size_t(rec.offset) + sizeof(FlatBinderObject) > data.size()) {
            return BAD_VALUE;
        }
        minOffset = size_t(rec.offset) + sizeof(FlatBinderObject);
        FlatBinderObject flat{0, FLAT_BINDER_FLAGS, 0, 0};
        if (rec.kind == kObjectFd) {
            if (nextFd >= msg.fds.size()) return BAD_VALUE;
            const int fd = msg.fds[nextFd];
            // Ownership moves to the parcel: closeFds skips -1, while descriptors not yet taken
            // are still closed with the message.
            msg.fds[nextFd++] = -1;
            flat.type = BINDER_TYPE_FD;
            flat.word = uint64_t(uint32_t(fd));
            flat.cookie = 1;
            HostParcelAccess::addFd(*parcel, rec.offset, fd);
        } else if (rec.kind == kObjectBinder) {
            rec.endpoint[kEndpointNameMax] = '\0';
            // The name becomes part of a socket path in endpointFor, so it is checked before any
            // lookup.
            if (!validEndpointName(rec.endpoint, kEndpointNameMax)) return BAD_VALUE;
            sp<IBinder> binder;
            if (!mSelfName.empty() && mSelfName == rec.endpoint) {
                // One of ours coming home: the object itself, never a proxy to it.
                binder = localObject(rec.id);
                if (binder == nullptr) return BAD_VALUE;
                flat.type = BINDER_TYPE_BINDER;
                flat.word = rec.id;
            } else {
                sp<BpBinder> proxy = proxyFor(rec.endpoint, rec.id);
                flat.type = BINDER_TYPE_HANDLE;
                // Handles differ between processes, so the parcel gets the number this process
                // uses.
                flat.word = uint64_t(uint32_t(proxy->handle()));
                binder = proxy;
            }
            HostParcelAccess::addBinder(*parcel, rec.offset, binder);
        } else {
            return BAD_VALUE;
        }
        memcpy(data.data() + rec.offset, &flat, sizeof(flat));
    }
    // Descriptors that no record claimed make the message invalid.
    return nextFd == msg.fds.size() ? OK : BAD_VALUE;
}

// ---- calls out ----

status_t ProcessTransport::transact(BpBinder* proxy, const std::shared_ptr<Endpoint>& ep,
                                    uint64_t object, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags) {
    // A two-way call has a connection to itself from request to reply, so calls from several
    // threads can overlap. One-way calls share the link and do not wait for an answer.
    if (ep->dead) return DEAD_OBJECT;
    OutMessage out;
    out.header.magic = kWireMagic;
    out.header.kind = kTransaction;
    out.header.code = code;
    out.header.flags = flags;
    out.header.target = object;
    out.header.dataSize = uint32_t(data.dataSize());
    out.data = data.data();
    status_t err = flatten(data, &out);
    if (err != OK) return err;
    out.header.objectCount = uint32_t(out.objects.size());

    if (flags & IBinder::FLAG_ONEWAY) {
        // Held across the send, so that calls from several threads enter the link one at a time.
        std::lock_guard<std::mutex> l(ep->lock);
        if (ep->link < 0) return DEAD_OBJECT;
        // Never waits for the receiver: a full queue fails like the platform's
        // exhausted async buffer.
        err = sendMessage(ep->link, out, true);
        if (err == WOULD_BLOCK) {
            ALOGW("one-way call %u to %s dropped: receiver queue full", code, ep->name.c_str());
            return FAILED_TRANSACTION;
        }
        // Only the flag is set, as endpointDied would take ep->lock again; the proxies are told
        // when it next runs for this endpoint.
        if (err == DEAD_OBJECT) ep->dead = true;
        return err;
    }

    int fd = -1;
    {
        // Covers only the idle list, so a slow call does not hold up others; if none is free a new
        // connection is made.
        std::lock_guard<std::mutex> l(ep->lock);
        if (!ep->idle.empty()) {
            fd = ep->idle.back();
            ep->idle.pop_back();
        }
    }
    if (fd < 0) fd = connectEndpoint(ep->path);
    if (fd < 0) {
        // Refused or gone: nothing listens there any more. Anything else (out of
        // descriptors here) says nothing about the other process.
        if (errno != ECONNREFUSED && errno != ENOENT) return FAILED_TRANSACTION;
        endpointDied(ep);
        return DEAD_OBJECT;
    }
    err = sendMessage(fd, out, false);
    InMessage in;
    if (err == OK) err = receiveMessage(fd, &in, false);
    if (err == OK && in.header.kind != kReply) err = BAD_VALUE;
    // Whatever failed, the connection is not reused: a late reply left in it could be taken for
    // the answer to the next call.
    if (err != OK) {
        close(fd);
        if (err == DEAD_OBJECT) {
            // The connection only closes when the process does.
            endpointDied(ep);
        }
        return err;
    }
    {
        // Goes back before the remote status is looked at, because even a failed call has had its
        // full reply and left the connection in step.
        std::lock_guard<std::mutex> l(ep->lock);
        ep->idle.push_back(fd);
    }
    const status_t remote = status_t(in.header.code);
    if (remote != OK) return remote;
    if (reply != nullptr) {
        // The parcel is emptied first because unflatten appends to its object table, and again on
        // failure so that the caller never sees a half-filled reply.
        reply->freeData();
        err = unflatten(in, reply);
        if (err != OK) reply->freeData();
    }
    (void)proxy;
    return err;
}

}  // namespace hostbinder
}  // namespace android
