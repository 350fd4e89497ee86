#include "Packet.h"
#include "LittleEndian.h"

#include <cstdio>
#include <cstring>

namespace qvhw {
namespace adbd {
namespace {

bool known(uint32_t command) {
    switch (command) {
        case kCnxn:
        case kAuth:
        case kOpen:
        case kOkay:
        case kClse:
        case kWrte:
            return true;
        default:
            return false;
    }
}

}  // namespace

uint32_t checksum(const std::string& payload) {
    uint32_t sum = 0;
    for (unsigned char c : payload) sum += c;
    return sum;
}

std::string encode(const Packet& packet) {
    std::string out;
    out.reserve(kHeaderSize + packet.payload.size());
    putWord(&out, packet.command);
    putWord(&out, packet.arg0);
    putWord(&out, packet.arg1);
    putWord(&out, static_cast<uint32_t>(packet.payload.size()));
    putWord(&out, checksum(packet.payload));
    putWord(&out, packet.command ^ 0xffffffffu);
    out += packet.payload;
    return out;
}

PacketReader::Status PacketReader::next(Packet* packet) {
    if (buffered() < kHeaderSize) {
        // Compact once everything held was handed out: the buffer never outgrows a packet.
        if (mConsumed > 0) {
            mBuffer.erase(0, mConsumed);
            mConsumed = 0;
        }
        return Status::kNeedMore;
    }
    const char* h = mBuffer.data() + mConsumed;
    const uint32_t command = word(h), length = word(h + 12), sum = word(h + 16),
                   magic = word(h + 20);
    // The header alone decides: a bad one is refused before its payload is awaited.
    if (magic != (command ^ 0xffffffffu)) return Status::kBadMagic;
    if (!known(command)) return Status::kUnknownCommand;
    if (length > mMaxPayload) return Status::kTooLarge;
    if (buffered() < kHeaderSize + length) return Status::kNeedMore;
    packet->command = command;
    packet->arg0 = word(h + 4);
    packet->arg1 = word(h + 8);
    packet->payload.assign(h + kHeaderSize, length);
    if (!(mChecksumOptional && sum == 0) && checksum(packet->payload) != sum) {
        return Status::kBadChecksum;
    }
    mConsumed += kHeaderSize + length;
    return Status::kPacket;
}

const char* statusText(PacketReader::Status status) {
    switch (status) {
        case PacketReader::Status::kNeedMore:
            return "incomplete packet";
        case PacketReader::Status::kPacket:
            return "packet";
        case PacketReader::Status::kBadMagic:
            return "bad magic";
        case PacketReader::Status::kTooLarge:
            return "payload larger than the negotiated maximum";
        case PacketReader::Status::kBadChecksum:
            return "bad checksum";
        case PacketReader::Status::kUnknownCommand:
            return "unknown command";
    }
    return "?";
}

std::string commandName(uint32_t command) {
    if (known(command)) {
        char name[5];
        memcpy(name, &command, 4);
        name[4] = '\0';
        return name;
    }
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", command);
    return hex;
}

}  // namespace adbd
}  // namespace qvhw
