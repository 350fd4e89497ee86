// The radio key client callback's descriptor, asInterface and one-way proxy.
#include "binder/IRadioKeyCallback.h"

#include "binder/Framing.h"

namespace com {
namespace qv {
namespace radiokey {

const android::String16 IRadioKeyCallback::descriptor("com.qv.radiokey.IRadioKeyCallback");

android::sp<IRadioKeyCallback> IRadioKeyCallback::asInterface(
        const android::sp<android::IBinder>& obj) {
    return framing::asInterface<IRadioKeyCallback, BpRadioKeyCallback>(obj, descriptor);
}

const android::String16& IRadioKeyCallback::getInterfaceDescriptor() const {
    return descriptor;
}

BpRadioKeyCallback::BpRadioKeyCallback(const android::sp<android::IBinder>& impl)
    : android::BpInterface<IRadioKeyCallback>(impl) {}

android::binder::Status BpRadioKeyCallback::onClick(int32_t value1, int32_t value2, int32_t value3,
                                                    int32_t rssi) {
    return framing::callOneWay(remote(), getInterfaceDescriptor(),
                               android::IBinder::FIRST_CALL_TRANSACTION, value1, value2, value3,
                               rssi);
}

}  // namespace radiokey
}  // namespace qv
}  // namespace com
