// What qvhwctl's verbs for the daemon's services share: reaching the instance's service
// manager, finding a service, and one call to it whose failure is named on stderr.
#pragma once

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstdint>

namespace qvhwctl {

// How long a verb waits for the instance's service manager to answer, and for a service
// that is not registered (the platform client's getService: five tries a second apart).
constexpr int kServiceManagerWaitMs = 1500;
constexpr int kServiceWaitMs = 5000;

// The instance's service manager once its endpoint answers (at most
// kServiceManagerWaitMs); empty when it does not. With `quiet` false the failure is
// named on stderr with the instance folder and what to do.
android::sp<android::IServiceManager> serviceManager(bool quiet = false);

// The service registered as `name`, waited for at most kServiceWaitMs ("qvhwctl:
// waiting for service NAME..." on stderr meanwhile); empty after a message.
android::sp<android::IBinder> findService(const android::String16& name);

// One transaction; false after "qvhwctl: WHO: ..." when it failed or the reply's status
// is not OK. On true, `reply` is positioned after the status.
bool callService(const android::sp<android::IBinder>& service, uint32_t code,
                 const android::Parcel& data, android::Parcel* reply, const char* who);

// "qvhwctl: WHO: short reply" on stderr; answers kExitFailed.
int shortReply(const char* who);

}  // namespace qvhwctl
