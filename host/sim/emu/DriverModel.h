// Simulated drivers: the model interface and the registry that qvhwemu installs from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "NodeFs.h"

namespace qvhw {
namespace emu {

// What a model gets when the board comes up.
struct DriverContext {
    const BoardConfig& config;  // the board's hardware.conf
    std::string boardDir;       // the board folder (read-only)
    std::string runDir;         // the instance folder DIR (QVHW_DEVICE)
    NodeFs& nodes;              // add the model's nodes here
    int uartFd;                 // master side of /dev/ttyS3, or -1 when the board has none
    double timeRate = 1;        // how much faster the daemon's clock runs (--time-rate)
};

// A simulated driver. Each model owns its nodes, threads and state; qvhwemu keeps it
// alive until the board stops, then destroys it (stop threads in the destructor).
// Every virtual below is called on qvhwemu's main thread, concurrently with the
// model's node callbacks (NodeFs thread) and its own threads: guard shared state.
class DriverModel {
  public:
    virtual ~DriverModel() = default;

    // `qvhwctl sim NAME`: the model's whole state as text (a test reads it).
    virtual std::string stateText() { return {}; }
    // Lines for the live terminal view; may use ANSI colours. Empty: not shown.
    virtual std::string liveView() { return {}; }
    // Start-up progress, one short line (for example the probe's step and attempt).
    virtual std::string progress() { return {}; }
    // The model's state for the browser panel, one JSON object (Json.h), with what the
    // page draws beyond stateText() (the colours an effect shows now, the probe's
    // timing). Empty: the page works from stateText() alone.
    virtual std::string panelState() { return {}; }

    // How long the current progress step has taken, in the daemon's clock (", 208 s of at
    // most 812 s"): shown after progress() and redrawn as it runs (`running`); without a
    // terminal it is printed once with each new progress line, as it stood when that
    // line's state began (`running` false), not on its own.
    virtual std::string progressClock(bool running) { return {}; }
    // Once, when the step that progress() showed is over: how it ended ("the probe gave up
    // after 812 s ..."), printed as a lasting line and logged. Asked on every redraw; answer
    // it once and empty after that.
    virtual std::string progressEnded() { return {}; }
    // `qvhwctl sim NAME ARGS...`: answers the text that qvhwctl prints. An answer that
    // starts with "error: " makes qvhwctl exit 1.
    virtual std::string control(const std::vector<std::string>& args) {
        return "error: " + std::string("no control commands");
    }
};

// Builds the model for this board. Answer nullptr with *error empty when the board has
// no such hardware (its hardware.conf section is absent), or nullptr with *error set
// ("hardware.conf:12: ...", use BoardConfig::where) to stop the board with that message.
using DriverFactory = std::unique_ptr<DriverModel> (*)(const DriverContext& context,
                                                       std::string* error);

struct DriverRegistrar {
    DriverRegistrar(const char* name, DriverFactory factory);
};

struct RegisteredDriver {
    std::string name;
    DriverFactory factory;
};
// Every registered model, sorted by name.
std::vector<RegisteredDriver> registeredDrivers();

}  // namespace emu
}  // namespace qvhw

#define QVHW_DRIVER_CONCAT_(a, b) a##b
#define QVHW_DRIVER_CONCAT(a, b) QVHW_DRIVER_CONCAT_(a, b)
// QVHW_DRIVER_MODEL("leds", makeLedModel); at namespace scope in host/sim/emu/drivers/*.cpp.
#define QVHW_DRIVER_MODEL(name, factory)                                                       \
    static const ::qvhw::emu::DriverRegistrar QVHW_DRIVER_CONCAT(gDriverRegistrar_, __LINE__)( \
            name, factory)
