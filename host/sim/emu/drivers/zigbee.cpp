// The simulated Zigbee coprocessor: ASH framing and the EZSP answers on the board's UART.
//
// hardware.conf (boards/README.md has every key):
//   [zigbee]
//   behaviour = present          # absent, reset-only, reset-version, ack-first, short, late
//   manufacturer_id = 0x1002     # answered to getXncpInfo
//   version_number = 0x7205
//
// The model speaks the coprocessor's side of ASH: Cancel and RST are answered by RSTACK,
// DATA frames are derandomised and CRC-checked and answered with a DATA reply that
// acknowledges them, raw XON/XOFF are dropped, stuffing is undone, a bad frame gets a
// NAK, and its own reserved bytes go out stuffed. Every byte on the line is traced.
#include "zigbee.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "BoardUsers.h"
#include "Trace.h"
#include "qvhw/PropertyStore.h"

namespace qvhw {
namespace emu {
namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kSubstitute = 0x18;
constexpr uint8_t kCancel = 0x1A;
// The longest ASH frame: control, 128 data bytes, CRC.
constexpr size_t kMaxFrame = 131;

constexpr uint8_t kRst = 0xC0;
constexpr uint8_t kRstAck = 0xC1;
constexpr uint8_t kAshVersion = 0x02;
constexpr uint8_t kResetSoftware = 0x0B;

constexpr uint8_t kEzspResponse = 0x80;
constexpr uint8_t kEzspExtended = 0xFF;
constexpr uint8_t kEzspVersion = 0x00;
constexpr uint8_t kEzspGetXncpInfo = 0x13;
constexpr uint8_t kEzspInvalidCommand = 0x58;
constexpr uint8_t kEzspErrorInvalidFrameId = 0x34;

uint16_t crcCcitt(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

void randomize(std::vector<uint8_t>* data) {
    uint8_t value = 0x42;
    for (uint8_t& byte : *data) {
        byte ^= value;
        value = static_cast<uint8_t>((value & 1) ? (value >> 1) ^ 0xB8 : value >> 1);
    }
}

bool reserved(uint8_t byte) {
    return byte == kFlag || byte == kEscape || byte == kXon || byte == kXoff ||
           byte == kSubstitute || byte == kCancel;
}

struct BehaviourName {
    ZigbeeSettings::Behaviour behaviour;
    const char* name;
};
constexpr BehaviourName kBehaviours[] = {
        {ZigbeeSettings::Behaviour::Present, "present"},
        {ZigbeeSettings::Behaviour::Absent, "absent"},
        {ZigbeeSettings::Behaviour::ResetOnly, "reset-only"},
        {ZigbeeSettings::Behaviour::ResetVersion, "reset-version"},
        {ZigbeeSettings::Behaviour::AckFirst, "ack-first"},
        {ZigbeeSettings::Behaviour::Short, "short"},
        {ZigbeeSettings::Behaviour::Late, "late"},
};

const char* stepName(ZigbeeSettings::Step step) {
    switch (step) {
        case ZigbeeSettings::Step::Reset:
            return "reset";
        case ZigbeeSettings::Step::Version:
            return "version";
        case ZigbeeSettings::Step::Info:
            return "getXncpInfo";
    }
    return "?";
}

}  // namespace

const char* behaviourName(ZigbeeSettings::Behaviour behaviour) {
    for (const BehaviourName& entry : kBehaviours) {
        if (entry.behaviour == behaviour) return entry.name;
    }
    return "?";
}

bool behaviourFromName(const std::string& name, ZigbeeSettings::Behaviour* out) {
    for (const BehaviourName& entry : kBehaviours) {
        if (name == entry.name) {
            *out = entry.behaviour;
            return true;
        }
    }
    return false;
}

bool parseZigbeeSettings(const BoardConfig& config, ZigbeeSettings* out, std::string* error) {
    ZigbeeSettings settings;
    struct IntKey {
        const char* key;
        long low;
        long high;
        long fallback;
    };
    const IntKey intKeys[] = {
            {"manufacturer_id", 0, 0xFFFF, settings.manufacturerId},
            {"version_number", 0, 0xFFFF, settings.versionNumber},
            {"status", 0, 0xFF, settings.status},
            {"protocol_version", 0, 0xFF, settings.protocolVersion},
            {"stack_type", 0, 0xFF, settings.stackType},
            {"stack_version", 0, 0xFFFF, settings.stackVersion},
            {"short_length", 0, 9, settings.shortLength},
            {"late_frames", 0, 1000, settings.lateFrames},
    };
    long values[sizeof intKeys / sizeof intKeys[0]];
    for (const BoardConfig::Entry& entry : config.entries("zigbee")) {
        bool known = entry.key == "behaviour" || entry.key == "late_step";
        for (const IntKey& key : intKeys) known = known || entry.key == key.key;
        if (!known) {
            *error = config.where(entry) + "unknown [zigbee] key \"" + entry.key + "\"";
            return false;
        }
    }
    for (size_t i = 0; i < sizeof intKeys / sizeof intKeys[0]; ++i) {
        const IntKey& key = intKeys[i];
        if (!config.getInt("zigbee", key.key, key.fallback, &values[i], error)) return false;
        if (values[i] < key.low || values[i] > key.high) {
            *error = config.where(*config.find("zigbee", key.key)) + key.key + " must be " +
                     std::to_string(key.low) + " to " + std::to_string(key.high);
            return false;
        }
    }
    settings.manufacturerId = static_cast<uint16_t>(values[0]);
    settings.versionNumber = static_cast<uint16_t>(values[1]);
    settings.status = static_cast<uint8_t>(values[2]);
    settings.protocolVersion = static_cast<uint8_t>(values[3]);
    settings.stackType = static_cast<uint8_t>(values[4]);
    settings.stackVersion = static_cast<uint16_t>(values[5]);
    settings.shortLength = static_cast<int>(values[6]);
    settings.lateFrames = static_cast<int>(values[7]);

    if (const BoardConfig::Entry* entry = config.find("zigbee", "behaviour")) {
        if (!behaviourFromName(entry->value, &settings.behaviour)) {
            *error = config.where(*entry) + "behaviour must be present, absent, reset-only, " +
                     "reset-version, ack-first, short or late";
            return false;
        }
    }
    if (const BoardConfig::Entry* entry = config.find("zigbee", "late_step")) {
        if (entry->value == "reset") {
            settings.lateStep = ZigbeeSettings::Step::Reset;
        } else if (entry->value == "version") {
            settings.lateStep = ZigbeeSettings::Step::Version;
        } else if (entry->value == "getXncpInfo") {
            settings.lateStep = ZigbeeSettings::Step::Info;
        } else {
            *error = config.where(*entry) + "late_step must be reset, version or getXncpInfo";
            return false;
        }
    }
    *out = settings;
    return true;
}

std::string ZigbeeNcp::receive(const uint8_t* data, size_t size) {
    std::string reply;
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = data[i];
        switch (byte) {
            case kXon:
            case kXoff:
                continue;  // flow control, never part of a frame
            case kCancel:
                mFrame.clear();
                mEscaped = false;
                mBad = false;
                continue;
            case kSubstitute:
                mBad = true;
                continue;  // a byte the UART could not read
            case kFlag:
                frameEnded(&reply);
                continue;
            case kEscape:
                mEscaped = true;
                continue;
            default:
                if (mEscaped) {
                    byte ^= 0x20;
                    mEscaped = false;
                }
                if (mFrame.size() < kMaxFrame) {
                    mFrame.push_back(byte);
                } else {
                    mBad = true;
                }
        }
    }
    return reply;
}

void ZigbeeNcp::frameEnded(std::string* reply) {
    std::vector<uint8_t> frame;
    frame.swap(mFrame);
    bool bad = mBad || mEscaped;
    mBad = false;
    mEscaped = false;
    if (frame.empty() && !bad) return;  // flags back to back
    if (!bad) {
        const size_t body = frame.size() >= 3 ? frame.size() - 2 : 0;
        bad = body == 0 || crcCcitt(frame.data(), body) !=
                                   static_cast<uint16_t>(frame[body] << 8 | frame[body + 1]);
    }
    if (bad) {
        if (mSettings.behaviour == ZigbeeSettings::Behaviour::Absent) return;
        ++mCounters.naksSent;
        sendFrame(static_cast<uint8_t>(0xA0 | mAckNum), {}, reply);
        return;
    }
    handleFrame(frame, reply);
}

void ZigbeeNcp::handleFrame(const std::vector<uint8_t>& frame, std::string* reply) {
    const uint8_t control = frame[0];
    if (control == kRst) {
        ++mCounters.resets;
        if (mSettings.behaviour == ZigbeeSettings::Behaviour::Absent) return;
        if (ignoreForLateStart(ZigbeeSettings::Step::Reset)) return;
        mNextFrame = 0;
        mAckNum = 0;
        sendFrame(kRstAck, {kAshVersion, kResetSoftware}, reply);
    } else if ((control & 0x80) == 0) {
        handleData(control, std::vector<uint8_t>(frame.begin() + 1, frame.end() - 2), reply);
    } else if ((control & 0xE0) == 0x80) {
        ++mCounters.acks;
    }
    // NAK, RSTACK and ERROR from the host ask nothing of the coprocessor: it never
    // retransmits, and the host has no business sending the last two.
}

void ZigbeeNcp::handleData(uint8_t control, std::vector<uint8_t> data, std::string* reply) {
    randomize(&data);
    if (data.size() < 3) return;  // not an EZSP frame
    const uint8_t sequence = data[0];
    const bool extended = data[2] == kEzspExtended;
    if (extended && data.size() < 5) return;
    const uint8_t frameId = extended ? data[4] : data[2];
    ZigbeeSettings::Step step = ZigbeeSettings::Step::Info;
    if (frameId == kEzspVersion) {
        ++mCounters.versions;
        step = ZigbeeSettings::Step::Version;
    } else if (frameId == kEzspGetXncpInfo) {
        ++mCounters.infos;
    }

    switch (mSettings.behaviour) {
        case ZigbeeSettings::Behaviour::Absent:
        case ZigbeeSettings::Behaviour::ResetOnly:
            return;
        case ZigbeeSettings::Behaviour::ResetVersion:
            if (frameId == kEzspGetXncpInfo) return;
            break;
        case ZigbeeSettings::Behaviour::Late:
            if ((frameId == kEzspVersion || frameId == kEzspGetXncpInfo) &&
                ignoreForLateStart(step)) {
                return;
            }
            break;
        default:
            break;
    }

    // The probe numbers its frames on from its own counters, also after frames the
    // coprocessor never took in; the coprocessor follows the host's numbering.
    mAckNum = static_cast<uint8_t>(((control >> 4) + 1) & 0x07);
    if (mSettings.behaviour == ZigbeeSettings::Behaviour::AckFirst) {
        sendFrame(static_cast<uint8_t>(0x80 | mAckNum), {}, reply);
    }

    std::vector<uint8_t> answer;
    if (frameId == kEzspVersion && !extended) {
        answer = {sequence,
                  kEzspResponse,
                  kEzspVersion,
                  mSettings.protocolVersion,
                  mSettings.stackType,
                  static_cast<uint8_t>(mSettings.stackVersion & 0xFF),
                  static_cast<uint8_t>(mSettings.stackVersion >> 8)};
    } else if (frameId == kEzspGetXncpInfo && extended) {
        answer = {sequence,
                  kEzspResponse,
                  kEzspExtended,
                  0x00,
                  kEzspGetXncpInfo,
                  mSettings.status,
                  static_cast<uint8_t>(mSettings.manufacturerId & 0xFF),
                  static_cast<uint8_t>(mSettings.manufacturerId >> 8),
                  static_cast<uint8_t>(mSettings.versionNumber & 0xFF),
                  static_cast<uint8_t>(mSettings.versionNumber >> 8)};
        if (mSettings.behaviour == ZigbeeSettings::Behaviour::Short) {
            answer.resize(static_cast<size_t>(mSettings.shortLength));
        }
        mCounters.infoAnswered = true;
    } else if (extended) {
        answer = {sequence, kEzspResponse,       kEzspExtended,
                  0x00,     kEzspInvalidCommand, kEzspErrorInvalidFrameId};
    } else {
        answer = {sequence, kEzspResponse, kEzspInvalidCommand, kEzspErrorInvalidFrameId};
    }
    sendData(answer, reply);
}

bool ZigbeeNcp::ignoreForLateStart(ZigbeeSettings::Step step) {
    if (mSettings.behaviour != ZigbeeSettings::Behaviour::Late || step != mSettings.lateStep) {
        return false;
    }
    if (mLateSeen >= mSettings.lateFrames) return false;
    ++mLateSeen;
    ++mCounters.ignored;
    return true;
}

void ZigbeeNcp::sendData(const std::vector<uint8_t>& ezsp, std::string* reply) {
    std::vector<uint8_t> data = ezsp;
    randomize(&data);
    const uint8_t control = static_cast<uint8_t>(mNextFrame << 4 | mAckNum);
    mNextFrame = static_cast<uint8_t>((mNextFrame + 1) & 0x07);
    sendFrame(control, data, reply);
}

void ZigbeeNcp::sendFrame(uint8_t control, const std::vector<uint8_t>& data, std::string* reply) {
    std::vector<uint8_t> body;
    body.push_back(control);
    body.insert(body.end(), data.begin(), data.end());
    const uint16_t crc = crcCcitt(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc >> 8));
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    for (uint8_t byte : body) {
        if (reserved(byte)) {
            reply->push_back(static_cast<char>(kEscape));
            byte ^= 0x20;
        }
        reply->push_back(static_cast<char>(byte));
    }
    reply->push_back(static_cast<char>(kFlag));
}

