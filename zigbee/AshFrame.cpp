// The few ASH framing elements the probe speaks, and the decoding of the EZSP answer.
#include "zigbee/AshFrame.h"

#include <cstdio>
#include <cstring>

namespace zigbee {
namespace {

constexpr size_t kFrameCopySize = 32;

bool isReserved(uint8_t byte) {
    return byte == kAshFlag || byte == kAshEscape || byte == kAshXon || byte == kAshXoff ||
           byte == kAshSubstitute || byte == kAshCancel;
}

// Appends one byte, stuffed when reserved. The callers' frames are bounded so that the
// worst case still fits kTransmitSize.
size_t putStuffed(uint8_t byte, uint8_t* out, size_t at) {
    if (isReserved(byte)) {
        out[at++] = kAshEscape;
        byte ^= 0x20;
    }
    out[at++] = byte;
    return at;
}

size_t dataFrame(uint8_t frameNumber, uint8_t* data, size_t size, uint8_t* out) {
    const uint8_t n = frameNumber & 0x07;
    ashRandomize(data, size);
    // frmNum n, no retransmit flag, ackNum n.
    return ashBuildFrame(static_cast<uint8_t>(n << 4 | n), data, size, out);
}

}  // namespace

uint16_t ashCrc(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

void ashRandomize(uint8_t* data, size_t size) {
    uint8_t value = 0x42;
    for (size_t i = 0; i < size; ++i) {
        data[i] ^= value;
        value = (value & 1) ? static_cast<uint8_t>(value >> 1 ^ 0xB8)
                            : static_cast<uint8_t>(value >> 1);
    }
}

size_t ashBuildFrame(uint8_t control, const uint8_t* data, size_t dataSize, uint8_t* out) {
    uint8_t unstuffed[8];
    if (dataSize > sizeof unstuffed - 3) dataSize = sizeof unstuffed - 3;
    unstuffed[0] = control;
    if (dataSize > 0) memcpy(unstuffed + 1, data, dataSize);
    const uint16_t crc = ashCrc(unstuffed, dataSize + 1);
    unstuffed[dataSize + 1] = static_cast<uint8_t>(crc >> 8);
    unstuffed[dataSize + 2] = static_cast<uint8_t>(crc & 0xFF);
    size_t at = 0;
    for (size_t i = 0; i < dataSize + 3; ++i) at = putStuffed(unstuffed[i], out, at);
    out[at++] = kAshFlag;
    return at;
}

size_t ashResetFrame(uint8_t* out) {
    out[0] = kAshCancel;
    return 1 + ashBuildFrame(0xC0, nullptr, 0, out + 1);
}

size_t ashAckFrame(uint8_t ackNum, uint8_t* out) {
    return ashBuildFrame(static_cast<uint8_t>(0x80 + (ackNum & 0x07)), nullptr, 0, out);
}

size_t ezspVersionFrame(uint8_t frameNumber, uint8_t sequence, uint8_t* out) {
    // sequence, frame control, frame id 0x00 (version), desired protocol version 7
    uint8_t data[] = {sequence, 0x00, 0x00, 0x07};
    return dataFrame(frameNumber, data, sizeof data, out);
}

size_t ezspXncpInfoFrame(uint8_t frameNumber, uint8_t sequence, uint8_t* out) {
    // sequence, frame control, 0xFF (extended header), extended frame control, frame id
    // 0x13 (getXncpInfo)
    uint8_t data[] = {sequence, 0x00, 0xFF, 0x00, 0x13};
    return dataFrame(frameNumber, data, sizeof data, out);
}

size_t ashUnstuff(uint8_t* bytes, size_t size) {
    size_t kept = 0;
    bool escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = bytes[i];
        if (byte == kAshXon || byte == kAshXoff) continue;
        if (byte == kAshEscape) {
            escaped = true;
            continue;
        }
        if (escaped && byte != kAshFlag) {
            bytes[kept++] = byte ^ 0x20;
        } else {
            bytes[kept++] = byte;
        }
        escaped = false;
    }
    return kept;
}

void ezspDecodeXncpInfo(const uint8_t* frame, size_t size, ProbeResult* result) {
    result->present = 1;
    // Without the control byte, the CRC and the flag; a frame too short for any data
    // byte copies nothing, and a data field longer than the copy is cut to it.
    uint8_t data[kFrameCopySize] = {};
    size_t dataSize = size >= 4 ? size - 4 : 0;
    if (dataSize > kFrameCopySize) dataSize = kFrameCopySize;
    if (dataSize > 0) memcpy(data, frame + 1, dataSize);
    ashRandomize(data, dataSize);
    result->manufacturerId = static_cast<uint16_t>(data[6] | data[7] << 8);
    result->versionNumber = static_cast<uint16_t>(data[8] | data[9] << 8);
    const unsigned v = result->versionNumber;
    snprintf(result->versionText, sizeof result->versionText, "%u.%u.%u", v >> 12, (v >> 8) & 0xF,
             v & 0xFF);
}

}  // namespace zigbee
