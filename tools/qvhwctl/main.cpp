// qvhwctl: the command-line client of a board instance (verbs in this folder's files).
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Board.h"
#include "Command.h"

namespace {

bool isHelp(const char* arg) {
    return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvhwctl;
    const char* device = nullptr;
    int i = 1;
    // "--device DIR" or "--device=DIR", "--timeout S" or "--timeout=S" before the verb.
    for (; i < argc; ++i) {
        const char* timeout = nullptr;
        if (strcmp(argv[i], "--device") == 0) {
            if (i + 1 >= argc) {
                error("--device needs a folder");
                printUsage(stderr);
                return kExitUsage;
            }
            device = argv[++i];
        } else if (strncmp(argv[i], "--device=", 9) == 0) {
            device = argv[i] + 9;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeout = argv[++i];
        } else if (strncmp(argv[i], "--timeout=", 10) == 0) {
            timeout = argv[i] + 10;
        } else if (strcmp(argv[i], "--timeout") == 0) {
            error("--timeout needs whole seconds");
            printUsage(stderr);
            return kExitUsage;
        } else {
            break;
        }
        int seconds = 0;
        if (timeout != nullptr && !parseTimeout(timeout, &seconds)) {
            error(std::string("--timeout takes whole seconds: '") + timeout + "'");
            printUsage(stderr);
            return kExitUsage;
        }
        if (timeout != nullptr) setWaitSeconds(seconds);
    }
    if (i >= argc) {
        printUsage(stderr);
        return kExitUsage;
    }
    const std::string verb = argv[i];
    if (isHelp(argv[i]) || (verb == "help" && i + 1 >= argc)) {
        printUsage(stdout);
        return kExitOk;
    }
    if (verb == "--version") {
        printf("qvhwctl %s\n", QVHW_VERSION);
        return kExitOk;
    }
    if (verb == "help") {
        const Command* command = findCommand(argv[i + 1]);
        if (command == nullptr || i + 2 < argc) {
            error(std::string("help: no verb '") + argv[i + 1] + "'");
            printUsage(stderr);
            return kExitUsage;
        }
        printVerbUsage(*command, stdout);
        return kExitOk;
    }
    const Command* command = findCommand(verb);
    if (command == nullptr) {
        error("unknown verb '" + verb + "'");
        printUsage(stderr);
        return kExitUsage;
    }
    if (i + 1 < argc && isHelp(argv[i + 1])) {
        printVerbUsage(*command, stdout);
        return kExitOk;
    }
    // The instance: --device, else QVHW_DEVICE, else the one `./qvhw run` starts. Every
    // layer below (binder, properties, log) finds it through QVHW_DEVICE.
    if (device != nullptr) {
        setenv("QVHW_DEVICE", device, 1);
    } else if (getenv("QVHW_DEVICE") == nullptr || getenv("QVHW_DEVICE")[0] == '\0') {
        setenv("QVHW_DEVICE", QVHW_DEFAULT_DEVICE, 1);
    }
    return command->fn(argc - i, argv + i);
}
