// ServiceManager: the instance's registry of named binders (the context object of the
// servicemanager process).
#pragma once

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace android {

class ServiceManager : public BBinder, public IBinder::DeathRecipient {
  public:
    // Longest name accepted, as on the platform.
    static constexpr size_t kMaxNameLength = 127;

    const String16& getInterfaceDescriptor() const override;

    // Callers from app uids may not register; isolated uids see only services added
    // with allowIsolated.
    static bool canRegister(uid_t uid);
    static bool isIsolated(uid_t uid);
    // A registered name is replaced only by the uid that holds it, or by root.
    static bool canReplace(uid_t holder, uid_t uid);

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

  private:
    struct Entry {
        String16 name;
        sp<IBinder> binder;
        uid_t holder;  // the uid that registered it
        bool allowIsolated;
        int32_t dumpPriority;
    };

    void binderDied(const wp<IBinder>& who) override;
    // Removes |name| if it still holds |binder|.
    void erase(const String16& name, const sp<IBinder>& binder);

    status_t add(const Parcel& data, Parcel* reply, uid_t uid);
    status_t find(const Parcel& data, Parcel* reply, uid_t uid);
    status_t list(const Parcel& data, Parcel* reply);

    std::mutex mLock;
    std::vector<Entry> mServices;  // newest first
};

}  // namespace android
