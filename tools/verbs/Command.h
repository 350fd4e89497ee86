// The verbs of qvhwctl and of the board's own commands: each source file registers the
// verbs it serves, and what every verb shares: its usage text, the exit codes, the
// instance folder, and who runs it (qvhwctl on the host, or a command in the board).
#pragma once

#include <cstdio>
#include <string>

namespace qvhwctl {

// A verb's entry: argv[0] is the verb itself; the device (QVHW_DEVICE) is already set
// from --device or the default instance, and "-h"/"--help" as the first argument has
// already been answered with the usage. Returns the process exit code.
using CommandFn = int (*)(int argc, char** argv);

struct Command {
    const char* verb;
    // The verb's forms, one a line, each without "qvhwctl " ("led get-color ID\nled ...").
    const char* usage;
    // What `qvhwctl help VERB` adds below the forms ("" for nothing).
    const char* details;
    CommandFn fn;
    // False for a verb that tools use and users do not (left out of the usage list).
    bool listed = true;
};

// The exit codes of the typed verbs (list, check and call keep the service tool's).
enum Exit : int {
    kExitOk = 0,            // the call went through and the service answered a success
    kExitFailed = 1,        // no board, no service, or the transaction failed
    kExitUsage = 2,         // a wrong argument
    kExitAnswerFailed = 3,  // the service answered a failure value
};

// Registers a verb at static-initialisation time (see QVHWCTL_COMMAND).
struct CommandRegistrar {
    explicit CommandRegistrar(const Command& command);
};

const Command* findCommand(const std::string& verb);
// Every listed verb's forms, the global options and the exit codes.
void printUsage(FILE* out);
// One verb's forms and details.
void printVerbUsage(const Command& command, FILE* out);

// "qvhwctl: VERB: WHY" and the verb's usage on stderr; answers kExitUsage.
int usageError(const char* verb, const std::string& why);
// Prints "qvhwctl: TEXT" (a newline added) on stderr; in a board command, "NAME: TEXT",
// or TEXT alone when it starts with the command's name already (a verb's "getprop: ...").
void error(const std::string& text);

// The board's own commands (/system/bin/service, getprop, ...) run these verbs as the
// platform's tools: runBoardCommand() names the command, after which messages and usage
// forms carry its name instead of qvhwctl's.
bool inBoardCommand();
// What a verb's usage line starts with: "qvhwctl [--device DIR]", or the board
// command's name ("service").
std::string usageName();
// How a message names another verb to run: "qvhwctl logcat", or "logcat" in the board.
std::string toolCommand(const std::string& verb);
// The board command NAME (service, getprop, setprop, logcat, dumpsys, cmd) with its
// arguments (argv[0] the command): runs the verb of its name (service: the verb its first
// argument names) on the board that QVHW_DEVICE names, as every board process finds it.
// Answers the exit code.
int runBoardCommand(const char* name, int argc, char** argv);

// The instance folder (QVHW_DEVICE), and the advice that ends every "no board" message.
std::string instanceDir();
std::string noBoardHint();

// The one "no board" check of every verb that needs a running board: false at once after
// "qvhwctl: VERB: no board runs in DIR: ..." when nothing runs there (no board holds the
// instance and no service manager answers). A board that is still booting runs.
bool requireBoard(const std::string& verb);

// "--timeout S": whole seconds, 0 or more.
bool parseTimeout(const std::string& text, int* seconds);

}  // namespace qvhwctl

#define QVHWCTL_CONCAT_(a, b) a##b
#define QVHWCTL_CONCAT(a, b) QVHWCTL_CONCAT_(a, b)
// QVHWCTL_COMMAND({"led", "led get-color ID\n...", "details", ledMain});
#define QVHWCTL_COMMAND(...)                                 \
    static const ::qvhwctl::CommandRegistrar QVHWCTL_CONCAT( \
            gRegistrar_, __LINE__)(::qvhwctl::Command __VA_ARGS__)
