// qvhwemu: runs one simulated board in the foreground (host/sim/emu/README.md).
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Emulator.h"
#include "Panel.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: qvhwemu [--run-dir DIR] [--time-rate N] [--panel [ADDR:]PORT]\n"
            "               [--adb [ADDR:]PORT] [--adb-key FILE] BOARD_DIR\n"
            "  --run-dir DIR   keep the instance in DIR (reused across runs: persist/ is\n"
            "                  kept, everything else reset); default: a fresh temp folder\n"
            "  --time-rate N   run the daemon's clock N times faster (faketime)\n"
            "  --panel [ADDR:]PORT  serve the browser panel (docs/panel.md) on PORT, or the\n"
            "                  next free one of ten (0: any); ADDR defaults to 127.0.0.1, and\n"
            "                  any other address is warned about: the panel changes the board\n"
            "  --adb [ADDR:]PORT  adbd's port (adb connect ADDR:PORT): PORT or the next free\n"
            "                  one of ten, 0 (the default) any; ADDR 127.0.0.1 unless given,\n"
            "                  any other address warned about\n"
            "  --adb-key FILE  the adb public key adbd trusts (default ~/.android/adbkey.pub)\n");
}

bool validRate(const std::string& rate) {
    char* end = nullptr;
    double value = strtod(rate.c_str(), &end);
    // The end check refuses trailing text such as "10x". NaN fails both comparisons and infinity
    // the upper one, while "0.5" and "1e3" pass.
    return !rate.empty() && *end == '\0' && value > 0 && value <= 100000;
}

}  // namespace

int main(int argc, char** argv) {
    qvhw::emu::Options options;
    options.buildDir = QVHW_BINARY_DIR;
    options.pageDir = QVHW_PANEL_DIR;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--run-dir" || arg == "--time-rate") && i + 1 < argc) {
            (arg == "--run-dir" ? options.runDir : options.timeRate) = argv[++i];
        } else if (arg == "--panel" && i + 1 < argc) {
            options.panel = argv[++i];
        } else if (arg == "--adb" && i + 1 < argc) {
            options.adb = argv[++i];
        } else if (arg == "--adb-key" && i + 1 < argc) {
            options.adbKey = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && options.boardDir.empty()) {
            options.boardDir = arg;
        } else {
            usage();
            return 2;
        }
    }
    if (options.boardDir.empty()) {
        usage();
        return 2;
    }
    if (!options.timeRate.empty() && !validRate(options.timeRate)) {
        fprintf(stderr, "qvhwemu: --time-rate wants a positive number, not '%s'\n",
                options.timeRate.c_str());
        return 2;
    }
    qvhw::emu::PanelAddress panel;
    std::string error;
    if (!options.panel.empty() && !qvhw::emu::parsePanelAddress(options.panel, &panel, &error)) {
        fprintf(stderr, "qvhwemu: %s\n", error.c_str());
        return 2;
    }
    // Signals are taken from a signalfd by the main loop. The mask is set before any
    // thread starts so that every thread inherits it; children get it cleared.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        perror("qvhwemu: signalfd");
        return 1;
    }
    qvhw::emu::Emulator emulator(options);
    return emulator.run(signalFd);
}
