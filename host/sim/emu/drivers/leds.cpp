// The simulated RGB LED driver: the class directory /sys/class/rgbled and its eight nodes.
//
// hardware.conf (boards/README.md):
//   [leds]
//   count = 32              # LED ids 0 .. count-1
//   max_brightness = 255    # the largest brightness set_brightness accepts
//   answer = %x\n           # what get_color / get_brightness show (%x, %X, %%, \n, \\)
//
// What the driver accepts, as a kernel store() would (anything else fails the write with
// EINVAL and shows as "node write-error" in the trace):
//   set_color        "ID COLOR"       hex; ID < count, COLOR <= ffffff
//   set_brightness   "ID BRIGHTNESS"  hex; BRIGHTNESS <= max_brightness
//   get_color, get_brightness  "ID"  selects the LED that the next read of that node shows
//   standby_effect   "ID TYPE COLOR BRIGHTNESS CONT VAL"  hex, CONT signed decimal
//   xml_effect_trans_state  "1" opens a transfer, "0" closes it and plays the effect
//                           received (all three values needed), "2" stops the effect
//   xml_effect_trans_vals   "loop N", "interval N", "duration N"  decimal, inside a transfer
//   xml_effect_trans_data   "ID COLOR S"  hex LED id and colour, S decimal ticks (>= 1),
//                           inside a transfer
// Numbers are plain digits (no sign, no prefix, at most 8 hex digits); one trailing
// newline is accepted, as from `echo`.
//
// `qvhwctl sim leds` prints stateText(); `qvhwctl sim leds answer FORMAT` changes what
// the get nodes show; `unplug NODE` removes a node (the daemon's open then fails) and
// `plug NODE` brings it back.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>

#include "BoardUsers.h"
#include "ParseNumber.h"
#include "leds.h"

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kDir = "/sys/class/rgbled";
constexpr uint32_t kMaxColor = 0xffffff;

using Clock = std::chrono::steady_clock;

