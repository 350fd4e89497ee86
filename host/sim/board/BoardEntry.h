// Entering a running board as one of its users (`qvhwctl --as`, the tests' clients).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qvhw {

// What entering a board takes: its user namespace and its id map.
struct BoardEntry {
    int userNs = -1;  // the caller closes it
    // The map's lines (inside, outside, count), as /proc/PID/uid_map shows them.
    struct Range {
        uint32_t inside = 0, outside = 0, count = 0;
    };
    Range uids[4], gids[4];
    int uidRanges = 0, gidRanges = 0;
};

// The board's user namespace and map, from qvhwemu over DIR/emu.sock, which hands them
// only to the user who runs the board and to root (entering needs that user's rights over
// the namespace as well). False with *error when refused or when no board runs there.
bool requestBoardEntry(const std::string& runDir, BoardEntry* entry, std::string* error);

// Becomes board uid/gid, with the supplementary groups that the board gives that user's
// sessions (kShellGroups for shell, none for others) and, for any uid but 0, no
// capabilities: joins the board's namespace, or, in a process with more than one thread
// (setns refuses those; a sanitizer's runtime may keep one of its own even in a forked
// child), takes the host ids the map gives them, which only the host's root may. Only
// system calls, so a forked child of a threaded process may call it before it execs.
// 0, or the errno.
int enterBoard(const BoardEntry& entry, uid_t uid, gid_t gid);

}  // namespace qvhw
