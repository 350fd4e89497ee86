// BBinder, the local side of a binder object, and BpRefBase, what proxies hold.
#pragma once

#include <binder/IBinder.h>

#include <atomic>

namespace android {

class BBinder : public IBinder {
  public:
    BBinder();

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t dump(int fd, const Vector<String16>& args) override;

    // Answers PING itself and hands everything else to onTransact.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;

    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;

    BBinder* localBinder() override;

  protected:
    ~BBinder() override;

    // INTERFACE_TRANSACTION answers the descriptor, DUMP calls dump(), SHELL_COMMAND
    // answers OK after sending INVALID_OPERATION to the request's result receiver,
    // SYSPROPS answers OK, anything else is UNKNOWN_TRANSACTION.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags = 0);

  private:
    friend class Parcel;
    BBinder(const BBinder& o);
    BBinder& operator=(const BBinder& o);

    // The object's name in other processes: random, so that it cannot be guessed by a
    // process it was never sent to. Given on first use.
    uint64_t objectId();
    std::atomic<uint64_t> mObjectId{0};
};

class BpRefBase : public virtual RefBase {
  protected:
    explicit BpRefBase(const sp<IBinder>& o);
    ~BpRefBase() override;

    inline IBinder* remote() { return mRemote.get(); }
    inline IBinder* remote() const { return mRemote.get(); }

  private:
    BpRefBase(const BpRefBase& o);
    BpRefBase& operator=(const BpRefBase& o);

    const sp<IBinder> mRemote;
};

}  // namespace android
