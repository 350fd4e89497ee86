// Fuzz target: the node file system's write path into every driver model, on any bytes.
//
// A board with every model that has nodes (not the coprocessor, which has none) is built
// once; each input is one driver write, as one write(2) stores it: the first
// byte picks the node among those there are now (an export adds some), the rest is
// what was written.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BoardConfig.h"
#include "DriverModel.h"
#include "ModelView.h"
#include "NodeFs.h"

namespace {

const char kBoard[] =
        "[board]\nname = fuzz\n"
        "[leds]\ncount = 4\nmax_brightness = 255\n"
        "[gpio]\n65 = 1\n66 = 0\n"
        "[camera]\nsubdev0 = -ENODEV\nsubdev1 = gc5035\n"
        "[radiokey]\nchip_status = 0\n";

struct Board {
    qvhw::BoardConfig config;
    qvhw::emu::NodeFs nodes;
    std::string runDir;
    qvhw::emu::ModelList models;

    Board() {
        std::string error;
        if (!qvhw::BoardConfig::parse("hardware.conf", kBoard, &config, &error)) abort();
        const char* base = getenv("TMPDIR");
        runDir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                 "/qvhw-nodes-fuzz-XXXXXX";
        if (mkdtemp(&runDir[0]) == nullptr) abort();
        qvhw::emu::DriverContext context{config, runDir, runDir, nodes};
        if (!qvhw::emu::createModels(context, &models, &error) || models.empty()) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Board* board = new Board;  // kept for the process: models may hold threads
    if (size < 1) return 0;
    const std::vector<std::string> paths = board->nodes.nodePaths();
    if (paths.empty()) abort();
    const std::string& path = paths[data[0] % paths.size()];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const int result = board->nodes.write(path, bytes);
    if (result > 0) abort();  // 0 or a negative errno
    // The models' state stays readable, and every view renders it, after any write.
    for (auto& [name, model] : board->models) {
        const std::shared_ptr<const qvhw::emu::ModelState> state = model->snapshot();
        qvhw::emu::stateText(name, *state);
        qvhw::emu::terminalView(name, *state);
        qvhw::emu::panelView(name, *state);
    }
    return 0;
}
