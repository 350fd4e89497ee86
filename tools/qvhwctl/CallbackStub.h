// The server side of a client callback that qvhwctl's verbs (and the radio key benchmark)
// register with a daemon service, and the notice count that ends `--count N`.
#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "binder/Framing.h"

namespace qvhwctl {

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

// Ends the process once `limit` notices have been printed (0: never). Notices may arrive
// on several binder threads, hence the atomic count.
class NoticeLimit {
  public:
    explicit NoticeLimit(long limit) : mLimit(limit) {}

    // Call after a notice's line is flushed.
    void count() {
        if (mLimit > 0 && ++mSeen >= mLimit) _exit(0);
    }

  private:
    const long mLimit;
    std::atomic<long> mSeen{0};
};

}  // namespace qvhwctl
