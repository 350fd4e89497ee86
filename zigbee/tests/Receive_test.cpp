// The probe's frames, the receive routine and the answer decoding, on a socket pair
// standing in for the port (the clock faked below usleep and sleep).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "TestSupport.h"
#include "zigbee/AshFrame.h"
#include "zigbee/SerialPort.h"
#include "zigbee/ZigbeeCheck.h"

using zigbee_test::bytes;
using zigbee_test::hex;

namespace {
// Both fakes below add to this total, and a test zeroes it just before a call, so the value read
// afterwards is the time that one call would have slept.
unsigned long long gSleptMicros = 0;
}  // namespace

// The __wrap_ prefix is the linker's --wrap convention: calls to usleep land here instead of in
// the C library. C linkage is needed so that the symbol keeps exactly this name.
extern "C" int __wrap_usleep(useconds_t micros) {
    gSleptMicros += micros;
    return 0;
}
// The ull factor makes the product 64 bits wide before it is added. Returning 0 reports that no
// part of the sleep was cut short.
extern "C" unsigned __wrap_sleep(unsigned seconds) {
    gSleptMicros += seconds * 1000000ull;
    return 0;
}

namespace {

// Taking plain int lets the case tables hold ordinary numbers, which are narrowed here. The
// builder returns the frame length and fills out while hex's arguments are evaluated, so the bytes
// are in place when hex runs.
std::string frameHex(size_t (*build)(uint8_t, uint8_t, uint8_t*), int frameNumber, int sequence) {
    uint8_t out[zigbee::kTransmitSize];
    return hex(out, build(static_cast<uint8_t>(frameNumber), static_cast<uint8_t>(sequence), out));
}

TEST(AshFrames, ResetAndAcks) {
    uint8_t out[zigbee::kTransmitSize];
    EXPECT_EQ(hex(out, zigbee::ashResetFrame(out)), "1A C0 38 BC 7E");
    // The first byte is 0x80 plus the acknowledge number, then come the CRC, high byte first, and
    // the 0x7E flag.
    const char* acks[] = {"80 70 78 7E", "81 60 59 7E", "82 50 3A 7E", "83 40 1B 7E",
                          "84 30 FC 7E", "85 20 DD 7E", "86 10 BE 7E", "87 00 9F 7E"};
    // Going past 7 checks the wrap: counter 8 must give the frame of counter 0, and 15 that of 7.
    for (int a = 0; a < 16; ++a) {
        // ackNum is the counter mod 8
        EXPECT_EQ(hex(out, zigbee::ashAckFrame(static_cast<uint8_t>(a), out)), acks[a % 8]) << a;
    }
}

TEST(AshFrames, RandomSequence) {
    // Randomising XORs the data with a fixed sequence, so all-zero input yields the sequence
    // itself.
    uint8_t data[12] = {};
    zigbee::ashRandomize(data, sizeof data);
    EXPECT_EQ(hex(data, sizeof data), "42 21 A8 54 2A 15 B2 59 94 4A 25 AA");
}

TEST(AshFrames, CommandFramesAreStuffedWithTheCrcOfTheUnstuffedBytes) {
    struct Case {
        const char* name;
        size_t (*build)(uint8_t, uint8_t, uint8_t*);
        int frameNumber;
        int sequence;
        const char* expected;
    };
    // The control byte carries the frame number mod 8 in both halves, so 1 and 9 give 0x11, which
    // goes out as 7D 31. In the fourth case sequence 0x3C XOR 0x42, the first byte of the random
    // sequence, gives 0x7E, which goes out as 7D 5E.
    const Case cases[] = {
            {"first version", zigbee::ezspVersionFrame, 0, 0, "00 42 21 A8 53 DD 4F 7E"},
            {"control 0x11 escaped", zigbee::ezspXncpInfoFrame, 1, 1,
             "7D 31 43 21 57 54 39 51 2B 7E"},
            {"after a second version attempt", zigbee::ezspXncpInfoFrame, 2, 2,
             "22 40 21 57 54 39 5E 95 7E"},
            {"randomised data 0x7E escaped", zigbee::ezspVersionFrame, 4, 0x3C,
             "44 7D 5E 21 A8 53 26 FA 7E"},
            {"frame number mod 8", zigbee::ezspXncpInfoFrame, 9, 1,
             "7D 31 43 21 57 54 39 51 2B 7E"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frameHex(c.build, c.frameNumber, c.sequence), c.expected) << c.name;
    }
}

TEST(AshFrames, UnstuffRestoresEscapedBytesAndDropsFlowControl) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An escaped byte is restored by XOR with 0x20, for example 7D 31 to 11. Flow control bytes
    // vanish without ending a pending escape, so 7D 11 5E still becomes 7E.
    const Case cases[] = {
            {"7D 5E 7D 5D 7D 31 7D 33 7D 38 7D 3A", "7E 7D 11 13 18 1A"},
            {"C1 11 02 13 0B", "C1 02 0B"},  // raw XON and XOFF are not data
            {"01 7D 11 5E", "01 7E"},        // XON between escape and byte
            {"01 7D 7E 02", "01 7E 02"},     // an escape before a flag is dropped
            {"01 02 7D", "01 02"},           // an escape cut off at the end
            {"", ""},
    };
    for (const Case& c : cases) {
        std::string data = bytes(c.in);
        // The bytes are compacted in place and only the first kept of them are valid; what lies
        // behind them in data is leftover input.
        const size_t kept =
                zigbee::ashUnstuff(reinterpret_cast<uint8_t*>(data.data()), data.size());
        EXPECT_EQ(hex(data.data(), kept), c.out) << c.in;
    }
}

