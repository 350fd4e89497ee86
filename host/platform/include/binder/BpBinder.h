// BpBinder: a proxy for a binder object that lives in another process.
#pragma once

#include <binder/IBinder.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace android {

namespace hostbinder {
class Peer;
class ProcessTransport;
class KernelTransport;
}  // namespace hostbinder

class BpBinder : public IBinder {
  public:
    // The proxy this process knows by |handle|; handle 0 is the service manager.
    static BpBinder* create(int32_t handle);

    inline int32_t handle() const { return mHandle; }

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t dump(int fd, const Vector<String16>& args) override;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;

    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;

    BpBinder* remoteBinder() override;

    // Marks the object dead and tells every recipient still alive, once.
    void sendObituary();

  protected:
    ~BpBinder() override;

  private:
        friend class hostbinder::ProcessTransport;
    friend class hostbinder::KernelTransport;


    BpBinder(int32_t handle, std::shared_ptr<hostbinder::Peer> peer, uint64_t object);

    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    const int32_t mHandle;
    // The process that owns the object, and the object's id there.
    const std::shared_ptr<hostbinder::Peer> mPeer;
    const uint64_t mObject;
    // References the owner counts for this process: one per record received.
    std::atomic<uint32_t> mReferences{0};

    mutable std::mutex mLock;
    std::vector<Obituary> mObituaries;
    bool mObitsSent = false;
    std::atomic<bool> mAlive{true};
    mutable String16 mDescriptorCache;
};

}  // namespace android
