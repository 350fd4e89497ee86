// The text interface to the LED driver: its sysfs nodes, the node write, the set
// functions and the query exchange.
#pragma once

#include <cstdint>
#include <string>

namespace com {
namespace qv {
namespace rgbleds {

// The LED class driver's attribute nodes. Every exchange with the LEDs is one short text
// written to, or read from, one of these; no node is ever held open.
extern const char* const kSetColorNode;
extern const char* const kSetBrightnessNode;
extern const char* const kGetColorNode;
extern const char* const kGetBrightnessNode;
extern const char* const kEffectValsNode;
extern const char* const kEffectDataNode;
extern const char* const kEffectStateNode;
extern const char* const kStandbyEffectNode;

// The value a query answers when the driver gave no hexadecimal token (the node could not
// be opened, refused the id, answered nothing, or answered text without hexadecimal
// digits). 0 reads as
// "off" to a client, the harmless reading; every failure gives this same value.
constexpr int32_t kNoQueryValue = 0;

// The read-back buffer holds one token of at most 11 characters: a sign, the "0x" prefix
// and the eight digits of a 32-bit value. A longer token is cut there; the rest is left
// unread, as is any text after the first token.
constexpr int kQueryTokenMax = 11;

// The 32-bit pattern of v in lower-case hexadecimal, no prefix, no padding (-1 gives
// "ffffffff").
std::string hexText(int32_t v);

// One open ("w+"), write and close of `node`. Answers false, with a log line naming the
// node and the errno, when the node cannot be opened or the driver refused the text.
bool nodeWrite(const char* node, const std::string& text);

// "ID COLOR" to set_color, "ID BRIGHTNESS" to set_brightness.
bool writeColorToFile(int32_t id, int32_t color);
bool writeBrightnessToFile(int32_t id, int32_t brightness);

// Writes id to the get node, then opens the node again and reads the driver's answer
// for that id. The two steps form one exchange: callers keep other accesses to the node
// out from between them. An id the driver refuses (no such LED) answers kNoQueryValue
// without a read.
int32_t queryNode(const char* node, int32_t id);

// The token as a "%x" scan reads it (optional sign, optional 0x/0X, digits of either
// case, stopping at the first other character), as a 32-bit pattern; kNoQueryValue when
// it holds no hexadecimal digit.
int32_t parseHexToken(const char* token);

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
