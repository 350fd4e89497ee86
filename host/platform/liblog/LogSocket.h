// The writer's side of the board's log socket: one datagram an entry, never waiting.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace qvhw {

enum class SendResult {
    kSent,      // the log daemon has the entry
    kDropped,   // its socket was full: the entry is counted, and the count sent later
    kNoDaemon,  // no log daemon answers at the instance
};

// Sends one entry to DEVICE's log daemon: buffer `id`, the calling thread's id, `when`,
// then the payload. With `asPid` (a relay of another process's output), the datagram
// carries that process's credentials where the kernel lets this one say so.
SendResult sendLogEntry(const char* device, uint8_t id, const struct timespec& when, int prio,
                        const char* tag, const char* message, size_t messageLen, pid_t asPid = 0);

// The calling thread's id, kept by the thread (a fork starts afresh).
pid_t cachedTid();

}  // namespace qvhw
