// Entering a running board as one of its users (`qvhwctl --as`, the tests' clients).
#pragma once

#include <sys/types.h>

#include <string>

namespace qvhw {

// The board's user namespace, from qvhwemu over DIR/emu.sock, which hands it only to the
// user who runs the board and to root (entering needs that user's rights over the
// namespace as well). -1 with *error when refused or when no board runs there.
int requestBoardUserNs(const std::string& runDir, std::string* error);

// Joins `userNs` and becomes board uid/gid, with the supplementary groups that the board
// gives that user's sessions (kShellGroups for shell, none for others) and, for any uid
// but 0, no capabilities. Only system calls, so a forked child of a threaded process may
// call it before it execs. The process must have one thread. 0, or the errno.
int enterBoard(int userNs, uid_t uid, gid_t gid);

}  // namespace qvhw
