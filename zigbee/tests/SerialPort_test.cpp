// ezspSetupSerialPort on a pseudo-terminal, and on drivers that refuse settings (faked
// below tcsetattr).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "TestSupport.h"
#include "zigbee/SerialPort.h"

using zigbee_test::captureStdout;
using zigbee_test::openDescriptors;
using zigbee_test::Pty;

namespace {

// What the faked driver does to every settings request before the port takes it.
std::function<void(termios*)> gDriverQuirk;
// Counts settings requests since the last setUp, which lets tests tell a first-try result from one
// that needed a retry.
int gSetCalls = 0;

}  // namespace

// With the linker's --wrap option this name reaches the C library's own tcsetattr, while ordinary
// calls go to the wrapper below.
extern "C" int __real_tcsetattr(int fd, int actions, const termios* settings);
extern "C" int __wrap_tcsetattr(int fd, int actions, const termios* settings) {
    ++gSetCalls;
    // The quirk works on a copy, so the caller's settings stay as requested. The call still
    // reports success, as tcsetattr may when only part of a request was taken, so the difference
    // shows only when the settings are read back.
    termios taken = *settings;
    if (gDriverQuirk) gDriverQuirk(&taken);
    return __real_tcsetattr(fd, actions, &taken);
}

namespace {

class SerialPort : public testing::Test {
  protected:
    void TearDown() override {
        // The quirk is global and would otherwise distort the next test's port.
        gDriverQuirk = nullptr;
        if (gSerialFd >= 0) close(gSerialFd);
        gSerialFd = -1;
    }

    // Sets the port up; answers the result and keeps the message.
    int setUp(const std::string& path, int bps, int stopBits, bool hwFlow, bool flowControl) {
        gSetCalls = 0;
        int result = 0;
        // The lambda runs inside the capture, so result is passed out by reference while the
        // printed text becomes the return value.
        mPrinted = captureStdout([&] {
            result = ezspSetupSerialPort(path.c_str(), bps, static_cast<unsigned char>(stopBits),
                                         hwFlow, flowControl);
        });
        return result;
    }

    termios portSettings() {
        termios t{};
        // EXPECT is used because a fatal assertion cannot stand in a function that returns a
        // value; on failure the zeroed settings are returned.
        EXPECT_EQ(tcgetattr(gSerialFd, &t), 0);
        return t;
    }

