// The example driver: one node that keeps the last text written to it (the framework's demo).
//
// hardware.conf:
//   [example]
//   node = /sys/class/example/value    # where the node appears (default as shown)
//
// A write stores the text; writing "fail" is refused with EINVAL; a read answers the
// stored text and a newline. `qvhwctl sim example` prints "value=TEXT writes=N";
// `qvhwctl sim example set TEXT` replaces the stored text; `qvhwctl sim example hang`
// never answers (a stuck model, for qvhwemu's tests).
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "BoardUsers.h"
#include "DriverModel.h"
#include "Trace.h"

namespace qvhw {
namespace emu {
namespace {

class ExampleModel : public DriverModel {
  public:
    ExampleModel(NodeFs& nodes, const std::string& path) : mPath(path) {
        NodeOps ops;
        ops.mode = 0644;
        // The daemon runs as system: its nodes are system's, as the board's rules give them.
        ops.uid = kSystemId;
        ops.gid = kSystemId;
        ops.read = [this] {
            std::lock_guard<std::mutex> lock(mLock);
            return mValue + "\n";
        };
        ops.write = [this](const std::string& bytes) {
            if (bytes == "fail") return -EINVAL;
            std::lock_guard<std::mutex> lock(mLock);
            mValue = bytes;
            ++mWrites;
            return 0;
        };
        nodes.addNode(path, ops);
    }

    std::string stateText() override {
        std::lock_guard<std::mutex> lock(mLock);
        return "value=" + mValue + " writes=" + std::to_string(mWrites) + "\n";
    }

    std::string liveView() override {
        std::lock_guard<std::mutex> lock(mLock);
        return "example " + mPath + ": \033[1m" + mValue + "\033[0m\n";
    }

    std::string control(const std::vector<std::string>& args) override {
        // A model that never returns: how qvhwemu copes with a stuck model (its tests).
        if (args.size() == 1 && args[0] == "hang") {
            traceRecord("example", "hang", "");
            for (;;) pause();
        }
        if (args.size() != 2 || args[0] != "set") return "error: usage: sim example set TEXT\n";
        std::lock_guard<std::mutex> lock(mLock);
        mValue = args[1];
        return "ok\n";
    }

  private:
    const std::string mPath;
    std::mutex mLock;
    std::string mValue;
    int mWrites = 0;
};

std::unique_ptr<DriverModel> makeExample(const DriverContext& context, std::string* error) {
    if (!context.config.hasSection("example")) return nullptr;
    if (!context.config.checkKeys("example", {{"node"}}, error)) return nullptr;
    std::string path = context.config.get("example", "node", "/sys/class/example/value");
    if (path.empty() || path[0] != '/' || context.nodes.exists(path)) {
        const BoardConfig::Entry* entry = context.config.find("example", "node");
        *error = (entry ? context.config.where(*entry) : context.config.path() + ": ") +
                 "example node must be a free absolute path";
        return nullptr;
    }
    return std::make_unique<ExampleModel>(context.nodes, path);
}

}  // namespace

QVHW_DRIVER_MODEL("example", makeExample);

}  // namespace emu
}  // namespace qvhw
