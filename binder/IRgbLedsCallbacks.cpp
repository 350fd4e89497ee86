// The RGB LED client callback's descriptor, asInterface and one-way proxy.
#include "binder/IRgbLedsCallbacks.h"

#include "binder/Framing.h"

namespace com {
namespace qv {
namespace rgbleds {

const android::String16 IRgbLedsCallbacks::descriptor("com.qv.rgbleds.IRgbLedsCallbacks");

android::sp<IRgbLedsCallbacks> IRgbLedsCallbacks::asInterface(
        const android::sp<android::IBinder>& obj) {
    return framing::asInterface<IRgbLedsCallbacks, BpRgbLedsCallbacks>(obj, descriptor);
}

const android::String16& IRgbLedsCallbacks::getInterfaceDescriptor() const {
    return descriptor;
}

BpRgbLedsCallbacks::BpRgbLedsCallbacks(const android::sp<android::IBinder>& impl)
    : android::BpInterface<IRgbLedsCallbacks>(impl) {}

android::binder::Status BpRgbLedsCallbacks::onValueChange(int32_t value) {
    return framing::callOneWay(remote(), getInterfaceDescriptor(),
                               android::IBinder::FIRST_CALL_TRANSACTION, value);
}

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
