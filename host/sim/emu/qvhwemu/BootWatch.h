// When the board has finished booting: its daemon's services answer (sys.boot_completed).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qvhw {
namespace emu {

// Watches the board from outside, as a client would, on a thread of its own: once the
// service manager lists a service and that service answers a ping (the daemon's binder
// pool runs, so every module has started), it sets sys.boot_completed to 1, as the
// platform does when boot has completed, and records "board booted" in the trace. The
// ping waits as long as the daemon holds its start-up (the Zigbee probe) and ends with the
// daemon's death.
class BootWatch {
  public:
    explicit BootWatch(const std::string& runDir);
    // Stop the daemon first: a ping to it ends only with its answer or its death.
    ~BootWatch();

    bool booted() const { return mBooted; }

  private:
    void watch();

    const std::string mRunDir;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mBooted{false};
    std::thread mThread;
};

}  // namespace emu
}  // namespace qvhw
