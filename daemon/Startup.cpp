// The daemon's start-up sequence (see Startup.h).
#include "daemon/Startup.h"

#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <utils/StrongPointer.h>

namespace qvhwd {

int serve(const ModuleStart* modules, size_t count) {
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
