// LED effect files: the effect transfer of one XML file to the driver, and the boot effect.
#pragma once

#include <functional>
#include <string>

namespace com {
namespace qv {
namespace rgbleds {

// Takes each text of a transfer in order, with the node it is meant for; answers whether
// the node could be opened (the transfer goes on either way).
using EffectNodeWriter = std::function<bool(const char* node, const std::string& text)>;

// The effect transfer of the file at `path`, every text handed to `write` in order. The
// parser and its rules live here; parseXmlFile() passes the real node write, the effect
// parser's fuzz target a recorder. Only a regular file is read, without blocking on the
// open; anything else at the path is refused like a missing file.
void transferEffectFile(const char* path, const EffectNodeWriter& write);

// The effect transfer of the file at `path` to the LED driver's nodes. Failures are
// only logged.
void parseXmlFile(const char* path);

// Reads "vendor.boot.led_effect" (default "/vendor/etc/leds/wave_fast.xml") and plays
// that file. Runs at start-up, before any client can reach the LEDs.
void playBootEffect();

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
