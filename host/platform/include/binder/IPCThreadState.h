// IPCThreadState: the calling identity of the transaction this thread serves, and the
// thread pool loop.
#pragma once

#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/Errors.h>

#include <sys/types.h>

namespace android {

namespace hostbinder {
class ScopedCallingIdentity;
}  // namespace hostbinder

class IPCThreadState {
  public:
    static IPCThreadState* self();
    static IPCThreadState* selfOrNull();

    sp<ProcessState> process();

    status_t clearLastError();

    // The caller of the transaction being served on this thread, from the kernel's peer
    // credentials; this process's own ids outside a transaction.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    void setStrictModePolicy(int32_t policy);
    int32_t getStrictModePolicy() const;

    void setLastTransactionBinderFlags(int32_t flags);
    int32_t getLastTransactionBinderFlags() const;

    // Makes the calling identity this process's own until restoreCallingIdentity.
    int64_t clearCallingIdentity();
    void restoreCallingIdentity(int64_t token);

    void flushCommands();

    // Serves transactions on this thread; returns only when the process shuts down.
    void joinThreadPool(bool isMain = true);

    void stopProcess(bool immediate = true);

    static void shutdown();

  private:
    friend struct HostCallScope;
    friend class hostbinder::ScopedCallingIdentity;
    friend struct HostThreadStateHolder;
    IPCThreadState();
    ~IPCThreadState();

    pid_t mCallingPid;
    uid_t mCallingUid;
    int32_t mStrictModePolicy = 0;
    int32_t mLastTransactionBinderFlags = 0;
};

}  // namespace android
