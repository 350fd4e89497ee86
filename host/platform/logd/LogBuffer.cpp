// The log daemon's ring buffers (LogBuffer.h).
#include "LogBuffer.h"

#include <algorithm>

#include "qvhw/LogWire.h"

namespace qvhw {
namespace logd {

bool Selection::wants(const LogEntry& e) const {
    if ((lidMask & (1u << e.lid)) == 0) return false;
    if (pid != 0 && e.pid != pid) return false;
    if (uid >= 0 && e.uid != uint64_t(uid)) return false;
    return e.sec > startSec || (e.sec == startSec && e.nsec >= startNsec);
}

int LogBuffer::slot(unsigned lid) {
    switch (lid) {
        case logwire::kMain:
            return 0;
        case logwire::kSystem:
            return 1;
        case logwire::kCrash:
            return 2;
        default:
            return -1;
    }
}

bool LogBuffer::kept(unsigned lid) {
    return slot(lid) >= 0;
}

LogBuffer::LogBuffer(size_t sizePerBuffer) : mSize(sizePerBuffer) {}

bool LogBuffer::add(LogEntry entry) {
    const int at = slot(entry.lid);
    if (at < 0) return false;
    Ring& ring = mRings[at];
    entry.seq = ++mSeq;
    ring.used += cost(entry);
    ring.entries.push_back(std::move(entry));
    while (ring.used > mSize && !ring.entries.empty()) {
        ring.used -= cost(ring.entries.front());
        ring.entries.pop_front();
    }
    return true;
}

void LogBuffer::clear(unsigned lid) {
    const int at = slot(lid);
    if (at < 0) return;
    mRings[at].entries.clear();
    mRings[at].used = 0;
}

size_t LogBuffer::used(unsigned lid) const {
    const int at = slot(lid);
    return at < 0 ? 0 : mRings[at].used;
}

const LogEntry* LogBuffer::next(uint64_t afterSeq, const Selection& s) const {
    // Each ring is in seq order: the next wanted entry of each, and the earliest of those.
    const LogEntry* best = nullptr;
    for (const Ring& ring : mRings) {
        if (ring.entries.empty() || (s.lidMask & (1u << ring.entries.front().lid)) == 0) continue;
        auto it = std::upper_bound(ring.entries.begin(), ring.entries.end(), afterSeq,
                                   [](uint64_t seq, const LogEntry& e) { return seq < e.seq; });
        for (; it != ring.entries.end(); ++it) {
            if (best != nullptr && it->seq > best->seq) break;
            if (s.wants(*it)) {
                best = &*it;
                break;
            }
        }
    }
    return best;
}

uint64_t LogBuffer::tailStart(size_t count, const Selection& s) const {
    if (count == 0) return mSeq;
    // Walk back from the newest over all rings at once, counting the wanted entries.
    std::array<size_t, 3> left{};
    for (size_t i = 0; i < mRings.size(); ++i) left[i] = mRings[i].entries.size();
    for (;;) {
        int newest = -1;
        for (size_t i = 0; i < mRings.size(); ++i) {
            if (left[i] == 0) continue;
            if (newest < 0 ||
                mRings[i].entries[left[i] - 1].seq > mRings[newest].entries[left[newest] - 1].seq) {
                newest = static_cast<int>(i);
            }
        }
        if (newest < 0) return 0;
        const LogEntry& e = mRings[newest].entries[--left[newest]];
        if (s.wants(e) && --count == 0) return e.seq - 1;
    }
}

}  // namespace logd
}  // namespace qvhw
