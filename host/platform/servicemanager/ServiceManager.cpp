// ServiceManager: add, check/get and list, with the platform's refusals and replies.
#include "ServiceManager.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <utils/String8.h>

#include <set>
#include <vector>

#undef LOG_TAG
// Keeps a table of named binders and answers four service manager transactions on it. onTransact()
// checks the interface token, takes the caller's uid and hands the parcel to add(), list() or
// find(). The table is mServices, guarded by mLock; an entry leaves it when binderDied() reports
// its binder dead or when add() cannot link to a new one. erase() and binderDied() lock mLock
// themselves, and std::mutex is not recursive, so neither may be entered by a thread that already
// holds it.
#define LOG_TAG "servicemanager"

namespace android {

namespace {
constexpr uid_t kRootUid = 0;
}  // namespace

namespace {
std::mutex gRegistriesLock;
std::set<ServiceManager*>* gRegistries = new std::set<ServiceManager*>();  // never freed
}  // namespace

ProcessWatch& ServiceManager::watch() {
    // Never destroyed: its thread may report an exit while the process ends.
    static ProcessWatch* exits = new ProcessWatch([](pid_t pid) {
        std::lock_guard<std::mutex> l(gRegistriesLock);
        for (ServiceManager* registry : *gRegistries) registry->registrantExited(pid);
    });
    return *exits;
}

ServiceManager::ServiceManager(std::unique_ptr<Access> access)
    : mAccess(std::move(access)), mWatch(watch()) {
    std::lock_guard<std::mutex> l(gRegistriesLock);
    gRegistries->insert(this);
}

ServiceManager::~ServiceManager() {
    {
        std::lock_guard<std::mutex> l(gRegistriesLock);
        gRegistries->erase(this);
    }
    for (const auto& r : mNamesPerRegistrant) mWatch.unwatch(r.first);
}

// checkInterface() compares the token at the head of a request with this string, so clients must
// write the same one.
const String16& ServiceManager::getInterfaceDescriptor() const {
    static const String16 descriptor("android.os.IServiceManager");
    return descriptor;
}

// Compares full uids, unlike canRegister(): 101000 may register a free name, as 101000 % 100000 =
// 1000, but may not replace one held by 1000.
bool ServiceManager::canReplace(uid_t holder, uid_t uid) {
    return uid == holder || uid == kRootUid;
}

size_t ServiceManager::nameCount() {
    std::lock_guard<std::mutex> l(mLock);
    return mServices.size();
}

status_t ServiceManager::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags) {
    switch (code) {
        case IServiceManager::GET_SERVICE_TRANSACTION:
        case IServiceManager::CHECK_SERVICE_TRANSACTION:
        case IServiceManager::ADD_SERVICE_TRANSACTION:
        case IServiceManager::LIST_SERVICES_TRANSACTION:
            break;
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
    // Every refusal is -1 (PERMISSION_DENIED), as the platform's service manager answers.
    if (!data.checkInterface(this)) return PERMISSION_DENIED;
    const Access::CallingContext caller{IPCThreadState::self()->getCallingPid(),
                                        IPCThreadState::self()->getCallingUid()};
    switch (code) {
        case IServiceManager::ADD_SERVICE_TRANSACTION:
            return add(data, reply, caller);
        case IServiceManager::LIST_SERVICES_TRANSACTION:
            return list(data, reply, caller);
        default:
            return find(data, reply, caller);
    }
}

status_t ServiceManager::add(const Parcel& data, Parcel* reply,
                             const Access::CallingContext& caller) {
    String16 name;
    sp<IBinder> binder;
    int32_t allowIsolated = 0;
    int32_t dumpPriority = 0;
    if (data.readString16(&name) != OK || data.readStrongBinder(&binder) != OK ||
        data.readInt32(&allowIsolated) != OK || data.readInt32(&dumpPriority) != OK) {
        return PERMISSION_DENIED;
    }
    const String8 name8(name);
    const int uid = int(caller.uid);
    if (name.size() == 0 || name.size() > kMaxNameLength) {
        ALOGE("add_service('%s') uid=%d - BAD NAME", name8.string(), uid);
        return PERMISSION_DENIED;
    }
    if (!mAccess->canAdd(caller, name)) {
        ALOGE("add_service('%s') uid=%d - PERMISSION DENIED", name8.string(), uid);
        return PERMISSION_DENIED;
    }
    sp<IBinder> displaced;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mServices.find(name);
        const bool mayReplace = it == mServices.end() || canReplace(it->second.holder, caller.uid);
        // The name goes when the process that registered it does; a registrant that cannot
        // be watched would leave it behind for good.
        if (mayReplace && mNamesPerRegistrant.count(caller.pid) == 0 && !mWatch.watch(caller.pid)) {
            ALOGE("add_service('%s') uid=%d pid=%d - REGISTRANT NOT WATCHABLE", name8.string(), uid,
                  int(caller.pid));
            return PERMISSION_DENIED;
        }
        if (it == mServices.end()) {
            size_t& held = mNamesPerUid[caller.uid];
            if (held >= kMaxNamesPerUid || mServices.size() >= kMaxNames) {
                ALOGE("add_service('%s') uid=%d - TOO MANY NAMES (%zu of this uid, %zu in all)",
                      name8.string(), uid, held, mServices.size());
                if (held == 0) mNamesPerUid.erase(caller.uid);
                if (mNamesPerRegistrant.count(caller.pid) == 0) mWatch.unwatch(caller.pid);
                return PERMISSION_DENIED;
            }
            held++;
            const uint64_t order = mNextOrder++;
            mServices.emplace(name, Entry{binder, caller.uid, caller.pid, allowIsolated != 0,
                                          dumpPriority, order});
            countRegistrant(caller.pid, 1);
            mOrder.emplace(order, name);
        } else {
            // Another user's process must not take over a name: its callers would talk to
            // the impostor and trust what it answers.
            if (!canReplace(it->second.holder, caller.uid)) {
                ALOGE("add_service('%s') uid=%d - PERMISSION DENIED, held by uid %d",
                      name8.string(), uid, int(it->second.holder));
                return PERMISSION_DENIED;
            }
            ALOGI("add_service('%s') uid=%d - ALREADY REGISTERED, OVERRIDE", name8.string(), uid);
            Entry& e = it->second;
            displaced = e.binder;
            if (e.holder != caller.uid) {
                if (--mNamesPerUid[e.holder] == 0) mNamesPerUid.erase(e.holder);
                mNamesPerUid[caller.uid]++;
            }
            countRegistrant(caller.pid, 1);
            countRegistrant(e.registrant, -1);
            e = Entry{binder, caller.uid, caller.pid, allowIsolated != 0, dumpPriority, e.order};
        }
    }
    // Each registration holds one link on its binder, so that the name is freed when the
    // binder's process dies; a binder that is replaced gives its link back.
    if (displaced != nullptr && displaced->remoteBinder() != nullptr) {
        displaced->unlinkToDeath(this);
    }
    if (binder->remoteBinder() != nullptr && binder->linkToDeath(this) != OK) {
        // Died before the link held, so no obituary will come for it.
        std::lock_guard<std::mutex> l(mLock);
        auto it = mServices.find(name);
        if (it != mServices.end() && it->second.binder == binder) eraseLocked(it);
        ALOGE("add_service('%s') uid=%d - DEAD BINDER", name8.string(), uid);
        return PERMISSION_DENIED;
    }
    reply->writeInt32(0);
    return OK;
}

