// The Zigbee presence check: the start-up probe of the coprocessor on /dev/ttyS3.
#define LOG_TAG "zigbee_check"

#include "zigbee/ZigbeeCheck.h"

#include <cutils/properties.h>
#include <log/log.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zigbee/AshFrame.h"
#include "zigbee/SerialPort.h"

namespace {

constexpr const char* kPort = "/dev/ttyS3";
constexpr size_t kReceiveSize = 128;
constexpr int kAttempts = 4;
constexpr int kPolls = 201;
constexpr useconds_t kPollPause = 10 * 1000;

// Module-wide for the life of the process, never reset (not even by the ASH reset):
// each frame built takes the next number, also after an attempt that went unanswered.
uint8_t sFrameCounter = 0;
uint8_t sSequenceCounter = 0;
uint8_t sAckCounter = 0;

// A failed write shows only as a missing reply, so its result is not looked at.
void sendBytes(const uint8_t* bytes, size_t size) {
    ssize_t ignored = write(gSerialFd, bytes, size);
    (void)ignored;
}

// Builds a command frame with the next frame and sequence numbers and sends it.
void sendCommand(size_t (*build)(uint8_t frameNumber, uint8_t sequence, uint8_t* out)) {
    uint8_t tx[zigbee::kTransmitSize];
    const size_t size = build(sFrameCounter, sSequenceCounter, tx);
    ++sFrameCounter;
    ++sSequenceCounter;
    sendBytes(tx, size);
}

void sendVersionCommand() {
    sendCommand(zigbee::ezspVersionFrame);
}

void sendXncpInfoCommand() {
    sendCommand(zigbee::ezspXncpInfoFrame);
}

void sendResetFrame() {
    uint8_t tx[zigbee::kTransmitSize];
    sendBytes(tx, zigbee::ashResetFrame(tx));
}

// Up to 201 polls, each 10 ms and then the second of uart_recv_hand (about 203 s in
// all), stopping at the first reply.
bool pollForReply(unsigned char* rx, unsigned int* rxLen) {
    for (int poll = 0; poll < kPolls && *rxLen == 0; ++poll) {
        usleep(kPollPause);
        uart_recv_hand(false, rx, rxLen);
    }
    return *rxLen != 0;
}

// Sends the frame of one step up to four times (a command frame is built anew for every
// attempt, with the next frame and sequence numbers) until something answers.
template <typename Send>
bool stepWithAttempts(Send send, unsigned char* rx, unsigned int* rxLen) {
    memset(rx, 0, kReceiveSize);
    *rxLen = 0;
    for (int attempt = 0; attempt < kAttempts && *rxLen == 0; ++attempt) {
        send();
        pollForReply(rx, rxLen);
    }
    return *rxLen != 0;
}

}  // namespace

void uart_recv_hand(bool noCopy, unsigned char* out, unsigned int* outLen) {
    sleep(1);

    // Bytes past the accumulation are read and dropped, so that the rest of an
    // oversized reply is not taken for the answer to the next frame.
    uint8_t accumulated[kReceiveSize];
    size_t total = 0;
    uint8_t chunk[kReceiveSize];
    for (;;) {
        const ssize_t got = read(gSerialFd, chunk, sizeof chunk);
        if (got <= 0) break;
        const size_t room = sizeof accumulated - total;
        const size_t take = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
        memcpy(accumulated + total, chunk, take);
        total += take;
    }
    // Every rule below counts and places bytes as the frames hold them, not as stuffed.
    total = zigbee::ashUnstuff(accumulated, total);

    // Four bytes or fewer are at most a lone ACK or NAK: not a reply, not acknowledged.
    if (total <= 4) return;

    if (!noCopy) {
        const uint8_t* begin = accumulated;
        size_t size = total;
        const void* flag = memchr(accumulated, zigbee::kAshFlag, total);
        if (flag == accumulated + 3) {
            // A complete 4-byte frame (an ACK) ahead of the answer.
            begin += 4;
            size -= 4;
        }
        memcpy(out, begin, size);
        *outLen = static_cast<unsigned int>(size);
    }

    uint8_t tx[zigbee::kTransmitSize];
    const size_t size = zigbee::ashAckFrame(sAckCounter, tx);
    ++sAckCounter;
    sendBytes(tx, size);
}

int zigbee_check_module() {
    char enable[PROPERTY_VALUE_MAX];
    property_get("ro.vendor.zigbee_check_enable", enable, "false");
    if (strcmp(enable, "true") != 0) {
        ALOGI("%s skip check zigbee", "zigbee_check_module");
        return 0;
    }

    ALOGI("%s begin", "zigbee_check_module");
    zigbee::ProbeResult probe;
    int result = -1;
    unsigned char rx[kReceiveSize];
    unsigned int rxLen = 0;

    if (ezspSetupSerialPort(kPort, 115200, 1, true, true) != 0) {
        ALOGI("ezspSetupSerialPort init error.\n");
    } else {
        bool answered = false;
        if (!stepWithAttempts(sendResetFrame, rx, &rxLen)) {
            ALOGE("Ncp reset error.");
        } else {
            ALOGI("Ncp reset success.");
            if (!stepWithAttempts(sendVersionCommand, rx, &rxLen)) {
                ALOGE("Ncp set version error.");
            } else {
                ALOGI("Ncp set version success.\n");
                memset(rx, 0, sizeof rx);
                unsigned int infoLen = 0;
                sendXncpInfoCommand();
                uart_recv_hand(false, rx, &infoLen);
                if (infoLen == 0) {
                    ALOGE("COO error.\n");
                } else {
                    zigbee::ezspDecodeXncpInfo(rx, infoLen, &probe);
                    ALOGI("COO manuId:%04x, version:%s.\n", probe.manufacturerId,
                          probe.versionText);
                    answered = true;
                    result = 0;
                }
            }
        }
        if (!answered) ALOGI("zigbee not exist");
    }

    const unsigned v = probe.versionNumber;
    char info[128];
    snprintf(info, sizeof info, "exist=%d;COOID=%04x;version=%u.%u.%u", probe.present,
             probe.manufacturerId, v >> 12, (v >> 8) & 0xF, v & 0xFF);
    ALOGI("set property -> %s", info);
    property_set("ro.vendor.zigbee.info", info);

    if (gSerialFd != -1) {
        close(gSerialFd);
        gSerialFd = -1;
    }
    return result;
}
