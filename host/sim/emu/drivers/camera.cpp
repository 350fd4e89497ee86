// The simulated camera sub-devices /dev/v4l-subdevN and the camera module's
// information request.
//
// hardware.conf (boards/README.md):
//   [camera]
//   subdev0 = -EINVAL     # a sub-device that refuses the request with that errno
//   subdev1 = gc5035      # a sub-device whose module reports this sensor
//
// Keys subdev0 to subdev9 make the nodes. The request 0x8EB656C0 (_IOR('V', 192, 3766
// bytes)) fills the 3766-byte record with the sensor name at its start and zeros after
// it (a name of 3766 bytes or more fills the record without a terminator, as a module
// with a bad name would); a refusing sub-device fails it with its errno (-EINVAL,
// -EIO, -ENODEV, -ENOTTY or -EBUSY). Any other request fails with ENOTTY. Trace:
// camera ioctl PATH 0xREQ RESULT ["SENSOR"].
//
// `qvhwctl sim camera` prints one "subdevN SENSOR|-ERRNO requests COUNT" line each;
// `qvhwctl sim camera set N SENSOR|-ERRNO` changes what a sub-device answers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "BoardUsers.h"
#include "Trace.h"
#include "camera.h"

namespace qvhw {
namespace emu {
namespace {

constexpr unsigned int kInfoRequest = 0x8EB656C0;
constexpr size_t kInfoSize = 3766;
constexpr int kSubdevs = 10;

const std::map<std::string, int>& errnoNames() {
    static const std::map<std::string, int> names = {{"-EINVAL", EINVAL},
                                                     {"-EIO", EIO},
                                                     {"-ENODEV", ENODEV},
                                                     {"-ENOTTY", ENOTTY},
                                                     {"-EBUSY", EBUSY}};
    return names;
}

std::string hexRequest(unsigned int request) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", request);
    return text;
}

using Answer = CameraState::Answer;

// "gc5035" or "-EIO"; false for an empty text or an errno name it does not know.
bool parseAnswer(const std::string& text, Answer* out) {
    if (text.empty()) return false;
    if (text[0] == '-') {
        auto it = errnoNames().find(text);
        if (it == errnoNames().end()) return false;
        *out = Answer{"", it->second};
        return true;
    }
    *out = Answer{text, 0};
    return true;
}

}  // namespace

std::string cameraAnswerText(const Answer& answer) {
    if (answer.error == 0) return answer.sensor;
    for (const auto& [name, error] : errnoNames()) {
        if (error == answer.error) return name;
    }
    return "-" + std::to_string(answer.error);
}

namespace {

class CameraModel : public DriverModel {
  public:
    CameraModel(NodeFs& nodes, const std::map<int, Answer>& answers) {
        for (const auto& entry : answers) {
            mState.subdevs[entry.first].answer = entry.second;
            int n = entry.first;
            std::string path = "/dev/v4l-subdev" + std::to_string(n);
            NodeOps ops;
            // root's, open to the camera group, which the daemon's init service names.
            ops.mode = 0660;
            ops.gid = kCameraId;
            ops.trace = false;
            ops.read = [] { return std::string(); };
            ops.ioctl = [this, n, path](unsigned int request, void* data, size_t size) {
                return answerRequest(n, path, request, data, size);
            };
            nodes.addNode(path, ops);
        }
    }

    std::shared_ptr<const ModelState> snapshot() override {
        std::lock_guard<std::mutex> lock(mLock);
        return std::make_shared<const CameraState>(mState);
    }

    std::string control(const std::vector<std::string>& args) override {
        Answer answer;
        if (args.size() != 3 || args[0] != "set" || !parseAnswer(args[2], &answer)) {
            return "error: usage: sim camera set N SENSOR|-ERRNO\n";
        }
        std::lock_guard<std::mutex> lock(mLock);
        for (auto& [n, current] : mState.subdevs) {
            if (std::to_string(n) == args[1]) {
                current.answer = answer;
                ++mState.version;
                return "ok\n";
            }
        }
        return "error: the board has no subdev" + args[1] + "\n";
    }

  private:
    int answerRequest(int n, const std::string& path, unsigned int request, void* data,
                      size_t size) {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mLock);
            CameraState::Subdev& subdev = mState.subdevs[n];
            ++subdev.requests;
            ++mState.version;
            answer = subdev.answer;
        }
        std::string details = path + " " + hexRequest(request) + " ";
        if (request != kInfoRequest || size != kInfoSize) {
            traceRecord("camera", "ioctl", details + "-ENOTTY");
            return -ENOTTY;
        }
        if (answer.error != 0) {
            traceRecord("camera", "ioctl", details + cameraAnswerText(answer));
            return -answer.error;
        }
        memset(data, 0, size);
        memcpy(data, answer.sensor.data(), std::min(answer.sensor.size(), size));
        traceRecord("camera", "ioctl", details + "0 " + traceQuote(answer.sensor));
        return 0;
    }

    std::mutex mLock;
    CameraState mState;
};

std::unique_ptr<DriverModel> makeCamera(const DriverContext& context, std::string* error) {
    const BoardConfig& config = context.config;
    if (!config.hasSection("camera")) return nullptr;
    std::map<int, Answer> answers;
    for (const BoardConfig::Entry& entry : config.entries("camera")) {
        int n = -1;
        for (int i = 0; i < kSubdevs; ++i) {
            if (entry.key == "subdev" + std::to_string(i)) n = i;
        }
        if (n < 0) {
            *error = config.where(entry) + "camera keys are subdev0 to subdev9";
            return nullptr;
        }
        if (answers.count(n) != 0) {
            *error = config.where(entry) + entry.key + " is given twice";
            return nullptr;
        }
        if (!parseAnswer(entry.value, &answers[n])) {
            *error = config.where(entry) +
                     "a sub-device answers a sensor name or one of -EINVAL -EIO -ENODEV -ENOTTY "
                     "-EBUSY";
            return nullptr;
        }
    }
    return std::make_unique<CameraModel>(context.nodes, answers);
}

}  // namespace

QVHW_DRIVER_MODEL("camera", makeCamera);

}  // namespace emu
}  // namespace qvhw
