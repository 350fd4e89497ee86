// Reaching the instance's services, and the binder under the typed verbs' proxies.
#include "ServiceCall.h"

#include <binder/HostInstance.h>
#include <utils/String8.h>

#include <chrono>
#include <thread>

#include "Board.h"
#include "Command.h"

namespace qvhwctl {

namespace {

std::string gBoardFailure;

}  // namespace

const std::string& boardFailure() {
    return gBoardFailure;
}

android::sp<android::IServiceManager> serviceManager(bool quiet, bool services) {
    // The board is checked before the first binder call, whose own wait for a service
    // manager has no bound; and no call goes to services that a booting daemon holds.
    if (!waitForBoard(&gBoardFailure, services)) {
        if (!quiet) error(gBoardFailure);
        return nullptr;
    }
    return android::defaultServiceManager();
}

android::sp<android::IBinder> findService(const android::String16& name) {
    android::sp<android::IServiceManager> sm = serviceManager();
    if (sm == nullptr) return nullptr;
    const std::string shown = android::String8(name).c_str();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceWaitMs);
    bool said = false;
    for (;;) {
        android::sp<android::IBinder> service = sm->checkService(name);
        if (service != nullptr) return service;
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (!said) {
            error("waiting for service " + shown + "...");
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error("service " + shown + " is not registered on the board in " + instanceDir() +
          " (gave up after " + std::to_string(kServiceWaitMs / 1000) +
          " s; is qvhwd still starting? see " + toolCommand("logcat") + ")");
    return nullptr;
}

Exchange ServiceLink::takeExchange() {
    Exchange last = mLast;
    mLast = Exchange();
    return last;
}

const android::String16& ServiceLink::getInterfaceDescriptor() const {
    return mService->getInterfaceDescriptor();
}

bool ServiceLink::isBinderAlive() const {
    return mService->isBinderAlive();
}

android::status_t ServiceLink::pingBinder() {
    return mService->pingBinder();
}

android::status_t ServiceLink::dump(int fd, const android::Vector<android::String16>& args) {
    return mService->dump(fd, args);
}

android::status_t ServiceLink::transact(uint32_t code, const android::Parcel& data,
                                        android::Parcel* reply, uint32_t flags) {
    mLast = Exchange();
    mLast.sent = true;
    mLast.transport = mService->transact(code, data, reply, flags);
    if (mLast.transport == android::OK && reply != nullptr) {
        const size_t start = reply->dataPosition();
        mLast.header = mLast.answer.readFromParcel(*reply);
        reply->setDataPosition(start);
    }
    return mLast.transport;
}

android::status_t ServiceLink::linkToDeath(const android::sp<DeathRecipient>& recipient,
                                           void* cookie, uint32_t flags) {
    return mService->linkToDeath(recipient, cookie, flags);
}

android::status_t ServiceLink::unlinkToDeath(const android::wp<DeathRecipient>& recipient,
                                             void* cookie, uint32_t flags,
                                             android::wp<DeathRecipient>* outRecipient) {
    return mService->unlinkToDeath(recipient, cookie, flags, outRecipient);
}

}  // namespace qvhwctl
