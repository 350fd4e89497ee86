// The radio key service's callback registry: registration, the fan-out of key events, death
// notices, the dump of its size.
#define LOG_TAG "RadioKeyService"

#include "radiokey/RadioKeyService.h"

#include <stdio.h>

namespace com {
namespace qv {
namespace radiokey {

using android::binder::Status;

// One entry per live client binder: a second registration of the same binder keeps the
// first entry, and its fresh notifier, held by nobody after linkToDeath, is released unused.
Status RadioKeyService::registerRadioKeyCallback(const android::sp<IRadioKeyCallback>& callback) {
    std::lock_guard<std::mutex> guard(mLock);
    android::sp<DeathNotifier> notifier = new DeathNotifier(this, callback);
    android::sp<android::IBinder> binder = android::IInterface::asBinder(callback);
    const auto [entry, added] = mCallbacks.emplace(binder, notifier);
    // DEAD_OBJECT: the client died before its registration was served. No death notice
    // will ever come for it, so an entry made now would stay for the life of the service
    // and be called with every event; it is not kept. The reply stays OK: nobody is left
    // to read it. Other failures keep the entry: a callback in this process cannot be
    // linked (INVALID_OPERATION) but lives as long as the service. An entry made by an
    // earlier registration was linked then, and its death notice removes it.
    if (binder->linkToDeath(notifier, nullptr, 0) == android::DEAD_OBJECT && added) {
        mCallbacks.erase(entry);
    }
    return Status::ok();
}

// The calls are one-way, so holding mLock over the walk never waits for a client, and a
// client calling back into the service from its handler cannot block it.
void RadioKeyService::onClick(int32_t value1, int32_t value2, int32_t value3, int32_t rssi) {
    std::lock_guard<std::mutex> guard(mLock);
    for (const auto& entry : mCallbacks) {
        android::sp<android::IBinder> binder = entry.first;
        android::sp<DeathNotifier> notifier = entry.second;
        // A failing call (a dead client whose notice is still on its way) is ignored.
        notifier->mCallback->onClick(value1, value2, value3, rssi);
    }
}

void RadioKeyService::remove(const android::wp<android::IBinder>& who) {
    std::lock_guard<std::mutex> guard(mLock);
    android::sp<android::IBinder> binder = who.promote();
    auto it = mCallbacks.find(binder);
    if (it == mCallbacks.end()) return;
    android::sp<DeathNotifier> notifier = it->second;
    notifier->mCallback.clear();
    mCallbacks.erase(it);
}

// The binder dump request (the platform's dumpsys): the registry's size, the one state of
// the service that clients shape, so that it can be watched from outside.
android::status_t RadioKeyService::dump(int fd, const android::Vector<android::String16>&) {
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        count = mCallbacks.size();
    }
    dprintf(fd, "registered callbacks: %zu\n", count);
    return android::OK;
}

void RadioKeyService::DeathNotifier::binderDied(const android::wp<android::IBinder>& who) {
    android::sp<RadioKeyService> service = mService.promote();
    if (service != nullptr) service->remove(who);
}

}  // namespace radiokey
}  // namespace qv
}  // namespace com