status_t ServiceManager::find(const Parcel& data, Parcel* reply,
                              const Access::CallingContext& caller) {
    String16 name;
    if (data.readString16(&name) != OK) return PERMISSION_DENIED;
    sp<IBinder> binder;
    if (mAccess->canFind(caller, name)) {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mServices.find(name);
        if (it != mServices.end() &&
            (!Access::isIsolated(caller.uid) || it->second.allowIsolated)) {
            binder = it->second.binder;
        }
    }
    if (binder != nullptr) {
        reply->writeStrongBinder(binder);
    } else {
        // What the platform answers for a name it cannot resolve: a bare zero.
        reply->writeInt32(0);
    }
    return OK;
}

status_t ServiceManager::list(const Parcel& data, Parcel* reply,
                              const Access::CallingContext& caller) {
    int32_t n = 0;
    int32_t priority = 0;
    if (data.readInt32(&n) != OK || data.readInt32(&priority) != OK || n < 0 ||
        !mAccess->canList(caller)) {
        return PERMISSION_DENIED;
    }
    std::lock_guard<std::mutex> l(mLock);
    for (auto o = mOrder.rbegin(); o != mOrder.rend(); ++o) {
        const Entry& e = mServices.at(o->second);
        if ((e.dumpPriority & priority) == 0) continue;
        if (n-- == 0) {
            reply->writeString16(o->second);
            return OK;
        }
    }
    return PERMISSION_DENIED;
}

void ServiceManager::countRegistrant(pid_t pid, int delta) {
    size_t& names = mNamesPerRegistrant[pid];
    names += delta;
    if (names != 0) return;
    mNamesPerRegistrant.erase(pid);
    mWatch.unwatch(pid);
}

void ServiceManager::eraseLocked(std::map<String16, Entry>::iterator it) {
    countRegistrant(it->second.registrant, -1);
    auto held = mNamesPerUid.find(it->second.holder);
    if (held != mNamesPerUid.end() && --held->second == 0) mNamesPerUid.erase(held);
    mOrder.erase(it->second.order);
    mServices.erase(it);
}

void ServiceManager::binderDied(const wp<IBinder>& who) {
    std::lock_guard<std::mutex> l(mLock);
    // Only the entries that still hold the dead binder: a name re-registered since then
    // belongs to its new holder.
    for (auto it = mServices.begin(); it != mServices.end();) {
        auto next = std::next(it);
        if (it->second.binder.get() == who.unsafe_get()) {
            ALOGI("service '%s' died, name freed", String8(it->first).string());
            eraseLocked(it);
        }
        it = next;
    }
}

void ServiceManager::registrantExited(pid_t pid) {
    std::vector<sp<IBinder>> released;  // let go of after the lock: a release calls out
    {
        std::lock_guard<std::mutex> l(mLock);
        for (auto it = mServices.begin(); it != mServices.end();) {
            auto next = std::next(it);
            if (it->second.registrant == pid) {
                ALOGI("service '%s': its registrant %d exited, name freed",
                      String8(it->first).string(), int(pid));
                released.push_back(it->second.binder);
                eraseLocked(it);
            }
            it = next;
        }
    }
    for (const sp<IBinder>& b : released) {
        if (b->remoteBinder() != nullptr) b->unlinkToDeath(this);
    }
}

}  // namespace android
