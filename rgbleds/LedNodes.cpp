// The text interface to the LED driver's sysfs nodes under /sys/class/rgbled.
#define LOG_TAG "rgbLedsService"

#include "rgbleds/LedNodes.h"

#include <android-base/parseint.h>
#include <log/log.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace com {
namespace qv {
namespace rgbleds {

const char* const kSetColorNode = "/sys/class/rgbled/set_color";
const char* const kSetBrightnessNode = "/sys/class/rgbled/set_brightness";
const char* const kGetColorNode = "/sys/class/rgbled/get_color";
const char* const kGetBrightnessNode = "/sys/class/rgbled/get_brightness";
const char* const kEffectValsNode = "/sys/class/rgbled/xml_effect_trans_vals";
const char* const kEffectDataNode = "/sys/class/rgbled/xml_effect_trans_data";
const char* const kEffectStateNode = "/sys/class/rgbled/xml_effect_trans_state";
const char* const kStandbyEffectNode = "/sys/class/rgbled/standby_effect";

std::string hexText(int32_t v) {
    char text[9];
    snprintf(text, sizeof text, "%" PRIx32, static_cast<uint32_t>(v));
    return text;
}

bool nodeWrite(const char* node, const std::string& text) {
    // "w+" as the driver's clients always open these nodes.
    FILE* f = fopen(node, "w+");
    if (f == nullptr) {
        ALOGE("open file %s failed!\n", node);
        return false;
    }
    // The text stays in the stream's buffer until the close flushes it, and the driver
    // answers it there: a text it refuses fails the flush's write(2) (or the close(2), for
    // a driver that takes the text at the close), so fclose() reports it with the
    // driver's errno. Flushing only at the close hands the driver each text once; a
    // failed fflush() before it would be tried again by the close.
    const bool buffered = fwrite(text.data(), 1, text.size(), f) == text.size();
    int error = buffered ? 0 : errno;
    if (fclose(f) != 0 && error == 0) error = errno;
    if (!buffered && error == 0) error = EIO;
    if (error != 0) {
        ALOGE("write file %s failed: %s (errno %d)\n", node, strerror(error), error);
        return false;
    }
    return true;
}

bool writeColorToFile(int32_t id, int32_t color) {
    return nodeWrite(kSetColorNode, hexText(id) + " " + hexText(color));
}

bool writeBrightnessToFile(int32_t id, int32_t brightness) {
    return nodeWrite(kSetBrightnessNode, hexText(id) + " " + hexText(brightness));
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int32_t parseHexToken(const char* token) {
    const char* p = token;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The prefix counts only when a digit follows; "0x" alone reads as the digit 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    size_t digits = 0;
    while (hexDigit(p[digits]) >= 0) ++digits;
    if (digits == 0) return kNoQueryValue;
    // The scan's value, 64-bit (a read-back token's eleven characters fit), then its low
    // 32 bits, as the scan's store into a 32-bit unsigned keeps them; a longer run of
    // digits saturates as the scan's conversion does.
    uint64_t wide = 0;
    if (!android::base::ParseUint("0x" + std::string(p, digits), &wide)) wide = UINT64_MAX;
    uint32_t value = static_cast<uint32_t>(wide);
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

int32_t queryNode(const char* node, int32_t id) {
    // The driver refuses the id of an LED it does not have; its node then still shows the
    // LED selected before, so reading it would answer another LED's value. A refused (or
    // failed) id write ends the exchange with no value; its log line says why.
    if (!nodeWrite(node, hexText(id))) return kNoQueryValue;

    FILE* f = fopen(node, "w+");
    if (f == nullptr) {
        ALOGE("open file %s failed!\n", node);
        return kNoQueryValue;
    }
    char token[kQueryTokenMax + 1] = {};
    static_assert(kQueryTokenMax == 11, "the scan width below is the token bound");
    int scanned = fscanf(f, "%11s", token);
    fclose(f);
    if (scanned != 1) return kNoQueryValue;
    return parseHexToken(token);
}

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
