// Soak scenarios `load` (many clients, mixed calls to the four services, every answer
// checked) and `churn` (rounds of clients that register callbacks and exit).
#include <binder/ProcessState.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "ResidentSize.h"
#include "Soak.h"
#include "WaitUntil.h"

namespace qvhw {
namespace soak {

using android::sp;
using android::String16;
using android::String8;
using android::binder::Status;
using com::qv::hardwareInfo::IHardwareInfoService;
using com::qv::radiokey::IRadioKeyService;
using com::qv::rgbleds::IRgbLedsService;
using com::qv::shell::IShellService;
using namespace qvhw::e2e;

namespace {

// One client's outcome, in memory shared with the driver.
struct ClientSlot {
    // Slots are cast from raw shared memory and no constructor runs on them, so these zero
    // initialisers take no effect there: the counters and the empty `problem` rely on the mapping
    // arriving zeroed. Atomics let the client process count while the driver has the same pages
    // mapped.
    std::atomic<int64_t> calls{0}, errors{0}, wrong{0};
    std::atomic<int> finished{0};
    char problem[240];  // the first error or wrong answer
};

// An empty first byte means that nothing is noted yet, so later problems of the same client are
// dropped. Each slot has one client writing to it, from its main thread, which is why the test and
// the write need no lock. Text that does not fit is cut and still ends in a null.
void note(ClientSlot* slot, const std::string& text) {
    if (slot->problem[0] != '\0') return;
    snprintf(slot->problem, sizeof slot->problem, "%s", text.c_str());
}

// Which service call `i % 10` of a load client goes to.
const char* const kCallService[10] = {"radio key", "hardware info", "hardware info", "RGB LEDs",
                                      "RGB LEDs",  "RGB LEDs",      "RGB LEDs",      "shell",
                                      "radio key", "radio key"};

// A load client: `calls` calls, in turn: a new radio key callback registered (one call in
// ten), the hardware list and its match, an LED's colour and brightness set and read back,
// a shell command, the chip status and the signal strength. Its own LED (index < kLeds) is
// read back exactly; with more clients than LEDs only the call's success counts.
void loadClient(int index, int calls, ClientSlot* slot, float* latencyUs) {
    // All four proxies are looked up before the loop, so the lookups are not part of any measured
    // latency.
    auto hw = service<IHardwareInfoService>(kHardwareInfo);
    auto leds = service<IRgbLedsService>(kRgbLeds);
    auto shell = service<IShellService>(kShell);
    auto keys = service<IRadioKeyService>(kRadioKey);
    if (hw == nullptr || leds == nullptr || shell == nullptr || keys == nullptr) {
        note(slot, "a service was not found");
        // All the planned calls are booked as errors while `calls` stays 0, so a client that could
        // not start fails both the error target and the count of calls made.
        slot->errors = calls;
        slot->finished = 1;
        // _exit skips the exit handlers and stdio buffers inherited through the fork; the non-zero
        // status makes loadPass count this client in `crashed`.
        _exit(3);
    }
    // Callbacks are handed out: the pool serves them (no key events come in this scenario).
    android::ProcessState::self()->startThreadPool();
    const int led = index % kLeds;
    const bool ownLed = index < kLeds;
    // The first successful list with 11 entries, kept to compare later lists with and to send back
    // in the match call.
    std::vector<String16> reference;
    // Holds a strong reference to each callback until the client is done; the local one in case 0
    // goes away with its block.
    std::vector<sp<CountingCallback>> callbacks;
    // Carried from the setting call to the reading call of the next turn, so cases 3 and 4, and 5
    // and 6, have to stay in this order.
    int32_t colour = 0, brightness = 0;
    for (int i = 0; i < calls; ++i) {
        // The clock runs over the whole turn: building the arguments, the call itself, checking
        // the answer and composing `what`.
        const int64_t t0 = nowNs();
        Status s;
        bool right = true;
        std::string what;
        // A count that is no multiple of ten favours the first cases: with 25 calls, cases 0 to 4
        // run three times and cases 5 to 9 twice.
        switch (i % 10) {
            case 0: {
                sp<CountingCallback> callback = new CountingCallback(nullptr);
                callbacks.push_back(callback);
                s = keys->registerRadioKeyCallback(callback);
                what = "registerRadioKeyCallback";
                break;
            }
            case 1: {
                std::vector<String16> list;
                bool result = false;
                s = hw->getHardwareInfo(&list, &result);
                // The size test keeps a short list from becoming the reference. The list that does
                // become it is then compared with itself below and passes; every later one must
                // equal it entry by entry.
                if (s.isOk() && reference.empty() && list.size() == 11) reference = list;
                right = result && list.size() == 11 && list == reference;
                what = "getHardwareInfo (" + std::to_string(list.size()) + " entries, " +
                       (result ? "true" : "false") + ")";
                break;
            }
            case 2: {
                bool match = false;
                s = hw->isMatchHardwareInfo(reference, &match);
                // An empty reference means case 1 has not had a good list yet. That was already
                // counted there, so a mismatch here is not counted again.
                right = match || reference.empty();
                what = "isMatchHardwareInfo of the board's own list: false";
                break;
            }
            case 3: {
                // Mixes client and call number so that neighbouring clients and successive turns
                // write different colours, cut to 24 bits. Client 2 writes 0x50929 at call 3
                // (15838 + 314187 = 330025) and 0x150423 at call 13.
                colour = (index * 7919 + i * 104729) & 0xffffff;
                bool ok = false;
                s = leds->setRgbColor(led, colour, &ok);
                right = ok;
                what = "setRgbColor: false";
                break;
            }
            case 4: {
                // -1 lies outside the 24-bit colours, so a value the call never filled in cannot
                // pass for the colour set.
                int32_t value = -1;
                s = leds->getRgbColor(led, &value);
                right = !ownLed || value == colour;
                char text[80];
                snprintf(text, sizeof text, "getRgbColor(%d) = 0x%x, set 0x%x", led, value, colour);
                what = text;
                break;
            }
            case 5: {
                // Goes up by one each turn of ten and wraps at 256, so a value left from the turn
                // before is noticed. For client 3, call 25 sets 2 + 3 = 5 and call 2555 sets (255
                // + 3) % 256 = 2.
                brightness = (i / 10 + index) % 256;
                bool ok = false;
                s = leds->setRgbBrightness(led, brightness, &ok);
                right = ok;
                what = "setRgbBrightness: false";
                break;
            }
            case 6: {
                int32_t value = -1;
                s = leds->getRgbBrightness(led, &value);
                right = !ownLed || value == brightness;
                what = "getRgbBrightness(" + std::to_string(led) + ") = " + std::to_string(value) +
                       ", set " + std::to_string(brightness);
                break;
            }
            case 7: {
                // The client and call numbers make each word unique within a pass, so output that
                // belongs to another client or an earlier call shows up as a wrong answer.
                const std::string word = "soak " + std::to_string(index) + " " + std::to_string(i);
                std::vector<String16> output;
                int32_t result = -1;
                s = shell->executeCommand(String16(("echo " + word).c_str()), &output, &result);
                // The output has to be a single entry that still carries echo's newline: client 4
                // at call 17 expects "soak 4 17" and a line feed, nothing more.
                right = result == 0 && output.size() == 1 &&
                        std::string(String8(output[0]).string()) == word + "\n";
                what = "executeCommand(echo " + word + ") = " + std::to_string(result) + ", " +
                       (output.empty() ? std::string("no output")
                                       : "\"" + std::string(String8(output[0]).string()) + "\"");
                break;
            }
            case 8: {
                int32_t status = 0;
                s = keys->getChipStatus(&status);
                right = status == kChipStatus;
                what = "getChipStatus = " + std::to_string(status);
                break;
            }
            case 9: {
                int32_t rssi = 0;
                s = keys->getRssiDBm(&rssi);
                right = rssi == kRssi;
                what = "getRssiDBm = " + std::to_string(rssi);
                break;
            }
        }
        // Stored for failed calls too, so a client that gets through its loop leaves no gap in its
        // part of the array.
        latencyUs[i] = float(nowNs() - t0) / 1000.0f;
        // A failed status is looked at first, because the out values mean nothing then. One call
        // therefore adds to `errors` or to `wrong`, not to both.
        if (!s.isOk()) {
            slot->errors++;
            note(slot, std::string(kCallService[i % 10]) + " call " + std::to_string(i) + ": " +
                               String8(s.toString8()).string());
        } else if (!right) {
            slot->wrong++;
            note(slot, "call " + std::to_string(i) + ": " + what);
        }
        // Counts attempts, whatever their outcome: a total below the expected one means that a
        // client stopped early or never ran, not that calls failed.
        slot->calls++;
    }
    slot->finished = 1;
}

struct PassResult {
    int64_t calls = 0, errors = 0, wrong = 0;
    // `crashed` is the part of `ended` that died by a signal or exited with a status other than 0.
    int ended = 0, crashed = 0;
    std::vector<std::string> problems;
    Figures peak;
    double seconds = 0;
};

// Each field takes its own maximum, so the peak can join values from different samples and need
// not describe any one moment.
void takePeak(Figures* peak, const Figures& f) {
    peak->rssKb = std::max(peak->rssKb, f.rssKb);
    peak->fds = std::max(peak->fds, f.fds);
    peak->threads = std::max(peak->threads, f.threads);
    peak->registry = std::max(peak->registry, f.registry);
    peak->binderFiles = std::max(peak->binderFiles, f.binderFiles);
}

// One pass of `clients` load clients of `calls` calls each, all at once; the daemon's
// figures are sampled while they run (their peak is kept).
PassResult loadPass(const Board& board, pid_t daemon, int clients, int calls,
                    std::vector<float>* latencies) {
    // Both mappings have to exist before the first fork, so that the clients inherit them and
    // their writes are seen here.
    auto* slots = static_cast<ClientSlot*>(sharedMemory(sizeof(ClientSlot) * size_t(clients)));
    // One row per client: call i of client c is at c * calls + i, so with 100 calls each, call 5
    // of client 2 is at 205. runLoad relies on this layout to tell which service a latency belongs
    // to.
    auto* latency = static_cast<float*>(sharedMemory(sizeof(float) * size_t(clients) * calls));
    PassResult r;
    const int64_t t0 = nowNs();
    std::set<pid_t> running;
    for (int c = 0; c < clients; ++c) {
        ClientSlot* slot = &slots[c];
        float* mine = latency + size_t(c) * calls;
        const pid_t pid = forkClient(board.runDir(), [=] { loadClient(c, calls, slot, mine); });
        // A failed fork is not waited for, which would keep the loop below from ending; its slot
        // stays at zero and the count of calls falls short.
        if (pid > 0) running.insert(pid);
    }
    int64_t nextSample = 0;
    while (!running.empty()) {
        int status = 0;
        // Does not block, so that sampling goes on while clients run. A reaped pid that is not in
        // `running` is not counted.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0 && running.erase(pid) != 0) {
            r.ended++;
            r.crashed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // Goes straight back for the next ended client: sampling and sleeping happen when no
            // client is waiting to be reaped.
            continue;
        }
        if (nowNs() >= nextSample) {
            takePeak(&r.peak, figures(board, daemon));
            // Set after the sample is taken, so 250 ms pass between the end of one sample and the
            // start of the next, however long reading the figures takes.
            nextSample = nowNs() + 250 * 1000000LL;
        } else {
            usleep(20000);
        }
    }
    // Includes forking the clients, their service lookups and up to 20 ms of polling delay, so the
    // calls per second derived from it are a little low.
    r.seconds = double(nowNs() - t0) / 1e9;
    // Every client in `running` has been reaped by now, so the counters no longer change.
    for (int c = 0; c < clients; ++c) {
        r.calls += slots[c].calls;
        r.errors += slots[c].errors;
        r.wrong += slots[c].wrong;
        // Each client gives one text at most, and five are enough to show what went wrong.
        if (slots[c].problem[0] != '\0' && r.problems.size() < 5) {
            r.problems.push_back("client " + std::to_string(c) + ": " + slots[c].problem);
        }
    }
    if (latencies != nullptr) {
        // Copied out before the mapping goes. The warm-up and the repeated passes hand in null and
        // keep no latencies.
        latencies->assign(latency, latency + size_t(clients) * calls);
    }
    munmap(slots, sizeof(ClientSlot) * size_t(clients));
    munmap(latency, sizeof(float) * size_t(clients) * calls);
    return r;
}

}  // namespace

// Waits (at most `timeoutMs` each) for the registry to come back to `registry`, then for
// the descriptors and the resident memory to come down to `fds` and `rssKb`; the figures
// then. Death notices and the release of a dead client's links take a moment.
Figures settle(const Board& board, pid_t daemon, long registry, long fds, long rss, int timeoutMs) {
    // All at once, on the figures that are then reported: the calls of killed clients that
    // the daemon still runs hold a descriptor each, and end one by one.
    Figures f;
    qvhwtest::waitUntil(
            [&] {
                f = figures(board, daemon);
                return f.registry == registry && f.fds <= fds + kFdTolerance &&
                       (f.rssKb <= rss || !qvhwtest::residentSizeMeaningful());
            },
            std::chrono::milliseconds(timeoutMs));
    return f;
}

std::string kb(long v) {
    return std::to_string(v) + " kB";
}

// The targets every scenario judges its daemon by, after against begin.
void levelTargets(const std::string& scenario, const Figures& fresh, const Figures& begin,
                  const Figures& after) {
    rssTarget(scenario + ": RSS after <= begin + 1024 kB",
              after.rssKb >= 0 && after.rssKb <= begin.rssKb + kRssToleranceKb,
              kb(after.rssKb) + " after, " + kb(begin.rssKb) + " at begin (" +
                      std::to_string(after.rssKb - begin.rssKb) + " kB)");
    // The daemon keeps idle channels for its own calls to the service manager and other
    // processes, one or two more or fewer from moment to moment; a leak grows with the
    // clients of a scenario (thousands) or with its rounds.
    target(scenario + ": descriptors after <= begin + " + std::to_string(kFdTolerance),
           after.fds >= 0 && after.fds <= begin.fds + kFdTolerance,
           std::to_string(after.fds) + " after, " + std::to_string(begin.fds) + " at begin");
    // The binder pool grows to 15 threads under load and keeps them.
    const long threadCeiling = std::max(begin.threads, fresh.threads + 14);
    target(scenario + ": threads after <= " + std::to_string(threadCeiling) +
                   " (fresh + the binder pool grown to 15)",
           after.threads >= 0 && after.threads <= threadCeiling,
           std::to_string(after.threads) + " after, " + std::to_string(begin.threads) +
                   " at begin, " + std::to_string(fresh.threads) + " fresh");
    target(scenario + ": registered callbacks after == begin",
           after.registry >= 0 && after.registry == begin.registry,
           std::to_string(after.registry) + " after, " + std::to_string(begin.registry) +
                   " at begin");
    target(scenario + ": files in binder/ after == begin",
           after.binderFiles >= 0 && after.binderFiles == begin.binderFiles,
           std::to_string(after.binderFiles) + " after, " + std::to_string(begin.binderFiles) +
                   " at begin");
}

bool runLoad(const Options& o) {
    printf("\n== load: %d client processes x %d mixed calls to the four services ==\n", o.clients,
           o.calls);
    Board board(soakBoard());
    if (!startBoard(board)) return false;
    const pid_t daemon = daemonPid(board);
    if (daemon <= 0) {
        fprintf(stderr, "soak: qvhwd of %s not found\n", board.runDir().c_str());
        return false;
    }
    const Figures fresh = figures(board, daemon);
    // The first clients grow the daemon's binder pool to its full size and the allocator's
    // arenas with it, which then stay: the levels are taken after a short warm-up pass.
    const int warmCalls = std::max(10, std::min(o.calls, 100));
    PassResult warm = loadPass(board, daemon, o.clients, warmCalls, nullptr);
    const Figures begin =
            settle(board, daemon, fresh.registry, fresh.fds, fresh.rssKb + kRssToleranceKb, 3000);
    printf("warm-up: %d clients x %d calls, %lld errors, %lld wrong answers\n", o.clients,
           warmCalls, static_cast<long long>(warm.errors), static_cast<long long>(warm.wrong));

    std::vector<float> latencies;
    PassResult r = loadPass(board, daemon, o.clients, o.calls, &latencies);
    const Figures after =
            settle(board, daemon, begin.registry, begin.fds, begin.rssKb + kRssToleranceKb);
    printf("%lld calls in %.1f s (%.0f calls/s); %d clients ended, %d of them not with 0\n",
           static_cast<long long>(r.calls), r.seconds, double(r.calls) / r.seconds, r.ended,
           r.crashed);
    printFigures({"fresh", "begin", "during(max)", "after"}, {fresh, begin, r.peak, after});
    for (const std::string& p : r.problems) printf("  first problem of %s\n", p.c_str());

    // Latency, over every call and by service.
    std::vector<float> all = latencies;
    printf("latency of a call (us):   %10s %10s %10s %10s\n", "calls", "p50", "p99", "max");
    auto row = [](const char* name, std::vector<float> v) {
        if (v.empty()) return;
        const double p50 = quantile(v, 0.50), p99 = quantile(v, 0.99);
        const double max = *std::max_element(v.begin(), v.end());
        printf("  %-22s %10zu %10.1f %10.1f %10.1f\n", name, v.size(), p50, p99, max);
    };
    row("every call", all);
    for (const char* name : {"hardware info", "RGB LEDs", "shell", "radio key"}) {
        std::vector<float> v;
        for (size_t k = 0; k < latencies.size(); ++k) {
            if (strcmp(kCallService[(k % size_t(o.calls)) % 10], name) == 0) {
                v.push_back(latencies[k]);
            }
        }
        row(name, v);
    }
    // More passes on the same board tell memory the allocator keeps for reuse (the level
    // after each pass stays) from memory that grows with every pass.
    std::vector<Figures> passAfter = {after};
    for (int pass = 2; pass <= o.passes; ++pass) {
        PassResult more = loadPass(board, daemon, o.clients, o.calls, nullptr);
        r.errors += more.errors;
        r.wrong += more.wrong;
        passAfter.push_back(
                settle(board, daemon, begin.registry, begin.fds, after.rssKb + kRssToleranceKb));
        printf("pass %d: %lld calls in %.1f s, %lld errors, %lld wrong; after it: RSS %ld kB, "
               "%ld descriptors, %ld threads, registry %ld\n",
               pass, static_cast<long long>(more.calls), more.seconds,
               static_cast<long long>(more.errors), static_cast<long long>(more.wrong),
               passAfter.back().rssKb, passAfter.back().fds, passAfter.back().threads,
               passAfter.back().registry);
    }
    const int64_t expected = int64_t(o.clients) * o.calls;
    target("load: calls made == " + std::to_string(expected), r.calls == expected,
           std::to_string(r.calls));
    target("load: errors == 0", r.errors == 0, std::to_string(r.errors));
    target("load: wrong answers == 0", r.wrong == 0, std::to_string(r.wrong));
    target("load: registry during reached the callbacks registered",
           r.peak.registry > begin.registry,
           std::to_string(r.peak.registry) + " at most, of " +
                   std::to_string(int64_t(o.clients) * ((o.calls + 9) / 10)) + " registered");
    levelTargets("load", fresh, begin, after);
    if (o.passes > 1) {
        const Figures& last = passAfter.back();
        rssTarget("load: RSS after pass " + std::to_string(o.passes) + " <= after pass 1 + 1024 kB",
                  last.rssKb <= after.rssKb + kRssToleranceKb,
                  kb(last.rssKb) + " after pass " + std::to_string(o.passes) + ", " +
                          kb(after.rssKb) + " after pass 1");
        levelTargets("load, pass " + std::to_string(o.passes), fresh, begin, last);
    }
    if (after.fds > begin.fds + kFdTolerance) {
        printf("descriptors after:\n%s", descriptorList(daemon).c_str());
    }
    stopAndCheck(board, "load");
    return true;
}

namespace {

// A churn client: registers `count` new callbacks and ends.
void churnClient(int count, ClientSlot* slot) {
    auto keys = service<IRadioKeyService>(kRadioKey);
    if (keys == nullptr) {
        note(slot, "the radio key service was not found");
        slot->errors = count;
        _exit(3);
    }
    android::ProcessState::self()->startThreadPool();
    // Keeps every callback of this client alive together until it ends, so the registry can hold
    // the full count for it.
    std::vector<sp<CountingCallback>> callbacks;
    for (int i = 0; i < count; ++i) {
        callbacks.push_back(new CountingCallback(nullptr));
        Status s = keys->registerRadioKeyCallback(callbacks.back());
        // A failed registration is counted and the loop goes on, so `calls` still reaches `count`.
        if (!s.isOk()) {
            slot->errors++;
            note(slot, String8(s.toString8()).string());
        }
        slot->calls++;
    }
    slot->finished = 1;
}

}  // namespace

bool runChurn(const Options& o) {
    const int rounds = o.rounds > 0 ? o.rounds : 8;
    printf("\n== churn: %d rounds of %d clients that register %d callbacks each and exit ==\n",
           rounds, o.clients, o.callbacks);
    Board board(soakBoard());
    if (!startBoard(board)) return false;
    const pid_t daemon = daemonPid(board);
    if (daemon <= 0) return false;
    const Figures fresh = figures(board, daemon);
    std::vector<Figures> after;
    std::vector<std::string> columns = {"fresh"};
    int64_t errors = 0, calls = 0;
    long peakRegistry = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto* slots =
                static_cast<ClientSlot*>(sharedMemory(sizeof(ClientSlot) * size_t(o.clients)));
        std::set<pid_t> running;
        for (int c = 0; c < o.clients; ++c) {
            ClientSlot* slot = &slots[c];
            const int count = o.callbacks;
            const pid_t pid = forkClient(board.runDir(), [=] { churnClient(count, slot); });
            if (pid > 0) running.insert(pid);
        }
        // The registry while the round's clients are alive (some may have ended already).
        peakRegistry = std::max(peakRegistry, registrySize(board.runDir()));
        for (pid_t pid : running) waitpid(pid, nullptr, 0);
        for (int c = 0; c < o.clients; ++c) {
            errors += slots[c].errors;
            calls += slots[c].calls;
            if (slots[c].problem[0] != '\0' && round == 1 && c < 3) {
                printf("  client %d: %s\n", c, slots[c].problem);
            }
        }
        munmap(slots, sizeof(ClientSlot) * size_t(o.clients));
        if (after.empty()) {
            after.push_back(settle(board, daemon, fresh.registry, fresh.fds,
                                   fresh.rssKb + kRssToleranceKb, 3000));
        } else {
            after.push_back(settle(board, daemon, fresh.registry, after.front().fds,
                                   after.front().rssKb + kRssToleranceKb));
        }
        columns.push_back("round " + std::to_string(round));
    }
    std::vector<Figures> table = {fresh};
    table.insert(table.end(), after.begin(), after.end());
    printFigures(columns, table);
    printf("registry seen while a round's clients lived: %ld at most\n", peakRegistry);
    target("churn: registrations failed == 0", errors == 0,
           std::to_string(errors) + " of " + std::to_string(calls));
    // Round 1 grew the pool and the allocator's arenas: rounds 2.. are judged against it.
    const Figures& first = after.front();
    long rssMax = first.rssKb, fdsMax = first.fds, threadsMax = first.threads;
    bool registryFlat = true, binderFlat = true;
    for (const Figures& f : after) {
        rssMax = std::max(rssMax, f.rssKb);
        fdsMax = std::max(fdsMax, f.fds);
        threadsMax = std::max(threadsMax, f.threads);
        registryFlat = registryFlat && f.registry == fresh.registry;
        binderFlat = binderFlat && f.binderFiles == fresh.binderFiles;
    }
    rssTarget("churn: RSS after each round <= round 1 + 1024 kB",
              rssMax <= first.rssKb + kRssToleranceKb,
              "at most " + kb(rssMax) + ", round 1 " + kb(first.rssKb) + ", last " +
                      kb(after.back().rssKb));
    target("churn: descriptors after each round <= round 1", fdsMax <= first.fds,
           "at most " + std::to_string(fdsMax) + ", round 1 " + std::to_string(first.fds));
    // The binder pool may still grow after round 1, to 15 threads, and keeps them.
    const long threadCeiling = std::max(first.threads, fresh.threads + 14);
    target("churn: threads after each round <= " + std::to_string(threadCeiling) +
                   " (fresh + the binder pool grown to 15)",
           threadsMax <= threadCeiling,
           "at most " + std::to_string(threadsMax) + ", round 1 " + std::to_string(first.threads));
    target("churn: registered callbacks after each round == " + std::to_string(fresh.registry),
           registryFlat, "last " + std::to_string(after.back().registry));
    target("churn: files in binder/ after each round == " + std::to_string(fresh.binderFiles),
           binderFlat, "last " + std::to_string(after.back().binderFiles));
    stopAndCheck(board, "churn");
    return true;
}

}  // namespace soak
}  // namespace qvhw
