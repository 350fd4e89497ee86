// The coprocessor's serial port: raw 8-bit set-up with verified settings.
#pragma once

// The open descriptor of the coprocessor's port, or -1 when none is open. Set by
// ezspSetupSerialPort and closed by the probe when it is done.
extern int gSerialFd;

// Opens `path` non-blocking in raw 8-bit mode at `bps` (600 ... 230400) with `stopBits`
// (1 or 2) and flow control (RTS/CTS when `hwFlow`, XON/XOFF otherwise; none unless
// `flowControl`), then reads the settings back and checks that the driver kept them.
// A driver that refuses RTS/CTS gets one more try without it. Answers 0 with the port
// in gSerialFd, or -1 with a message on standard output and no port left open.
int ezspSetupSerialPort(const char* path, int bps, unsigned char stopBits, bool hwFlow,
                        bool flowControl);
