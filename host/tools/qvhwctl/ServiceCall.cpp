// Finding a daemon service and one checked call to it, for qvhwctl's service verbs.
#include "ServiceCall.h"

#include <binder/IServiceManager.h>
#include <binder/Status.h>
#include <utils/String8.h>

#include <cstdio>
#include <cstring>

namespace qvhwctl {

android::sp<android::IBinder> findService(const android::String16& name) {
    // checkService asks once and does not wait for the service to appear, so a daemon that is not
    // running is reported at once.
    android::sp<android::IBinder> service = android::defaultServiceManager()->checkService(name);
    if (service == nullptr) {
        fprintf(stderr, "qvhwctl: %s: not found\n", android::String8(name).c_str());
    }
    return service;
}

bool callService(const android::sp<android::IBinder>& service, uint32_t code,
                 const android::Parcel& data, android::Parcel* reply, const char* who) {
    // Flags of 0 make the call synchronous: the reply is filled in when transact returns.
    android::status_t err = service->transact(code, data, reply, 0);
    if (err != android::OK) {
        // Binder's system errors are negated errno values, so -32 is looked up as 32, "Broken
        // pipe".
        fprintf(stderr, "qvhwctl: %s: transaction failed: %d (%s)\n", who, err, strerror(-err));
        return false;
    }
    android::binder::Status status;
    err = status.readFromParcel(*reply);
    // Delivery alone is not success: the service can still answer with an exception, which isOk()
    // catches.
    if (err != android::OK || !status.isOk()) {
        fprintf(stderr, "qvhwctl: %s: %s\n", who, status.toString8().c_str());
        return false;
    }
    return true;
}

}  // namespace qvhwctl
