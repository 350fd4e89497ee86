// servicemanager: serves the instance's service registry as its context object.
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <log/log.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "ServiceManager.h"

#undef LOG_TAG
// Runs the registry as the context manager of one instance and serves binder calls until SIGTERM
// or SIGINT, whose handler removes the endpoint and exits.
#define LOG_TAG "servicemanager"

using namespace android;

namespace {

char gEndpoint[4096];

// Limited to unlink() and _exit(), which are async-signal-safe. The path comes from a global
// because a handler gets no argument of its own, so main() fills gEndpoint before installing it.
void onTerminate(int) {
    // Leave no endpoint behind for the next run of the instance.
    unlink(gEndpoint);
    _exit(0);
}

}  // namespace

int main() {
    const std::string instance = hostbinder::instanceDir();
    if (instance.empty()) {
        ALOGE("QVHW_DEVICE is not set: which instance should this service manager serve?");
        return 1;
    }
    snprintf(gEndpoint, sizeof(gEndpoint), "%s",
             hostbinder::serviceManagerEndpoint(instance).c_str());

    sp<ServiceManager> manager = new ServiceManager();
    sp<ProcessState> ps = ProcessState::self();
    // Set before this process becomes context manager, so that the registry is in place for the
    // first call.
    ps->setContextObject(manager);
    if (!ps->becomeContextManager(nullptr, nullptr)) {
        ALOGE("cannot become the service manager of %s", instance.c_str());
        return 1;
    }
    signal(SIGTERM, onTerminate);
    signal(SIGINT, onTerminate);
    ps->startThreadPool();
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
