// The radio key service's binder interface "com.qv.radiokey.IRadioKeyService" and its
// server stub.
#pragma once

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstdint>

#include "binder/IRadioKeyCallback.h"

namespace com {
namespace qv {
namespace radiokey {

class IRadioKeyService : public android::IInterface {
  public:
    // The interface token of every transaction (the service registers under SERVICE_NAME).
    static const android::String16 descriptor;

    // "radiokey_service", built on the first call.
    static const android::String16& SERVICE_NAME();

    virtual const android::String16& getInterfaceDescriptor() const;

    // Codes 1 to 4, in this order.
    virtual android::binder::Status getRssiDBm(int32_t* rssi) = 0;
    virtual android::binder::Status registerRadioKeyCallback(
            const android::sp<IRadioKeyCallback>& callback) = 0;
    virtual android::binder::Status getChipStatus(int32_t* status) = 0;
    virtual android::binder::Status setRadiokeyFrequency(int32_t frequency) = 0;
};

class BnRadioKeyService : public android::BnInterface<IRadioKeyService> {
  public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags = 0) override;
};

}  // namespace radiokey
}  // namespace qv
}  // namespace com
