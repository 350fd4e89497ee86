// The radio key service: chip set-up and receive threads, the callback registry, the module start.
#pragma once

#include <binder/IBinder.h>
#include <binder/Status.h>
#include <utils/Looper.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>
#include <utils/Thread.h>
#include <utils/Vector.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "binder/IRadioKeyCallback.h"
#include "binder/IRadioKeyService.h"

// Starts the radio key service when "ro.vendor.433_check_enable" is exactly "true" and
// registers it as "radiokey_service"; always 0.
int radio_key_module();

namespace com {
namespace qv {
namespace radiokey {

class RadioKeyService : public BnRadioKeyService {
  public:
    RadioKeyService();
    ~RadioKeyService() override;

    android::binder::Status getRssiDBm(int32_t* rssi) override;
    android::binder::Status registerRadioKeyCallback(
            const android::sp<IRadioKeyCallback>& callback) override;
    android::binder::Status getChipStatus(int32_t* status) override;
    android::binder::Status setRadiokeyFrequency(int32_t frequency) override;

    // Starts the threads once a strong pointer holds the service (see threadInitialize).
    void onFirstRef() override;

    void threadInitialize();
    // One key event to every registered client; called by the receive thread only.
    void onClick(int32_t value1, int32_t value2, int32_t value3, int32_t rssi);
    // Drops the entry of a client whose process died.
    void remove(const android::wp<android::IBinder>& who);
    // Answers the binder dump request with the number of registered callbacks.
    android::status_t dump(int fd, const android::Vector<android::String16>& args) override;

    class SetupThread : public android::Thread {
      public:
        explicit SetupThread(const android::wp<RadioKeyService>& service)
            : android::Thread(false), mService(service) {}

      private:
        bool threadLoop() override;
        android::wp<RadioKeyService> mService;
    };

    class RecvThread : public android::Thread {
      public:
        explicit RecvThread(const android::wp<RadioKeyService>& service)
            : android::Thread(false), mService(service) {}

      private:
        bool threadLoop() override;
        android::wp<RadioKeyService> mService;
    };

    class RequestThread : public android::Thread {
      public:
        explicit RequestThread(const android::wp<RadioKeyService>& service)
            : android::Thread(false), mService(service) {}

      private:
        bool threadLoop() override;
        android::wp<RadioKeyService> mService;
    };

    class MHandler : public android::MessageHandler {
      public:
        void handleMessage(const android::Message& message) override;
    };

    class DeathNotifier : public android::IBinder::DeathRecipient {
      public:
        DeathNotifier(const android::wp<RadioKeyService>& service,
                      const android::sp<IRadioKeyCallback>& callback)
            : mService(service), mCallback(callback) {}

        void binderDied(const android::wp<android::IBinder>& who) override;

      private:
        friend class RadioKeyService;
        android::wp<RadioKeyService> mService;
        android::sp<IRadioKeyCallback> mCallback;  // cleared under mLock on removal
    };

  private:
    // The members' order is also the reverse of their release in the destructor.
    std::atomic<bool> mChipReady{false};
    std::mutex mLock;
    android::sp<MHandler> mHandler;
    android::sp<android::Looper> mLooper;
    std::map<android::sp<android::IBinder>, android::sp<DeathNotifier>> mCallbacks;  // mLock
    android::sp<RecvThread> mRecvThread;
    android::sp<RequestThread> mRequestThread;
    android::sp<SetupThread> mSetupThread;
};

}  // namespace radiokey
}  // namespace qv
}  // namespace com
