// Host only (no such header on the board): what tests of a service need from the binder
// layer, as the platform's own tests inject an access policy into their service manager.
#pragma once

#include <sys/types.h>

namespace android {
namespace hostbinder {

// Makes this thread's calling identity (IPCThreadState::getCallingUid and
// getCallingPid) another process's until the scope ends, so that a test calls a service
// object in its own process as that caller would: refusal tables run without root and
// without forks. Real callers' identities always come from the kernel.
class ScopedCallingIdentity {
  public:
    ScopedCallingIdentity(uid_t uid, pid_t pid);
    ~ScopedCallingIdentity();
    ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
    ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

  private:
    pid_t mSavedPid;
    uid_t mSavedUid;
};

}  // namespace hostbinder
}  // namespace android
