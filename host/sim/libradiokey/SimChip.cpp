// The simulated radio key chip: the chip library's C API over an event socket and the board trace.
#include "SimChip.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <qvhw/UnixAddress.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "BoardConfig.h"
#include "Trace.h"
#include "TraceQueue.h"
#include "radiokey.h"

namespace qvhw {
namespace simchip {
namespace {

// A poll waits this long for an event, so that a receive loop that never sleeps stays
// idle between events instead of spinning.
constexpr int kPollTimeoutMs = 100;

// Poll results besides 0 (event): nothing came, an event came while the chip was not
// set up (a chip that is not receiving drops it), or the datagram was not an event.
constexpr int kNoEvent = -1;
constexpr int kNotReceiving = -2;
constexpr int kBadEvent = -22;

constexpr size_t kMaxDatagram = 256;
constexpr size_t kMaxKept = 128;

std::string result(int value) {
    return " = " + std::to_string(value);
}

// The chip's kinds of kept records (TraceQueue.h). The two calls on an event's way (the
// poll that took it and the signal strength) keep only their values, and their text is
// made when they are written; any other call keeps its text (kText: the call as event).
enum RecordKind { kText = 0, kEventPoll, kSignalStrength };

// The call of a record and the rest of its text ("(1, 2, 3) = 0").
std::string recordCall(const KeptRecord& r) {
    switch (r.kind) {
        case kEventPoll:
            return "radiokey_recv_poll";
        case kSignalStrength:
            return "radiokey_get_rssi_dbm";
    }
    return r.event;
}

std::string recordDetails(const KeptRecord& r) {
    switch (r.kind) {
        case kEventPoll:
            return "(" + std::to_string(r.values[0]) + ", " + std::to_string(r.values[1]) + ", " +
                   std::to_string(r.values[2]) + ")" + result(0);
        case kSignalStrength:
            return "()" + result(r.values[0]);
    }
    return r.details;
}

std::string recordLine(const KeptRecord& r) {
    return traceLine(r.stamp, "chip", recordCall(r), recordDetails(r));
}

// The chip's trace records, in the order of the calls (TraceQueue.h). The records of a
// thread whose poll took an event (that poll's and its later calls', such as the signal
// strength) are kept until one of its polls finds no event (the receive loop's quiet
// moment, at most kPollTimeoutMs after the last event) or kMaxKept of them are kept, and
// then written by the queue's idle writer thread: neither making their text, the writes
// nor waking the writer are on the way from an event to its callbacks, even with every
// process of the board on one CPU. Every other record is written at once, after those
// kept, and the records kept at exit are written then. Each record is stamped when its
// call happens. The queue is guarded by the chip's lock, so that an event's call takes
// that one lock once.

// Set on the thread whose poll took an event, until one of its polls finds none. The library
// is loaded with its program, so the flag is in the program's static TLS block.
thread_local bool tTookEvent __attribute__((tls_model("initial-exec"))) = false;

struct Chip {
    std::mutex lock;
    TraceQueue trace{lock, recordLine, kMaxKept};
    Settings settings;
    bool receiving = false;  // between a completed init/reset and uninit or the next reset
    int frequency = 0;       // as last given to init or reset; 0 after uninit
    int lastRssi = 0;
    std::atomic<bool> recording{false};  // set under |lock|, read without it
    std::vector<std::string> calls;
    bool holdSetUp = false;  // holdSetUp(): init and reset stop before they complete
    int heldSetUps = 0;      // how many are stopped there now
    std::condition_variable setUpChanged;