std::string ZigbeeNcp::progress() const {
    const ZigbeeCounters& c = mCounters;
    if (c.infos > 0) {
        return std::string("getXncpInfo, ") + (c.infoAnswered ? "answered" : "not answered");
    }
    if (c.versions > 0) return "version, attempt " + std::to_string(c.versions) + " of 4";
    if (c.resets > 0) return "reset, attempt " + std::to_string(c.resets) + " of 4";
    return {};
}

std::string zigbeeCountersText(const ZigbeeSettings& settings, const ZigbeeCounters& c) {
    char text[256];
    snprintf(text, sizeof text,
             "behaviour=%s resets=%d versions=%d getxncpinfos=%d acks=%d naks_sent=%d "
             "ignored=%d manufacturer_id=0x%04x version_number=0x%04x late_step=%s "
             "late_frames=%d\n",
             behaviourName(settings.behaviour), c.resets, c.versions, c.infos, c.acks, c.naksSent,
             c.ignored, settings.manufacturerId, settings.versionNumber,
             stepName(settings.lateStep), settings.lateFrames);
    return text;
}

std::string ZigbeeNcp::stateText() const {
    return zigbeeCountersText(mSettings, mCounters);
}

bool zigbeeServiceUart(int fd, ZigbeeNcp& ncp, size_t* answered) {
    bool any = false;
    uint8_t buffer[256];
    // The master side may be a blocking descriptor: read only what poll says is waiting,
    // so that the caller (holding the model's lock) never blocks on a quiet line.
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 0) <= 0 || !(in.revents & POLLIN)) break;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        any = true;
        traceRecord("uart", "daemon->ncp", traceHex(buffer, static_cast<size_t>(got)));
        const std::string reply = ncp.receive(buffer, static_cast<size_t>(got));
        if (reply.empty()) continue;
        traceRecord("uart", "ncp->daemon", traceHex(reply.data(), reply.size()));
        if (answered != nullptr) *answered += reply.size();
        size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t put = write(fd, reply.data() + sent, reply.size() - sent);
            if (put > 0) {
                sent += static_cast<size_t>(put);
            } else if (put < 0 && errno == EAGAIN) {
                pollfd out{fd, POLLOUT, 0};
                poll(&out, 1, 100);
            } else if (put < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // the port is gone: the answer is lost, as on a real line
            }
        }
    }
    return any;
}

