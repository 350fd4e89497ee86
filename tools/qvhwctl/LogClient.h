// The board's log daemon as qvhwctl reaches it: its readers' socket and its commands.
#pragma once

#include <string>

namespace qvhwctl {

// A connection to the log daemon's readers' socket, or -1 after saying that no board runs
// (no log daemon answers in the instance folder) and what to do.
int connectLogReader(const char* verb);

// Sends a command ("clear 0 3 4", "getLogSize 0") and reads its answer; false after
// saying why (no board, no answer).
bool logCommand(const char* verb, const std::string& request, std::string* answer);

// Returns once the log daemon has taken (and written to DIR/log) every line sent to it
// before the call, so a file reader sees them; false when no log daemon answers.
bool logSync();

}  // namespace qvhwctl
