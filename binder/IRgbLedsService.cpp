// The RGB LED service's descriptor and server stub.
#include "binder/IRgbLedsService.h"

#include "binder/Framing.h"

namespace com {
namespace qv {
namespace rgbleds {

const android::String16 IRgbLedsService::descriptor("com.qv.rgbleds.IRgbLedsService");

const android::String16& IRgbLedsService::getInterfaceDescriptor() const {
    return descriptor;
}

android::status_t BnRgbLedsService::onTransact(uint32_t code, const android::Parcel& data,
                                               android::Parcel* reply, uint32_t flags) {
    return framing::onTransact(
            this, code, data, reply,
            [&] { return android::BBinder::onTransact(code, data, reply, flags); },
            &IRgbLedsService::setRgbColor, &IRgbLedsService::setRgbBrightness,
            &IRgbLedsService::loadXmlFile, &IRgbLedsService::stopLampEffect,
            &IRgbLedsService::getRgbBrightness, &IRgbLedsService::getRgbColor,
            &IRgbLedsService::setRgbEffect, &IRgbLedsService::setLedList,
            &IRgbLedsService::registerRgbLedsCallbacks);
}

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
