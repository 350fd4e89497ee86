// The board's boot-completed signal, from the first of its daemon's services to answer.
#include "BootWatch.h"

#include <binder/HostInstance.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <qvhw/PropertyStore.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/Vector.h>

#include "Trace.h"

namespace qvhw {
namespace emu {

BootWatch::BootWatch(const std::string& runDir) : mRunDir(runDir), mThread([this] { watch(); }) {}

BootWatch::~BootWatch() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
}

void BootWatch::watch() {
    while (!mStop) {
        // Asked only while the service manager answers, so that the client library's own
        // wait for one (which has no end) is never entered.
        if (android::hostbinder::waitForServiceManager(mRunDir, 0)) {
            android::sp<android::IServiceManager> sm = android::defaultServiceManager();
            android::Vector<android::String16> names = sm->listServices();
            android::sp<android::IBinder> service =
                    names.empty() ? nullptr : sm->checkService(names[0]);
            // Every service on the board is the daemon's, and none answers before its pool
            // runs: the first to answer says that every module has started.
            if (service != nullptr && service->pingBinder() == android::OK && !mStop) {
                std::string why;
                PropertyStore(mRunDir).set("sys.boot_completed", "1", &why);
                traceRecord("board", "booted", why.empty() ? "" : "(" + why + ")");
                mBooted = true;
                return;
            }
        }
        usleep(50 * 1000);
    }
}

}  // namespace emu
}  // namespace qvhw
