// Test controls of the simulated radio key chip (host only; the daemon never includes it).
#pragma once

#include <string>
#include <vector>

#include "ChipSettings.h"
#include "KeyEvent.h"

namespace qvhw {
namespace simchip {

// Replaces the settings read from "$QVHW_DEVICE/hardware.conf" (or the defaults).
void configure(const Settings& settings);

// Queues one key event as if it had arrived on the chip's event socket (KeyEvent.h).
void inject(int value1, int value2, int value3, int rssiDbm);
// The same without a signal strength: the event gets the board's default.
void inject(int value1, int value2, int value3);
// Queues one datagram as it stands (for malformed events).
void injectText(const std::string& text);

// While held, radiokey_init and radiokey_reset stop inside the library (after their
// delay) until released, so that a test sees the chip mid-set-up without timing it.
void holdSetUp(bool held);
// Waits up to `timeoutMs` for an init or reset to be stopped by holdSetUp; true when one is.
bool waitForHeldSetUp(int timeoutMs);

// Starts or stops keeping every traced chip call in memory; stopping discards them.
void recordCalls(bool on);
// The calls kept since the last take, oldest first, as "radiokey_init(433) = 0".
std::vector<std::string> takeCalls();

}  // namespace simchip
}  // namespace qvhw
