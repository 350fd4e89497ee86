// The coprocessor's serial port: raw 8-bit set-up with verified settings.
#include "zigbee/SerialPort.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int gSerialFd = -1;

namespace {

struct BaudRate {
    int bps;
    speed_t speed;
};

constexpr BaudRate kBaudRates[] = {
        {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// The bits compared after the driver has taken the settings; every other bit of the
// port is left as the port had it and is not looked at.
constexpr tcflag_t kCflagVerified = CLOCAL | HUPCL | PARENB | CSIZE | CRTSCTS;  // 0x80000D30
constexpr tcflag_t kIflagCleared =
        BRKINT | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF | IMAXBEL;
constexpr tcflag_t kLflagCleared = ISIG | ICANON | ECHO | IEXTEN;
constexpr tcflag_t kOflagVerified = OPOST;
// The control characters the kernel's termios carries (glibc's struct has spare room).
constexpr int kControlChars = 19;

int failSetup() {
    if (gSerialFd != -1) {
        close(gSerialFd);
        gSerialFd = -1;
    }
    return -1;
}

// Messages go to standard output at once: the port set-up runs before anything else
// writes there, and a buffered line could be lost if the process is killed later.
void report(const char* format, unsigned value) {
    printf(format, value);
    fflush(stdout);
}

// Applies `wanted` and reads back what the driver kept.
bool applyAndReadBack(const termios& wanted, termios* kept) {
    if (tcsetattr(gSerialFd, TCSAFLUSH, &wanted) != 0) return false;
    memset(kept, 0, sizeof *kept);
    return tcgetattr(gSerialFd, kept) == 0;
}

}  // namespace

int ezspSetupSerialPort(const char* path, int bps, unsigned char stopBits, bool hwFlow,
                        bool flowControl) {
    gSerialFd = -1;

    const BaudRate* rate = nullptr;
    for (const BaudRate& entry : kBaudRates) {
        if (entry.bps == bps) rate = &entry;
    }
    if (rate == nullptr) {
        printf("Invalid baud rate %d bps\r\n", bps);
        fflush(stdout);
        return failSetup();
    }
    if (stopBits != 1 && stopBits != 2) {
        printf("Invalid number of stop bits:%d.\r\n", stopBits);
        fflush(stdout);
        return failSetup();
    }

    gSerialFd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (gSerialFd < 0) {
        printf("Serial port open failed:%s\r\n", strerror(errno));
        fflush(stdout);
        gSerialFd = -1;
        return failSetup();
    }

    // The port stays non-blocking: every later read returns at once when nothing waits.
    tcflush(gSerialFd, TCIOFLUSH);
    fcntl(gSerialFd, F_SETFL, O_NONBLOCK);
    termios wanted{};
    if (tcgetattr(gSerialFd, &wanted) != 0) return failSetup();

    cfsetispeed(&wanted, rate->speed);
    cfsetospeed(&wanted, rate->speed);
    wanted.c_cflag &= ~(CSTOPB | CREAD | PARENB);
    wanted.c_cflag |= CLOCAL | CREAD | CS8;
    if (stopBits == 2) wanted.c_cflag |= CSTOPB;
    if (hwFlow && flowControl) {
        wanted.c_cflag |= CRTSCTS;
    } else {
        wanted.c_cflag &= ~CRTSCTS;
    }
    wanted.c_iflag &= ~kIflagCleared;
    if (flowControl && !hwFlow) wanted.c_iflag |= IXON | IXOFF;
    wanted.c_lflag &= ~kLflagCleared;
    wanted.c_oflag &= ~OPOST;
    memset(wanted.c_cc, 0, sizeof wanted.c_cc);
    wanted.c_cc[VSTART] = 0x11;  // XON
    wanted.c_cc[VSTOP] = 0x13;   // XOFF
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;

    termios kept{};
    if (!applyAndReadBack(wanted, &kept)) return failSetup();
    tcflag_t wrong = (wanted.c_cflag ^ kept.c_cflag) & kCflagVerified;
    if (wrong != 0) {
        // Some UART drivers have no RTS/CTS lines: run without flow control then.
        wanted.c_cflag &= ~CRTSCTS;
        if (!applyAndReadBack(wanted, &kept)) return failSetup();
        wrong = (wanted.c_cflag ^ kept.c_cflag) & kCflagVerified;
        if (wrong != 0) {
            report("Termios cflag(s) in error: 0x%04X\r\n", wrong);
            return failSetup();
        }
    }
    if ((wrong = (wanted.c_iflag ^ kept.c_iflag) & kIflagCleared) != 0) {
        report("Termios c_iflag(s) in error: 0x%04X\r\n", wrong);
        return failSetup();
    }
    if ((wrong = (wanted.c_lflag ^ kept.c_lflag) & kLflagCleared) != 0) {
        report("Termios c_lflag(s) in error: 0x%04X\r\n", wrong);
        return failSetup();
    }
    if ((wrong = (wanted.c_oflag ^ kept.c_oflag) & kOflagVerified) != 0) {
        report("Termios c_oflag(s) in error: 0x%04X\r\n", wrong);
        return failSetup();
    }
    if (memcmp(wanted.c_cc, kept.c_cc, kControlChars) != 0) return failSetup();
    if (cfgetispeed(&kept) != rate->speed || cfgetospeed(&kept) != rate->speed) {
        printf("Could not set baud rate to %d bps\r\n", bps);
        fflush(stdout);
        return failSetup();
    }
    return 0;
}
