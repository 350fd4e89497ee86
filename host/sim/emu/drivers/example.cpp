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
#include "Trace.h"
#include "example.h"

namespace qvhw {
namespace emu {
namespace {

class ExampleModel : public DriverModel {
  public:
    ExampleModel(NodeFs& nodes, const std::string& path) {
        mState.path = path;
        NodeOps ops;
        ops.mode = 0644;
        // The daemon runs as system: its nodes are system's, as the board's rules give them.
        ops.uid = kSystemId;
        ops.gid = kSystemId;
        ops.read = [this] {
            std::lock_guard<std::mutex> lock(mLock);
            return mState.value + "\n";
        };
        ops.write = [this](const std::string& bytes) {
            if (bytes == "fail") return -EINVAL;
            std::lock_guard<std::mutex> lock(mLock);
            mState.value = bytes;
            ++mState.writes;
            ++mState.version;
            return 0;
        };
        nodes.addNode(path, ops);
    }

    std::shared_ptr<const ModelState> snapshot() override {
        std::lock_guard<std::mutex> lock(mLock);
        return std::make_shared<const ExampleState>(mState);
    }

    std::string control(const std::vector<std::string>& args) override {
        // A model that never returns: how qvhwemu copes with a stuck model (its tests).
        if (args.size() == 1 && args[0] == "hang") {
            traceRecord("example", "hang", "");
            for (;;) pause();
        }
        if (args.size() != 2 || args[0] != "set") return "error: usage: sim example set TEXT\n";
        std::lock_guard<std::mutex> lock(mLock);
        mState.value = args[1];
        ++mState.version;
        return "ok\n";
    }

  private:
    std::mutex mLock;
    ExampleState mState;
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