    // The event inputs: the board's socket (with QVHW_DEVICE) and an in-process pair for
    // inject(), made at the first inject(). They stay open for the life of the process, so
    // that uninit racing a poll never closes a descriptor under it. Both wait at most
    // kPollTimeoutMs in a receive (SO_RCVTIMEO), so that a poll with a single input is one
    // recv(2), as the daemon's on a board is.
    int boardSocket = -1;
    std::once_flag injectOnce;
    std::atomic<int> injectRead{-1};
    int injectWrite = -1;
};

void setReceiveTimeout(int fd) {
    const timeval timeout{0, kPollTimeoutMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void record(Chip& chip, const std::string& call, const std::string& details) {
    if (!chip.recording.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(chip.lock);
    if (chip.recording) chip.calls.push_back(call + details);
}

void note(Chip& chip, const std::string& call, const std::string& details) {
    if (tTookEvent) {
        KeptRecord kept;
        clock_gettime(CLOCK_REALTIME, &kept.stamp);
        kept.event = call;
        kept.details = details;
        chip.trace.keep(std::move(kept));
    } else {
        chip.trace.writeNow(traceLine("chip", call, details));
    }
    record(chip, call, details);
}

// A record of the event's way (|kind|), kept without its text while the thread's poll took
// an event. Called with the chip's lock held by |guard|, which it lets go.
void noteValues(Chip& chip, std::unique_lock<std::mutex>& guard, RecordKind kind,
                const int* values) {
    KeptRecord kept;
    kept.kind = kind;
    clock_gettime(CLOCK_REALTIME, &kept.stamp);
    memcpy(kept.values, values, sizeof kept.values);
    if (tTookEvent) {
        const bool full = chip.trace.keepLocked(kept);
        guard.unlock();
        if (full) chip.trace.release();
    } else {
        guard.unlock();
        chip.trace.writeNow(recordLine(kept));
    }
    if (chip.recording.load(std::memory_order_relaxed)) {
        record(chip, recordCall(kept), recordDetails(kept));
    }
}

Settings loadSettings(const char* device) {
    Settings s;
    if (device == nullptr || *device == '\0') return s;
    const std::string path = std::string(device) + "/hardware.conf";
    BoardConfig config;
    std::string error;
    if (access(path.c_str(), F_OK) != 0) return s;  // an instance without a description
    if (!BoardConfig::load(path, &config, &error)) {
        traceRecord("chip", "config-error", traceQuote(error));
        return s;
    }
    std::vector<std::string> problems;
    s = readSettings(config, &problems);
    for (const std::string& problem : problems) {
        traceRecord("chip", "config-error", traceQuote(problem));
    }
    return s;
}

// Binds the board's event socket (a path longer than sun_path too, qvhw::UnixAddress, so
// that deep test folders work).
int bindBoardSocket(const char* device) {
    const std::string path = eventSocketPath(device);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setReceiveTimeout(fd);
    unlink(path.c_str());  // left over from an earlier run of the instance
    if (bindUnix(fd, path) != 0) {
        traceRecord("chip", "socket-error", traceQuote(path) + " " + strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

Chip& chip() {
    static Chip* instance = [] {
        auto* c = new Chip;  // never destroyed: chip calls may come from threads at exit
        const char* device = getenv("QVHW_DEVICE");
        c->settings = loadSettings(device);
        c->lastRssi = c->settings.rssiDbm;
        if (device != nullptr && *device != '\0' && c->settings.present)
            c->boardSocket = bindBoardSocket(device);
        atexit([] { chip().trace.flush(); });
        return c;
    }();
    return *instance;
}

void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// An init's or reset's time on the chip: its delay, then the test's hold if there is one.
void setUpTime(Chip& c, int delayMs) {
    sleepMs(delayMs);
    std::unique_lock<std::mutex> guard(c.lock);
    if (!c.holdSetUp) return;
    ++c.heldSetUps;
    c.setUpChanged.notify_all();
    c.setUpChanged.wait(guard, [&] { return !c.holdSetUp; });
    --c.heldSetUps;
}

// Reads one datagram from whichever input is ready; false when none was there (another
// poller took it, or the wait ended without one).
// Answers its length, or -1.
ssize_t readDatagram(const pollfd* fds, int count, char* buffer) {
    for (int i = 0; i < count; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        ssize_t n = recv(fds[i].fd, buffer, kMaxDatagram, MSG_DONTWAIT);
        if (n < 0) continue;
        return n;
    }
    return -1;
}

}  // namespace

void configure(const Settings& settings) {
    Chip& c = chip();
    std::lock_guard<std::mutex> guard(c.lock);
    c.settings = settings;
    c.lastRssi = settings.rssiDbm;
}

void injectText(const std::string& text) {
    Chip& c = chip();
    std::call_once(c.injectOnce, [&c] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        setReceiveTimeout(pair[0]);
        c.injectWrite = pair[1];
        c.injectRead = pair[0];
    });
    // Blocks while the queue is full, until a poll takes an event.
    send(c.injectWrite, text.data(), text.size(), MSG_NOSIGNAL);
}

void inject(int value1, int value2, int value3, int rssiDbm) {
    injectText(eventText(Event{{value1, value2, value3}, true, rssiDbm}));
}

void inject(int value1, int value2, int value3) {
    injectText(eventText(Event{{value1, value2, value3}, false, 0}));
}

void holdSetUp(bool held) {
    Chip& c = chip();
    std::lock_guard<std::mutex> guard(c.lock);
    c.holdSetUp = held;
    c.setUpChanged.notify_all();
}

bool waitForHeldSetUp(int timeoutMs) {
    Chip& c = chip();
    std::unique_lock<std::mutex> guard(c.lock);
    return c.setUpChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [&] { return c.heldSetUps > 0; });
}

void recordCalls(bool on) {
    Chip& c = chip();
    std::lock_guard<std::mutex> guard(c.lock);
    c.recording = on;
    c.calls.clear();
}

std::vector<std::string> takeCalls() {
    Chip& c = chip();
    std::lock_guard<std::mutex> guard(c.lock);
    std::vector<std::string> out;
    out.swap(c.calls);
    return out;
}

}  // namespace simchip
}  // namespace qvhw

using qvhw::traceQuote;
using qvhw::simchip::chip;

// The chip's state is guarded by one lock that is never held across a delay or a wait,
// so that init, reset, polls and queries from several threads overlap freely.
extern "C" int radiokey_init(int frequency) {
    auto& c = chip();
    int delay;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        delay = c.settings.initDelayMs;
    }
    qvhw::simchip::setUpTime(c, delay);
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.frequency = frequency;
        c.receiving = true;
    }
    qvhw::simchip::note(c, "radiokey_init", "(" + std::to_string(frequency) + ") = 0");
    return 0;
}

extern "C" int radiokey_reset(int frequency) {
    auto& c = chip();
    int delay;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        delay = c.settings.resetDelayMs;
        c.receiving = false;
    }
    qvhw::simchip::setUpTime(c, delay);
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.frequency = frequency;
        c.receiving = true;
    }
    qvhw::simchip::note(c, "radiokey_reset", "(" + std::to_string(frequency) + ") = 0");
    return 0;
}