    Pty mPty;
    std::string mPrinted;
};

struct RefusedArguments {
    const char* name;
    const char* path;  // nullptr: the pseudo-terminal
    int bps;
    int stopBits;
    const char* message;
};

TEST_F(SerialPort, RefusedArgumentsPrintWhyAndLeaveNoPort) {
    // The cases fail at different stages: bad arguments, a failed open, and /dev/null, which opens
    // but refuses terminal calls and prints nothing.
    const RefusedArguments cases[] = {
            {"speed not in the table", nullptr, 100000, 1, "Invalid baud rate 100000 bps\r\n"},
            {"speed zero", nullptr, 0, 1, "Invalid baud rate 0 bps\r\n"},
            {"no stop bits", nullptr, 115200, 0, "Invalid number of stop bits:0.\r\n"},
            {"three stop bits", nullptr, 115200, 3, "Invalid number of stop bits:3.\r\n"},
            {"missing node", "/dev/no-such-tty", 115200, 1,
             "Serial port open failed:No such file or directory\r\n"},
            {"not a terminal", "/dev/null", 115200, 1, ""},
    };
    for (const RefusedArguments& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = openDescriptors();
        gSerialFd = 42;  // whatever was there is forgotten on entry
        EXPECT_EQ(setUp(c.path ? c.path : mPty.slavePath, c.bps, c.stopBits, true, true), -1);
        EXPECT_EQ(mPrinted, c.message);
        EXPECT_EQ(gSerialFd, -1);
        // An equal count shows that a descriptor opened before the refusal was closed again.
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(SerialPort, EveryTableSpeedIsSetAndVerified) {
    // The B constants are codes that need not equal the rate, so each speed is paired with its
    // own.
    const std::pair<int, speed_t> speeds[] = {
            {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
            {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const auto& [bps, speed] : speeds) {
        SCOPED_TRACE(bps);
        ASSERT_EQ(setUp(mPty.slavePath, bps, 1, true, true), 0);
        EXPECT_EQ(mPrinted, "");
        const termios t = portSettings();
        EXPECT_EQ(cfgetispeed(&t), speed);
        EXPECT_EQ(cfgetospeed(&t), speed);
        // Setup forgets the old descriptor on entry, so each round closes its own. Resetting to -1
        // keeps TearDown from closing it a second time.
        close(gSerialFd);
        gSerialFd = -1;
    }
}

TEST_F(SerialPort, ProbeSettingsGiveRawEightBitsWithRtsCts) {
    ASSERT_EQ(setUp(mPty.slavePath, 115200, 1, true, true), 0);
    const termios t = portSettings();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | CRTSCTS),
              static_cast<tcflag_t>(CLOCAL | CREAD | CRTSCTS));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB), 0u);
    // Only the bits in the mask are checked here and in the next line; other flags may have any
    // value.
    EXPECT_EQ(t.c_iflag & 0x3DF2u, 0u);
    EXPECT_EQ(t.c_lflag & 0x800Bu, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    EXPECT_EQ(t.c_cc[VINTR], 0);
    EXPECT_EQ(t.c_cc[VEOF], 0);
    // A driver that takes all settings needs a single request; the retry is for control flags that
    // did not stick.
    EXPECT_EQ(gSetCalls, 1);

    // Non-blocking: a read with nothing waiting returns at once.
    EXPECT_EQ(fcntl(gSerialFd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(gSerialFd, &byte, 1), -1);
    // EAGAIN tells an empty line from a real read error, which would also return -1.
    EXPECT_EQ(errno, EAGAIN);
}

// Bits in a Set mask must all be on and bits in a Clear mask all off; a bit in neither is not
// checked.
struct FlowCase {
    const char* name;
    int stopBits;
    bool hwFlow;
    bool flowControl;
    tcflag_t cflagSet;
    tcflag_t cflagClear;
    tcflag_t iflagSet;
    tcflag_t iflagClear;
};

TEST_F(SerialPort, StopBitsAndFlowControlAsAsked) {
    // hwFlow only picks the kind of flow control: in the third case it is true, yet CRTSCTS stays
    // off because flowControl is false.
    const FlowCase cases[] = {
            {"two stop bits", 2, true, true, CSTOPB | CRTSCTS, 0, 0, IXON | IXOFF},
            {"software flow", 1, false, true, 0, CRTSCTS | CSTOPB, IXON | IXOFF, 0},
            {"no flow, hardware asked", 1, true, false, 0, CRTSCTS, 0, IXON | IXOFF},
            {"no flow at all", 1, false, false, 0, CRTSCTS, 0, IXON | IXOFF},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setUp(mPty.slavePath, 115200, c.stopBits, c.hwFlow, c.flowControl), 0);
        const termios t = portSettings();
        // Comparing with the mask itself demands every bit of it, where a plain non-zero test
        // would accept one of two. An empty mask passes.
        EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
        close(gSerialFd);
        gSerialFd = -1;
    }
}

TEST_F(SerialPort, DriverWithoutRtsCtsSucceedsOnTheRetry) {
    // CRTSCTS is stripped from each request, so the first attempt reads back a mismatch. The
    // second is accepted without the flag, and nothing is printed.
    gDriverQuirk = [](termios* t) { t->c_cflag &= ~CRTSCTS; };
    EXPECT_EQ(setUp(mPty.slavePath, 115200, 1, true, true), 0);
    EXPECT_EQ(mPrinted, "");
    EXPECT_EQ(gSetCalls, 2);
    EXPECT_GE(gSerialFd, 0);
    EXPECT_EQ(portSettings().c_cflag & CRTSCTS, 0u);
}

struct RefusedSetting {
    const char* name;
    std::function<void(termios*)> quirk;
    int setCalls;
    const char* message;
};

TEST_F(SerialPort, DriverThatRefusesASettingFailsWithItsBits) {
    // A control flag mismatch is retried once before it fails, hence 2 calls; the other kinds fail
    // after 1. The message shows only the differing bits: CLOCAL is 0x0800 on Linux. HUPCL is
    // flipped rather than cleared, so it comes back wrong whichever way it was requested.
    const RefusedSetting cases[] = {
            {"keeps CLOCAL off", [](termios* t) { t->c_cflag &= ~CLOCAL; }, 2,
             "Termios cflag(s) in error: 0x0800\r\n"},
            {"turns HUPCL over", [](termios* t) { t->c_cflag ^= HUPCL; }, 2,
             "Termios cflag(s) in error: 0x0400\r\n"},
            {"keeps ICRNL on", [](termios* t) { t->c_iflag |= ICRNL; }, 1,
             "Termios c_iflag(s) in error: 0x0100\r\n"},
            {"keeps echo on", [](termios* t) { t->c_lflag |= ECHO; }, 1,
             "Termios c_lflag(s) in error: 0x0008\r\n"},
            {"keeps output processing", [](termios* t) { t->c_oflag |= OPOST; }, 1,
             "Termios c_oflag(s) in error: 0x0001\r\n"},
            {"changes VMIN", [](termios* t) { t->c_cc[VMIN] = 4; }, 1, ""},
            {"keeps another speed",
             [](termios* t) {
                 // Both directions are changed, so the port reads back as a consistent but
                 // different speed.
                 cfsetispeed(t, B9600);
                 cfsetospeed(t, B9600);
             },
             1, "Could not set baud rate to 115200 bps\r\n"},
    };
    for (const RefusedSetting& c : cases) {
        SCOPED_TRACE(c.name);
        gDriverQuirk = c.quirk;
        const int before = openDescriptors();
        EXPECT_EQ(setUp(mPty.slavePath, 115200, 1, true, true), -1);
        EXPECT_EQ(mPrinted, c.message);
        EXPECT_EQ(gSetCalls, c.setCalls);
        EXPECT_EQ(gSerialFd, -1);
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(SerialPort, SoftwareFlowRefusedIsAnInputFlagError) {
    // Only IXOFF is withheld, so the message holds its bit alone, 0x1000, and not that of IXON,
    // which was taken.
    gDriverQuirk = [](termios* t) { t->c_iflag &= ~IXOFF; };
    EXPECT_EQ(setUp(mPty.slavePath, 115200, 1, false, true), -1);
    EXPECT_EQ(mPrinted, "Termios c_iflag(s) in error: 0x1000\r\n");
}

}  // namespace
