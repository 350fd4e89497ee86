// The radio key chip's event datagram: its text, reading it, and sending one to a board.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace qvhw {
namespace simchip {

// One key event: "key V1 V2 V3" or "key V1 V2 V3 RSSI", whole decimal 32-bit numbers.
struct Event {
    int values[3] = {0, 0, 0};
    bool hasRssi = false;
    int rssiDbm = 0;
};

// Parses one datagram as it arrived (words and whole numbers, no stream, no locale: it
// runs on the way of every event); false when malformed. The text stops at its end, not
// at a NUL inside it: "key 1 2 3\0" is malformed.
bool parseEvent(const char* data, size_t size, Event* out);
bool parseEvent(const std::string& text, Event* out);

// The datagram of `event`, in the form parseEvent reads.
std::string eventText(const Event& event);

// "V1 V2 V3 [RSSI]" as a user types them (C's prefixes allowed: 0x10 is 16), each a
// 32-bit integer. False when there are not three or four words, with *badWord empty, or
// when one is not a number, with *badWord that word.
bool eventFromWords(const std::vector<std::string>& words, Event* out, std::string* badWord);

// The chip's event input of the board instance in `runDir`.
std::string eventSocketPath(const std::string& runDir);

// Sends `event` to the chip of the instance in `runDir` on the datagram socket `fd`, in
// one datagram (a folder too deep for sun_path is named through its descriptor,
// <qvhw/UnixAddress.h>). Answers 0, or the errno of the send.
int sendEvent(int fd, const std::string& runDir, const Event& event);
// The same on a socket of its own; with `wait` false a chip that stopped reading answers
// EAGAIN instead of stalling the sender.
int sendEvent(const std::string& runDir, const Event& event, bool wait);

}  // namespace simchip
}  // namespace qvhw
