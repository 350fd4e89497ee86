// qvhwctl's verb registry.
#include "Command.h"

#include <cstdio>
#include <vector>

namespace qvhwctl {
namespace {

std::vector<Command>& registry() {
    // Built on the first call, so a registrar in another source file can add its verb whatever
    // order the static initialisers run in.
    static std::vector<Command> commands;
    return commands;
}

}  // namespace

CommandRegistrar::CommandRegistrar(const Command& command) {
    registry().push_back(command);
}

const Command* findCommand(const std::string& verb) {
    for (const Command& c : registry()) {
        // The pointer leads into the vector, so a later registration could leave it dangling.
        if (verb == c.verb) return &c;
    }
    return nullptr;
}

void printUsage(FILE* out) {
    fprintf(out, "usage: qvhwctl [--device DIR] VERB ...\n");
    for (const Command& c : registry()) fprintf(out, "  qvhwctl %s\n", c.usage);
}

}  // namespace qvhwctl
