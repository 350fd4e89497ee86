// What the soak scenarios share: the board they run on, the daemon's figures read from
// outside, forked binder clients, the target lines.
#pragma once

#include <binder/IServiceManager.h>
#include <com/qv/hardwareInfo/IHardwareInfoService.h>
#include <com/qv/radiokey/BnRadioKeyCallback.h>
#include <com/qv/radiokey/IRadioKeyService.h>
#include <com/qv/rgbleds/IRgbLedsService.h>
#include <com/qv/shell/IShellService.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Board.h"

namespace qvhw {
namespace soak {

// The scale of a run (command-line options); the defaults are the full scenarios.
struct Options {
    int clients = 64;    // load: client processes; churn: clients per round
    int calls = 10000;   // load: calls per client
    int rounds = 0;      // churn 8, kill 3 unless given
    int kills = 1000;    // kill: clients killed per round
    int callbacks = 10;  // churn: callbacks each client registers
    int inFlight = 16;   // kill: clients alive at once
    int waiters = 13;    // death: clients waiting in a call when the daemon is killed
    int diskMb = 16;     // diskfull: the tmpfs's size
    int passes = 1;      // load: passes on the same board (memory kept for reuse vs grown)
};

extern const char* const kHardwareInfo;
extern const char* const kRgbLeds;
extern const char* const kShell;
extern const char* const kRadioKey;
// The chip status the soak board's radio key chip answers.
constexpr int32_t kChipStatus = 7;
constexpr int32_t kRssi = -60;
// LED ids on the soak board: one per load client (ids wrap past it).
constexpr int kLeds = 64;
// The effect file of the soak board (every LED, several steps: a load of some milliseconds).
extern const char* const kLongEffect;

// The demo board with the Zigbee probe off (start-up does not wait for it), 64 LEDs, the
// radio key chip answering kChipStatus and a long effect file.
e2e::BoardRecipe soakBoard();
// Starts the board with all four services and waits for the radio key chip; false after a
// message.
bool startBoard(e2e::Board& board);

// Stops the board (SIGTERM) and judges how it ended: exit code 0 and no sanitizer report in
// its log or output (a sanitizer build's daemon reports leaks and errors there).
bool stopAndCheck(e2e::Board& board, const std::string& scenario);

// The daemon's figures as seen from outside.
struct Figures {
    long rssKb = -1;
    long fds = -1;
    long threads = -1;
    long registry = -1;     // the radio key dump's "registered callbacks: N"
    long binderFiles = -1;  // entries of DIR/binder
};
pid_t daemonPid(const e2e::Board& board);
// The daemon's RSS, descriptors, threads and descriptor list: e2e::rssKb() and the rest
// (tests/e2e/Board.h).
long binderFiles(const std::string& runDir);
// The radio key service's dump, read by a forked client: the registry's size, -1 when no
// answer came.
long registrySize(const std::string& runDir);
Figures figures(const e2e::Board& board, pid_t daemon);

// What the daemon's resident memory may differ from its level by: the allocator keeps some
// freed pages; a leak of a scenario's size is far larger.
constexpr long kRssToleranceKb = 1024;
// What the daemon's descriptors may exceed their level by (idle channels it keeps).
constexpr long kFdTolerance = 2;
// Waits (at most `timeoutMs` each) for the registry to come back to `registry`, then for
// the descriptors to come down to `fds` (within kFdTolerance) and the resident memory to
// `rss` (kB); the figures then. Death notices and the release of a dead client's links
// take a moment.
Figures settle(const e2e::Board& board, pid_t daemon, long registry, long fds, long rss,
               int timeoutMs = 10000);
// The targets of the daemon's figures after a scenario against those at its begin.
void levelTargets(const std::string& scenario, const Figures& fresh, const Figures& begin,
                  const Figures& after);
std::string kb(long v);

// A table of figures: columns named by `columns`, one row per figure.
void printFigures(const std::vector<std::string>& columns, const std::vector<Figures>& values);

// "target WHAT: DETAIL: met" (or MISSED); answers `met` and counts the misses.
bool target(const std::string& what, bool met, const std::string& detail);
// A target on the daemon's resident size: judged as `target` does, except in a sanitizer
// build, whose allocator and shadow memory keep what the daemon frees (there the leak
// check at the board's stop judges leaks): the figures are printed, not judged.
void rssTarget(const std::string& what, bool met, const std::string& detail);
int missedTargets();

// A forked child that speaks binder to the instance `runDir` and ends with _exit. The
// driver itself never speaks binder, so a child never shares its parent's connections.
template <typename Body>
pid_t forkClient(const std::string& runDir, Body body);
pid_t forkClientImpl(const std::string& runDir, void (*run)(void*), void* arg);
template <typename Body>
pid_t forkClient(const std::string& runDir, Body body) {
    auto trampoline = [](void* arg) { (*static_cast<Body*>(arg))(); };
    return forkClientImpl(runDir, trampoline, &body);
}

// Memory shared with forked children, zeroed.
void* sharedMemory(size_t bytes);

template <typename T>
android::sp<T> service(const char* name) {
    return android::interface_cast<T>(
            android::defaultServiceManager()->getService(android::String16(name)));
}

// A radio key callback that counts each key's events in shared memory (keys 0..kKeys-1).
class CountingCallback : public com::qv::radiokey::BnRadioKeyCallback {
  public:
    static constexpr int kKeys = 4096;
    explicit CountingCallback(std::atomic<int32_t>* counts) : mCounts(counts) {}
    android::binder::Status onClick(int32_t value1, int32_t, int32_t, int32_t) override;

  private:
    std::atomic<int32_t>* mCounts;
};

// Sends the text event "key N 0 0 -40" to the board's simulated chip.
bool sendKey(const e2e::Board& board, int n);

int64_t nowNs();
// The p-quantile (0..1) of `v` (reordered).
double quantile(std::vector<float>& v, double p);

// The scenarios; each answers false when it could not be run at all.
bool runLoad(const Options& options);
bool runChurn(const Options& options);
bool runKill(const Options& options);
bool runDiskFull(const Options& options);
bool runDeath(const Options& options);

}  // namespace soak
}  // namespace qvhw
