// The radio key service's descriptor, registered name and server stub.
#include "binder/IRadioKeyService.h"

#include "binder/Framing.h"

namespace com {
namespace qv {
namespace radiokey {

const android::String16 IRadioKeyService::descriptor("com.qv.radiokey.IRadioKeyService");

const android::String16& IRadioKeyService::SERVICE_NAME() {
    static const android::String16 name("radiokey_service");
    return name;
}

const android::String16& IRadioKeyService::getInterfaceDescriptor() const {
    return descriptor;
}

android::status_t BnRadioKeyService::onTransact(uint32_t code, const android::Parcel& data,
                                                android::Parcel* reply, uint32_t flags) {
    return framing::onTransact(
            this, code, data, reply,
            [&] { return android::BBinder::onTransact(code, data, reply, flags); },
            &IRadioKeyService::getRssiDBm, &IRadioKeyService::registerRadioKeyCallback,
            &IRadioKeyService::getChipStatus, &IRadioKeyService::setRadiokeyFrequency);
}

}  // namespace radiokey
}  // namespace qv
}  // namespace com
