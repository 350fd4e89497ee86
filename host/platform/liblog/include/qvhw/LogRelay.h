// Log lines written on another process's behalf (host only): qvhwemu turns a board
// process's standard output into log lines of that process.
#pragma once

#include <sys/types.h>

namespace qvhw {

// Logs `text` in the main buffer as process `pid` (a host pid) where the kernel lets this
// process speak for it (CAP_SYS_ADMIN: a board started as root), else as this process.
void relayLogLine(pid_t pid, int prio, const char* tag, const char* text);

}  // namespace qvhw
