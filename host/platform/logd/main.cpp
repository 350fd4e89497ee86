// logd: the board's log daemon for the instance named by QVHW_DEVICE.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <string>

#include "LogDaemon.h"

int main(int argc, char** argv) {
    qvhw::logd::Options options;
    const char* device = getenv("QVHW_DEVICE");
    options.device = device != nullptr ? device : "";
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        unsigned long value = 0;
        char* end = nullptr;
        if (i + 1 < argc) value = strtoul(argv[i + 1], &end, 10);
        const bool hasValue = end != nullptr && end != argv[i + 1] && *end == '\0' && value >= 1 &&
                              value <= (1u << 20);
        if (arg == "--buffer-kb" && hasValue) {
            options.bufferSize = size_t(value) * 1024;
        } else if (arg == "--file-kb" && hasValue) {
            options.fileLimit = size_t(value) * 1024;
        } else if (arg == "--files" && hasValue) {
            options.fileKeep = value;
        } else {
            fprintf(stderr,
                    "usage: logd [--buffer-kb N] [--file-kb N] [--files N] (QVHW_DEVICE=DIR)\n");
            return 2;
        }
    }
    if (options.device.empty()) {
        fprintf(stderr, "logd: no instance: set QVHW_DEVICE to the board's folder\n");
        return 2;
    }
    qvhw::logd::LogDaemon daemon(options);
    std::string error;
    if (!daemon.start(&error)) {
        fprintf(stderr, "logd: %s\n", error.c_str());
        return 1;
    }
    daemon.run();
    return 1;
}
