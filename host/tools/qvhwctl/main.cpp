// qvhwctl: the command-line client of a board instance (verbs in this folder's files).
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Command.h"

namespace {

// "--device DIR" or "--device=DIR" before the verb; returns the verb's index in argv.
int parseGlobalOptions(int argc, char** argv, const char** device) {
    int i = 1;
    while (i < argc) {
        if (strcmp(argv[i], "--device") == 0) {
            if (i + 1 >= argc) return -1;
            *device = argv[i + 1];
            i += 2;
        } else if (strncmp(argv[i], "--device=", 9) == 0) {
            *device = argv[i] + 9;
            ++i;
        } else {
            break;
        }
    }
    return i;
}

}  // namespace

int main(int argc, char** argv) {
    const char* device = nullptr;
    int verbIndex = parseGlobalOptions(argc, argv, &device);
    if (verbIndex < 0 || verbIndex >= argc) {
        qvhwctl::printUsage(stderr);
        return 1;
    }
    if (strcmp(argv[verbIndex], "-h") == 0 || strcmp(argv[verbIndex], "--help") == 0) {
        qvhwctl::printUsage(stdout);
        return 0;
    }
    // The instance: --device, else QVHW_DEVICE, else the one `./qvhw run` starts. Every
    // layer below (binder, properties, log) finds it through QVHW_DEVICE.
    if (device != nullptr) {
        setenv("QVHW_DEVICE", device, 1);
    } else if (getenv("QVHW_DEVICE") == nullptr || getenv("QVHW_DEVICE")[0] == '\0') {
        setenv("QVHW_DEVICE", QVHW_DEFAULT_DEVICE, 1);
    }
    const qvhwctl::Command* command = qvhwctl::findCommand(argv[verbIndex]);
    if (command == nullptr) {
        fprintf(stderr, "qvhwctl: unknown verb '%s'\n", argv[verbIndex]);
        qvhwctl::printUsage(stderr);
        return 1;
    }
    return command->fn(argc - verbIndex, argv + verbIndex);
}
