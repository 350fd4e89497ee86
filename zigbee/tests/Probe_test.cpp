// zigbee_check_module against the simulated coprocessor on a pseudo-terminal linked at
// /dev/ttyS3 (inside the test sandbox), with the clock faked below usleep and sleep.
//
// Every probe runs in a child process of its own: the module's frame, sequence and
// acknowledgement counters live for the whole process, and each case starts them at 0
// as a freshly booted daemon does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cutils/properties.h>
#include <log/log.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "TestSupport.h"
#include "drivers/zigbee.h"
#include "qvhw/LogCapture.h"
#include "qvhw/PropertyStore.h"
#include "zigbee/SerialPort.h"
#include "zigbee/ZigbeeCheck.h"

using qvhw::emu::ZigbeeNcp;
using qvhw::emu::ZigbeeSettings;
using zigbee_test::bytes;
using zigbee_test::hex;

namespace {

// The line between the probe and the coprocessor model, carried on every faked wait.
struct Line {
    // The model's end of the pseudo-terminal; the probe's end is gSerialFd.
    int master = -1;
    ZigbeeNcp* ncp = nullptr;
    size_t unread = 0;  // bytes the probe wrote that the model has not read yet
};
// Filled in only inside the forked child, so the parent's copy stays empty and every run starts
// with an idle line.
Line gLine;
// Time the probe believes it has waited, in microseconds. Only the faked usleep and sleep add to
// it, and the parent's copy stays 0, so each child counts from 0.
unsigned long long gFakeMicros = 0;

// A descriptor that cannot be asked counts as empty.
int queued(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

// A pseudo-terminal carries bytes asynchronously: wait (really, and briefly) until
// `fd` holds at least `count` bytes.
void awaitQueued(int fd, size_t count) {
    // Gives up after about two seconds without reporting it; a byte that never came shows later as
    // a wrong trace or result. The pause is poll() because usleep is wrapped here: it would
    // advance the fake clock and enter carryLine again.
    for (int waited = 0; waited < 2000 && static_cast<size_t>(queued(fd)) < count; ++waited) {
        poll(nullptr, 0, 1);
    }
}

// Lets the coprocessor take everything the probe wrote and answer, before the probe's
// next read.
void carryLine() {
    // With nothing new from the probe there is nothing to answer, so idle polls cost no real time.
    if (gLine.ncp == nullptr || gLine.unread == 0) return;
    // The model must find the whole frame waiting, not the first part of it.
    awaitQueued(gLine.master, gLine.unread);
    // Bytes already waiting for the probe are counted first, so that the wait at the end is for
    // the old bytes plus the new answer. Without them, leftovers could satisfy the wait before the
    // answer has arrived. After the probe has closed its port, gSerialFd is -1 and both steps are
    // skipped.
    const int before = gSerialFd >= 0 ? queued(gSerialFd) : 0;
    size_t answered = 0;
    qvhw::emu::zigbeeServiceUart(gLine.master, *gLine.ncp, &answered);
    gLine.unread = 0;
    if (gSerialFd >= 0) awaitQueued(gSerialFd, before + answered);
}

}  // namespace

// The linker's --wrap option sends calls of write to __wrap_write and keeps the real function
// reachable as __real_write; usleep and sleep are replaced in the same way.
extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
// Passes every write through unchanged and counts only bytes really written to the probe's port,
// because carryLine waits for exactly that many at the other end.
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
    const ssize_t written = __real_write(fd, data, size);
    if (fd == gSerialFd && fd >= 0 && written > 0) gLine.unread += static_cast<size_t>(written);
    return written;
}
// The probe pauses before it reads, so carrying the line here puts the answer in place in time. No
// real time passes, which lets the cases of about 812 seconds finish quickly.
extern "C" int __wrap_usleep(useconds_t micros) {
    gFakeMicros += micros;
    carryLine();
    return 0;
}
// Answers 0, as sleep does when it was not interrupted.
extern "C" unsigned __wrap_sleep(unsigned seconds) {
    gFakeMicros += seconds * 1000000ull;
    carryLine();
    return 0;
}

