// The RGB LED driver's state (drivers/leds.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DriverModel.h"

namespace qvhw {
namespace emu {

struct LedState : ModelState {
    struct Led {
        uint32_t color = 0;
        uint32_t brightness = 0;
    };
    struct Standby {
        uint32_t id, type, color, brightness;
        int64_t cont;
        uint32_t val;
    };
    struct Step {
        uint32_t led;
        uint32_t color;
        uint32_t ticks;
    };
    struct Effect {
        int64_t loop = -1, interval = -1, duration = -1;  // -1: not received
        std::vector<Step> steps;
    };

    uint32_t count = 0;
    uint32_t maxBrightness = 0;
    std::string answer;  // the get nodes' answer format
    // Each node of the class directory, in the driver's order: whether it is plugged.
    std::vector<std::pair<std::string, bool>> nodes;
    std::vector<Led> leds;  // the colour and brightness registers
    std::optional<Standby> standby;
    bool receiving = false;   // a transfer is open
    bool haveEffect = false;  // an effect was received (`effect`)
    bool playing = false;     // it plays, since `started`
    Effect effect;
    std::chrono::steady_clock::time_point started;
};

// The effect's colours at `now`: each LED runs through its own steps, each lasting S ticks
// of `interval` ms, `loop` passes (0: endless), the whole effect ending after `duration`
// ms (0: no limit). LEDs outside the effect show their colour register.
struct LedsShown {
    std::vector<uint32_t> colors;   // what each LED shows
    std::vector<long long> stepAt;  // the effect step each is at, -1 for none
    long long elapsedMs = 0;        // since the effect started
    bool ended = false;             // its duration has passed
};
LedsShown ledsShownAt(const LedState& state, std::chrono::steady_clock::time_point now);

}  // namespace emu
}  // namespace qvhw