// Builds an answer frame: control, randomised data, CRC, flag (unstuffed).
std::string answerFrame(uint8_t control, const std::string& ezspHex) {
    std::string data = bytes(ezspHex);
    // Applying the same XOR sequence again undoes it, so this one routine serves for building an
    // answer here and for reading it. The control byte is not randomised, so it must be added
    // afterwards.
    zigbee::ashRandomize(reinterpret_cast<uint8_t*>(data.data()), data.size());
    std::string frame = std::string(1, static_cast<char>(control)) + data;
    // The CRC covers the control byte and the data as randomised, so it has to be taken at this
    // point, before its own two bytes and the flag are appended.
    const uint16_t crc =
            zigbee::ashCrc(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);
    return frame + '\x7e';
}

TEST(XncpInfoAnswer, OffsetsSixToNineLittleEndian) {
    struct Case {
        const char* name;
        std::string frame;
        uint16_t manufacturerId;
        uint16_t versionNumber;
        const char* text;
    };
    // The offsets count within the data after the control byte. 02 10 at 6 and 7 reads as 0x1002,
    // 05 72 at 8 and 9 as 0x7205, whose top two hex digits and low byte print as 7.2.5. Bytes that
    // a cut answer lacks count as zero, so a lone 05 gives 0x0005 and 0.0.5.
    const Case cases[] = {
            {"full answer", answerFrame(0x12, "01 80 FF 00 13 00 02 10 05 72"), 0x1002, 0x7205,
             "7.2.5"},
            {"largest version", answerFrame(0x12, "01 80 FF 00 13 00 34 12 FF FF"), 0x1234, 0xFFFF,
             "15.15.255"},
            {"status and frame id not looked at",
             answerFrame(0x12, "01 80 00 00 00 35 02 10 05 72"), 0x1002, 0x7205, "7.2.5"},
            {"cut after the manufacturer id", answerFrame(0x12, "01 80 FF 00 13 00 02 10"), 0x1002,
             0, "0.0.0"},
            {"cut inside the version", answerFrame(0x12, "01 80 FF 00 13 00 02 10 05"), 0x1002,
             0x0005, "0.0.5"},
            {"no data byte", bytes("82 50 3A 7E"), 0, 0, "0.0.0"},
            {"shorter than a frame", bytes("01 7E"), 0, 0, "0.0.0"},
            {"one byte", bytes("7E"), 0, 0, "0.0.0"},
            {"data longer than the copy",
             answerFrame(0x12, "01 80 FF 00 13 00 02 10 05 72" + std::string(90, '4')), 0x1002,
             0x7205, "7.2.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zigbee::ProbeResult result;
        zigbee::ezspDecodeXncpInfo(reinterpret_cast<const uint8_t*>(c.frame.data()), c.frame.size(),
                                   &result);
        EXPECT_EQ(result.present, 1);  // any answer counts
        EXPECT_EQ(result.manufacturerId, c.manufacturerId);
        EXPECT_EQ(result.versionNumber, c.versionNumber);
        EXPECT_STREQ(result.versionText, c.text);
    }
}

// uart_recv_hand on one end of a socket pair; the test plays the coprocessor on the other.
class ReceiveHand : public testing::Test {
  protected:
    void SetUp() override {
        // Both ends must be non-blocking: otherwise the read loop in coprocessorReceived would
        // hang once the line is empty.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, mPair), 0);
        gSerialFd = mPair[0];
    }
    void TearDown() override {
        close(mPair[0]);
        close(mPair[1]);
        // The receive routine works on this global, so it must not keep a number that a later open
        // could reuse.
        gSerialFd = -1;
    }

    void coprocessorSends(const std::string& data) {
        // A fatal assertion needs a void function and leaves only this helper, not the test that
        // called it.
        ASSERT_EQ(write(mPair[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    std::string coprocessorReceived() {
        std::string got;
        char buffer[256];
        ssize_t n;
        while ((n = read(mPair[1], buffer, sizeof buffer)) > 0) got.append(buffer, n);
        return got;
    }

    // Starting at -1 keeps TearDown from closing descriptor 0 when socketpair fails.
    int mPair[2] = {-1, -1};
};

bool isAck(const std::string& frame) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    // The size is tested first so that b[3] is not read from a shorter frame. The mask leaves out
    // the low three bits, so any acknowledge number passes.
    if (frame.size() != 4 || (b[0] & 0xF8) != 0x80 || b[3] != 0x7E) return false;
    const uint16_t crc = zigbee::ashCrc(b, 1);
    return b[1] == (crc >> 8) && b[2] == (crc & 0xFF);
}

TEST_F(ReceiveHand, HandsOutRepliesOfFiveBytesOrMore) {
    struct Case {
        const char* name;
        std::string received;
        const char* handedOut;  // nullptr: nothing handed out and nothing acknowledged
    };
    const std::string data = answerFrame(0x01, "00 80 00 07 02 20 67");
    // The length is judged after unstuffing: the NAK is five raw bytes but four restored ones. It
    // is judged before a leading ACK is removed, so two ACKs count as eight bytes and the
    // remaining four are handed out. The leading frame is recognised by a flag at offset 3 of the
    // restored bytes.
    const Case cases[] = {
            {"nothing", "", nullptr},
            {"a lone ACK", bytes("81 60 59 7E"), nullptr},
            {"a lone stuffed NAK", bytes("A0 54 7D 3A 7E"), nullptr},
            {"a reset answer", bytes("C1 02 0B 0A 52 7E"), "C1 02 0B 0A 52 7E"},
            {"ACK ahead of the answer", bytes("81 60 59 7E") + data,
             "01 42 A1 A8 53 28 35 D5 E7 1B 7E"},
            {"two ACKs: only the first dropped", bytes("81 60 59 7E 82 50 3A 7E"), "82 50 3A 7E"},
            {"flag at offset 3 once unstuffed", bytes("01 02 7D 31 7E AA BB CC DD 7E"),
             "AA BB CC DD 7E"},
            {"flag at raw offset 3 is at 2 once unstuffed", bytes("01 7D 31 7E 04 05 06 07"),
             "01 11 7E 04 05 06 07"},
            {"stuffed bytes restored", bytes("12 7D 5E 21 7D 31 7E"), "12 7E 21 11 7E"},
            {"XON inside the answer dropped", bytes("C1 11 02 0B 0A 52 7E"), "C1 02 0B 0A 52 7E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coprocessorSends(c.received);
        unsigned char out[128];
        // The fill byte and the length 999 are markers that show whether the call wrote to either
        // output.
        memset(out, 0xEE, sizeof out);
        unsigned int outLen = 999;
        gSleptMicros = 0;
        uart_recv_hand(false, out, &outLen);
        // The wait is the same one second for each case, whether or not a reply arrived.
        EXPECT_EQ(gSleptMicros, 1000000u);
        const std::string sent = coprocessorReceived();
        if (c.handedOut == nullptr) {
            EXPECT_EQ(outLen, 999u);
            EXPECT_EQ(out[0], 0xEE);
            EXPECT_EQ(hex(sent), "");
        } else {
            EXPECT_EQ(hex(out, outLen), c.handedOut);
            EXPECT_TRUE(isAck(sent)) << hex(sent);
        }
    }
}

TEST_F(ReceiveHand, AckNumbersCountOnAcrossCalls) {
    unsigned char out[128];
    unsigned int outLen = 0;
    // The counter outlives a call, and earlier tests may have advanced it, so the first number is
    // unknown and only the steps between calls are checked.
    int previous = -1;
    // Ten calls are more than the eight numbers, so the step from 7 back to 0 is certain to occur.
    for (int call = 0; call < 10; ++call) {
        coprocessorSends(bytes("C1 02 0B 0A 52 7E"));
        uart_recv_hand(false, out, &outLen);
        const std::string ack = coprocessorReceived();
        ASSERT_TRUE(isAck(ack)) << hex(ack);
        const int ackNum = ack[0] & 0x07;
        if (previous >= 0) {
            EXPECT_EQ(ackNum, (previous + 1) % 8);
        }
        previous = ackNum;
    }
}

TEST_F(ReceiveHand, NoCopyOnlyAcknowledges) {
    coprocessorSends(bytes("C1 02 0B 0A 52 7E"));
    unsigned char out[128] = {};
    // With the first argument true both outputs must stay as preset here, while the ACK still goes
    // out.
    unsigned int outLen = 7;
    uart_recv_hand(true, out, &outLen);
    EXPECT_EQ(outLen, 7u);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(isAck(coprocessorReceived()));
}

TEST_F(ReceiveHand, KeepsAtMost128BytesAndDropsTheRest) {
    std::string flood(300, '\x55');
    // This marks the last byte that fits: finding 0x01 at out[127] shows that the first 128 bytes
    // were kept, in order, and not a later stretch.
    flood[127] = '\x01';
    coprocessorSends(flood);
    unsigned char out[128];
    unsigned int outLen = 0;
    uart_recv_hand(false, out, &outLen);
    EXPECT_EQ(outLen, 128u);
    EXPECT_EQ(out[127], 0x01);
    EXPECT_TRUE(isAck(coprocessorReceived()));

    // Nothing of the flood is left to be taken for the next reply.
    outLen = 0;
    uart_recv_hand(false, out, &outLen);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(coprocessorReceived(), "");
}

}  // namespace
