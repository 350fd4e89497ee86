// The second transport: the kernel's binder driver itself, as the board's platform uses it
// (a mapping of 1 MB - 8 KB, the BC_/BR_ command stream, looper threads). A process
// chooses it when it starts, with QVHW_BINDER=kernel (the device: QVHW_BINDER_DEVICE,
// /dev/binder by default); the API above (ProcessState, IPCThreadState, Parcel, BpBinder)
// is the same for both.
#pragma once

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct binder_transaction_data;

namespace android {
namespace hostbinder {

class Peer;

class KernelTransport {
  public:
    // Whether this process chose the driver (read once, at the first binder use).
    static bool chosen();
    static KernelTransport& get();

    sp<IBinder> proxyForHandle(int32_t handle);
    [[nodiscard]] status_t transact(BpBinder* proxy, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags);
    void proxyDestroyed(BpBinder* proxy);
    // Asks the driver for the owner's death notice (once per proxy); the platform answers
    // OK even for an owner that is already gone, and the notice then comes at once.
    bool watchOwner(BpBinder* proxy);

    void setContextObject(const sp<IBinder>& object);
    [[nodiscard]] bool becomeContextManager();
    // Whether a context manager answers a ping on handle 0, asked over this process's
    // session; pingContextManager asks over a session of its own, closed again, so that a
    // process that forks its servers later has not used binder yet.
    bool contextManagerAnswers();
    static bool pingContextManager();

    void startThreadPool();
    void joinThreadPool();
    void setMaxThreads(size_t maxThreads);

    // What one thread has queued for the driver and read from it.
    struct ThreadState;

  private:
    KernelTransport();

    struct Local {
        wp<BBinder> weak;
        sp<BBinder> strong;  // held while the driver holds a strong reference
        int strongs = 0;
        int weaks = 0;
    };

    // Sends what |t| has queued with one BINDER_WRITE_READ and, when |read|, reads and
    // handles the driver's answers; false when the driver refused the call.
    bool talk(ThreadState& t, bool read);
    // Reads until the reply (or, for a one-way call, BR_TRANSACTION_COMPLETE).
    status_t waitForResponse(ThreadState& t, Parcel* reply, bool oneway);
    // Handles one command that is not an answer to this thread's own call.
    void handleCommand(ThreadState& t, uint32_t cmd, const uint8_t* payload);
    void execute(ThreadState& t, const binder_transaction_data& tr);
    // The parcel's objects as the driver's offsets; its local objects become nodes.
    std::vector<uint64_t> offsetsOf(const Parcel& parcel);
    // The received bytes as a parcel: proxies for handles, local objects for nodes, the
    // descriptors the driver installed. The buffer is the driver's until queueFreeBuffer.
    void unflatten(ThreadState& t, const binder_transaction_data& tr, Parcel* out);
    void queueFreeBuffer(ThreadState& t, const binder_transaction_data& tr);
    void queueTransaction(ThreadState& t, uint32_t cmd, int32_t handle, uint32_t code,
                          const Parcel& data, const std::vector<uint64_t>& offsets, uint32_t flags);
    void poolLoop(bool first);
    sp<BBinder> localFor(uint64_t ptr);

    int mFd = -1;
    void* mMap = nullptr;

    std::mutex mLock;  // the tables below
    std::map<int32_t, wp<BpBinder>> mProxies;
    std::map<int32_t, std::shared_ptr<Peer>> mPeers;
    // The proxies whose owner's death notice was asked for, by the cookie the driver
    // brings back: one of its own each, since a handle may name another object later.
    std::map<const BpBinder*, uint64_t> mWatched;
    std::map<uint64_t, wp<BpBinder>> mDeathCookies;
    uint64_t mNextCookie = 1;
    std::map<uint64_t, Local> mLocals;
    size_t mSweepAt = 64;
    sp<IBinder> mContextObject;
    bool mPoolStarted = false;
    size_t mMaxThreads = 15;
};

}  // namespace hostbinder
}  // namespace android
