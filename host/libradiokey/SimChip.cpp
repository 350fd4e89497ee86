// The simulated radio key chip: the chip library's C API over an event socket and the board trace.
#include "SimChip.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "BoardConfig.h"
#include "Trace.h"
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

struct Chip {
    std::mutex lock;
    Settings settings;
    bool receiving = false;  // between a completed init/reset and uninit or the next reset
    int frequency = 0;       // as last given to init or reset; 0 after uninit
    int lastRssi = 0;
    bool recording = false;
    std::vector<std::string> calls;
    bool holdSetUp = false;  // holdSetUp(): init and reset stop before they complete
    int heldSetUps = 0;      // how many are stopped there now
    std::condition_variable setUpChanged;

    // The event inputs: the board's socket (with QVHW_DEVICE) and an in-process pair for
    // inject(). They stay open for the life of the process, so that uninit racing a
    // poll never closes a descriptor under it.
    int boardSocket = -1;
    int injectRead = -1;
    int injectWrite = -1;
};

void note(Chip& chip, const std::string& call, const std::string& details) {
    traceRecord("chip", call, details);
    std::lock_guard<std::mutex> guard(chip.lock);
    if (chip.recording) chip.calls.push_back(call + details);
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
    // A board description without the section has no chip: nothing answers.
    if (!config.hasSection("radiokey")) {
        s.present = false;
        s.chipStatus = kNoChipStatus;
        return s;
    }
    struct Key {
        const char* name;
        int* field;
        long min;
        long max;
    };
    const Key keys[] = {
            {"chip_status", &s.chipStatus, -2147483647L - 1, 2147483647L},
            {"rssi_dbm", &s.rssiDbm, -200, 0},
            {"init_delay_ms", &s.initDelayMs, 0, 60000},
            {"reset_delay_ms", &s.resetDelayMs, 0, 60000},
    };
    for (const Key& key : keys) {
        long value = 0;
        if (!config.getInt("radiokey", key.name, *key.field, &value, &error)) {
            traceRecord("chip", "config-error", traceQuote(error));
            continue;
        }
        if (value < key.min || value > key.max) {
            const BoardConfig::Entry* entry = config.find("radiokey", key.name);
            traceRecord("chip", "config-error",
                        traceQuote(config.where(*entry) + key.name + " out of range"));
            continue;
        }
        *key.field = static_cast<int>(value);
    }
    return s;
}

// Binds the board's event socket. A path longer than sun_path is reached through the
// folder's descriptor, so that deep test folders work too.
int bindBoardSocket(const char* device) {
    const std::string dir(device);
    const std::string path = dir + "/radiokey.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int dirFd = -1;
    std::string bindPath = path;
    if (bindPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
        dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) bindPath = "/proc/self/fd/" + std::to_string(dirFd) + "/radiokey.sock";
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bool ok = bindPath.size() < sizeof addr.sun_path;
    if (ok) {
        memcpy(addr.sun_path, bindPath.c_str(), bindPath.size() + 1);
        unlink(bindPath.c_str());  // left over from an earlier run of the instance
        ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    const int bindErrno = errno;
    if (dirFd >= 0) close(dirFd);
    if (!ok) {
        traceRecord("chip", "socket-error", traceQuote(path) + " " + strerror(bindErrno));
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
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0) {
            c->injectRead = pair[0];
            c->injectWrite = pair[1];
        }
        return c;
    }();
    return *instance;
}

std::string result(int value) {
    return " = " + std::to_string(value);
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
bool readDatagram(const pollfd* fds, int count, std::string* text) {
    char buffer[kMaxDatagram + 1];
    for (int i = 0; i < count; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        ssize_t n = recv(fds[i].fd, buffer, kMaxDatagram, MSG_DONTWAIT);
        if (n < 0) continue;
        text->assign(buffer, static_cast<size_t>(n));
        return true;
    }
    return false;
}

}  // namespace

bool parseEvent(const std::string& text, Event* out) {
    std::istringstream in(text);
    std::string verb;
    if (!(in >> verb) || verb != "key") return false;
    Event event;
    for (int& value : event.values) {
        long long v = 0;
        if (!(in >> v) || v < INT32_MIN || v > INT32_MAX) return false;
        value = static_cast<int>(v);
    }
    long long rssi = 0;
    if (in >> rssi) {
        if (rssi < INT32_MIN || rssi > INT32_MAX) return false;
        event.hasRssi = true;
        event.rssiDbm = static_cast<int>(rssi);
    } else if (!in.eof()) {
        return false;
    }
    std::string extra;
    if (in.clear(), in >> extra) return false;
    *out = event;
    return true;
}

void configure(const Settings& settings) {
    Chip& c = chip();
    std::lock_guard<std::mutex> guard(c.lock);
    c.settings = settings;
    c.lastRssi = settings.rssiDbm;
}

void injectText(const std::string& text) {
    // Blocks while the queue is full, until a poll takes an event.
    send(chip().injectWrite, text.data(), text.size(), MSG_NOSIGNAL);
}

void inject(int value1, int value2, int value3, int rssiDbm) {
    injectText("key " + std::to_string(value1) + " " + std::to_string(value2) + " " +
               std::to_string(value3) + " " + std::to_string(rssiDbm));
}

void inject(int value1, int value2, int value3) {
    injectText("key " + std::to_string(value1) + " " + std::to_string(value2) + " " +
               std::to_string(value3));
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
    int rssi;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        rssi = c.lastRssi;
    }
    qvhw::simchip::note(c, "radiokey_get_rssi_dbm", "()" + qvhw::simchip::result(rssi));
    return rssi;
}

// Idle polls that time out are not traced: the receive loop polls about ten times a
// second, and the trace would drown in them. Every poll that took a datagram is.
extern "C" int radiokey_recv_poll(int* value1, int* value2, int* value3) {
    using namespace qvhw::simchip;
    auto& c = chip();
    pollfd fds[2];
    int count = 0;
    for (int fd : {c.injectRead, c.boardSocket}) {
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    if (count == 0 || poll(fds, count, kPollTimeoutMs) <= 0) {
        if (count == 0) sleepMs(kPollTimeoutMs);
        return kNoEvent;
    }
    std::string text;
    if (!readDatagram(fds, count, &text)) return kNoEvent;
    Event event;
    if (!parseEvent(text, &event)) {
        note(c, "radiokey_recv_poll", "() " + traceQuote(text) + result(kBadEvent));
        return kBadEvent;
    }
    bool receiving;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        receiving = c.receiving;
        if (receiving) c.lastRssi = event.hasRssi ? event.rssiDbm : c.settings.rssiDbm;
    }
    if (!receiving) {
        note(c, "radiokey_recv_poll", "() " + traceQuote(text) + result(kNotReceiving));
        return kNotReceiving;
    }
    if (value1 != nullptr) *value1 = event.values[0];
    if (value2 != nullptr) *value2 = event.values[1];
    if (value3 != nullptr) *value3 = event.values[2];
    note(c, "radiokey_recv_poll",
         "(" + std::to_string(event.values[0]) + ", " + std::to_string(event.values[1]) + ", " +
                 std::to_string(event.values[2]) + ")" + result(0));
    return 0;
}
