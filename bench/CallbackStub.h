// The server side of the radio key benchmark's client callback, read with the daemon's own
// framing (binder/Framing.h).
#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include <cstdint>

#include "binder/Framing.h"

namespace qvhw::bench {

// A callback object of interface I served by this process; `Method` is I's one operation.
// The framing is the daemon's own, so the bytes read are the ones its proxy writes.
template <typename I, auto Method>
class CallbackStub : public android::BnInterface<I> {
  public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        return com::qv::framing::onTransact(
                this, code, data, reply,
                [&] { return android::BBinder::onTransact(code, data, reply, flags); }, Method);
    }
};

}  // namespace qvhw::bench
