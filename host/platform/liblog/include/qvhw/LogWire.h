// The board's log sockets and what travels on them (host only): the writers' datagrams
// to logdw, the entries a reader gets from logdr, the buffers' ids and names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qvhw {
namespace logwire {

// The buffers' ids, as the platform numbers them. The board keeps main, system and crash;
// radio and events lines are kept in main (the host has no binary event log).
enum : uint8_t { kMain = 0, kRadio = 1, kEvents = 2, kSystem = 3, kCrash = 4 };
constexpr uint8_t kIdCount = 8;  // ids the platform's header can carry

// A writer's datagram: this header, then the payload: the priority byte, the tag and its
// NUL, the message and its NUL. The sender's pid and uid are the kernel's credentials of
// the datagram, never anything it sends.
struct __attribute__((packed)) WriteHeader {
    uint8_t id;
    uint16_t tid;  // 16 bits, as on the board (its pid_max is 32768)
    uint32_t sec;
    uint32_t nsec;
};
static_assert(sizeof(WriteHeader) == 11, "the platform's datagram header is 11 bytes");

// One entry as a reader gets it from logdr, one packet each: this header, then the
// payload as it came.
struct ReadHeader {
    uint16_t len;      // of the payload
    uint16_t hdrSize;  // sizeof(ReadHeader)
    int32_t pid;
    uint32_t tid;
    uint32_t sec;
    uint32_t nsec;
    uint32_t lid;
    uint32_t uid;
};
static_assert(sizeof(ReadHeader) == 28, "the platform's logger_entry v4 is 28 bytes");

// The largest payload an entry keeps (a longer one is cut), and the largest entry.
constexpr size_t kMaxPayload = 4068;
constexpr size_t kMaxEntry = 5120;

// The instance's socket NAME (logdw, logdr, logd): DIR/socket/NAME, as /dev/socket/NAME.
inline std::string socketPath(const std::string& device, const char* name) {
    return device + "/socket/" + name;
}

// A payload's fields: the priority, the tag up to its NUL, the message up to its NUL (a
// payload without them ends its tag, then its message, at its end). False for a payload
// too short to hold a priority.
inline bool splitPayload(const char* p, size_t n, int* prio, std::string* tag,
                         std::string* message) {
    if (n < 1) return false;
    *prio = static_cast<unsigned char>(p[0]);
    size_t at = 1;
    size_t end = at;
    while (end < n && p[end] != '\0') ++end;
    tag->assign(p + at, end - at);
    at = end < n ? end + 1 : n;
    end = at;
    while (end < n && p[end] != '\0') ++end;
    message->assign(p + at, end - at);
    return true;
}

inline const char* bufferName(unsigned id) {
    switch (id) {
        case kMain:
            return "main";
        case kRadio:
            return "radio";
        case kEvents:
            return "events";
        case kSystem:
            return "system";
        case kCrash:
            return "crash";
        default:
            return nullptr;
    }
}

}  // namespace logwire
}  // namespace qvhw
