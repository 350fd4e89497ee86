// The radio key client callback "com.qv.radiokey.IRadioKeyCallback": interface and the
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
namespace radiokey {

class IRadioKeyCallback : public android::IInterface {
  public:
    static const android::String16 descriptor;

    // A binder of this process that implements the interface is used directly; any other
    // binder gets a new BpRadioKeyCallback on every call. An empty binder gives empty.
    static android::sp<IRadioKeyCallback> asInterface(const android::sp<android::IBinder>& obj);

    virtual const android::String16& getInterfaceDescriptor() const;

    // Code 1, one-way: one key event's three values and the signal strength after it.
    virtual android::binder::Status onClick(int32_t value1, int32_t value2, int32_t value3,
                                            int32_t rssi) = 0;
};

class BpRadioKeyCallback : public android::BpInterface<IRadioKeyCallback> {
  public:
    explicit BpRadioKeyCallback(const android::sp<android::IBinder>& impl);

    // Returns once the driver has queued the call; a dead client gives DEAD_OBJECT.
    android::binder::Status onClick(int32_t value1, int32_t value2, int32_t value3,
                                    int32_t rssi) override;
};

}  // namespace radiokey
}  // namespace qv
}  // namespace com
