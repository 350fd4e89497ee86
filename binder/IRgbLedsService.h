// The RGB LED service's binder interface "com.qv.rgbleds.IRgbLedsService" and its server
// stub.
#pragma once

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <vector>

#include "binder/IRgbLedsCallbacks.h"

namespace com {
namespace qv {
namespace rgbleds {

class IRgbLedsService : public android::IInterface {
  public:
    // The interface token of every transaction and the service's registered name.
    static const android::String16 descriptor;

    virtual const android::String16& getInterfaceDescriptor() const;

    // Codes 1 to 9, in this order.
    virtual android::binder::Status setRgbColor(int32_t id, int32_t color, bool* result) = 0;
    virtual android::binder::Status setRgbBrightness(int32_t id, int32_t brightness,
                                                     bool* result) = 0;
    virtual android::binder::Status loadXmlFile(const android::String16& path, int32_t* result) = 0;
    virtual android::binder::Status stopLampEffect(int32_t* result) = 0;
    virtual android::binder::Status getRgbBrightness(int32_t id, int32_t* brightness) = 0;
    virtual android::binder::Status getRgbColor(int32_t id, int32_t* color) = 0;
    virtual android::binder::Status setRgbEffect(int32_t id, int32_t type, int32_t color,
                                                 int32_t brightness, int32_t cont, int32_t val,
                                                 int32_t* result) = 0;
    virtual android::binder::Status setLedList(const std::vector<int32_t>& ids, int32_t color,
                                               int32_t brightness, bool* result) = 0;
    virtual android::binder::Status registerRgbLedsCallbacks(
            const android::sp<IRgbLedsCallbacks>& callback) = 0;
};

class BnRgbLedsService : public android::BnInterface<IRgbLedsService> {
  public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags = 0) override;
};

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
