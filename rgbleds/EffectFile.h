// LED effect files: the effect transfer of one XML file to the driver, and the boot effect.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace com {
namespace qv {
namespace rgbleds {

// Takes each text of a transfer in order, with the node it is meant for; answers whether
// the driver took it (the transfer goes on either way).
using EffectNodeWriter = std::function<bool(const char* node, const std::string& text)>;

// The largest effect file read, 256 KiB. The largest file a board ships is under 6 KB,
// and 256 KiB holds some 8000 steps (about 30 bytes each): 32 for each of the 256 LEDs
// the driver can have. The path is any a client names, and the parser's memory runs to
// some 30 times a file of bare elements, so the bound keeps one load under 10 MB and its
// time under the LED lock to milliseconds; a larger file (or a sparse one of any size)
// is refused like an unreadable one, before it is read.
constexpr size_t kMaxEffectFileBytes = 256 * 1024;

// Reads the effect file at `path` whole into `text`: only a regular file of at most
// kMaxEffectFileBytes, opened without blocking. Anything else logs "Error opening xml
// file ." and answers false. It takes no lock: a caller reads the file before it locks
// the LEDs, so a slow file never holds them.
bool readEffectFile(const char* path, std::string* text);

// The effect transfer of the text read from the file at `path` (named in log lines),
// every text for the driver handed to `write` in order; a text that is not a well-formed
// effect document logs "Error opening xml file ." and sends nothing.
void sendEffect(const char* path, const std::string& text, const EffectNodeWriter& write);

// readEffectFile, then sendEffect: the effect parser's fuzz target and the tests pass a
// recorder as `write`.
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
