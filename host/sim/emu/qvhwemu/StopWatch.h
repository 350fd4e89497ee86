// Stop signals on a thread of their own, with a last-resort cleanup if the stop hangs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvhw {
namespace emu {

// A stop must be honoured even when the main thread hangs (a model stuck in a call):
// the first SIGINT/SIGTERM/SIGHUP is handed to the main loop through notifyFd(); if the
// orderly teardown has not finished `graceMs` later, or a second signal comes, the
// board's process groups are killed, the node file system is detached, a temporary run
// dir is removed and qvhwemu exits 1.
class StopWatch {
  public:
    StopWatch(int signalFd, int graceMs);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // Readable once a stop signal came; reading gives the signal number (an int).
    int notifyFd() const { return mNotify[0]; }

    // What the last-resort cleanup removes, kept up to date during bring-up.
    void setRunDir(const std::string& runDir, bool temporary);
    void setNodesMount(const std::string& mountpoint);
    void addProcessGroup(pid_t group);
    // A group whose leader has been reaped (its number may be reused).
    void removeProcessGroup(pid_t group);

    // The teardown has begun without a signal (the board rebooted): give it the same
    // grace.
    void arm();
    // The teardown has finished: nothing is left to rescue.
    void done();

  private:
    void watch();
    void rescue();

    int mSignalFd;
    int mGraceMs;
    int mNotify[2] = {-1, -1};
    int mWake[2] = {-1, -1};
    std::mutex mLock;
    std::string mRunDir, mNodesMount;
    bool mTemporary = false;
    std::vector<pid_t> mGroups;
    std::atomic<bool> mArmed{false}, mDone{false};
    std::thread mThread;
};

}  // namespace emu
}  // namespace qvhw
