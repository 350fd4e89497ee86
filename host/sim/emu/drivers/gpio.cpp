// The simulated GPIO sysfs interface: /sys/class/gpio/export, unexport and the gpioN/
// folders that an export creates.
//
// hardware.conf (boards/README.md):
//   [gpio]
//   10 = 1            # a line the board has (0 to 1023) and the level it reads
//   11 = 0
//   exported = 11     # lines already exported when the board starts (blank-separated)
//
// As the kernel's gpiolib sysfs does: writing N to export creates gpioN/ with direction
// ("in" after export) and value; a GPIO the board does not have, or one already
// exported, fails the write (EINVAL, EBUSY); unexport removes gpioN/ (EINVAL when it is
// not exported). direction takes "in", "out", "high" and "low"; value shows the level
// and takes 0 or 1 while the line is an output. Numbers may end in one newline, as
// from `echo`. Trace: gpio export N, gpio unexport N, gpio direction N DIR (with the
// errno when refused), and the node file system's own node read/write of value.
//
// `qvhwctl sim gpio` prints one "gpio N value V exported yes|no direction D" line per
// line; `qvhwctl sim gpio set N V` changes the level a line reads.
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "BoardUsers.h"
#include "ParseNumber.h"
#include "Trace.h"
#include "gpio.h"

namespace qvhw {
namespace emu {
namespace {

constexpr const char* kDir = "/sys/class/gpio";
constexpr long kMaxGpio = 1023;

// A whole decimal number of at most four digits, optionally followed by one newline.
bool parseNumber(std::string_view text, long max, long* out) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text.size() <= 4 && parseInteger(text, out, 0L, max);
}

std::string errnoName(int error) {
    switch (error) {
        case EINVAL:
            return "-EINVAL";
        case EBUSY:
            return "-EBUSY";
        case EPERM:
            return "-EPERM";
        default:
            return "-" + std::to_string(error);
    }
}

class GpioModel : public DriverModel {
  public:
    using Line = GpioState::Line;

    GpioModel(NodeFs& nodes, std::map<long, Line> lines) : mNodes(nodes) {
        mState.lines = std::move(lines);
        mNodes.addDir(kDir);
        NodeOps exportOps;
        exportOps.mode = 0200;
        // chown system system, as the board's init rules do for export and unexport.
        exportOps.uid = kSystemId;
        exportOps.gid = kSystemId;
        exportOps.trace = false;
        exportOps.write = [this](const std::string& bytes) { return exportLine(bytes); };
        mNodes.addNode(std::string(kDir) + "/export", exportOps);
        NodeOps unexportOps = exportOps;
        unexportOps.write = [this](const std::string& bytes) { return unexportLine(bytes); };
        mNodes.addNode(std::string(kDir) + "/unexport", unexportOps);
        for (auto& [gpio, line] : mState.lines) {
            if (line.exported) addLineNodes(gpio);
        }
    }

    std::shared_ptr<const ModelState> snapshot() override {
        std::lock_guard<std::mutex> lock(mLock);
        return std::make_shared<const GpioState>(mState);
    }

    std::string control(const std::vector<std::string>& args) override {
        long gpio = 0;
        long level = 0;
        if (args.size() != 3 || args[0] != "set" || !parseNumber(args[1], kMaxGpio, &gpio) ||
            !parseNumber(args[2], 1, &level)) {
            return "error: usage: sim gpio set N 0|1\n";
        }
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mState.lines.find(gpio);
        if (it == mState.lines.end()) return "error: the board has no gpio " + args[1] + "\n";
        it->second.level = static_cast<int>(level);
        ++mState.version;
        return "ok\n";
    }

  private:
    std::string lineDir(long gpio) const {
        return std::string(kDir) + "/gpio" + std::to_string(gpio);
    }

    // Called with mLock not held: NodeFs may be asked from inside a node callback.
    void addLineNodes(long gpio) {
        // The board's init gives the hardware-id lines' nodes to system; here every line's
        // are, exported at start or by a write to export alike.
        NodeOps direction;
        direction.mode = 0644;
        direction.uid = kSystemId;
        direction.gid = kSystemId;
        direction.trace = false;
        direction.read = [this, gpio] {
            std::lock_guard<std::mutex> lock(mLock);
            return mState.lines[gpio].direction + "\n";
        };
        direction.write = [this, gpio](const std::string& bytes) {
            return setDirection(gpio, bytes);
        };
        mNodes.addNode(lineDir(gpio) + "/direction", direction);

        NodeOps value;
        value.mode = 0644;
        value.uid = kSystemId;
        value.gid = kSystemId;
        value.read = [this, gpio] {
            std::lock_guard<std::mutex> lock(mLock);
            return std::to_string(mState.lines[gpio].level) + "\n";
        };
        value.write = [this, gpio](const std::string& bytes) {
            long level = 0;
            std::lock_guard<std::mutex> lock(mLock);
            Line& line = mState.lines[gpio];
            if (line.direction != "out") return -EPERM;
            if (!parseNumber(bytes, 1, &level)) return -EINVAL;
            line.level = static_cast<int>(level);
            ++mState.version;
            return 0;
        };
        mNodes.addNode(lineDir(gpio) + "/value", value);
    }

