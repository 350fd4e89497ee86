// How the board shows the Zigbee coprocessor and the daemon's probe of it, timed in the
// daemon's clock (the one its log lines are stamped with).
#include "drivers/zigbee.h"
#include "Json.h"
#include "ModelView.h"

namespace qvhw {
namespace emu {
namespace {

using Clock = ZigbeeState::Clock;

// The daemon's probe at its slowest: a reset step and a version step of 4 attempts each,
// an attempt being 201 polls of 10 ms plus a one-second receive, then one one-second
// receive for getXncpInfo.
constexpr long long kAttemptLongestMs = 201LL * (10 + 1000);
constexpr long long kStepLongestMs = 4 * kAttemptLongestMs;
constexpr long long kProbeLongestMs = 2 * kStepLongestMs + 1000;

// The daemon's milliseconds between two host times.
long long daemonMs(const ZigbeeState& z, Clock::time_point from, Clock::time_point to) {
    const double ms = std::chrono::duration<double, std::milli>(to - from).count();
    return static_cast<long long>(ms * z.timeRate);
}

// When the daemon wrote its result (now, if the property file's time was not to be had).
Clock::time_point publishedAt(const ZigbeeState& z) {
    return z.publishedAt == Clock::time_point() ? Clock::now() : z.publishedAt;
}

std::string terminal(const ModelState& state) {
    const ZigbeeState& z = stateOf<ZigbeeState>(state);
    return std::string("zigbee coprocessor (") + behaviourName(z.settings.behaviour) + ")" +
           (z.progress.empty() ? "" : ", probe at " + z.progress) + "\n";
}

// Shown while the probe holds the daemon's start-up: from its first frame until it has
// published its result (the line alone cannot tell when the daemon gave up).
std::string progress(const ModelState& state) {
    const ZigbeeState& z = stateOf<ZigbeeState>(state);
    if (z.published || z.progress.empty()) return {};
    return "qvhwd holds start-up for the Zigbee probe: " + z.progress;
}

// The reset and the version step each poll for at most 4 x 201 polls of about 1.01 s:
// 812 s, in the daemon's clock; a printed line's figure is the step's time when its
// attempt began.
std::string progressClock(const ModelState& state, bool running) {
    const ZigbeeState& z = stateOf<ZigbeeState>(state);
    if (z.step != "reset" && z.step != "version") return {};
    const Clock::time_point at = running ? Clock::now() : z.attemptStarted;
    return ", " + std::to_string(daemonMs(z, z.stepStart, at) / 1000) + " s of at most " +
           std::to_string(kStepLongestMs / 1000) + " s";
}

// How the probe ended and after how long, so that a terminal says why start-up went on.
std::string progressEnded(const ModelState& state) {
    const ZigbeeState& z = stateOf<ZigbeeState>(state);
    if (!z.published || z.progress.empty()) return {};
    const std::string after =
            std::to_string(daemonMs(z, z.firstFrame, publishedAt(z)) / 1000) + " s";
    std::string how;
    if (z.result.rfind("exist=1", 0) == 0) {
        how = "found the coprocessor after " + after;
    } else if (z.step == "getXncpInfo") {
        how = "gave up after " + after + ": getXncpInfo was not answered";
    } else if (z.step == "version") {
        how = "gave up after " + after + ": 4 version attempts were not answered";
    } else {
        how = "gave up after " + after + ": 4 reset attempts were not answered";
    }
    std::string clock = z.timeRate != 1 ? " (the daemon's clock)" : "";
    return "qvhwd's Zigbee probe " + how + clock + "; " + kZigbeeResultProperty + "=" + z.result +
           "; start-up goes on";
}

// The behaviour, the probe's step and attempt with how long each has run and the longest
// each can take, all in the daemon's clock, and the published property.
std::string panel(const ModelState& state) {
    const ZigbeeState& z = stateOf<ZigbeeState>(state);
    const Clock::time_point end = z.published ? publishedAt(z) : Clock::now();
    JsonArray behaviours;
    for (const char* name :
         {"present", "absent", "reset-only", "reset-version", "ack-first", "short", "late"}) {
        behaviours.add(name);
    }
    const bool started = !z.progress.empty();
    JsonObject out;
    out.add("behaviour", behaviourName(z.settings.behaviour))
            .raw("behaviours", behaviours.text())
            .add("progress", z.progress)
            .add("held", started && !z.published)
            .add("elapsedMs", started ? daemonMs(z, z.firstFrame, end) : 0LL)
            .add("attemptElapsedMs", started ? daemonMs(z, z.attemptStarted, end) : 0LL)
            .add("longestMs", kProbeLongestMs)
            .add("attemptLongestMs", kAttemptLongestMs)
            .add("attempts", 4LL)
            .raw("property", z.published ? jsonQuote(z.result) : "null");
    return out.text();
}

ModelView zigbeeView() {
    ModelView view;
    view.text = [](const ModelState& state) {
        return zigbeeCountersText(stateOf<ZigbeeState>(state).settings,
                                  stateOf<ZigbeeState>(state).counters);
    };
    view.terminal = terminal;
    view.panel = panel;
    view.progress = progress;
    view.progressClock = progressClock;
    view.progressEnded = progressEnded;
    return view;
}

}  // namespace

QVHW_MODEL_VIEW("zigbee", zigbeeView());

}  // namespace emu
}  // namespace qvhw
