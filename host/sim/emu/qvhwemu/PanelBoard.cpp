// The board's state for the browser panel (main thread): models, board facts, the display id.
#include <fstream>
#include <map>
#include <sstream>

#include "Json.h"
#include "ModelView.h"
#include "Panel.h"
#include "drivers/gpio.h"

namespace qvhw {
namespace emu {
namespace {

// Where the display's identity lives on the board, in the order the probe asks.
constexpr const char* kLcdIdNode = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/id";
constexpr const char* kLcdFlagNode = "/sys/bus/mipi-dsi/devices/ff450000.dsi.0/of_node/hwid-flag";
constexpr const char* kDsiId1 = "/proc/device-tree/dsi@ff450000/dsi,id1";
constexpr const char* kDsiId2 = "/proc/device-tree/dsi@ff450000/dsi,id2";

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned bigEndian32(const std::string& b) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<unsigned>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<unsigned>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<unsigned>(static_cast<unsigned char>(b[3]));
}

// The gpio model's levels, from its state.
std::map<long, int> gpioLevels(const ModelList& models) {
    std::map<long, int> levels;
    for (const auto& m : models) {
        if (m.first != "gpio") continue;
        const std::shared_ptr<const ModelState> state = m.second->snapshot();
        for (const auto& [gpio, line] : static_cast<const GpioState&>(*state).lines) {
            levels[gpio] = line.level;
        }
    }
    return levels;
}

// The display id the board gives the probe: the panel's id register, else its hwid-flag,
// else the two hardware-id GPIO lines that the device tree names (id = 2*id1 + id2).
std::string displayJson(const BoardFiles& board, const ModelList& models) {
    JsonObject out;
    std::string reg = readBytes(board.root + kLcdIdNode);
    if (reg.size() == 3 && reg != "\xff\xff\xff") {
        std::string padded = reg + '\0';
        return out.add("id", static_cast<long long>(static_cast<int>(bigEndian32(padded))))
                .add("source", "id register")
                .text();
    }
    std::string flag = readBytes(board.root + kLcdFlagNode);
    if (flag.size() == 4 && static_cast<int>(bigEndian32(flag)) >= 0) {
        return out.add("id", static_cast<long long>(bigEndian32(flag)))
                .add("source", "hwid-flag")
                .text();
    }
    std::string id1 = readBytes(board.root + kDsiId1), id2 = readBytes(board.root + kDsiId2);
    if (id1.size() >= 4 && id2.size() >= 4) {
        std::map<long, int> levels = gpioLevels(models);
        long gpio1 = bigEndian32(id1), gpio2 = bigEndian32(id2);
        auto a = levels.find(gpio1), b = levels.find(gpio2);
        std::string source = "gpio " + std::to_string(gpio1) + "," + std::to_string(gpio2);
        if (a != levels.end() && b != levels.end() && a->second <= 1 && b->second <= 1) {
            return out.add("id", static_cast<long long>(a->second * 2 + b->second))
                    .add("source", source)
                    .text();
        }
        return out.raw("id", "null").add("source", source + " (a line the board lacks)").text();
    }
    return out.raw("id", "null").add("source", "none: no id register, flag or id lines").text();
}

}  // namespace

std::string panelBoardJson(const BoardFiles& board, const ModelList& models,
                           const PanelBoardInfo& info) {
    JsonObject modelsJson;
    for (const auto& [name, m] : models) {
        const std::shared_ptr<const ModelState> snapshot = m->snapshot();
        JsonObject model;
        model.add("text", info.texts != nullptr ? info.texts->text(name, *snapshot)
                                                : stateText(name, *snapshot));
        model.add("progress", progressLine(name, *snapshot));
        std::string state = panelView(name, *snapshot);
        model.raw("state", state.empty() ? "null" : state);
        modelsJson.raw(name, model.text());
    }
    return JsonObject()
            .add("instance", info.instance)
            .add("name", board.name)
            .add("description", board.hardware.get("board", "description", ""))
            .add("dir", board.dir)
            .add("runDir", info.runDir)
            .add("adb", info.adb)
            // The start, not the uptime, so that an idle board sends the page nothing.
            .add("startedAt", info.startedAtMs)
            .add("timeRate", info.timeRate.empty() ? "1" : info.timeRate)
            .raw("display", displayJson(board, models))
            .raw("models", modelsJson.text())
            .text();
}

}  // namespace emu
}  // namespace qvhw