namespace {

// The pseudo-terminal the daemon sees as /dev/ttyS3: raw at 115200, its slave held open
// for the model's life, since a pty master reads EIO whenever no slave is open, which
// would look like a dead line.
struct Uart {
    int master = -1, slave = -1;
    std::string slavePath;
    ~Uart() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    bool open(std::string* error) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            *error =
                    std::string("cannot open a pseudo-terminal for /dev/ttyS3: ") + strerror(errno);
            return false;
        }
        slavePath = ptsname(master);
        slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            *error = slavePath + ": " + strerror(errno);
            return false;
        }
        // A UART has no line discipline of its own: no echo, no line editing, until the
        // daemon sets the port up.
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tcsetattr(slave, TCSANOW, &tio);
        return true;
    }
};

// The model in qvhwemu: a thread serves the pseudo-terminal's master side.
//
// One clock times the probe everywhere (the terminal, the browser panel, the last word):
// the daemon's, in which its log lines are stamped. It is the host's time since the
// probe's first frame times --time-rate (faketime runs the daemon's clock that much
// faster), up to the moment the daemon wrote its result property.
class ZigbeeModel : public DriverModel {
  public:
    using Clock = ZigbeeState::Clock;

    ZigbeeModel(std::unique_ptr<Uart> uart, const std::string& runDir,
                const ZigbeeSettings& settings, double timeRate)
        : mUart(std::move(uart)),
          mFd(mUart->master),
          mStore(runDir),
          mResultFile(runDir + "/properties/" + kZigbeeResultProperty),
          mNcp(settings),
          mState(initialState(settings, timeRate)),
          mThread([this] { serve(); }) {}

