// The verbs' registry, usage texts and the messages every verb shares, and the board's
// own commands' entry.
#include "Command.h"

#include "ParseNumber.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace qvhwctl {
namespace {

// The board command that runs the verbs; empty in qvhwctl.
std::string gBoardCommand;

std::vector<Command>& registry() {
    static std::vector<Command> commands;
    return commands;
}

void printForms(const Command& c, FILE* out, const char* first, const char* next) {
    std::istringstream forms(c.usage);
    bool firstLine = true;
    for (std::string line; std::getline(forms, line); firstLine = false) {
        // In the board a command runs its verb of the same name ("getprop [NAME]"), or
        // the one its first argument names ("service list").
        std::string prefix = "qvhwctl ";
        if (!gBoardCommand.empty()) {
            prefix = line.compare(0, gBoardCommand.size(), gBoardCommand) == 0
                             ? ""
                             : gBoardCommand + " ";
        }
        fprintf(out, "%s%s%s\n", firstLine ? first : next, prefix.c_str(), line.c_str());
    }
}

// The order of the usage list: the platform's tools first, then the board's services.
int listRank(const Command& c) {
    static const char* const kOrder[] = {
            "list", "check",          "call",   "getprop", "setprop", "logcat",   "dumpsys",
            "cmd",  "wait-for-board", "hwinfo", "led",     "shell",   "radiokey", "sim"};
    int rank = 0;
    for (const char* verb : kOrder) {
        if (strcmp(verb, c.verb) == 0) return rank;
        ++rank;
    }
    return rank;
}

}  // namespace

CommandRegistrar::CommandRegistrar(const Command& command) {
    registry().push_back(command);
}

const Command* findCommand(const std::string& verb) {
    for (const Command& c : registry()) {
        if (verb == c.verb) return &c;
    }
    return nullptr;
}

void printUsage(FILE* out) {
    fprintf(out,
            "usage: qvhwctl [--device DIR] [--as USER[:GROUP]] [--timeout S] VERB [ARGS...]\n"
            "       qvhwctl help [VERB] | --help | --version\n"
            "\n"
            "The instance is --device DIR, else $QVHW_DEVICE, else the one ./qvhw run starts.\n"
            "--as enters the running board as one of its users (shell, system, 2000, ...);\n"
            "only the user who started the board, or root, may. Without it the caller is\n"
            "the board's root when it started the board, and a stranger to it otherwise.\n"
            "A verb that calls the board's services waits for a board that is still booting\n"
            "(saying what start-up waits for) at most S seconds (--timeout S, default 60);\n"
            "where no board runs it fails at once.\n"
            "VERB -h or help VERB shows a verb's usage.\n"
            "\n");
    std::vector<Command> listed;
    for (const Command& c : registry()) {
        if (c.listed) listed.push_back(c);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Command& a, const Command& b) { return listRank(a) < listRank(b); });
    for (const Command& c : listed) printForms(c, out, "  ", "  ");
    fprintf(out,
            "\n"
            "Exit status:\n"
            "  0  the call went through and the service answered a success\n"
            "  1  no board or service, the board did not finish booting in time, or the\n"
            "     transaction failed\n"
            "  2  a wrong argument (the verb's usage is printed)\n"
            "  3  the service answered a failure value (false, 0, a negative chip status,\n"
            "     an effect file the daemon could not load)\n"
            "  shell exits with the command's own status; list, check and call keep the\n"
            "  platform's service tool's codes (10: usage or missing service, 20: no service\n"
            "  manager, 1: a failed transaction).\n");
}

void printVerbUsage(const Command& command, FILE* out) {
    printForms(command, out, "usage: ", "       ");
    if (command.details[0] != '\0') fprintf(out, "\n%s", command.details);
}

int usageError(const char* verb, const std::string& why) {
    error(std::string(verb) + ": " + why);
    const Command* command = findCommand(verb);
    if (command != nullptr) printVerbUsage(*command, stderr);
    return kExitUsage;
}

void error(const std::string& text) {
    if (gBoardCommand.empty()) {
        fprintf(stderr, "qvhwctl: %s\n", text.c_str());
    } else if (text.compare(0, gBoardCommand.size() + 2, gBoardCommand + ": ") == 0) {
        fprintf(stderr, "%s\n", text.c_str());
    } else {
        fprintf(stderr, "%s: %s\n", gBoardCommand.c_str(), text.c_str());
    }
}

bool inBoardCommand() {
    return !gBoardCommand.empty();
}

std::string usageName() {
    return gBoardCommand.empty() ? "qvhwctl [--device DIR]" : gBoardCommand;
}

std::string toolCommand(const std::string& verb) {
    return gBoardCommand.empty() ? "qvhwctl " + verb : verb;
}

int runBoardCommand(const char* name, int argc, char** argv) {
    gBoardCommand = name;
    const char* device = getenv("QVHW_DEVICE");
    if (device == nullptr || device[0] == '\0') {
        error("no board here: QVHW_DEVICE names none (run it in the board: adb shell, or "
              "qvhwctl for the host's side)");
        return kExitFailed;
    }
    std::string verb = name;
    int skip = 0;
    // service's verbs are qvhwctl's list, check and call; its usage code is 10.
    if (verb == "service") {
        const bool help = argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "-?") == 0);
        const bool known =
                argc >= 2 && (strcmp(argv[1], "list") == 0 || strcmp(argv[1], "check") == 0 ||
                              strcmp(argv[1], "call") == 0);
        if (!known) {
            if (argc >= 2 && !help) fprintf(stderr, "service: Unknown command %s\n", argv[1]);
            // The three verbs' forms under one "usage:", their shared details once.
            const char* lead = "usage: ";
            for (const char* v : {"list", "check", "call"}) {
                printForms(*findCommand(v), stderr, lead, "       ");
                lead = "       ";
            }
            fprintf(stderr, "\n%s", findCommand("call")->details);
            return help ? kExitOk : 10;
        }
        verb = argv[1];
        skip = 1;
    }
    const Command* command = findCommand(verb);
    if (command == nullptr) {
        error("this command runs no verb of its name");
        return kExitFailed;
    }
    if (argc > skip + 1 &&
        (strcmp(argv[skip + 1], "-h") == 0 || strcmp(argv[skip + 1], "--help") == 0)) {
        printVerbUsage(*command, stdout);
        return kExitOk;
    }
    return command->fn(argc - skip, argv + skip);
}

std::string instanceDir() {
    const char* dir = getenv("QVHW_DEVICE");
    return dir != nullptr ? dir : "";
}

std::string noBoardHint() {
    return "start one with ./qvhw run, or name a running board's folder with --device DIR";
}

bool parseTimeout(const std::string& text, int* seconds) {
    return qvhw::parseInteger(text, seconds, 0, 24 * 3600 * 365);
}

}  // namespace qvhwctl