    int exportLine(const std::string& bytes) { return changeExport(bytes, true); }
    int unexportLine(const std::string& bytes) { return changeExport(bytes, false); }

    // A write of N to export (`exporting`) or unexport. EINVAL for a number the board has
    // no line for, and for an unexport of a line that is not exported; EBUSY for an export
    // of one that is. An export starts the line as an input.
    int changeExport(const std::string& bytes, bool exporting) {
        long gpio = 0;
        int result = 0;
        std::string shown = traceQuote(bytes);
        if (!parseNumber(bytes, kMaxGpio, &gpio)) {
            result = -EINVAL;
        } else {
            shown = std::to_string(gpio);
            std::lock_guard<std::mutex> lock(mLock);
            auto it = mState.lines.find(gpio);
            if (it == mState.lines.end()) {
                result = -EINVAL;  // no such line on this board
            } else if (it->second.exported == exporting) {
                result = exporting ? -EBUSY : -EINVAL;
            } else {
                it->second.exported = exporting;
                if (exporting) it->second.direction = "in";
                ++mState.version;
            }
        }
        if (result == 0 && exporting) addLineNodes(gpio);
        if (result == 0 && !exporting) mNodes.remove(lineDir(gpio));
        traceRecord("gpio", exporting ? "export" : "unexport",
                    result == 0 ? shown : shown + " " + errnoName(-result));
        return result;
    }

    int setDirection(long gpio, const std::string& bytes) {
        std::string text = bytes;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        int result = 0;
        {
            std::lock_guard<std::mutex> lock(mLock);
            Line& line = mState.lines[gpio];
            if (text == "in" || text == "out") {
                line.direction = text;
            } else if (text == "high" || text == "low") {
                line.direction = "out";
                line.level = text == "high";
            } else {
                result = -EINVAL;
            }
            if (result == 0) ++mState.version;
        }
        std::string shown = result == 0 ? text : traceQuote(bytes) + " " + errnoName(-result);
        traceRecord("gpio", "direction", std::to_string(gpio) + " " + shown);
        return result;
    }

    NodeFs& mNodes;
    std::mutex mLock;
    GpioState mState;
};

std::unique_ptr<DriverModel> makeGpio(const DriverContext& context, std::string* error) {
    const BoardConfig& config = context.config;
    if (!config.hasSection("gpio")) return nullptr;
    std::map<long, GpioState::Line> lines;
    const BoardConfig::Entry* exported = nullptr;
    for (const BoardConfig::Entry& entry : config.entries("gpio")) {
        if (entry.key == "exported") {
            exported = &entry;
            continue;
        }
        long gpio = 0;
        long level = 0;
        if (!parseNumber(entry.key, kMaxGpio, &gpio)) {
            *error = config.where(entry) + "a gpio line is a number from 0 to 1023";
            return nullptr;
        }
        if (!parseNumber(entry.value, 1, &level)) {
            *error = config.where(entry) + "a gpio line's level is 0 or 1";
            return nullptr;
        }
        if (lines.count(gpio) != 0) {
            *error = config.where(entry) + "gpio " + entry.key + " is given twice";
            return nullptr;
        }
        lines[gpio].level = static_cast<int>(level);
    }
    if (exported != nullptr) {
        std::istringstream in(exported->value);
        std::string word;
        while (in >> word) {
            long gpio = 0;
            if (!parseNumber(word, kMaxGpio, &gpio) || lines.count(gpio) == 0) {
                *error = config.where(*exported) + "exported names a gpio the board lacks: " + word;
                return nullptr;
            }
            lines[gpio].exported = true;
        }
    }
    return std::make_unique<GpioModel>(context.nodes, std::move(lines));
}

}  // namespace

QVHW_DRIVER_MODEL("gpio", makeGpio);

}  // namespace emu
}  // namespace qvhw
