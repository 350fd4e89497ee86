// The GPIO driver's state (drivers/gpio.cpp).
#pragma once

#include <map>
#include <string>

#include "DriverModel.h"

namespace qvhw {
namespace emu {

struct GpioState : ModelState {
    struct Line {
        int level = 0;
        bool exported = false;
        std::string direction = "in";
    };
    std::map<long, Line> lines;  // by line number: the lines the board has
};

}  // namespace emu
}  // namespace qvhw
