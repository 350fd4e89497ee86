// Tells when processes exit, from each one's pidfd: the service manager frees a name when
// the process that registered it is gone, whatever its links did before.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace android {

class ProcessWatch {
  public:
    // |exited| runs on the watch's thread, once per watched pid, after the process ended.
    explicit ProcessWatch(std::function<void(pid_t)> exited);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Watches |pid|, which must be alive now (a caller in its call): false when it has
    // gone already, or its pidfd cannot be had. Each watch is given back by one unwatch
    // (nothing of the process is left to free) or ends with the exit.
    [[nodiscard]] bool watch(pid_t pid);
    void unwatch(pid_t pid);
    // Whether watched |pid| has not ended yet, as its pidfd tells now: its exit may not have
    // been reported yet, while its links have already closed.
    bool alive(pid_t pid);
    size_t watchedCount();

  private:
    void run();

    std::function<void(pid_t)> mExited;
    int mEpoll = -1;
    int mWake = -1;
    std::mutex mLock;  // guards mWatched
    struct Watched {
        int pidfd;
        size_t watches;
    };
    std::map<pid_t, Watched> mWatched;
    bool mNoPidfds = false;  // the kernel has none: every watch holds until unwatched
    std::thread mThread;
};

}  // namespace android
