// Simulated drivers: the model interface, its state and the registry that qvhwemu installs from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BoardConfig.h"
#include "NodeFs.h"

namespace qvhw {
namespace emu {

// A host device that a model brings into the board at a board path (the coprocessor's
// pseudo-terminal at /dev/ttyS3), with the owner the board's rules give it.
struct BoardDevice {
    std::string boardPath;
    std::string hostPath;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0600;
};

// What a model gets when the board comes up.
struct DriverContext {
    const BoardConfig& config;  // the board's hardware.conf
    std::string boardDir;       // the board folder (read-only)
    std::string runDir;         // the instance folder DIR (QVHW_DEVICE)
    NodeFs& nodes;              // add the model's nodes here
    double timeRate = 1;        // how much faster the daemon's clock runs (--time-rate)
    // Where a model adds the host devices it brings; null where none are bound (tests).
    std::vector<BoardDevice>* devices = nullptr;
};

// A model's state as plain data: what its hardware holds and does, never how it is shown.
// Each model derives its own (drivers/NAME.h); the views (views/NAME.cpp) render it for
// `qvhwctl sim`, the terminal and the browser panel.
struct ModelState {
    virtual ~ModelState() = default;
    // Changes whenever the state does, so that a view may keep what it drew of a version.
    uint64_t version = 0;
};

// A simulated driver. Each model owns its nodes, threads and state; qvhwemu keeps it
// alive until the board stops, then destroys it (stop threads in the destructor).
// Every virtual below is called on qvhwemu's main thread, concurrently with the
// model's node callbacks (NodeFs thread) and its own threads: guard shared state.
class DriverModel {
  public:
    virtual ~DriverModel() = default;

    // The state as it stands now: a copy of the model's own type, which the caller keeps.
    virtual std::shared_ptr<const ModelState> snapshot() = 0;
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
    // `verb`, when given, is a board verb the model answers whole: `sim VERB ARGS...` is
    // the model's control(VERB ARGS...) (the radio key chip's `key`).
    DriverRegistrar(const char* name, DriverFactory factory, const char* verb = nullptr);
};

struct RegisteredDriver {
    std::string name;
    DriverFactory factory;
    std::string verb;  // "" for none
};
// Every registered model, sorted by name.
std::vector<RegisteredDriver> registeredDrivers();

// A board's models, each with its registered name.
using ModelList = std::vector<std::pair<std::string, std::unique_ptr<DriverModel>>>;
// Makes every registered model that the board in `context` has, in name order; false with
// the message of the first model that refuses the board.
bool createModels(const DriverContext& context, ModelList* models, std::string* error);

}  // namespace emu
}  // namespace qvhw

#define QVHW_DRIVER_CONCAT_(a, b) a##b
#define QVHW_DRIVER_CONCAT(a, b) QVHW_DRIVER_CONCAT_(a, b)
// QVHW_DRIVER_MODEL("leds", makeLedModel); at namespace scope in host/sim/emu/drivers/*.cpp,
// optionally with the board verb it answers: QVHW_DRIVER_MODEL("radiokey", make, "key").
#define QVHW_DRIVER_MODEL(name, ...)                                                           \
    static const ::qvhw::emu::DriverRegistrar QVHW_DRIVER_CONCAT(gDriverRegistrar_, __LINE__)( \
            name, __VA_ARGS__)
