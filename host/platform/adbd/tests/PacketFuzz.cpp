// The transport's packet reader on a crafted byte stream, fed in pieces as a socket
// delivers them: every packet it hands out is within the bounds it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Packet.h"

using namespace qvhw::adbd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    PacketReader reader;
    // The first byte chooses the piece size and whether the handshake has raised the bound.
    const size_t piece = 1 + data[0] % 64;
    if (data[0] & 0x80) reader.setMaxPayload(kMaxPayload);
    reader.setChecksumOptional(data[0] & 0x40);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size -= 1;
    for (size_t at = 0; at < size; at += piece) {
        reader.feed(bytes + at, at + piece < size ? piece : size - at);
        for (;;) {
            Packet p;
            const PacketReader::Status s = reader.next(&p);
            if (s == PacketReader::Status::kNeedMore) break;
            if (s != PacketReader::Status::kPacket) return 0;
            if (p.payload.size() > kMaxPayload) abort();
            // What it hands out encodes back to a packet it reads again.
            PacketReader again;
            again.setMaxPayload(kMaxPayload);
            const std::string wire = encode(p);
            again.feed(wire.data(), wire.size());
            Packet q;
            if (again.next(&q) != PacketReader::Status::kPacket || q.payload != p.payload) abort();
        }
        if (reader.buffered() > kHeaderSize + kMaxPayload) abort();
    }
    return 0;
}
