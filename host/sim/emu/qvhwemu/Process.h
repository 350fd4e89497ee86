// Child processes of a board: spawning with captured output, stopping a process group.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Credentials.h"

namespace qvhw {
namespace emu {

struct Child {
    std::string name;     // "qvhwd", "servicemanager"
    pid_t pid = -1;       // leader of its own process group
    int outFd = -1;       // read end of its stdout and stderr
    std::string partial;  // output not yet ended by a newline
    int exitStatus = 0;   // waitpid status once ended
    bool ended = false;
};

// Where and as whom a board process runs.
struct ChildIdentity {
    // The board's user namespace (BoardUserNs::fd()), entered before the exec: the child
    // then starts as the board's root. -1: the host's, as qvhwemu itself.
    int userNs = -1;
    // Applied right before argv runs (through setpriv). Unset: argv runs as the board's
    // root, as a sandbox that applies them itself inside does.
    std::optional<Credentials> credentials;
    // A descriptor the child keeps across its exec (adbd's listening socket), -1 for none.
    int inheritFd = -1;
};

// Starts argv in a new process group with `env` added to the environment and stdin
// from /dev/null; stdout and stderr go to child->outFd. Answers false with *error.
bool spawnChild(const std::string& name, const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env, Child* child, std::string* error,
                const ChildIdentity& identity = {});

// Reaps the child if it has ended (no wait).
bool reapChild(Child* child);

// SIGTERM to the child's process group, SIGKILL after graceMs, then reaps it.
void stopChild(Child* child, int graceMs);

// "exited with status 3", "was killed by signal 11 (SIGSEGV)". A bubblewrap sandbox
// reports its command's death by signal N as exit status 128+N (bwrapped = true).
std::string describeExit(int status, bool bwrapped);

}  // namespace emu
}  // namespace qvhw
