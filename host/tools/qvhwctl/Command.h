// qvhwctl's verbs: each source file of this folder registers the verbs it serves.
#pragma once

#include <string>

namespace qvhwctl {

// A verb's entry: argv[0] is the verb itself; the device (QVHW_DEVICE) is already set
// from --device or the default instance. Returns the process exit code.
using CommandFn = int (*)(int argc, char** argv);

struct Command {
    const char* verb;
    const char* usage;  // one line for the usage text, e.g. "led get-color ID"
    CommandFn fn;
};

// Registers a verb at static-initialisation time (see QVHWCTL_COMMAND).
struct CommandRegistrar {
    explicit CommandRegistrar(const Command& command);
};

const Command* findCommand(const std::string& verb);
void printUsage(FILE* out);

}  // namespace qvhwctl

#define QVHWCTL_CONCAT_(a, b) a##b
#define QVHWCTL_CONCAT(a, b) QVHWCTL_CONCAT_(a, b)
// QVHWCTL_COMMAND("led", "led set-color ID RGB | ...", ledMain);
#define QVHWCTL_COMMAND(verb, usage, fn)                     \
    static const ::qvhwctl::CommandRegistrar QVHWCTL_CONCAT( \
            gRegistrar_, __LINE__)(::qvhwctl::Command{verb, usage, fn})
