// qvhwctl: the command-line client of a board instance (verbs in this folder's files).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Board.h"
#include "BoardEntry.h"
#include "BoardUsers.h"
#include "Command.h"

namespace {

bool isHelp(const char* arg) {
    return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0;
}

// "USER[:GROUP]", by the board's names (shell) or numbers (2000); the group is the
// user's own when not given.
bool parseBoardUser(const std::string& text, unsigned* uid, unsigned* gid) {
    const size_t colon = text.find(':');
    if (!qvhw::boardUserId(text.substr(0, colon), uid)) return false;
    if (colon == std::string::npos) {
        *gid = *uid;
        return true;
    }
    return qvhw::boardUserId(text.substr(colon + 1), gid);
}

// Joins the running board as one of its users, the way a board's own shell runs as one:
// qvhwemu hands the board's user namespace only to the user who runs the board and to root.
int enterAs(const std::string& as) {
    using namespace qvhwctl;
    unsigned uid = 0, gid = 0;
    if (!parseBoardUser(as, &uid, &gid)) {
        error("--as: '" + as +
              "' is no board user (a name such as shell or system, or a uid "
              "below 65534, optionally :GROUP)");
        return kExitUsage;
    }
    std::string why;
    qvhw::BoardEntry entry;
    if (!qvhw::requestBoardEntry(instanceDir(), &entry, &why)) {
        error("--as: cannot enter the board: " + why);
        return kExitFailed;
    }
    const int err = qvhw::enterBoard(entry, uid, gid);
    close(entry.userNs);
    if (err != 0) {
        error("--as: cannot become board uid " + std::to_string(uid) + ": " + strerror(err));
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvhwctl;
    const char* device = nullptr;
    const char* as = nullptr;
    int i = 1;
    // "--device DIR", "--as USER", "--timeout S" (or with "=") before the verb.
    for (; i < argc; ++i) {
        const char* timeout = nullptr;
        if (strcmp(argv[i], "--as") == 0) {
            if (i + 1 >= argc) {
                error("--as needs a board user");
                printUsage(stderr);
                return kExitUsage;
            }
            as = argv[++i];
        } else if (strncmp(argv[i], "--as=", 5) == 0) {
            as = argv[i] + 5;
        } else if (strcmp(argv[i], "--device") == 0) {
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
    if (as != nullptr) {
        const int entered = enterAs(as);
        if (entered != kExitOk) return entered;
    }
    return command->fn(argc - i, argv + i);
}
