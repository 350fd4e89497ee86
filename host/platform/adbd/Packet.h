// The adb transport's packets: a 24-byte header of six little-endian words (command,
// arg0, arg1, payload length, payload checksum, magic = command ^ 0xffffffff), then the
// payload. PacketReader takes bytes as they arrive on a connection and hands out whole
// packets, refusing anything malformed before a byte of its payload is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvhw {
namespace adbd {

enum Command : uint32_t {
    kCnxn = 0x4e584e43,  // "CNXN"
    kAuth = 0x48545541,  // "AUTH"
    kOpen = 0x4e45504f,  // "OPEN"
    kOkay = 0x59414b4f,  // "OKAY"
    kClse = 0x45534c43,  // "CLSE"
    kWrte = 0x45545257,  // "WRTE"
};

// The protocol versions: the first, and the one after which checksums are optional.
constexpr uint32_t kVersionMin = 0x01000000;
constexpr uint32_t kVersionSkipChecksum = 0x01000001;
// What a peer may send before it has been told our maximum (the first version's), and the
// maximum this daemon announces: enough for the sync protocol's 64 KiB chunks four at a
// time, while a connection's buffers stay small.
constexpr uint32_t kMaxPayloadFirst = 4096;
constexpr uint32_t kMaxPayload = 256 * 1024;

// AUTH's arg0.
enum AuthType : uint32_t { kAuthToken = 1, kAuthSignature = 2, kAuthPublicKey = 3 };

constexpr size_t kHeaderSize = 24;

struct Packet {
    uint32_t command = 0, arg0 = 0, arg1 = 0;
    std::string payload;
};

// The sum of the payload's bytes, as the first protocol version checks it.
uint32_t checksum(const std::string& payload);

// The packet as it goes on the wire, with its checksum and magic.
std::string encode(const Packet& packet);

class PacketReader {
  public:
    enum class Status { kNeedMore, kPacket, kBadMagic, kTooLarge, kBadChecksum, kUnknownCommand };

    // The largest payload accepted from now on (what we announced, once we have).
    void setMaxPayload(uint32_t max) { mMaxPayload = max; }
    // Once both sides speak kVersionSkipChecksum, a zero checksum means "not given".
    void setChecksumOptional(bool optional) { mChecksumOptional = optional; }

    // Appends `size` bytes. Call next() until it answers kNeedMore before feeding more.
    void feed(const char* data, size_t size) { mBuffer.append(data, size); }
    // The next whole packet, kNeedMore, or the fault that ends the connection.
    Status next(Packet* packet);
    // Bytes held and not yet handed out (bounded by a header plus the maximum payload,
    // when next() is called after each feed()).
    size_t buffered() const { return mBuffer.size() - mConsumed; }

  private:
    std::string mBuffer;
    size_t mConsumed = 0;
    uint32_t mMaxPayload = kMaxPayloadFirst;
    bool mChecksumOptional = false;
};

const char* statusText(PacketReader::Status status);
// "CNXN", or the hex value of a word that names no command.
std::string commandName(uint32_t command);

}  // namespace adbd
}  // namespace qvhw
