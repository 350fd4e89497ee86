// How the board's views show a model's state: `qvhwctl sim NAME`, the terminal view, the
// browser panel and the start-up line. One ModelView per model (views/NAME.cpp), found by
// the model's name; each renders the model's ModelState and nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "DriverModel.h"

namespace qvhw {
namespace emu {

struct ModelView {
    // `qvhwctl sim NAME`: the whole state as text (tests parse it: keep it stable). A
    // function of the state alone, never of the time (StateTexts keeps it per version).
    std::string (*text)(const ModelState& state) = nullptr;
    // Lines for the terminal view; may use ANSI colours. Empty: not shown.
    std::string (*terminal)(const ModelState& state) = nullptr;
    // The browser panel's object for the model (Json.h), with what the page draws beyond
    // text() (the colours an effect shows now, the probe's timing). Empty: the page works
    // from text() alone.
    std::string (*panel)(const ModelState& state) = nullptr;
    // A start-up step the daemon waits in, one short line ("qvhwd holds start-up for the
    // Zigbee probe: reset, attempt 2 of 4"); empty while there is none.
    std::string (*progress)(const ModelState& state) = nullptr;
    // How long that step has taken, in the daemon's clock (", 208 s of at most 812 s"):
    // as it runs (`running`), or as it stood when the line's state began.
    std::string (*progressClock)(const ModelState& state, bool running) = nullptr;
    // How the step ended, once it has ("the probe gave up after 812 s ..."); the board
    // prints it once as a lasting line and logs it.
    std::string (*progressEnded)(const ModelState& state) = nullptr;
};

// The state a view is given, as the model's own type (the view of a model's name is given
// that model's snapshots only).
template <typename State>
const State& stateOf(const ModelState& state) {
    return static_cast<const State&>(state);
}

struct ModelViewRegistrar {
    ModelViewRegistrar(const char* name, const ModelView& view);
};

// The view of the model `name` (one whose every function is null when it has none).
const ModelView& modelView(const std::string& name);

// The renderers' answers for one model, "" where its view has none.
std::string stateText(const std::string& name, const ModelState& state);
std::string terminalView(const std::string& name, const ModelState& state);
std::string panelView(const std::string& name, const ModelState& state);
std::string progressLine(const std::string& name, const ModelState& state);
std::string progressClock(const std::string& name, const ModelState& state, bool running);
std::string progressEnded(const std::string& name, const ModelState& state);

// Each model's text, made once per version of its state: the text is the state's alone, so
// a reader that asks on every redraw (the browser panel's feed) formats only what changed.
class StateTexts {
  public:
    const std::string& text(const std::string& name, const ModelState& state);

  private:
    struct Kept {
        uint64_t version = 0;
        std::string text;
    };
    std::map<std::string, Kept> mKept;  // by model name
};

}  // namespace emu
}  // namespace qvhw

// QVHW_MODEL_VIEW("leds", kLedsView); at namespace scope in host/sim/emu/views/NAME.cpp.
#define QVHW_MODEL_VIEW(name, view)                                                              \
    static const ::qvhw::emu::ModelViewRegistrar QVHW_DRIVER_CONCAT(gModelView_, __LINE__)(name, \
                                                                                           view)
