// The soak scenarios' shared pieces (Soak.h).
#include "Soak.h"

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "KeyEvent.h"
#include "ResidentSize.h"
#include "ServiceDump.h"
#include "WaitUntil.h"

namespace qvhw {
namespace soak {

using namespace qvhw::e2e;

// Sets up the simulated board for a soak run, measures its daemon from outside and keeps the tally
// of missed targets. soakBoard() describes the board, startBoard() brings it up and stopAndCheck()
// ends it and judges the exit. In between, forkClientImpl() makes the processes that speak binder,
// while figures() reads the daemon through its pid and a service dump. Verdicts go through
// target(), whose process-wide count decides the program's exit code.
const char* const kHardwareInfo = "com.qv.hardwareInfo.IHardwareInfoService";
const char* const kRgbLeds = "com.qv.rgbleds.IRgbLedsService";
const char* const kShell = "com.qv.shell.IShellService";
const char* const kRadioKey = "radiokey_service";
const char* const kLongEffect = "/vendor/etc/leds/soak_long.xml";

namespace {

// Ordinary memory, not shared: a miss counted inside a forked child would stay in that child's
// copy, so targets must be judged in the driver.
int gMissed = 0;

// Every LED through four colours: 256 data writes to the driver per load.
std::string longEffect() {
    std::string xml =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<effect loop=\"1\" interval=\"50\" duration=\"0\">\n";
    const char* colours[] = {"ff0000", "00ff00", "0000ff", "000000"};
    for (int led = 0; led < kLeds; ++led) {
        xml += "    <led id=\"" + std::to_string(led) + "\">\n";
        for (int step = 0; step < 4; ++step) {
            xml += "        <eff id=\"" + std::to_string(step) + "\" s=\"1\">" + colours[step] +
                   "</eff>\n";
        }
        xml += "    </led>\n";
    }
    return xml + "</effect>\n";
}

}  // namespace

BoardRecipe soakBoard() {
    BoardRecipe recipe;
    recipe.props = {"ro.vendor.433_check_enable=true", "ro.vendor.zigbee_check_enable=false"};
    recipe.hardware =
            "[leds]\ncount = " + std::to_string(kLeds) +
            "\nmax_brightness = 255\n[radiokey]\nchip_status = " + std::to_string(kChipStatus) +
            "\nrssi_dbm = " + std::to_string(kRssi) + "\n";
    // The key drops the leading slash, giving "vendor/etc/leds/soak_long.xml", while clients keep
    // using the absolute kLongEffect.
    recipe.files[std::string(kLongEffect).substr(1)] = longEffect();
    return recipe;
}

bool startBoard(Board& board) {
    testing::AssertionResult up = board.start({kHardwareInfo, kRgbLeds, kShell, kRadioKey});
    if (!up) {
        fprintf(stderr, "soak: the board did not start: %s\n", up.message());
        return false;
    }
    // Running services alone do not show that the chip is set up, so its trace line is awaited too
    // before a caller may rely on it.
    if (!board.waitForTrace("chip radiokey_init")) {
        fprintf(stderr, "soak: the radio key chip was never set up\n%s\n",
                board.diagnostics().c_str());
        return false;
    }
    return true;
}

bool stopAndCheck(Board& board, const std::string& scenario) {
    // Stop before the log is read: a leak report is written only while the process exits.
    const int code = board.stop(15000);
    std::string reports;
    int count = 0;
    std::vector<std::string> all = board.log();
    for (const std::string& line : lines(board.output())) all.push_back(line);
    for (const std::string& line : all) {
        if (line.find("Sanitizer") == std::string::npos &&
            line.find("runtime error") == std::string::npos) {
            continue;
        }
        // Every match is counted but only the first five are quoted, cut to 200 characters: 12
        // matches give "12 sanitizer lines" and five of them.
        if (++count <= 5) reports += "\n  " + line.substr(0, 200);
    }
    return target(scenario + ": the board stops with exit code 0, no sanitizer report in its log",
                  code == 0 && count == 0,
                  "exit code " + std::to_string(code) + ", " + std::to_string(count) +
                          " sanitizer lines" + reports);
}

pid_t daemonPid(const Board& board) {
    std::vector<pid_t> pids = boardProcesses(board.runDir(), "qvhwd");
    // Several matches are refused just like none, since figures of the wrong process would be
    // misleading.
    return pids.size() == 1 ? pids[0] : -1;
}

long binderFiles(const std::string& runDir) {
    return folderEntries(runDir + "/binder");
}

pid_t forkClientImpl(const std::string& runDir, void (*run)(void*), void* arg) {
    // A child must not print what the driver has buffered (a sanitizer's exit flushes it).
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl(). If it died between fork()
        // and there, the child already has another parent and must leave by itself.
        if (getppid() != parent) _exit(1);
        setenv("QVHW_DEVICE", runDir.c_str(), 1);
        run(arg);
        // _exit skips the exit handlers and stdio buffers inherited from the driver, so a body
        // that prints has to flush its own output.
        _exit(0);
    }
    // The driver gets the child's pid, which it has to reap, or -1 when fork() failed.
    return pid;
}

long registrySize(const std::string& runDir) {
    const std::string out = e2e::serviceDump(runDir, kRadioKey);
    const std::string prefix = "registered callbacks: ";
    // The prefix must open the dump: "registered callbacks: 640" gives 640, while an empty or
    // different answer gives -1, distinct from an empty registry's 0.
    if (out.compare(0, prefix.size(), prefix) != 0) return -1;
    return atol(out.c_str() + prefix.size());
}

Figures figures(const Board& board, pid_t daemon) {
    Figures f;
    // The dump is a client of the daemon: its link is closed a moment after it ends, and
    // is no descriptor of the daemon's own.
    const long fdsBefore = descriptors(daemon);
    f.registry = registrySize(board.runDir());
    // The result is ignored: after 500 ms the figures are taken anyway, and the descriptor count
    // may then still include the dump's link.
    qvhwtest::waitUntil([&] { return descriptors(daemon) <= fdsBefore; },
                        std::chrono::milliseconds(500));
    f.rssKb = rssKb(daemon);
    f.fds = descriptors(daemon);
    f.threads = threads(daemon);
    f.binderFiles = binderFiles(board.runDir());
    return f;
}

void printFigures(const std::vector<std::string>& columns, const std::vector<Figures>& values) {
    printf("  %-22s", "");
    for (const std::string& c : columns) printf(" %12s", c.c_str());
    printf("\n");
    struct Row {
        const char* name;
        long Figures::*field;
    };
    const Row rows[] = {{"qvhwd RSS (kB)", &Figures::rssKb},
                        {"qvhwd descriptors", &Figures::fds},
                        {"qvhwd threads", &Figures::threads},
                        {"registered callbacks", &Figures::registry},
                        {"files in binder/", &Figures::binderFiles}};
    for (const Row& row : rows) {
        printf("  %-22s", row.name);
        // Values are matched to the headings by position alone, so both vectors need the same
        // length and order.
        for (const Figures& f : values) printf(" %12ld", f.*row.field);
        printf("\n");
    }
}

bool target(const std::string& what, bool met, const std::string& detail) {
    printf("target %s: %s: %s\n", what.c_str(), detail.c_str(), met ? "met" : "MISSED");
    fflush(stdout);
    gMissed += !met;
    return met;
}

void rssTarget(const std::string& what, bool met, const std::string& detail) {
    if (qvhwtest::residentSizeMeaningful()) {
        target(what, met, detail);
        return;
    }
    printf("target %s: %s: not judged in a sanitizer build\n", what.c_str(), detail.c_str());
    fflush(stdout);
}

int missedTargets() {
    return gMissed;
}

void* sharedMemory(size_t bytes) {
    // MAP_SHARED lets the driver see what children write after a fork; a private mapping would
    // give each its own copy. It must therefore be made before forking.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("soak: mmap");
        exit(3);
    }
    return p;
}

android::binder::Status CountingCallback::onClick(int32_t value1, int32_t, int32_t, int32_t) {
    // Keys outside 0 to 4095 are dropped, as they would write past the array. The increment is
    // atomic because several client processes may count in the same slot.
    if (mCounts != nullptr && value1 >= 0 && value1 < kKeys) mCounts[value1]++;
    return android::binder::Status::ok();
}

bool sendKey(const Board& board, int n) {
    return simchip::sendEvent(board.runDir(), simchip::Event{{n, 0, 0}, true, -40}, true) == 0;
}

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so that a 32-bit time_t cannot overflow: 3 s and 500 ns give
    // 3000000500.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double quantile(std::vector<float>& v, double p) {
    if (v.empty()) return 0;
    // With 100 values, p = 0.5 picks index 50; p = 1 would give 100 and is held at 99.
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size())));
    // Only the element at this index has to be in its sorted place, which is cheaper than a full
    // sort.
    std::nth_element(v.begin(), v.begin() + long(at), v.end());
    return v[at];
}

}  // namespace soak
}  // namespace qvhw
