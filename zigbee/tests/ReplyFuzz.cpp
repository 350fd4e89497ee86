// Fuzz target: the probe's reply handling (uart_recv_hand, then the getXncpInfo answer
// decoding) on arbitrary bytes from the coprocessor's side of the line.
//
// The port is one end of a socket pair; the clock is faked below sleep and usleep so
// every receive call returns at once.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zigbee/AshFrame.h"
#include "zigbee/SerialPort.h"
#include "zigbee/ZigbeeCheck.h"

extern "C" int __wrap_usleep(useconds_t) {
    return 0;
}
extern "C" unsigned __wrap_sleep(unsigned) {
    return 0;
}

namespace {

int gLine[2] = {-1, -1};

void drain(int fd) {
    char buffer[512];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gLine[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, gLine) != 0) {
        abort();
    }
    gSerialFd = gLine[0];
    // The first byte splits the input into two replies, read by two receive calls.
    const size_t first = size > 0 ? data[0] % (size + 1) : 0;
    const uint8_t* rest = size > 0 ? data + 1 : data;
    const size_t restSize = size > 0 ? size - 1 : 0;
    const size_t cut = first < restSize ? first : restSize;

    unsigned char out[128];
    for (int call = 0; call < 2; ++call) {
        const uint8_t* part = call == 0 ? rest : rest + cut;
        const size_t partSize = call == 0 ? cut : restSize - cut;
        if (partSize > 0 && write(gLine[1], part, partSize) != static_cast<ssize_t>(partSize)) {
            abort();
        }
        memset(out, 0xA5, sizeof out);
        unsigned int outLen = 0;
        uart_recv_hand(false, out, &outLen);
        if (outLen > sizeof out) abort();
        if (outLen > 0) {
            zigbee::ProbeResult result;
            zigbee::ezspDecodeXncpInfo(out, outLen, &result);
            if (result.present != 1 || strlen(result.versionText) >= sizeof result.versionText) {
                abort();
            }
        }
        drain(gLine[1]);  // the ACK, if one was sent
    }
    // Whatever the accumulation dropped must not linger for the next input.
    drain(gLine[0]);
    return 0;
}
