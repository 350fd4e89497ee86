// The example driver's state (drivers/example.cpp).
#pragma once

#include <string>

#include "DriverModel.h"

namespace qvhw {
namespace emu {

struct ExampleState : ModelState {
    std::string path;   // where the node is
    std::string value;  // the last text written
    int writes = 0;
};

}  // namespace emu
}  // namespace qvhw
