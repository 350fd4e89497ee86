// The hardware information service's binder interface
// "com.qv.hardwareInfo.IHardwareInfoService" and its server stub.
#pragma once

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

#include <cstdint>
#include <vector>

namespace com {
namespace qv {
namespace hardwareInfo {

class IHardwareInfoService : public android::IInterface {
  public:
    // The interface token of every transaction and the service's registered name.
    static const android::String16 descriptor;

    virtual const android::String16& getInterfaceDescriptor() const;

    // Code 1. The reply carries result before list.
    virtual android::binder::Status getHardwareInfo(std::vector<android::String16>* list,
                                                    bool* result) = 0;
    // Code 2.
    virtual android::binder::Status isMatchHardwareInfo(const std::vector<android::String16>& list,
                                                        bool* result) = 0;
    // Code 3.
    virtual android::binder::Status setOtaTimestamp(int64_t timestamp) = 0;
};

class BnHardwareInfoService : public android::BnInterface<IHardwareInfoService> {
  public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags = 0) override;
};

}  // namespace hardwareInfo
}  // namespace qv
}  // namespace com