namespace {

// Expected frames as the trace shows them: control byte, randomised data, two CRC bytes and the
// flag 7E, here with a Cancel byte in front. The trailing space lets cat() join them directly.
constexpr const char* kReset = "1A C0 38 BC 7E ";
constexpr const char* kAck0 = "80 70 78 7E ";
constexpr const char* kAck1 = "81 60 59 7E ";
constexpr const char* kAck2 = "82 50 3A 7E ";
// The control byte holds the frame number in both halves, giving 00, 11, 22 and 33. The data bytes
// 00 00 00 07 are XORed with 42 21 A8 54, giving 42 21 A8 53; the next sequence numbers change
// only the first to 43, 40 and 41.
constexpr const char* kVersion0 = "00 42 21 A8 53 DD 4F 7E ";
// 0x11 is also XON, so it goes out as 7D followed by 0x11 ^ 0x20 = 0x31.
constexpr const char* kVersion1 = "7D 31 43 21 A8 53 05 F0 7E ";  // control 0x11 stuffed
constexpr const char* kVersion2 = "22 40 21 A8 53 7C 10 7E ";
constexpr const char* kVersion3 = "33 41 21 A8 53 A4 AF 7E ";
constexpr const char* kInfo1 = "7D 31 43 21 57 54 39 51 2B 7E ";  // control 0x11 stuffed
constexpr const char* kInfo2 = "22 40 21 57 54 39 5E 95 7E ";     // frame 2, sequence 2

// Trims the last space, because runProbe puts spaces only between trace entries.
std::string cat(std::initializer_list<const char*> parts) {
    std::string all;
    for (const char* p : parts) all += p;
    while (!all.empty() && all.back() == ' ') all.pop_back();
    return all;
}

struct ProbeRun {
    // The probe returns 0 or -1, so 99 marks a run that left no result to read.
    int result = 99;
    unsigned long long fakeMicros = 0;
    std::string printed;
    std::vector<std::string> log;  // "I message" / "E message", tag "zigbee_check" only
    // Stays empty when the property was never set, which differs from a property reporting
    // absence.
    std::optional<std::string> info;
    std::string daemonBytes;  // from the trace, "1A C0 ..."
    std::string ncpBytes;
    std::string ncpState;
};

// gate: nullptr leaves the gate property unset. ncp: nullptr puts nothing at /dev/ttyS3.
ProbeRun runProbe(const char* gate, const ZigbeeSettings* ncp) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char dirTemplate[] = "/tmp/zigbee-probe-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string resultPath = dir + "/result";
    // A link left by an earlier run would make symlink() fail, and would give the case without a
    // coprocessor a port to open.
    unlink("/dev/ttyS3");

