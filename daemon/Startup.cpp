// The daemon's start-up sequence (see Startup.h).
#include "daemon/Startup.h"

#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <signal.h>
#include <utils/StrongPointer.h>

namespace qvhwd {

namespace {

void ignoreSignal(int) {}

void ignoreBrokenPipes() {
    // Callers hand the daemon descriptors (a dump's output, say) and may close their end
    // first: such a write must fail with EPIPE and end that one request, not kill the
    // process by the default SIGPIPE. A handler that does nothing rather than SIG_IGN:
    // a handled signal goes back to its default at exec, an ignored one would be passed
    // on to every command the shell service starts, and a command such as
    // `while :; do printf a; done` would then write on for good after its reader has
    // gone, instead of dying of the signal, and hold the shell's lock with it.
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int serve(const ModuleStart* modules, size_t count) {
    ignoreBrokenPipes();

    // Opens the binder driver; held for the life of the process.
    android::sp<android::ProcessState> process = android::ProcessState::self();

    // No binder thread runs yet: a module's registration is visible at once, but calls to
    // its service wait until the pool starts below.
    for (size_t i = 0; i < count; ++i) modules[i]();

    android::ProcessState::self()->startThreadPool();
    android::IPCThreadState::self()->joinThreadPool(true);
    return 0;
}

}  // namespace qvhwd