// "a b c" into its fields: single spaces only, no empty field; one trailing newline is
// dropped first.
bool splitFields(std::string bytes, size_t count, std::vector<std::string>* fields) {
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    fields->clear();
    size_t start = 0;
    while (true) {
        size_t space = bytes.find(' ', start);
        std::string field = bytes.substr(start, space == std::string::npos ? space : space - start);
        if (field.empty()) return false;
        fields->push_back(field);
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return fields->size() == count;
}

// At most eight hex digits, no prefix.
bool parseHex(const std::string& s, uint32_t* out) {
    return s.size() <= 8 && parseInteger<uint32_t>(s, out, 0, UINT32_MAX, 16);
}

// At most ten decimal digits, up to INT32_MAX; with allowSign a leading '-' (down to
// INT32_MIN) or '+'.
bool parseDecimal(std::string_view s, bool allowSign, int64_t* out) {
    const size_t digits = s.size() - (allowSign && !s.empty() && (s[0] == '-' || s[0] == '+'));
    if (digits > 10) return false;
    return allowSign ? parseSignedInteger<int64_t>(s, out, INT32_MIN, INT32_MAX)
                     : parseInteger<int64_t>(s, out, 0, INT32_MAX);
}

// The answer format of the get nodes: %x and %X the value, %% and \n, \\ as in C.
std::string formatAnswer(const std::string& format, uint32_t value) {
    std::string out;
    char hex[16];
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        char next = i + 1 < format.size() ? format[i + 1] : '\0';
        if (c == '%' && (next == 'x' || next == 'X')) {
            snprintf(hex, sizeof hex, next == 'x' ? "%x" : "%X", value);
            out += hex;
            ++i;
        } else if (c == '%' && next == '%') {
            out += '%';
            ++i;
        } else if (c == '\\' && next == 'n') {
            out += '\n';
            ++i;
        } else if (c == '\\' && next == '\\') {
            out += '\\';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

using Led = LedState::Led;
using Standby = LedState::Standby;
using Step = LedState::Step;
using Effect = LedState::Effect;

class LedModel : public DriverModel {
  public:
    LedModel(NodeFs& nodes, uint32_t count, uint32_t maxBrightness, std::string answer)
        : mNodes(nodes), mCount(count), mMaxBrightness(maxBrightness) {
        mState.count = count;
        mState.maxBrightness = maxBrightness;
        mState.answer = std::move(answer);
        mState.leds.resize(count);
        // The class directory itself is the bind point, so that a node unplugged and
        // plugged again is seen through the same directory.
        // The board's ueventd rules give the driver's nodes to system.
        nodes.addDir(kDir, 0755, kSystemId, kSystemId);
        for (const char* name : kNodeNames) plug(name);
    }

    std::shared_ptr<const ModelState> snapshot() override {
        // Asked before taking mLock: node callbacks take mLock inside the file system.
        std::vector<std::pair<std::string, bool>> nodes;
        for (const char* name : kNodeNames) nodes.emplace_back(name, mNodes.exists(nodePath(name)));
        std::lock_guard<std::mutex> lock(mLock);
        if (nodes != mState.nodes) {
            mState.nodes = nodes;
            ++mState.version;
        }
        return std::make_shared<const LedState>(mState);
    }

    std::string control(const std::vector<std::string>& args) override {
        if (args.size() == 2 && args[0] == "answer") {
            std::lock_guard<std::mutex> lock(mLock);
            mState.answer = args[1];
            ++mState.version;
            return "ok\n";
        }
        if (args.size() == 2 && (args[0] == "plug" || args[0] == "unplug")) {
            bool known = false;
            for (const char* name : kNodeNames) known = known || args[1] == name;
            if (!known) return "error: no node " + args[1] + "\n";
            bool done = args[0] == "plug" ? plug(args[1]) : mNodes.remove(nodePath(args[1]));
            return done ? "ok\n" : "error: " + args[1] + " is already " + args[0] + "ged\n";
        }
        return "error: usage: sim leds [answer FORMAT | plug NODE | unplug NODE]\n";
    }

  private:
    static constexpr const char* kNodeNames[] = {"set_color",
                                                 "set_brightness",
                                                 "get_color",
                                                 "get_brightness",
                                                 "xml_effect_trans_vals",
                                                 "xml_effect_trans_data",
                                                 "xml_effect_trans_state",
                                                 "standby_effect"};

    static std::string nodePath(const std::string& name) { return std::string(kDir) + "/" + name; }

    bool plug(const std::string& name) {
        NodeOps ops;
        ops.mode = 0644;
        ops.uid = kSystemId;
        ops.gid = kSystemId;
        if (name == "get_color" || name == "get_brightness") {
            bool color = name == "get_color";
            ops.read = [this, color] { return show(color); };
            ops.write = [this, color](const std::string& b) { return select(color, b); };
        } else {
            // Write-only attributes: no show(), so a read fails with EIO. They stay 0644
            // because the daemon opens every node with "w+" (read and write).
            if (name == "set_color")
                ops.write = [this](const std::string& b) { return set(true, b); };
            if (name == "set_brightness")
                ops.write = [this](const std::string& b) { return set(false, b); };
            if (name == "standby_effect")
                ops.write = [this](const std::string& b) { return standby(b); };
            if (name == "xml_effect_trans_state")
                ops.write = [this](const std::string& b) { return state(b); };
            if (name == "xml_effect_trans_vals")
                ops.write = [this](const std::string& b) { return vals(b); };
            if (name == "xml_effect_trans_data")
                ops.write = [this](const std::string& b) { return data(b); };
        }
        return mNodes.addNode(nodePath(name), ops);
    }

    bool validLed(const std::string& field, uint32_t* id) const {
        return parseHex(field, id) && *id < mCount;
    }

    int set(bool color, const std::string& bytes) {
        std::vector<std::string> f;
        uint32_t id, value;
        if (!splitFields(bytes, 2, &f) || !validLed(f[0], &id) || !parseHex(f[1], &value)) {
            return -EINVAL;
        }
        if (value > (color ? kMaxColor : mMaxBrightness)) return -EINVAL;
        std::lock_guard<std::mutex> lock(mLock);
        (color ? mState.leds[id].color : mState.leds[id].brightness) = value;
        ++mState.version;
        return 0;
    }

    int select(bool color, const std::string& bytes) {
        std::vector<std::string> f;
        uint32_t id;
        if (!splitFields(bytes, 1, &f) || !validLed(f[0], &id)) return -EINVAL;
        std::lock_guard<std::mutex> lock(mLock);
        (color ? mColorSelected : mBrightnessSelected) = id;
        return 0;
    }

    std::string show(bool color) {
        std::lock_guard<std::mutex> lock(mLock);
        const Led& led = mState.leds[color ? mColorSelected : mBrightnessSelected];
        return formatAnswer(mState.answer, color ? led.color : led.brightness);
    }

    int standby(const std::string& bytes) {
        std::vector<std::string> f;
        Standby s;
        if (!splitFields(bytes, 6, &f) || !validLed(f[0], &s.id) || !parseHex(f[1], &s.type) ||
            !parseHex(f[2], &s.color) || !parseHex(f[3], &s.brightness) ||
            !parseDecimal(f[4], true, &s.cont) || !parseHex(f[5], &s.val) || s.color > kMaxColor ||
            s.brightness > mMaxBrightness) {
            return -EINVAL;
        }
        std::lock_guard<std::mutex> lock(mLock);
        mState.standby = s;
        ++mState.version;
        return 0;
    }

    int state(const std::string& bytes) {
        std::string b = bytes;
        if (!b.empty() && b.back() == '\n') b.pop_back();
        std::lock_guard<std::mutex> lock(mLock);
        if (b == "1") {
            // A new transfer discards whatever an unfinished one left; the running
            // effect plays on until this one closes.
            mState.receiving = true;
            ++mState.version;
            mPending = Effect{};
            return 0;
        }
        if (b == "0") {
            if (!mState.receiving) return -EINVAL;
            mState.receiving = false;
            ++mState.version;
            if (mPending.loop < 0 || mPending.interval < 0 || mPending.duration < 0) return -EINVAL;
            mState.effect = mPending;
            mState.haveEffect = true;
            mState.playing = true;
            mState.started = Clock::now();
            return 0;
        }
        if (b == "2") {
            mState.playing = false;
            ++mState.version;
            return 0;
        }
        return -EINVAL;
    }

    int vals(const std::string& bytes) {
        std::vector<std::string> f;
        int64_t v;
        if (!splitFields(bytes, 2, &f) || !parseDecimal(f[1], false, &v)) return -EINVAL;
        std::lock_guard<std::mutex> lock(mLock);
        if (!mState.receiving) return -EINVAL;
        if (f[0] == "loop") {
            mPending.loop = v;
        } else if (f[0] == "interval") {
            mPending.interval = v;
        } else if (f[0] == "duration") {
            mPending.duration = v;
        } else {
            return -EINVAL;
        }
        return 0;
    }

    int data(const std::string& bytes) {
        std::vector<std::string> f;
        Step step;
        int64_t ticks;
        if (!splitFields(bytes, 3, &f) || !validLed(f[0], &step.led) ||
            !parseHex(f[1], &step.color) || step.color > kMaxColor ||
            !parseDecimal(f[2], false, &ticks) || ticks < 1) {
            return -EINVAL;
        }
        step.ticks = static_cast<uint32_t>(ticks);
        std::lock_guard<std::mutex> lock(mLock);
        if (!mState.receiving) return -EINVAL;
        mPending.steps.push_back(step);
        return 0;
    }

    NodeFs& mNodes;
    const uint32_t mCount;
    const uint32_t mMaxBrightness;

    std::mutex mLock;
    LedState mState;
    // Not shown: which LED each get node answers, and a transfer still open.
    uint32_t mColorSelected = 0;
    uint32_t mBrightnessSelected = 0;
    Effect mPending;
};

std::unique_ptr<DriverModel> makeLeds(const DriverContext& context, std::string* error) {
    const BoardConfig& config = context.config;
    if (!config.hasSection("leds")) return nullptr;
    long count, maxBrightness;
    if (!config.checkKeys(
                "leds", {{"count", true, 1, 256}, {"max_brightness", true, 1, 0xffff}, {"answer"}},
                error) ||
        !config.getInt("leds", "count", 8, &count, error) ||
        !config.getInt("leds", "max_brightness", 255, &maxBrightness, error)) {
        return nullptr;
    }
    auto bad = [&](const char* key, const char* why) {
        const BoardConfig::Entry* entry = config.find("leds", key);
        *error = (entry ? config.where(*entry) : config.path() + ": ") + why;
        return nullptr;
    };
    if (count < 1 || count > 256) return bad("count", "leds count must be 1 to 256");
    if (maxBrightness < 1 || maxBrightness > 0xffff) {
        return bad("max_brightness", "leds max_brightness must be 1 to 65535");
    }
    if (context.nodes.exists(kDir)) {
        return bad("count", "another model already serves /sys/class/rgbled");
    }
    return std::make_unique<LedModel>(context.nodes, static_cast<uint32_t>(count),
                                      static_cast<uint32_t>(maxBrightness),
                                      config.get("leds", "answer", "%x\\n"));
}

}  // namespace

LedsShown ledsShownAt(const LedState& state, Clock::time_point now) {
    LedsShown out;
    for (const Led& led : state.leds) out.colors.push_back(led.color);
    out.stepAt.assign(state.leds.size(), -1);
    if (!state.playing) return out;
    const Effect& effect = state.effect;
    const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started).count();
    out.elapsedMs = ms;
    out.ended = effect.duration > 0 && ms >= effect.duration;
    if (out.ended) return out;
    std::map<uint32_t, std::vector<const Step*>> byLed;
    for (const Step& s : effect.steps) byLed[s.led].push_back(&s);
    for (const auto& [led, steps] : byLed) {
        int64_t period = 0;
        for (const Step* s : steps) period += int64_t{s->ticks} * effect.interval;
        const Step* at = nullptr;
        if (period <= 0) {
            at = steps.front();
        } else if (effect.loop > 0 && ms / period >= effect.loop) {
            at = steps.back();
        } else {
            int64_t into = ms % period;
            for (const Step* s : steps) {
                int64_t length = int64_t{s->ticks} * effect.interval;
                if (into < length) {
                    at = s;
                    break;
                }
                into -= length;
            }
        }
        if (at == nullptr || led >= out.colors.size()) continue;
        out.colors[led] = at->color;
        out.stepAt[led] = at - effect.steps.data();
    }
    return out;
}

QVHW_DRIVER_MODEL("leds", makeLeds);

}  // namespace emu
}  // namespace qvhw
