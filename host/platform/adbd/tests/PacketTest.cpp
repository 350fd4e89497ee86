// The transport's packet reader: whole packets however the bytes arrive, and each fault
// of a crafted header refused before its payload is waited for.
#include <gtest/gtest.h>

#include "Packet.h"

namespace qvhw {
namespace adbd {
namespace {

using Status = PacketReader::Status;

std::string header(uint32_t command, uint32_t length, uint32_t sum, uint32_t magic) {
    Packet p;
    std::string h = encode(Packet{command, 0, 0, ""});
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
    };
    put(12, length);
    put(16, sum);
    put(20, magic);
    return h;
}

TEST(Packet, WholePacketsFromBytesSplitAnywhere) {
    const std::string wire = encode({kOpen, 7, 0, std::string("shell:id\0", 9)}) +
                             encode({kWrte, 7, 1, "abc"}) + encode({kOkay, 7, 1, ""});
    PacketReader reader;
    std::vector<Packet> got;
    for (char c : wire) {
        reader.feed(&c, 1);
        Packet p;
        while (reader.next(&p) == Status::kPacket) got.push_back(p);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].command, kOpen);
    EXPECT_EQ(got[0].arg0, 7u);
    EXPECT_EQ(got[0].payload, std::string("shell:id\0", 9));
    EXPECT_EQ(got[1].payload, "abc");
    EXPECT_EQ(got[2].command, kOkay);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(Packet, CraftedHeadersAreRefusedFromTheHeaderAlone) {
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t max;
        bool checksumOptional;
        Status expected;
    };
    const uint32_t sumOfAbc = 'a' + 'b' + 'c';
    const Case cases[] = {
            {"magic not the command's complement", header(kCnxn, 0, 0, 0x12345678), 4096, false,
             Status::kBadMagic},
            {"a command the protocol does not have", header(0x41414141, 0, 0, ~0x41414141u), 4096,
             false, Status::kUnknownCommand},
            {"payload over the first version's maximum before CNXN", header(kCnxn, 4097, 0, ~kCnxn),
             4096, false, Status::kTooLarge},
            {"payload over the negotiated maximum", header(kWrte, kMaxPayload + 1, 0, ~kWrte),
             kMaxPayload, true, Status::kTooLarge},
            {"a 4 GiB length", header(kWrte, 0xffffffffu, 0, ~kWrte), kMaxPayload, true,
             Status::kTooLarge},
            {"checksum wrong", header(kWrte, 3, sumOfAbc + 1, ~kWrte) + "abc", 4096, false,
             Status::kBadChecksum},
            {"checksum wrong, though it may be left out", header(kWrte, 3, 1, ~kWrte) + "abc", 4096,
             true, Status::kBadChecksum},
            {"checksum left out before it may be", header(kWrte, 3, 0, ~kWrte) + "abc", 4096, false,
             Status::kBadChecksum},
            {"checksum left out once it may be", header(kWrte, 3, 0, ~kWrte) + "abc", 4096, true,
             Status::kPacket},
            {"checksum right", header(kWrte, 3, sumOfAbc, ~kWrte) + "abc", 4096, false,
             Status::kPacket},
    };
    for (const Case& c : cases) {
        PacketReader reader;
        reader.setMaxPayload(c.max);
        reader.setChecksumOptional(c.checksumOptional);
        reader.feed(c.bytes.data(), c.bytes.size());
        Packet p;
        EXPECT_EQ(reader.next(&p), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace adbd
}  // namespace qvhw
