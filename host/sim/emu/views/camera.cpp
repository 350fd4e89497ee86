// How the board shows the camera sub-devices.
#include <sstream>

#include "ModelView.h"
#include "drivers/camera.h"

namespace qvhw {
namespace emu {
namespace {

ModelView cameraView() {
    ModelView view;
    view.text = [](const ModelState& state) {
        std::ostringstream out;
        for (const auto& [n, subdev] : stateOf<CameraState>(state).subdevs) {
            out << "subdev" << n << " " << cameraAnswerText(subdev.answer) << " requests "
                << subdev.requests << "\n";
        }
        return out.str();
    };
    view.terminal = [](const ModelState& state) {
        std::ostringstream out;
        out << "camera";
        for (const auto& [n, subdev] : stateOf<CameraState>(state).subdevs) {
            out << "  subdev" << n << "=" << cameraAnswerText(subdev.answer);
        }
        out << "\n";
        return out.str();
    };
    return view;
}

}  // namespace

QVHW_MODEL_VIEW("camera", cameraView());

}  // namespace emu
}  // namespace qvhw