    // The child runs the probe and leaves its findings in the result file; the parent only reads
    // them back, so its module counters and globals stay untouched.
    const pid_t child = fork();
    if (child == 0) {
        // Set before the first property call, because the parent looks for this run's properties
        // and trace in the same directory.
        setenv("QVHW_DEVICE", dir.c_str(), 1);
        if (gate != nullptr) property_set("ro.vendor.zigbee_check_enable", gate);
        std::optional<zigbee_test::Pty> pty;
        std::optional<ZigbeeNcp> model;
        if (ncp != nullptr) {
            pty.emplace();
            // As on the board, the port has a holder besides the daemon, so the model's
            // side never reads a hang-up.
            const int holder = open(pty->slavePath.c_str(), O_RDWR | O_NOCTTY);
            // A new terminal echoes and translates bytes; raw mode stops that before the probe
            // applies its own settings.
            termios raw{};
            tcgetattr(holder, &raw);
            cfmakeraw(&raw);
            tcsetattr(holder, TCSANOW, &raw);
            // The model's reads must return once the line is drained instead of blocking the
            // single thread that also runs the probe.
            fcntl(pty->master, F_SETFL, O_NONBLOCK);
            symlink(pty->slavePath.c_str(), "/dev/ttyS3");
            model.emplace(*ncp);
            // Both pointees live in this block's optionals until _exit, so they outlast the probe
            // and the last carryLine.
            gLine.master = pty->master;
            gLine.ncp = &*model;
        }
        qvhw::LogCapture capture;
        int result = 0;
        const std::string printed =
                zigbee_test::captureStdout([&] { result = zigbee_check_module(); });
        carryLine();  // the last ACK, written just before the port was closed
        std::ofstream out(resultPath);
        // The parent reads in this same order: result, time, printed text, model state, log lines.
        // The printed text goes as hex because it may hold line breaks.
        out << result << "\n" << gFakeMicros << "\n" << hex(printed) << "\n";
        // Without a model an empty line holds the place, so the log still starts at the same line.
        out << (model ? model->stateText() : std::string("\n"));
        for (const qvhw::LogLine& line : capture.lines()) {
            if (line.tag != "zigbee_check") continue;
            out << (line.priority == ANDROID_LOG_ERROR ? "E " : "I ") << line.message << "\n";
        }
        // _exit runs no destructors, so the file must be flushed here. _exit itself keeps the
        // child from running the test program's exit handlers and flushing output buffered by the
        // parent.
        out.close();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ProbeRun run;
    std::ifstream in(resultPath);
    std::string printedHex;
    in >> run.result >> run.fakeMicros;
    // Skips the line break that >> left behind; otherwise getline would return an empty printed
    // text.
    in.ignore();
    std::getline(in, printedHex);
    run.printed = bytes(printedHex);
    std::getline(in, run.ncpState);
    for (std::string line; std::getline(in, line);) run.log.push_back(line);

    std::string value;
    if (qvhw::PropertyStore(dir).get("ro.vendor.zigbee.info", &value)) run.info = value;

    std::ifstream trace(dir + "/trace");
    for (std::string line; std::getline(trace, line);) {
        // A trace line is a stamp, a device, an event and the bytes in hex. Only "uart" lines
        // count, and each event other than "daemon->ncp" is taken as the coprocessor's side.
        std::istringstream fields(line);
        std::string stamp, device, event, rest;
        fields >> stamp >> device >> event;
        std::getline(fields, rest);
        if (device != "uart") continue;
        std::string& to = event == "daemon->ncp" ? run.daemonBytes : run.ncpBytes;
        to += (to.empty() ? "" : " ") + hex(bytes(rest));
    }
    unlink("/dev/ttyS3");
    return run;
}

ZigbeeSettings coprocessor(ZigbeeSettings::Behaviour behaviour) {
    ZigbeeSettings settings;
    settings.behaviour = behaviour;
    return settings;
}

// `frames` is how many attempts of the step go unanswered: with 1, the second attempt gets the
// reply.
ZigbeeSettings late(ZigbeeSettings::Step step, int frames) {
    ZigbeeSettings settings = coprocessor(ZigbeeSettings::Behaviour::Late);
    settings.lateStep = step;
    settings.lateFrames = frames;
    return settings;
}

struct ProbeCase {
    const char* name;
    ZigbeeSettings ncp;
    int result;
    const char* info;
    std::vector<std::string> log;
    std::string daemonBytes;
    unsigned long long fakeMicros;  // 10 ms and 1 s a poll, 1 s for getXncpInfo
};

// One poll is the 10 ms pause plus the second inside uart_recv_hand: 1,010,000 microseconds.
constexpr unsigned long long kPoll = 1010000;
constexpr unsigned long long kNoReply = 4 * 201 * kPoll;  // about 812 s

const char* kNotThere = "exist=0;COOID=0000;version=0.0.0";

TEST(ZigbeeProbe, EachCoprocessorBehaviour) {
    using B = ZigbeeSettings::Behaviour;
    using S = ZigbeeSettings::Step;
    // The low byte 0xCC stands at data offset 6, where the pseudo-random sequence 42 21 A8 54 2A
    // 15 B2 has reached 0xB2, and 0xCC ^ 0xB2 is 0x7E, the flag.
    ZigbeeSettings stuffedId;
    stuffedId.manufacturerId = 0x10CC;  // randomises to 0x7E: the answer carries 7D 5E
    // A plain success takes one poll for the reset, one for the version and one second for
    // getXncpInfo, 3.02 s in all. Reset frames use no frame number, so a late reset still leads to
    // kVersion0, while a repeated version command moves the info frame on to number 2.
    // Acknowledgements count only replies received. getXncpInfo is sent once, without further
    // attempts. Version 0x7205 prints as 7.2.5, and a short answer reads its missing version bytes
    // as 0.
    const ProbeCase cases[] = {
            {"present",
             coprocessor(B::Present),
             0,
             "exist=1;COOID=1002;version=7.2.5",
             {"I zigbee_check_module begin", "I Ncp reset success.", "I Ncp set version success.",
              "I COO manuId:1002, version:7.2.5.",
              "I set property -> exist=1;COOID=1002;version=7.2.5"},
             cat({kReset, kAck0, kVersion0, kAck1, kInfo1, kAck2}),
             2 * kPoll + 1000000},
            {"absent",
             coprocessor(B::Absent),
             -1,
             kNotThere,
             {"I zigbee_check_module begin", "E Ncp reset error.", "I zigbee not exist",
              std::string("I set property -> ") + kNotThere},
             cat({kReset, kReset, kReset, kReset}),
             kNoReply},
            {"answers the reset only",
             coprocessor(B::ResetOnly),
             -1,
             kNotThere,
             {"I zigbee_check_module begin", "I Ncp reset success.", "E Ncp set version error.",
              "I zigbee not exist", std::string("I set property -> ") + kNotThere},
             cat({kReset, kAck0, kVersion0, kVersion1, kVersion2, kVersion3}),
             kPoll + kNoReply},
            {"answers reset and version only",
             coprocessor(B::ResetVersion),
             -1,
             kNotThere,
             {"I zigbee_check_module begin", "I Ncp reset success.", "I Ncp set version success.",
              "E COO error.", "I zigbee not exist", std::string("I set property -> ") + kNotThere},
             cat({kReset, kAck0, kVersion0, kAck1, kInfo1}),
             2 * kPoll + 1000000},
            {"4-byte frame ahead of each answer",
             coprocessor(B::AckFirst),
             0,
             "exist=1;COOID=1002;version=7.2.5",
             {"I zigbee_check_module begin", "I Ncp reset success.", "I Ncp set version success.",
              "I COO manuId:1002, version:7.2.5.",
              "I set property -> exist=1;COOID=1002;version=7.2.5"},
             cat({kReset, kAck0, kVersion0, kAck1, kInfo1, kAck2}),
             2 * kPoll + 1000000},
            {"short answer",
             coprocessor(B::Short),
             0,
             "exist=1;COOID=1002;version=0.0.0",
             {"I zigbee_check_module begin", "I Ncp reset success.", "I Ncp set version success.",
              "I COO manuId:1002, version:0.0.0.",
              "I set property -> exist=1;COOID=1002;version=0.0.0"},
             cat({kReset, kAck0, kVersion0, kAck1, kInfo1, kAck2}),
             2 * kPoll + 1000000},
            {"reset answered on the second attempt",
             late(S::Reset, 1),
             0,
             "exist=1;COOID=1002;version=7.2.5",
             {"I zigbee_check_module begin", "I Ncp reset success.", "I Ncp set version success.",
              "I COO manuId:1002, version:7.2.5.",
              "I set property -> exist=1;COOID=1002;version=7.2.5"},
             cat({kReset, kReset, kAck0, kVersion0, kAck1, kInfo1, kAck2}),
             201 * kPoll + 2 * kPoll + 1000000},
            {"version answered on the second attempt",
             late(S::Version, 1),
             0,
             "exist=1;COOID=1002;version=7.2.5",
             {"I zigbee_check_module begin", "I Ncp reset success.", "I Ncp set version success.",
              "I COO manuId:1002, version:7.2.5.",
              "I set property -> exist=1;COOID=1002;version=7.2.5"},
             cat({kReset, kAck0, kVersion0, kVersion1, kAck1, kInfo2, kAck2}),
             kPoll + 201 * kPoll + kPoll + 1000000},
            {"answer with a stuffed byte",
             stuffedId,
             0,
             "exist=1;COOID=10cc;version=7.2.5",
             {"I zigbee_check_module begin", "I Ncp reset success.", "I Ncp set version success.",
              "I COO manuId:10cc, version:7.2.5.",
              "I set property -> exist=1;COOID=10cc;version=7.2.5"},
             cat({kReset, kAck0, kVersion0, kAck1, kInfo1, kAck2}),
             2 * kPoll + 1000000},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = runProbe("true", &c.ncp);
        EXPECT_EQ(run.result, c.result);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(run.info.has_value());
        EXPECT_EQ(*run.info, c.info);
        EXPECT_EQ(run.log, c.log);
        EXPECT_EQ(run.daemonBytes, c.daemonBytes);
        // The exact time also shows the number of polls: one poll too many or too few would change
        // it.
        EXPECT_EQ(run.fakeMicros, c.fakeMicros);
        EXPECT_EQ(run.printed, "");
        // The model found every frame well formed.
        EXPECT_NE(run.ncpState.find("naks_sent=0 "), std::string::npos) << run.ncpState;
    }
}

TEST(ZigbeeProbe, AnswerWithAStuffedByteIsReadUnstuffed) {
    ZigbeeSettings settings;
    settings.manufacturerId = 0x10CC;
    const ProbeRun run = runProbe("true", &settings);
    // The getXncpInfo answer as it crossed the line: 0xCC randomised to 0x7E, sent stuffed.
    EXPECT_NE(run.ncpBytes.find("7D 5E"), std::string::npos) << run.ncpBytes;
    EXPECT_EQ(run.info.value_or(""), "exist=1;COOID=10cc;version=7.2.5");
}

TEST(ZigbeeProbe, GateOffMeansNoSerialAccessAndNoProperty) {
    // A working coprocessor is on the line, so the silence below can come only from the gate.
    const ZigbeeSettings present;
    // The gate compares with exactly "true", so "TRUE" and "1" leave it shut, and an unset
    // property falls back to "false".
    for (const char* gate : {"TRUE", "false", "1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(gate ? gate : "unset");
        const ProbeRun run = runProbe(gate, &present);
        EXPECT_EQ(run.result, 0);
        EXPECT_FALSE(run.info.has_value());
        EXPECT_EQ(run.log, std::vector<std::string>{"I zigbee_check_module skip check zigbee"});
        EXPECT_EQ(run.daemonBytes, "");
        EXPECT_EQ(run.ncpBytes, "");
        EXPECT_EQ(run.fakeMicros, 0u);
    }
}

TEST(ZigbeeProbe, PortSetUpFailureStillPublishesAbsence) {
    // With no model nothing exists at /dev/ttyS3, so open() fails. The property is written after
    // both branches and therefore still reports absence, but "zigbee not exist" is logged only
    // when the port was set up.
    const ProbeRun run = runProbe("true", nullptr);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.printed, "Serial port open failed:No such file or directory\r\n");
    EXPECT_EQ(run.log, (std::vector<std::string>{"I zigbee_check_module begin",
                                                 "I ezspSetupSerialPort init error.",
                                                 std::string("I set property -> ") + kNotThere}));
    EXPECT_EQ(run.info.value_or("unset"), kNotThere);
    // The probe gives up before its first wait.
    EXPECT_EQ(run.fakeMicros, 0u);
}

}  // namespace