    ~ZigbeeModel() override {
        mStop = true;
        mThread.join();
    }

    std::shared_ptr<const ModelState> snapshot() override {
        Clock::time_point at;
        std::string result;
        const bool done = published(&at, &result);
        std::lock_guard<std::mutex> lock(mLock);
        if (done != mState.published || result != mState.result || at != mState.publishedAt) {
            mState.published = done;
            mState.result = result;
            mState.publishedAt = at;
            ++mState.version;
        }
        return std::make_shared<const ZigbeeState>(mState);
    }

    // `qvhwctl sim zigbee behaviour NAME`: changes the behaviour from the next byte on.
    std::string control(const std::vector<std::string>& args) override {
        ZigbeeSettings::Behaviour behaviour;
        if (args.size() != 2 || args[0] != "behaviour" || !behaviourFromName(args[1], &behaviour)) {
            return "error: usage: sim zigbee behaviour present|absent|reset-only|"
                   "reset-version|ack-first|short|late\n";
        }
        std::lock_guard<std::mutex> lock(mLock);
        mNcp.setBehaviour(behaviour);
        mState.settings = mNcp.settings();
        ++mState.version;
        return "ok\n";
    }

  private:
    static ZigbeeState initialState(const ZigbeeSettings& settings, double timeRate) {
        ZigbeeState state;
        state.settings = settings;
        state.timeRate = timeRate;
        return state;
    }

