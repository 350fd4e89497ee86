// The test instance: a fresh folder with its own service manager, and spawning peers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>
#include "WaitUntil.h"

namespace qvhwtest {

// Sets QVHW_DEVICE to a new folder and starts its service manager; call before any
// binder use in the test process. Aborts the test program when that fails.
void setUpInstance();
const std::string& instance();
pid_t serviceManagerPid();

// Starts the peer program with |args| (QVHW_DEVICE as given, or this instance's);
// |prefix| runs in front of it (e.g. setpriv ...).
pid_t spawnPeer(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                const std::string& device = std::string());
// Runs the peer to completion; returns its exit code and stdout.
int runPeer(const std::vector<std::string>& args, std::string* out,
            const std::vector<std::string>& prefix = {}, const std::string& device = std::string());
// Starts another program the same way.
pid_t spawnPeerProgram(const std::string& program, const std::vector<std::string>& args);
void killPeer(pid_t pid);

void sleepMs(int ms);

// Waits up to 5 s for |pred| to hold.
template <typename F>
bool eventually(F pred) {
    return waitUntil(pred, std::chrono::seconds(5));
}

}  // namespace qvhwtest
