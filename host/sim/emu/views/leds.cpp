// How the board shows the RGB LEDs: registers, the standby effect and a playing effect.
#include <cstdio>

#include "Json.h"
#include "ModelView.h"
#include "drivers/leds.h"

namespace qvhw {
namespace emu {
namespace {

const char* playName(const LedState& s) {
    return s.playing ? "playing" : s.haveEffect ? "stopped" : "none";
}

std::string hex(uint32_t color) {
    char text[8];
    snprintf(text, sizeof text, "%06x", color);
    return text;
}

std::string text(const ModelState& state) {
    const LedState& s = stateOf<LedState>(state);
    std::string out;
    char line[160];
    for (uint32_t id = 0; id < s.leds.size(); ++id) {
        snprintf(line, sizeof line, "led %x color %06x brightness %u\n", id, s.leds[id].color,
                 s.leds[id].brightness);
        out += line;
    }
    if (s.standby) {
        const LedState::Standby& b = *s.standby;
        snprintf(line, sizeof line,
                 "standby id %x type %x color %06x brightness %u cont %lld val %x\n", b.id, b.type,
                 b.color, b.brightness, static_cast<long long>(b.cont), b.val);
        out += line;
    } else {
        out += "standby none\n";
    }
    out += "effect " + std::string(playName(s)) + (s.receiving ? " receiving" : "");
    if (s.haveEffect) {
        snprintf(line, sizeof line, " loop %lld interval %lld duration %lld steps %zu",
                 static_cast<long long>(s.effect.loop), static_cast<long long>(s.effect.interval),
                 static_cast<long long>(s.effect.duration), s.effect.steps.size());
        out += line;
    }
    out += "\n";
    for (const LedState::Step& step :
         s.haveEffect ? s.effect.steps : std::vector<LedState::Step>{}) {
        snprintf(line, sizeof line, "step %x %06x %u\n", step.led, step.color, step.ticks);
        out += line;
    }
    return out;
}

std::string terminal(const ModelState& state) {
    const LedState& s = stateOf<LedState>(state);
    const LedsShown shown = ledsShownAt(s, std::chrono::steady_clock::now());
    std::string effectLine = "effect " + std::string(playName(s));
    if (s.playing) {
        char text[128];
        snprintf(text, sizeof text,
                 " loop %lld interval %lld ms duration %lld ms, %zu steps, %lld.%llds",
                 static_cast<long long>(s.effect.loop), static_cast<long long>(s.effect.interval),
                 static_cast<long long>(s.effect.duration), s.effect.steps.size(),
                 shown.elapsedMs / 1000, shown.elapsedMs / 100 % 10);
        effectLine += text;
        if (shown.ended) effectLine += " (ended)";
    }
    std::string out = "leds\n";
    char cell[96];
    for (uint32_t id = 0; id < s.leds.size(); ++id) {
        uint32_t c = shown.colors[id];
        // Nine columns a LED, eight LEDs a row: the id, a two-column colour block and
        // the brightness.
        snprintf(cell, sizeof cell, "%2x \033[48;2;%u;%u;%um  \033[0m%4u", id, (c >> 16) & 0xff,
                 (c >> 8) & 0xff, c & 0xff, s.leds[id].brightness);
        out += cell;
        if (id % 8 == 7 || id + 1 == s.leds.size()) out += "\n";
    }
    if (s.standby) {
        snprintf(cell, sizeof cell, "  standby led %x type %x color %06x\n", s.standby->id,
                 s.standby->type, s.standby->color);
        out += cell;
    }
    return out + "  " + effectLine + "\n";
}

// text()'s values, plus what each LED shows now and the effect step it is at.
std::string panel(const ModelState& state) {
    const LedState& s = stateOf<LedState>(state);
    const LedsShown shown = ledsShownAt(s, std::chrono::steady_clock::now());
    JsonObject nodes;
    for (const auto& [name, plugged] : s.nodes) nodes.add(name, plugged);
    JsonArray leds;
    for (uint32_t id = 0; id < s.leds.size(); ++id) {
        leds.raw(JsonObject()
                         .add("color", hex(s.leds[id].color))
                         .add("brightness", static_cast<long long>(s.leds[id].brightness))
                         .add("shown", hex(shown.colors[id]))
                         .add("step", shown.stepAt[id])
                         .text());
    }
    JsonObject out;
    out.add("count", static_cast<long long>(s.count))
            .add("maxBrightness", static_cast<long long>(s.maxBrightness))
            .add("answer", s.answer)
            .raw("nodes", nodes.text())
            .raw("leds", leds.text());
    if (s.standby) {
        const LedState::Standby& b = *s.standby;
        out.raw("standby", JsonObject()
                                   .add("id", static_cast<long long>(b.id))
                                   .add("type", static_cast<long long>(b.type))
                                   .add("color", hex(b.color))
                                   .add("brightness", static_cast<long long>(b.brightness))
                                   .add("cont", static_cast<long long>(b.cont))
                                   .add("val", static_cast<long long>(b.val))
                                   .text());
    } else {
        out.raw("standby", "null");
    }
    JsonObject effect;
    effect.add("state", playName(s)).add("receiving", s.receiving);
    if (s.haveEffect) {
        JsonArray steps;
        for (const LedState::Step& step : s.effect.steps) {
            steps.raw(JsonObject()
                              .add("led", static_cast<long long>(step.led))
                              .add("color", hex(step.color))
                              .add("ticks", static_cast<long long>(step.ticks))
                              .text());
        }
        effect.add("loop", static_cast<long long>(s.effect.loop))
                .add("interval", static_cast<long long>(s.effect.interval))
                .add("duration", static_cast<long long>(s.effect.duration))
                .add("elapsedMs", shown.elapsedMs)
                .add("ended", shown.ended)
                .raw("steps", steps.text());
    }
    return out.raw("effect", effect.text()).text();
}

ModelView ledsView() {
    ModelView view;
    view.text = text;
    view.terminal = terminal;
    view.panel = panel;
    return view;
}

}  // namespace

QVHW_MODEL_VIEW("leds", ledsView());

}  // namespace emu
}  // namespace qvhw
