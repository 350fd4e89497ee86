// Reaching the instance's services, and one checked call to one, for qvhwctl's verbs.
#include "ServiceCall.h"

#include <binder/HostInstance.h>
#include <binder/Status.h>
#include <utils/String8.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Command.h"
#include "ServiceOutput.h"

namespace qvhwctl {

// Finds the instance's service manager and a service in it within bounded waits, then relays a
// proxy's calls to that service while recording how each one went. findService() gets its manager
// from serviceManager(), and the binder it returns is what a ServiceLink wraps. The link's mLast
// carries one call's outcome from transact() to takeExchange(), so each call's record has to be
// taken before the next call overwrites it.
android::sp<android::IServiceManager> serviceManager(bool quiet) {
    // The endpoint is checked before the first binder call, whose own wait for a service
    // manager has no bound.
    const std::string dir = instanceDir();
    if (!dir.empty() && android::hostbinder::waitForServiceManager(dir, kServiceManagerWaitMs)) {
        return android::defaultServiceManager();
    }
    if (!quiet)
        error("no board runs in " + dir +
              " (its service manager does not answer): " + noBoardHint());
    return nullptr;
}

android::sp<android::IBinder> findService(const android::String16& name) {
    android::sp<android::IServiceManager> sm = serviceManager();
    if (sm == nullptr) return nullptr;
    const std::string shown = android::String8(name).c_str();
    // The steady clock keeps the wait at 5000 ms even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceWaitMs);
    bool said = false;
    for (;;) {
        // Looked up before the deadline is tested, so there is at least one attempt and also one
        // after the last sleep. At 100 ms a round that makes about 50 tries.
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
          " s; is qvhwd still starting? see qvhwctl logcat)");
    return nullptr;
}

bool callService(const android::sp<android::IBinder>& service, uint32_t code,
                 const android::Parcel& data, android::Parcel* reply, const char* who) {
    android::status_t err = service->transact(code, data, reply, 0);
    if (err != android::OK) {
        error(std::string(who) + ": " +
              (err == android::PERMISSION_DENIED ? "permission denied: " : "transaction failed: ") +
              statusName(err));
        return false;
    }
    android::binder::Status status;
    err = status.readFromParcel(*reply);
    if (err != android::OK) {
        error(std::string(who) + ": unreadable reply status: " + statusName(err));
        return false;
    }
    if (!status.isOk()) {
        const bool refused = status.exceptionCode() == android::binder::Status::EX_SECURITY ||
                             status.transactionError() == android::PERMISSION_DENIED;
        error(std::string(who) + ": " + (refused ? "permission denied: " : "") +
              describeStatus(status));
        return false;
    }
    return true;
}

int shortReply(const char* who) {
    error(std::string(who) + ": short reply");
    return kExitFailed;
}

}  // namespace qvhwctl
