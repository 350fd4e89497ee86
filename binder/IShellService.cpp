// The shell service's descriptor and server stub.
#include "binder/IShellService.h"

#include "binder/Framing.h"

namespace com {
namespace qv {
namespace shell {

const android::String16 IShellService::descriptor("com.qv.shell.IShellService");

const android::String16& IShellService::getInterfaceDescriptor() const {
    return descriptor;
}

android::status_t BnShellService::onTransact(uint32_t code, const android::Parcel& data,
                                             android::Parcel* reply, uint32_t flags) {
    return framing::onTransact(
            this, code, data, reply,
            [&] { return android::BBinder::onTransact(code, data, reply, flags); },
            &IShellService::executeCommand);
}

}  // namespace shell
}  // namespace qv
}  // namespace com
