// The log daemon's ring buffers: main, system and crash, each holding its newest entries
// up to its size, as the board's log daemon keeps them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <string>

namespace qvhw {
namespace logd {

struct LogEntry {
    uint64_t seq = 0;  // arrival order, over every buffer
    uint8_t lid = 0;
    int32_t pid = 0;
    uint32_t tid = 0, uid = 0;
    uint32_t sec = 0, nsec = 0;
    std::string payload;  // priority, tag, NUL, message, NUL
};

// Which entries a reader wants: a mask of buffer ids, one pid or any (0), none older
// than a time (sec, nsec).
struct Selection {
    uint32_t lidMask = 0;
    int32_t pid = 0;
    uint64_t startSec = 0;
    uint32_t startNsec = 0;
    int64_t uid = -1;  // >= 0: only this uid's entries (a reader without log rights)
    bool wants(const LogEntry& e) const;
};

class LogBuffer {
  public:
    // The platform's default: 256 KiB of entries a buffer.
    static constexpr size_t kDefaultSize = 256 * 1024;
    // The buffers kept; an entry for any other id is not kept.
    static bool kept(unsigned lid);

    explicit LogBuffer(size_t sizePerBuffer = kDefaultSize);

    // Keeps `entry` (its seq is assigned here) and lets the buffer's oldest entries go
    // until it fits; false (nothing kept) for a buffer this board has not.
    bool add(LogEntry entry);
    void clear(unsigned lid);
    size_t size(unsigned lid) const { return mSize; }
    size_t used(unsigned lid) const;

    // The first entry after `afterSeq` that `s` wants, or null.
    const LogEntry* next(uint64_t afterSeq, const Selection& s) const;
    // The seq to read after so that the last `count` entries `s` wants follow.
    uint64_t tailStart(size_t count, const Selection& s) const;
    uint64_t lastSeq() const { return mSeq; }

    // What an entry counts against its buffer's size.
    static size_t cost(const LogEntry& e) { return e.payload.size() + 28; }

  private:
    struct Ring {
        std::deque<LogEntry> entries;
        size_t used = 0;
    };
    static int slot(unsigned lid);

    const size_t mSize;
    uint64_t mSeq = 0;
    std::array<Ring, 3> mRings;
};

}  // namespace logd
}  // namespace qvhw
