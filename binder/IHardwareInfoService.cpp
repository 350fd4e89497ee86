// The hardware information service's descriptor and server stub.
#include "binder/IHardwareInfoService.h"

#include "binder/Framing.h"

namespace com {
namespace qv {
namespace hardwareInfo {

// Serves the hardware information interface by handing its operations to the shared framing, which
// checks this descriptor as the token, unpacks the arguments and writes the reply.
const android::String16 IHardwareInfoService::descriptor(
        "com.qv.hardwareInfo.IHardwareInfoService");

const android::String16& IHardwareInfoService::getInterfaceDescriptor() const {
    return descriptor;
}

android::status_t BnHardwareInfoService::onTransact(uint32_t code, const android::Parcel& data,
                                                    android::Parcel* reply, uint32_t flags) {
    // Position sets the transaction code: getHardwareInfo is 1, setOtaTimestamp 3. Append new
    // operations at the end, or existing clients reach the wrong one.
    return framing::onTransact(
            this, code, data, reply,
            [&] { return android::BBinder::onTransact(code, data, reply, flags); },
            &IHardwareInfoService::getHardwareInfo, &IHardwareInfoService::isMatchHardwareInfo,
            &IHardwareInfoService::setOtaTimestamp);
}

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
