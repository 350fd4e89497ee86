// ServiceManager: add, check/get and list, with the platform's refusals and replies.
#include "ServiceManager.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <utils/String8.h>

#include <algorithm>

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
constexpr uid_t kPerUserRange = 100000;
constexpr uid_t kFirstAppUid = 10000;
constexpr uid_t kFirstIsolatedUid = 99000;
constexpr uid_t kLastIsolatedUid = 99999;

}  // namespace

// checkInterface() compares the token at the head of a request with this string, so clients must
// write the same one.
const String16& ServiceManager::getInterfaceDescriptor() const {
    static const String16 descriptor("android.os.IServiceManager");
    return descriptor;
}

// The remainder drops the Android user, so an app of a secondary user is refused too: 110005 %
// 100000 = 10005, which is not below 10000. Isolated uids fail the same test.
bool ServiceManager::canRegister(uid_t uid) {
    return uid % kPerUserRange < kFirstAppUid;
}

// Compares full uids, unlike canRegister(): 101000 may register a free name, as 101000 % 100000 =
// 1000, but may not replace one held by 1000.
bool ServiceManager::canReplace(uid_t holder, uid_t uid) {
    return uid == holder || uid == kRootUid;
}

// Both bounds count as isolated, for whichever user: 199500 gives 99500 and matches.
bool ServiceManager::isIsolated(uid_t uid) {
    const uid_t app = uid % kPerUserRange;
    return app >= kFirstIsolatedUid && app <= kLastIsolatedUid;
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
    const uid_t uid = IPCThreadState::self()->getCallingUid();
    switch (code) {
        case IServiceManager::ADD_SERVICE_TRANSACTION:
            return add(data, reply, uid);
        case IServiceManager::LIST_SERVICES_TRANSACTION:
            return list(data, reply);
        default:
            // Get and check are answered alike and at once; this side never waits for a name to
            // appear.
            return find(data, reply, uid);
    }
}

status_t ServiceManager::add(const Parcel& data, Parcel* reply, uid_t uid) {
    String16 name;
    sp<IBinder> binder;
    int32_t allowIsolated = 0;
    int32_t dumpPriority = 0;
    // The reads must keep the order in which the client writes the fields. The binder is
    // dereferenced below, which relies on a missing one being refused here.
    if (data.readString16(&name) != OK || data.readStrongBinder(&binder) != OK ||
        data.readInt32(&allowIsolated) != OK || data.readInt32(&dumpPriority) != OK) {
        return PERMISSION_DENIED;
    }
    const String8 name8(name);
    // Lengths 1 to 127 pass, counted in UTF-16 units and not in the bytes of name8.
    if (name.size() == 0 || name.size() > kMaxNameLength) {
        ALOGE("add_service('%s') uid=%d - BAD NAME", name8.string(), int(uid));
        return PERMISSION_DENIED;
    }
    if (!canRegister(uid)) {
        ALOGE("add_service('%s') uid=%d - PERMISSION DENIED", name8.string(), int(uid));
        return PERMISSION_DENIED;
    }
    sp<IBinder> displaced;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto it = std::find_if(mServices.begin(), mServices.end(),
                               [&](const Entry& e) { return e.name == name; });
        if (it == mServices.end()) {
            mServices.insert(mServices.begin(),
                             Entry{name, binder, uid, allowIsolated != 0, dumpPriority});
        } else {
            // Another user's process must not take over a name: its callers would talk to
            // the impostor and trust what it answers.
            if (!canReplace(it->holder, uid)) {
                ALOGE("add_service('%s') uid=%d - PERMISSION DENIED, held by uid %d",
                      name8.string(), int(uid), int(it->holder));
                return PERMISSION_DENIED;
            }
            ALOGI("add_service('%s') uid=%d - ALREADY REGISTERED, OVERRIDE", name8.string(),
                  int(uid));
            // Keeps the old binder alive past the overwrite, so that it can be unlinked once mLock
            // is released. The entry is overwritten in place, so a replaced name keeps its
            // position in the list.
            displaced = it->binder;
            *it = Entry{name, binder, uid, allowIsolated != 0, dumpPriority};
        }
    }
    // Each registration holds one link on its binder, so that the name is freed when the
    // holder's process dies; a binder that is replaced gives its link back.
    if (displaced != nullptr && displaced->remoteBinder() != nullptr) {
        displaced->unlinkToDeath(this);
    }
    // Only proxies are linked; a binder local to this process has no remoteBinder() and is
    // accepted without a link. On failure the removal matches the binder as well as the name,
    // because another thread may have replaced the entry since mLock was released.
    if (binder->remoteBinder() != nullptr && binder->linkToDeath(this) != OK) {
        // Died before the link held, so no obituary will come for it.
        erase(name, binder);
        ALOGE("add_service('%s') uid=%d - DEAD BINDER", name8.string(), int(uid));
        return PERMISSION_DENIED;
    }
    reply->writeInt32(0);
    return OK;
}

status_t ServiceManager::find(const Parcel& data, Parcel* reply, uid_t uid) {
    String16 name;
    if (data.readString16(&name) != OK) return PERMISSION_DENIED;
    sp<IBinder> binder;
    {
        std::lock_guard<std::mutex> l(mLock);
        for (const Entry& e : mServices) {
            if (e.name == name) {
                // A name withheld from an isolated caller gets the same reply as an unknown one.
                if (!isIsolated(uid) || e.allowIsolated) binder = e.binder;
                break;
            }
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

status_t ServiceManager::list(const Parcel& data, Parcel* reply) {
    int32_t n = 0;
    int32_t priority = 0;
    if (data.readInt32(&n) != OK || data.readInt32(&priority) != OK || n < 0) {
        return PERMISSION_DENIED;
    }
    std::lock_guard<std::mutex> l(mLock);
    for (const Entry& e : mServices) {
        if ((e.dumpPriority & priority) == 0) continue;
        // n counts only entries that pass the priority mask. With n = 1 and two matches, the first
        // lowers n to 0 and the second is returned.
        if (n-- == 0) {
            reply->writeString16(e.name);
            return OK;
        }
    }
    // An index past the last match ends here too, which tells a client counting up from 0 that the
    // list is complete.
    return PERMISSION_DENIED;
}

void ServiceManager::erase(const String16& name, const sp<IBinder>& binder) {
    std::lock_guard<std::mutex> l(mLock);
    mServices.erase(
            std::remove_if(mServices.begin(), mServices.end(),
                           [&](const Entry& e) { return e.name == name && e.binder == binder; }),
            mServices.end());
}

void ServiceManager::binderDied(const wp<IBinder>& who) {
    std::lock_guard<std::mutex> l(mLock);
    // Only the entries that still hold the dead binder: a name re-registered since then
    // belongs to its new holder.
    mServices.erase(std::remove_if(mServices.begin(), mServices.end(),
                                   [&](const Entry& e) {
                                       // The raw pointer is only compared, never dereferenced. The
                                       // entry's strong reference keeps that address from being
                                       // reused by another binder.
                                       if (e.binder.get() != who.unsafe_get()) return false;
                                       ALOGI("service '%s' died, name freed",
                                             String8(e.name).string());
                                       return true;
                                   }),
                    mServices.end());
}

}  // namespace android
