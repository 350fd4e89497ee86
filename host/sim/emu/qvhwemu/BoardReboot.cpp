// The board's restarts asked from outside (qvhwctl sim, the panel), through its init: a
// service's ctl.* message, and a reboot that boots the board's services anew.
#include <android/log.h>

#include <qvhw/PropertyStore.h>
#include <chrono>

#include "Emulator.h"
#include "Trace.h"

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kInitTag = "init";
constexpr int kStopGraceMs = 3000;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

}  // namespace

// `sim init start|stop|restart NAME`: the message `setprop ctl.VERB NAME` gives init.
std::string Emulator::initControl(const std::vector<std::string>& args) {
    if (args.size() != 3) return "error: usage: sim init start|stop|restart NAME\n";
    __android_log_print(ANDROID_LOG_INFO, kInitTag,
                        "Received control message '%s' for '%s' from qvhwemu", args[1].c_str(),
                        args[2].c_str());
    std::string why;
    if (!mInit->control(args[1], args[2], nowMs(), &why)) return "error: init: " + why + "\n";
    return "ok\n";
}

// `sim reboot`: the answer goes first; serve() then reboots (rebootInPlace).
std::string Emulator::askReboot(const std::vector<std::string>& args) {
    if (args.size() != 1) return "error: usage: sim reboot\n";
    mRebootAsked = true;
    return "ok: the board reboots\n";
}

// As `reboot` on the board: init stops every service (the reverse of their start, each
// SIGTERM then SIGKILL after the grace), the properties start again from the build's,
// and init boots the services anew. The simulated hardware and the instance folder's
// log and trace are kept, and so is the panel: the same board, rebooted.
bool Emulator::rebootInPlace(std::string* error) {
    traceRecord("board", "reboot", "asked: the services stop and the board boots again");
    __android_log_print(ANDROID_LOG_INFO, kInitTag, "Reboot asked: stopping every service");
    mBoot.reset();
    for (auto name = mStartOrder.rbegin(); name != mStartOrder.rend(); ++name) {
        ServiceProcess& p = mProcesses[*name];
        if (p.child.pid <= 0 || p.child.ended) continue;
        if (p.sandboxed) stopSandboxedFirst(&p, kStopGraceMs);
        stopChild(&p.child, kStopGraceMs);
        pumpOutput(&p.child, true);
        mWatch->removeProcessGroup(p.child.pid);
        traceRecord("board", "service-ended", *name + " stopped for the reboot");
    }
    PropertyStore store(mRunDir);
    if (!store.resetRun(error) || !store.loadBuildProp(mBoard.buildProp, error)) return false;
    // A new init, as the board's boots: the .rc files read again, no restart counted.
    if (!loadInit(error) || !bootServices(error)) return false;
    __android_log_print(ANDROID_LOG_INFO, kInitTag, "Rebooted: the services start again");
    return true;
}

}  // namespace emu
}  // namespace qvhw
