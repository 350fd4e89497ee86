// Host only (no such header on the board): where a board instance keeps its binder
// endpoints, and starting/stopping its service manager for tests and tools.
#pragma once

#include <binder/IBinder.h>

#include <sys/types.h>

#include <string>

namespace android {
namespace hostbinder {

// The instance folder named by QVHW_DEVICE; empty when the variable is not set.
std::string instanceDir();
// DIR/binder: every endpoint of the instance lives there.
std::string binderDir(const std::string& instance);
// DIR/binder/servicemanager: the service manager's endpoint.
std::string serviceManagerEndpoint(const std::string& instance);

// Starts |binary| (build/bin/servicemanager) for |instance| with QVHW_DEVICE set, and
// waits until its endpoint answers a ping. Returns its pid, or -1 when it did not come up
// within |timeoutMs|.
pid_t startServiceManager(const std::string& binary, const std::string& instance,
                          int timeoutMs = 5000);
// SIGTERM, then SIGKILL if it lingers; reaps the process.
void stopServiceManager(pid_t pid);

// True once the service manager of |instance| answers a ping; polls up to |timeoutMs|.
bool waitForServiceManager(const std::string& instance, int timeoutMs);

}  // namespace hostbinder
}  // namespace android
