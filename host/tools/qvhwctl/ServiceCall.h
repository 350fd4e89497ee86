// What qvhwctl's verbs for the daemon's services share: finding a service and one call to
// it whose failure is named on stderr.
#pragma once

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstdint>

namespace qvhwctl {

// The service registered as `name`, or empty after "qvhwctl: NAME: not found".
android::sp<android::IBinder> findService(const android::String16& name);

// One transaction; false after "qvhwctl: WHO: ..." when it failed or the reply's status
// is not OK. On true, `reply` is positioned after the status.
bool callService(const android::sp<android::IBinder>& service, uint32_t code,
                 const android::Parcel& data, android::Parcel* reply, const char* who);

}  // namespace qvhwctl
