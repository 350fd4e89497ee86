// The simulated Zigbee coprocessor: ASH framing and the EZSP answers on the board's UART.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "DriverModel.h"

namespace qvhw {
namespace emu {

// The coprocessor's behaviour and identity, from hardware.conf [zigbee] (boards/README.md).
struct ZigbeeSettings {
    enum class Behaviour {
        Present,       // answers everything
        Absent,        // silent: no coprocessor on the line
        ResetOnly,     // answers the ASH reset, never an EZSP command
        ResetVersion,  // answers the reset and the version command, not getXncpInfo
        AckFirst,      // sends a separate 4-byte ACK ahead of each DATA reply
        Short,         // cuts the getXncpInfo answer to shortLength data bytes
        Late,          // ignores the first lateFrames frames of lateStep, then answers
    };
    enum class Step { Reset, Version, Info };

    Behaviour behaviour = Behaviour::Present;
    uint16_t manufacturerId = 0x1002;
    uint16_t versionNumber = 0x7205;
    uint8_t status = 0x00;  // of the getXncpInfo answer (EMBER_SUCCESS)
    uint8_t protocolVersion = 7;
    uint8_t stackType = 2;
    uint16_t stackVersion = 0x6720;
    int shortLength = 8;
    Step lateStep = Step::Reset;
    int lateFrames = 1;
};

// Reads the [zigbee] section; on a bad key or value answers false with *error naming
// the file and line.
bool parseZigbeeSettings(const BoardConfig& config, ZigbeeSettings* out, std::string* error);
const char* behaviourName(ZigbeeSettings::Behaviour behaviour);
bool behaviourFromName(const std::string& name, ZigbeeSettings::Behaviour* out);

// What the coprocessor has received and sent, as the host's frames tell of its probe.
struct ZigbeeCounters {
    int resets = 0;
    int versions = 0;
    int infos = 0;
    int acks = 0;
    int naksSent = 0;
    int ignored = 0;
    bool infoAnswered = false;
};
// The counters and settings as one "key=value" list (`qvhwctl sim zigbee`).
std::string zigbeeCountersText(const ZigbeeSettings& settings, const ZigbeeCounters& counters);

// The coprocessor's side of ASH (reset, DATA, ACK/NAK, byte stuffing, randomisation,
// CRC) and the two EZSP commands the probe sends. Not thread-safe: one owner feeds it.
class ZigbeeNcp {
  public:
    explicit ZigbeeNcp(const ZigbeeSettings& settings) : mSettings(settings) {}

    // Bytes from the host, in any pieces. Answers the bytes the coprocessor sends back
    // (stuffed frames, ready for the line), possibly none.
    std::string receive(const uint8_t* data, size_t size);

    void setBehaviour(ZigbeeSettings::Behaviour behaviour) { mSettings.behaviour = behaviour; }
    const ZigbeeSettings& settings() const { return mSettings; }
    const ZigbeeCounters& counters() const { return mCounters; }

    // Where the host's probe stands, as the frames it sent tell it: "reset, attempt 2 of
    // 4", "version, attempt 1 of 4", "getXncpInfo, answered" ("" before any frame).
    std::string progress() const;
    // Counters of what was received and sent, one "key=value" list.
    std::string stateText() const;

  private:
    void frameEnded(std::string* reply);
    void handleFrame(const std::vector<uint8_t>& frame, std::string* reply);
    void handleData(uint8_t control, std::vector<uint8_t> data, std::string* reply);
    bool ignoreForLateStart(ZigbeeSettings::Step step);
    void sendFrame(uint8_t control, const std::vector<uint8_t>& data, std::string* reply);
    void sendData(const std::vector<uint8_t>& ezsp, std::string* reply);

    ZigbeeSettings mSettings;
    // Receiver state.
    std::vector<uint8_t> mFrame;
    bool mEscaped = false;
    bool mBad = false;
    // ASH numbering: the next frame number the coprocessor sends, and the host frame
    // number it acknowledges next.
    uint8_t mNextFrame = 0;
    uint8_t mAckNum = 0;
    // What the host's frames tell of its probe.
    ZigbeeCounters mCounters;
    int mLateSeen = 0;
};

// Reads what waits on `fd` (the UART's master side), traces every byte in both
// directions ("uart daemon->ncp" and "uart ncp->daemon") and writes the answers; adds
// the number of bytes answered to *answered when given. Answers false when nothing
// could be read.
bool zigbeeServiceUart(int fd, ZigbeeNcp& ncp, size_t* answered = nullptr);

// The coprocessor model's state (the model in zigbee.cpp): its settings and counters, the
// probe as the line shows it, timed on the host's clock, and the daemon's published result.
struct ZigbeeState : ModelState {
    using Clock = std::chrono::system_clock;
    ZigbeeSettings settings;
    ZigbeeCounters counters;
    std::string progress;  // ZigbeeNcp::progress() as last seen ("" before the first frame)
    std::string step;      // "reset", "version", "getXncpInfo" once its first frame came
    Clock::time_point stepStart, firstFrame, attemptStarted;
    bool published = false;  // the daemon wrote ro.vendor.zigbee.info
    std::string result;      // its value
    Clock::time_point publishedAt;
    double timeRate = 1;  // the daemon's clock runs this much faster (--time-rate)
};
constexpr const char* kZigbeeResultProperty = "ro.vendor.zigbee.info";

}  // namespace emu
}  // namespace qvhw
