// qvhwctl: the command-line client of a board instance (verbs in this folder's files).
#include <cstdio>
#include <cstring>

#include "Command.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        qvhwctl::printUsage(stderr);
        return 1;
    }
    const qvhwctl::Command* command = qvhwctl::findCommand(argv[1]);
    if (command == nullptr) {
        qvhwctl::printUsage(stderr);
        return 1;
    }
    return command->fn(argc - 1, argv + 1);
}
