// The RGB LED client callback "com.qv.rgbleds.IRgbLedsCallbacks": interface and the
// daemon's one-way client proxy.
#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstdint>

namespace com {
namespace qv {
namespace rgbleds {

class IRgbLedsCallbacks : public android::IInterface {
  public:
    static const android::String16 descriptor;

    // A binder of this process that implements the interface is used directly; any other
    // binder gets a new BpRgbLedsCallbacks on every call. An empty binder gives empty.
    static android::sp<IRgbLedsCallbacks> asInterface(const android::sp<android::IBinder>& obj);

    virtual const android::String16& getInterfaceDescriptor() const;

    // Code 1, one-way.
    virtual android::binder::Status onValueChange(int32_t value) = 0;
};

class BpRgbLedsCallbacks : public android::BpInterface<IRgbLedsCallbacks> {
  public:
    explicit BpRgbLedsCallbacks(const android::sp<android::IBinder>& impl);

    // Returns once the driver has queued the call; the client is never waited for.
    android::binder::Status onValueChange(int32_t value) override;
};

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
