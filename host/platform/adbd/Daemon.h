// adbd's loop: the listening socket, its connections, the reaper of their commands, on
// one thread. Every descriptor is waited on with poll(); nothing blocks but that wait.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"

namespace qvhw {
namespace adbd {

// Connections at once, well above what adb servers open (one a device each). When full,
// the oldest connection still in its handshake makes room: clients that never
// authenticate cannot keep the board owner out.
constexpr size_t kMaxConnections = 64;

class Daemon {
  public:
    // `listenFd`: a listening TCP socket; `stopFd`: a signalfd of SIGTERM, SIGINT, SIGHUP
    // and SIGCHLD (which this process has blocked).
    Daemon(int listenFd, int signalFd, Context context);
    ~Daemon();

    // Serves until a stop signal, or until a stream asked for adbd's end (adb root,
    // adb reboot) and its last words have gone. Answers what the privileged part does next.
    AfterExit run();

  private:
    void accept(long long nowMs);
    void reap();

    int mListenFd, mSignalFd;
    Context mContext;
    std::vector<std::unique_ptr<Connection>> mConnections;
    std::map<pid_t, Service*> mChildren;
    AfterExit mAfter = AfterExit::kNothing;
    bool mStop = false;
    long long mAcceptPausedUntil = 0;
};

long long monotonicMs();

}  // namespace adbd
}  // namespace qvhw