extern "C" int radiokey_uninit(void) {
    auto& c = chip();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.frequency = 0;
        c.receiving = false;
    }
    qvhw::simchip::note(c, "radiokey_uninit", "() = 0");
    return 0;
}

extern "C" int radiokey_detect_chip(void) {
    auto& c = chip();
    int status;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        status = c.settings.chipStatus;
    }
    qvhw::simchip::note(c, "radiokey_detect_chip", "()" + qvhw::simchip::result(status));
    return status;
}

extern "C" int radiokey_get_rssi_dbm(void) {
    auto& c = chip();
    std::unique_lock<std::mutex> guard(c.lock);
    const int rssi = c.lastRssi;
    const int values[3] = {rssi, 0, 0};
    qvhw::simchip::noteValues(c, guard, qvhw::simchip::kSignalStrength, values);
    return rssi;
}

// Idle polls that time out are not traced: the receive loop polls about ten times a
// second, and the trace would drown in them. Every poll that took a datagram is.
extern "C" int radiokey_recv_poll(int* value1, int* value2, int* value3) {
    using namespace qvhw::simchip;
    auto& c = chip();
    // Once a poll of this thread finds no event, the records it kept go out.
    auto quiet = [&c] {
        if (tTookEvent) {
            tTookEvent = false;
            c.trace.release();
        }
        return kNoEvent;
    };
    pollfd fds[2];
    int count = 0;
    for (int fd : {c.injectRead.load(), c.boardSocket}) {
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    char buffer[kMaxDatagram];
    ssize_t n = -1;
    if (count == 0) {
        sleepMs(kPollTimeoutMs);
        return quiet();
    } else if (count == 1) {
        // A poll of one input is its receive, which waits kPollTimeoutMs at most.
        n = recv(fds[0].fd, buffer, sizeof buffer, 0);
    } else if (poll(fds, count, kPollTimeoutMs) > 0) {
        n = readDatagram(fds, count, buffer);
    }
    if (n < 0) return quiet();
    const size_t size = static_cast<size_t>(n);
    Event event;
    if (!parseEvent(buffer, size, &event)) {
        note(c, "radiokey_recv_poll", "() " + traceQuote(buffer, size) + result(kBadEvent));
        return kBadEvent;
    }
    std::unique_lock<std::mutex> guard(c.lock);
    if (!c.receiving) {
        guard.unlock();
        note(c, "radiokey_recv_poll", "() " + traceQuote(buffer, size) + result(kNotReceiving));
        return kNotReceiving;
    }
    c.lastRssi = event.hasRssi ? event.rssiDbm : c.settings.rssiDbm;
    if (value1 != nullptr) *value1 = event.values[0];
    if (value2 != nullptr) *value2 = event.values[1];
    if (value3 != nullptr) *value3 = event.values[2];
    tTookEvent = true;
    noteValues(c, guard, kEventPoll, event.values);
    return 0;
}
