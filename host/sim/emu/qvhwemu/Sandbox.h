// The daemon's sandbox: the bubblewrap command line that lays out the board's root.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Credentials.h"

namespace qvhw {
namespace emu {

struct SandboxLayout {
    std::string boardRoot;                    // the board's root/ tree, laid in read-only
    std::string runDir;                       // DIR, bound at its own path
    std::string dataDir;                      // DIR/data, bound at /data ("": none)
    std::string buildDir;                     // the build tree, read-only at its own path
    std::string systemBin;  // the board's userland (the build's root/system/bin), "" for none
    std::string nodesMount;                   // where the NodeFs is mounted on the host
    std::vector<std::string> nodeBindPoints;  // NodeFs::bindPoints()
    // Host devices the driver models bring, each {host path, board path} (the UART's pty
    // slave at /dev/ttyS3).
    std::vector<std::pair<std::string, std::string>> devices;
    std::vector<std::string> command;  // what runs inside (qvhwd, maybe under faketime)
    std::vector<std::pair<std::string, std::string>> env;  // added to the cleared environment
    bool sharedMemory = false;  // a /dev/shm (faketime's wrapper keeps its clock there)
    // adbd's sandbox: pseudo-terminals of its own (its interactive shells) and its pid
    // namespace's whole procfs at /proc (its shells' ps, any /proc/PID), without the
    // board's /proc files (device-tree), which procfs has no place for.
    bool terminals = false;
    // Who the command runs as once the sandbox is laid out (bubblewrap runs as the board's
    // root in the board's user namespace, which it is started in).
    Credentials credentials;
    // Files laid over /etc/passwd and /etc/group ("": the host's stay).
    std::string passwd, group;
};

// The bwrap argument vector (argv[0] included). Answers false with *error when the
// board's tree collides with what the sandbox provides itself (a root/usr, a file where
// a driver node goes).
bool sandboxArgs(const SandboxLayout& layout, std::vector<std::string>* args, std::string* error);

}  // namespace emu
}  // namespace qvhw