    // Whether the daemon has written its result, with the value and when it wrote it (the
    // property file's time: the host's, as the model's own times are).
    bool published(Clock::time_point* at, std::string* value) const {
        if (!mStore.get(kZigbeeResultProperty, value)) {
            *at = Clock::time_point();
            value->clear();
            return false;
        }
        struct stat st {};
        *at = Clock::time_point();
        if (stat(mResultFile.c_str(), &st) == 0) {
            *at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        }
        return true;
    }

    void serve() {
        while (!mStop) {
            pollfd in{mFd, POLLIN, 0};
            const int ready = poll(&in, 1, 100);
            if (ready <= 0) continue;
            bool served = false;
            if (in.revents & POLLIN) {
                std::lock_guard<std::mutex> lock(mLock);
                // The time the frames were waiting from, before they are answered.
                const Clock::time_point now = Clock::now();
                served = zigbeeServiceUart(mFd, mNcp);
                if (served) ++mState.version;
                mState.counters = mNcp.counters();
                const std::string progress = mNcp.progress();
                // The probe is timed from its first frame and each new attempt.
                if (progress != mState.progress) {
                    if (mState.progress.empty()) mState.firstFrame = now;
                    mState.attemptStarted = now;
                    mState.progress = progress;
                }
                // A step's time starts with its first frame.
                const std::string step = progress.substr(0, progress.find(','));
                if (step != mState.step) {
                    mState.step = step;
                    mState.stepStart = now;
                }
            }
            // With nobody on the slave side the master reports a hang-up at once and
            // every read fails: wait for the daemon to open the port.
            if (!served) usleep(20 * 1000);
        }
    }

    const std::unique_ptr<Uart> mUart;
    const int mFd;
    const PropertyStore mStore;
    const std::string mResultFile;
    std::mutex mLock;
    ZigbeeNcp mNcp;
    ZigbeeState mState;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

std::unique_ptr<DriverModel> makeZigbee(const DriverContext& context, std::string* error) {
    if (!context.config.hasSection("zigbee")) return nullptr;
    ZigbeeSettings settings;
    if (!parseZigbeeSettings(context.config, &settings, error)) return nullptr;
    auto uart = std::make_unique<Uart>();
    if (!uart->open(error)) return nullptr;
    // The UART is system's, as the board's ueventd rules give it.
    if (context.devices != nullptr) {
        context.devices->push_back({"/dev/ttyS3", uart->slavePath, kSystemId, kSystemId, 0660});
    }
    return std::make_unique<ZigbeeModel>(std::move(uart), context.runDir, settings,
                                         context.timeRate);
}

}  // namespace

QVHW_DRIVER_MODEL("zigbee", makeZigbee);

}  // namespace emu
}  // namespace qvhw
