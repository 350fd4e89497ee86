// The camera sub-devices' state (drivers/camera.cpp).
#pragma once

#include <map>
#include <string>

#include "DriverModel.h"

namespace qvhw {
namespace emu {

struct CameraState : ModelState {
    // A sub-device's answer: a sensor name, or an errno when `error` is not 0.
    struct Answer {
        std::string sensor;
        int error = 0;
    };
    struct Subdev {
        Answer answer;
        long requests = 0;  // information requests it had
    };
    std::map<int, Subdev> subdevs;  // by N of /dev/v4l-subdevN
};

// "gc5035", or the errno's name ("-EIO").
std::string cameraAnswerText(const CameraState::Answer& answer);

}  // namespace emu
}  // namespace qvhw
