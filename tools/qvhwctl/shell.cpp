// qvhwctl shell: runs one command line through the daemon's shell service.
#include <com/qv/shell/IShellService.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Command.h"
#include "ServiceCall.h"

namespace {

using com::qv::shell::IShellService;

// The words are joined with single spaces into the one command line the service runs, as
// `adb shell` does; quote a word to keep its spaces for the shell on the other side.
// Prints the command's output and exits with its exit status (a command killed by signal N
// gives 128+N); a refused or failed call prints the status on stderr and exits 1.
int shellMain(int argc, char** argv) {
    if (argc < 2) return qvhwctl::usageError("shell", "no command given");
    std::string line = argv[1];
    for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];

    qvhwctl::Client<IShellService> shell(IShellService::descriptor, "shell");
    if (!shell) return qvhwctl::kExitFailed;
    int32_t result = 0;
    std::vector<android::String16> output;
    if (!shell.check(shell->executeCommand(android::String16(line.c_str()), &output, &result))) {
        return qvhwctl::kExitFailed;
    }
    for (const android::String16& text : output) {
        const android::String8 utf8(text);
        fwrite(utf8.string(), 1, utf8.size(), stdout);
    }
    fflush(stdout);
    return result;
}

}  // namespace

QVHWCTL_COMMAND(
        {"shell", "shell CMD...",
         "Runs CMD (the words joined by single spaces, as adb shell does) through the\n"
         "daemon's shell service and prints its output; exits with the command's\n"
         "status (128+N when a signal N ended it), 1 when the call failed or was refused.\n",
         shellMain});
