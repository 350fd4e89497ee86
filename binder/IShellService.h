// The shell service's binder interface "com.qv.shell.IShellService" and its server stub.
#pragma once

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>

#include <cstdint>
#include <vector>

namespace com {
namespace qv {
namespace shell {

class IShellService : public android::IInterface {
  public:
    // The interface token of every transaction and the service's registered name.
    static const android::String16 descriptor;

    virtual const android::String16& getInterfaceDescriptor() const;

    // Code 1. Runs one command line; output gets one string, result the exit status.
    virtual android::binder::Status executeCommand(const android::String16& command,
                                                   std::vector<android::String16>* output,
                                                   int32_t* result) = 0;
};

class BnShellService : public android::BnInterface<IShellService> {
  public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags = 0) override;
};

}  // namespace shell
}  // namespace qv
}  // namespace com
