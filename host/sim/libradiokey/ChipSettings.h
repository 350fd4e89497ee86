// The radio key chip's settings: the [radiokey] section of the board description.
#pragma once

#include <string>
#include <vector>

#include "BoardConfig.h"

namespace qvhw {
namespace simchip {

// radiokey_detect_chip's answer on a board without the chip (-ENODEV).
constexpr int kNoChipStatus = -19;

// What the board description's [radiokey] section sets (boards/README.md).
struct Settings {
    bool present = true;   // false: the board has no chip (no event socket)
    int chipStatus = 0;    // radiokey_detect_chip's answer
    int rssiDbm = -60;     // the signal strength before the first event, or of an event without one
    int initDelayMs = 0;   // how long radiokey_init takes
    int resetDelayMs = 0;  // how long radiokey_reset takes
};

// The section as the board's start checks it: an unknown key, a key given twice or a value
// outside its range is refused, with *error naming the file and line.
bool checkSettings(const BoardConfig& config, std::string* error);

// The section as the chip reads it, leniently: a bad value keeps its key's default and
// adds a message to *problems. Without the section the board has no chip.
Settings readSettings(const BoardConfig& config, std::vector<std::string>* problems);

}  // namespace simchip
}  // namespace qvhw
