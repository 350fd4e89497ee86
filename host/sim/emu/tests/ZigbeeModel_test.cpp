// The simulated coprocessor itself: its ASH receiver, its answers, its board settings.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "HexBytes.h"
#include "drivers/zigbee.h"

using qvhw::emu::ZigbeeNcp;
using qvhw::emu::ZigbeeSettings;
using qvhwtest::bytes;
using qvhwtest::hex;

namespace {

// A pseudo-terminal pair: the master stays here, the slave is opened by path.
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave can be opened by path only after both grantpt and unlockpt have succeeded.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        // ptsname returns a buffer that a later call may overwrite, so the path is copied into a
        // string.
        slavePath = ptsname(master);
    }
    ~Pty() { close(master); }
    int master = -1;
    std::string slavePath;
};

// The bytes go in with one receive() call, so splitting a frame over several feeds tests that the
// receiver keeps its state between calls.
std::string feed(ZigbeeNcp& ncp, const std::string& hexBytes) {
    const std::string in = bytes(hexBytes);
    return hex(ncp.receive(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}

// The answer to a reset, ending in two CRC bytes and the 7E flag that closes a frame.
constexpr const char* kRstAck = "C1 02 0B 0A 52 7E";
// Stuffing sends 7D and then the byte with bit 0x20 flipped, so 1A travels as 7D 3A. Sent raw, 1A
// would be taken as a cancel.
constexpr const char* kNak0 = "A0 54 7D 3A 7E";  // its CRC holds 0x1A, sent stuffed

TEST(CoprocessorModel, AshReceiver) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> exchange;  // host bytes -> answer
    };
    const Case cases[] = {
            {"cancel and reset", {{"1A C0 38 BC 7E", kRstAck}}},
            {"reset without cancel", {{"C0 38 BC 7E", kRstAck}}},
            {"cancel drops a partial frame", {{"55 66 1A C0 38 BC 7E", kRstAck}}},
            {"frame in pieces", {{"1A C0", ""}, {"38 BC", ""}, {"7E", kRstAck}}},
            {"bad CRC", {{"C0 38 BD 7E", kNak0}}},
            {"substitute byte", {{"C0 38 18 BC 7E", kNak0}}},
            {"flags alone", {{"7E 7E", ""}}},
            {"version, then stuffed getXncpInfo",
             {{"1A C0 38 BC 7E", kRstAck},
              {"80 70 78 7E", ""},
              {"00 42 21 A8 53 DD 4F 7E", "01 42 A1 A8 53 28 35 D5 E7 1B 7E"},
              {"81 60 59 7E", ""},
              {"7D 31 43 21 57 54 39 51 2B 7E", "12 43 A1 57 54 39 15 B0 49 91 38 98 1B 7E"}}},
            // 0x11 sent raw is XON: dropped, so the frame's CRC no longer fits.
            {"unstuffed control 0x11 is rejected",
             {{"1A C0 38 BC 7E", kRstAck}, {"11 43 21 57 54 39 51 2B 7E", kNak0}}},
            {"XON and XOFF between bytes are dropped", {{"1A C0 11 38 13 BC 7E", kRstAck}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new coprocessor for each case, so no frame numbers or partial frames carry over;
        // within a case the exchanges build on one another.
        ZigbeeNcp ncp{ZigbeeSettings{}};
        for (const auto& [sent, answer] : c.exchange) EXPECT_EQ(feed(ncp, sent), answer) << sent;
    }
}

// Silence is not deafness: the model still follows what it receives, so progress() reports the
// version request although nothing was answered.
TEST(CoprocessorModel, AbsentAnswersNothingAtAll) {
    ZigbeeSettings settings;
    settings.behaviour = ZigbeeSettings::Behaviour::Absent;
    ZigbeeNcp ncp(settings);
    EXPECT_EQ(feed(ncp, "1A C0 38 BC 7E C0 38 BD 7E 00 42 21 A8 53 DD 4F 7E"), "");
    EXPECT_EQ(ncp.progress(), "version, attempt 1 of 4");
}

TEST(CoprocessorModel, ProgressFollowsTheProbe) {
    ZigbeeNcp ncp{ZigbeeSettings{}};
    EXPECT_EQ(ncp.progress(), "");
    // Two resets in one feed count as two attempts at the same step.
    feed(ncp, "1A C0 38 BC 7E 1A C0 38 BC 7E");
    EXPECT_EQ(ncp.progress(), "reset, attempt 2 of 4");
    feed(ncp, "00 42 21 A8 53 DD 4F 7E");
    // The attempt count starts again at 1 when the host moves on to the next step.
    EXPECT_EQ(ncp.progress(), "version, attempt 1 of 4");
    feed(ncp, "7D 31 43 21 57 54 39 51 2B 7E");
    EXPECT_EQ(ncp.progress(), "getXncpInfo, answered");
}

// The master is in blocking mode, so a service call that read once too often would hang the test
// here.
TEST(CoprocessorModel, ServingAQuietBlockingLineReturns) {
    Pty pty;  // blocking master, as qvhwemu opens it
    const int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode keeps the terminal from translating or echoing bytes, so the frame arrives exactly
    // as written.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    const std::string ack = bytes("82 50 3A 7E");  // needs no answer
    ASSERT_EQ(write(slave, ack.data(), ack.size()), 4);
    pollfd in{pty.master, POLLIN, 0};
    // Waits up to two seconds for the bytes to reach the master, so that the first service call
    // has something to read.
    ASSERT_EQ(poll(&in, 1, 2000), 1);
    ZigbeeNcp ncp{ZigbeeSettings{}};
    EXPECT_TRUE(qvhw::emu::zigbeeServiceUart(pty.master, ncp));
    // The first call took all four bytes. With nothing left, the second must return false at once
    // and not wait for more.
    EXPECT_FALSE(qvhw::emu::zigbeeServiceUart(pty.master, ncp));
    close(slave);
}

TEST(CoprocessorModel, BoardSettings) {
    struct Case {
        const char* text;
        const char* error;  // "" when it loads
    };
    const Case cases[] = {
            {"[zigbee]\nbehaviour = short\nshort_length = 7\n", ""},
            {"[zigbee]\nmanufacturer_id = 0x10000\n",
             "t.conf:2: manufacturer_id must be 0 to 65535"},
            {"[zigbee]\nbehaviour = shy\n",
             "t.conf:2: behaviour must be present, absent, "
             "reset-only, reset-version, ack-first, short or late"},
            {"[zigbee]\nlate_step = boot\n",
             "t.conf:2: late_step must be reset, version or "
             "getXncpInfo"},
            {"[zigbee]\nmanufacturerid = 1\n", "t.conf:2: unknown [zigbee] key \"manufacturerid\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qvhw::BoardConfig config;
        std::string error;
        // Parsing accepts the file's form whatever the keys are; names and values of the section
        // are checked by parseZigbeeSettings, which is where the expected errors come from.
        ASSERT_TRUE(qvhw::BoardConfig::parse("t.conf", c.text, &config, &error)) << error;
        ZigbeeSettings settings;
        const bool loaded = qvhw::emu::parseZigbeeSettings(config, &settings, &error);
        EXPECT_EQ(loaded, *c.error == '\0');
        if (!loaded) {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
