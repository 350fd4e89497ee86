// The radio key service's callback registry: registration, the fan-out of key events, death
// notices.
#define LOG_TAG "RadioKeyService"

#include "radiokey/RadioKeyService.h"

namespace com {
namespace qv {
namespace radiokey {

using android::binder::Status;

// One entry per client binder: a second registration of the same binder keeps the first
// entry, and its fresh notifier, held by nobody after linkToDeath, is released unused.
Status RadioKeyService::registerRadioKeyCallback(const android::sp<IRadioKeyCallback>& callback) {
    std::lock_guard<std::mutex> guard(mLock);
    android::sp<DeathNotifier> notifier = new DeathNotifier(this, callback);
    android::sp<android::IBinder> binder = android::IInterface::asBinder(callback);
    mCallbacks.emplace(binder, notifier);
    // A client that is already dead makes this fail; its entry then stays, and every call
    // to it fails and is ignored.
    binder->linkToDeath(notifier, nullptr, 0);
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

void RadioKeyService::DeathNotifier::binderDied(const android::wp<android::IBinder>& who) {
    android::sp<RadioKeyService> service = mService.promote();
    if (service != nullptr) service->remove(who);
}

}  // namespace radiokey
}  // namespace qv
}  // namespace com
