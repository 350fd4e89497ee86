// The radio key chip's state as the board sees it (drivers/radiokey.cpp).
#pragma once

#include <string>

#include "ChipSettings.h"
#include "DriverModel.h"

namespace qvhw {
namespace emu {

struct RadioKeyState : ModelState {
    simchip::Settings settings;  // the [radiokey] section, as the chip library reads it
    std::string socketPath;      // the chip's event input, DIR/radiokey.sock
    long long keysSent = 0;      // events this board's control path sent
    std::string lastKey;         // the last one's datagram, "" before the first
    std::string lastError;       // why the last send failed, "" when it went out
};

}  // namespace emu
}  // namespace qvhw
