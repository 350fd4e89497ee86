// servicemanager: serves the instance's service registry as its context object.
#include <binder/HostInstance.h>
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <log/log.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "ContextManager.h"
#include "KernelTransport.h"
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

// servicemanager [--policy FILE]: FILE is the board's service_policy (Access.h); without
// it, DIR/service_policy when the instance has one.
int main(int argc, char** argv) {
    const std::string instance = hostbinder::instanceDir();
    if (instance.empty()) {
        ALOGE("QVHW_DEVICE is not set: which instance should this service manager serve?");
        return 1;
    }
    std::string policy = instance + "/service_policy";
    if (argc == 3 && strcmp(argv[1], "--policy") == 0) {
        policy = argv[2];
    } else if (argc != 1) {
        ALOGE("usage: servicemanager [--policy FILE]");
        return 2;
    } else if (access(policy.c_str(), F_OK) != 0) {
        policy.clear();
    }
    std::unique_ptr<Access> rules = std::make_unique<Access>();
    if (!policy.empty()) {
        std::string error;
        rules = PolicyFileAccess::load(policy, &error);
        if (rules == nullptr) {
            ALOGE("%s", error.c_str());
            return 1;
        }
    }
    snprintf(gEndpoint, sizeof(gEndpoint), "%s",
             hostbinder::serviceManagerEndpoint(instance).c_str());

    sp<ServiceManager> manager = new ServiceManager(std::move(rules));
    sp<ProcessState> ps = ProcessState::self();
    ps->setContextObject(manager);
    // Over the kernel's driver the driver itself plays the context manager's part.
    if (!hostbinder::KernelTransport::chosen()) hostbinder::ContextManager::install();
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
