// Reference notes that are never lost. An owner counts the references other processes hold
// on its objects from the notes it is sent: a forwarder's note for each new holder, each
// holder's release. A link takes only a few messages at a time (net.unix.max_dgram_qlen),
// and a flood of lookups fills the one between the service manager and a service's
// process: a note that found it full used to be dropped, and its owner then counted wrong.
// A note that does not fit now waits here and goes out once the link has room.
//
// Waiting notes are merged: per object, one count per new holder and one of releases, so
// a flood of one kind costs one entry. They leave new holders first: an owner that hears
// of a holder before the release it follows never lets go of an object still held.
#include "Transport.h"

#include <log/log.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace android {
namespace hostbinder {

namespace {

// How often the flusher looks again at links it waits on without an event: a link that
// was closed meanwhile shows nothing.
constexpr int kFlushRecheckMs = 1000;

struct AcquireBody {
    uint64_t holder;
    uint32_t count;
    uint32_t pad;
};

OutMessage acquireNote(uint64_t id, ProcessNumber holder, uint32_t count, AcquireBody* body) {
    OutMessage note(kAcquireFor);
    *body = AcquireBody{holder, count, 0};
    note.header.target = id;
    note.header.dataSize = sizeof(*body);
    note.data = reinterpret_cast<const uint8_t*>(body);
    return note;
}

OutMessage releaseNote(uint64_t id, uint32_t count) {
    OutMessage release(kRelease);
    release.header.target = id;
    release.header.code = count;
    return release;
}

// Sends |count| in messages of at most a 32-bit count each; OK once all went.
template <typename Make>
status_t sendCounted(int link, uint64_t* count, Make make) {
    while (*count > 0) {
        const uint32_t part = uint32_t(std::min<uint64_t>(*count, UINT32_MAX));
        AcquireBody body;
        const status_t err = sendMessage(link, make(part, &body), true);
        if (err != OK) return err;
        *count -= part;
    }
    return OK;
}

}  // namespace

void ProcessTransport::noteAcquire(const std::shared_ptr<Peer>& owner, uint64_t id,
                                   ProcessNumber holder, uint64_t count) {
    {
        std::lock_guard<std::mutex> l(owner->lock);
        if (owner->link < 0) return;  // gone: it counts nothing any more
        if (owner->pendingNotes.empty()) {
            uint64_t left = count;
            const status_t err = sendCounted(owner->link, &left, [&](uint32_t n, AcquireBody* b) {
                return acquireNote(id, holder, n, b);
            });
            if (err != WOULD_BLOCK) return;
            count = left;
        }
        Peer::PendingNotes& pending = owner->pendingNotes[id];
        auto it = pending.acquires.find(holder);
        if (it == pending.acquires.end()) {
            if (owner->pendingNoteCount >= kMaxPendingNotes) {
                if (pending.acquires.empty() && pending.releases == 0)
                    owner->pendingNotes.erase(id);
                ALOGW("note of a reference to process %llx's object lost: %zu notes wait for it",
                      (unsigned long long)owner->number, owner->pendingNoteCount);
                return;
            }
            owner->pendingNoteCount++;
            pending.acquires.emplace(holder, count);
        } else {
            it->second += count;
        }
        if (owner->notesQueued) return;
        owner->notesQueued = true;
    }
    queueForFlush(owner);
}

void ProcessTransport::noteRelease(const std::shared_ptr<Peer>& owner, uint64_t id,
                                   uint64_t count) {
    {
        std::lock_guard<std::mutex> l(owner->lock);
        if (owner->link < 0) return;
        if (owner->pendingNotes.empty()) {
            uint64_t left = count;
            const status_t err = sendCounted(owner->link, &left, [&](uint32_t n, AcquireBody*) {
                return releaseNote(id, n);
            });
            if (err != WOULD_BLOCK) return;
            count = left;
        }
        Peer::PendingNotes& pending = owner->pendingNotes[id];
        if (pending.releases == 0) {
            if (owner->pendingNoteCount >= kMaxPendingNotes) {
                if (pending.acquires.empty()) owner->pendingNotes.erase(id);
                ALOGW("release of an object of process %llx lost: %zu notes wait for it",
                      (unsigned long long)owner->number, owner->pendingNoteCount);
                return;
            }
            owner->pendingNoteCount++;
        }
        pending.releases += count;
        if (owner->notesQueued) return;
        owner->notesQueued = true;
    }
    queueForFlush(owner);
}

void ProcessTransport::noteOnewayReport(const std::shared_ptr<Peer>& from) {
    {
        std::lock_guard<std::mutex> l(from->lock);
        if (from->link < 0) return;
        from->onewayReportWaits = true;
        if (from->notesQueued) return;
        from->notesQueued = true;
    }
    queueForFlush(from);
}

bool ProcessTransport::flushNotes(Peer& peer) {
    const int link = peer.link;
    auto clear = [&] {
        // The link is gone, and with it whatever the notes would have told.
        peer.pendingNotes.clear();
        peer.pendingNoteCount = 0;
        peer.onewayReportWaits = false;
        return true;
    };
    if (link < 0) return clear();
    for (auto it = peer.pendingNotes.begin(); it != peer.pendingNotes.end();) {
        const uint64_t id = it->first;
        Peer::PendingNotes& pending = it->second;
        for (auto h = pending.acquires.begin(); h != pending.acquires.end();) {
            const ProcessNumber holder = h->first;
            const status_t err = sendCounted(link, &h->second, [&](uint32_t n, AcquireBody* b) {
                return acquireNote(id, holder, n, b);
            });
            if (err == WOULD_BLOCK) return false;
            if (err != OK) return clear();
            h = pending.acquires.erase(h);
            peer.pendingNoteCount--;
        }
        if (pending.releases > 0) {
            const status_t err =
                    sendCounted(link, &pending.releases,
                                [&](uint32_t n, AcquireBody*) { return releaseNote(id, n); });
            if (err == WOULD_BLOCK) return false;
            if (err != OK) return clear();
            peer.pendingNoteCount--;
        }
        it = peer.pendingNotes.erase(it);
    }
    if (peer.onewayReportWaits && peer.onewayDoneUnreported > 0) {
        OutMessage report(kOnewayDone);
        report.header.code = uint32_t(std::min<size_t>(peer.onewayDoneUnreported, UINT32_MAX));
        const status_t err = sendMessage(link, report, true);
        if (err == WOULD_BLOCK) return false;
        if (err == OK) peer.onewayDoneUnreported -= report.header.code;
    }
    peer.onewayReportWaits = false;
    return true;
}

void ProcessTransport::queueForFlush(const std::shared_ptr<Peer>& peer) {
    bool start = false;
    {
        std::lock_guard<std::mutex> l(mNotesLock);
        mNoteOwners.push_back(peer);
        start = !mFlushing;
        mFlushing = true;
    }
    if (start) {
        std::thread([this] { flushLoop(); }).detach();
    } else {
        const uint64_t one = 1;
        ssize_t ignored = write(mFlushWake, &one, sizeof one);
        (void)ignored;
    }
}

void ProcessTransport::flushLoop() {
    std::vector<std::shared_ptr<Peer>> waiting;
    std::vector<pollfd> fds;
    for (;;) {
        // Each peer is in the list once (notesQueued): the loop owns the ones it took
        // until it puts back those whose notes still wait.
        int wake;
        {
            std::lock_guard<std::mutex> l(mNotesLock);
            for (std::shared_ptr<Peer>& p : mNoteOwners) waiting.push_back(std::move(p));
            mNoteOwners.clear();
            if (waiting.empty()) {
                mFlushing = false;
                return;
            }
            wake = mFlushWake;
        }
        auto kept = waiting.begin();
        for (std::shared_ptr<Peer>& p : waiting) {
            std::lock_guard<std::mutex> l(p->lock);
            if (flushNotes(*p)) {
                p->notesQueued = false;
            } else {
                *kept++ = std::move(p);
            }
        }
        waiting.erase(kept, waiting.end());
        if (waiting.empty()) continue;  // to take new ones, or to end
        fds.assign(1, pollfd{wake, POLLIN, 0});
        for (const std::shared_ptr<Peer>& p : waiting) fds.push_back({p->link, POLLOUT, 0});
        while (poll(fds.data(), fds.size(), kFlushRecheckMs) < 0 && errno == EINTR) {
        }
        uint64_t woken;
        ssize_t ignored = read(wake, &woken, sizeof woken);
        (void)ignored;
    }
}

}  // namespace hostbinder
}  // namespace android
