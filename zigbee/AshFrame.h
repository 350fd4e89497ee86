// The few ASH framing elements the probe speaks, and the decoding of the EZSP answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zigbee {

constexpr uint8_t kAshFlag = 0x7E;
constexpr uint8_t kAshEscape = 0x7D;
constexpr uint8_t kAshXon = 0x11;
constexpr uint8_t kAshXoff = 0x13;
constexpr uint8_t kAshSubstitute = 0x18;
constexpr uint8_t kAshCancel = 0x1A;

// Longest frame the probe sends once stuffed (getXncpInfo: 8 bytes that could all be
// reserved, then the flag) fits the 20-byte transmit buffer.
constexpr size_t kTransmitSize = 20;

// ASH CRC: CRC-CCITT, polynomial 0x1021, initial value 0xFFFF.
uint16_t ashCrc(const uint8_t* data, size_t size);

// XORs `size` bytes with the ASH pseudo-random sequence from its start (0x42, 0x21,
// 0xA8, ...); the same call undoes it.
void ashRandomize(uint8_t* data, size_t size);

// Writes control, data and CRC (computed over the unstuffed bytes) to `out`, each of
// the reserved bytes (flag, escape, XON, XOFF, substitute, cancel) as the escape byte
// followed by the byte XOR 0x20, then the flag. `out` holds kTransmitSize bytes; the
// data of a DATA frame is randomised by the caller. Answers the bytes written.
size_t ashBuildFrame(uint8_t control, const uint8_t* data, size_t dataSize, uint8_t* out);

// The frames of the probe, written to `out` (kTransmitSize bytes); each answers its length.
size_t ashResetFrame(uint8_t* out);  // Cancel, then RST
size_t ashAckFrame(uint8_t ackNum, uint8_t* out);
size_t ezspVersionFrame(uint8_t frameNumber, uint8_t sequence, uint8_t* out);
size_t ezspXncpInfoFrame(uint8_t frameNumber, uint8_t sequence, uint8_t* out);

// Undoes the stuffing of received bytes in place: raw XON and XOFF are dropped (flow
// control bytes never belong to a frame), an escaped byte is restored, an escape that
// ends the bytes or stands before a flag is dropped (the flag keeps the frame
// boundary). Answers the number of bytes left.
size_t ashUnstuff(uint8_t* bytes, size_t size);

// What the probe learns from the coprocessor.
struct ProbeResult {
    uint8_t present = 0;
    uint16_t manufacturerId = 0;
    uint16_t versionNumber = 0;
    char versionText[12] = {};
};

// Reads the getXncpInfo answer: `frame` is the received frame (control byte, data, CRC,
// flag) after the optional 4-byte drop. Up to 32 data bytes are derandomised; the
// manufacturer id is read at data offsets 6 and 7 and the version number at 8 and 9
// (little-endian), missing bytes as 0. Any answer counts: present is set whatever the
// length, and neither the frame id, the status nor the CRC is looked at.
void ezspDecodeXncpInfo(const uint8_t* frame, size_t size, ProbeResult* result);

}  // namespace zigbee
