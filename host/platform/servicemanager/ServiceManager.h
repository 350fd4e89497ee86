// ServiceManager: the instance's registry of named binders (the context object of the
// servicemanager process).
#pragma once

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>

#include "Access.h"
#include "ProcessWatch.h"

namespace android {

class ServiceManager : public BBinder, public IBinder::DeathRecipient {
  public:
    // Longest name accepted, as on the platform.
    static constexpr size_t kMaxNameLength = 127;
    // Names one uid may hold, and all together: the board registers a handful, and every
    // name costs the registry memory and each LIST a step.
    static constexpr size_t kMaxNamesPerUid = 1024;
    static constexpr size_t kMaxNames = 8192;

    explicit ServiceManager(std::unique_ptr<Access> access = std::make_unique<Access>());
    ~ServiceManager() override;

    const String16& getInterfaceDescriptor() const override;

    // A registered name is replaced only by the uid that holds it, or by root.
    static bool canReplace(uid_t holder, uid_t uid);

    size_t nameCount();

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

  private:
    struct Entry {
        sp<IBinder> binder;
        uid_t holder;      // the uid that registered it
        pid_t registrant;  // the process that did, whose exit frees the name
        bool allowIsolated;
        int32_t dumpPriority;
        uint64_t order;  // LIST answers newest first
    };

    void binderDied(const wp<IBinder>& who) override;
    void registrantExited(pid_t pid);
    // Removes an entry; with mLock held.
    void eraseLocked(std::map<String16, Entry>::iterator it);
    void countRegistrant(pid_t pid, int delta);  // with mLock held

    status_t add(const Parcel& data, Parcel* reply, const Access::CallingContext& caller);
    status_t find(const Parcel& data, Parcel* reply, const Access::CallingContext& caller);
    status_t list(const Parcel& data, Parcel* reply, const Access::CallingContext& caller);

    std::unique_ptr<Access> mAccess;
    std::mutex mLock;  // guards everything below
    std::map<String16, Entry> mServices;
    std::map<uint64_t, String16> mOrder;
    std::map<uid_t, size_t> mNamesPerUid;
    std::map<pid_t, size_t> mNamesPerRegistrant;  // each watched while it has any
    uint64_t mNextOrder = 0;
    // The registrants' exits, for every registry of this process (tests make many): one
    // watch, made with the first registry and kept, whose thread tells each live one.
    static ProcessWatch& watch();
    ProcessWatch& mWatch;
};

}  // namespace android
