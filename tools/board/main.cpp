// One of the board's platform commands (/system/bin/service, getprop, setprop, logcat,
// dumpsys, cmd): the verb of its name, the same code as qvhwctl's.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Command.h"

#if defined(__SANITIZE_ADDRESS__)
#define QVHW_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVHW_LEAK_CHECK_AT_EXIT 1
#endif
#endif

int main(int argc, char** argv) {
    const int code = qvhwctl::runBoardCommand(QVHW_BOARD_COMMAND, argc, argv);
#ifdef QVHW_LEAK_CHECK_AT_EXIT
    // The daemon's sandbox shows its first processes only in /proc (beside the board's
    // device tree), and the leak check at exit reads /proc/PID/task: in a command started
    // there later (qvhwctl shell) it fails the command. There the command ends without
    // it; its leaks are checked where /proc shows it (adb's shell, tools/verbs/tests).
    if (access(("/proc/" + std::to_string(getpid()) + "/task").c_str(), R_OK) != 0) {
        fflush(nullptr);
        _exit(code);
    }
#endif
    return code;
}
