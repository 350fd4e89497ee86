// The board's log daemon as qvhwctl reaches it: its readers' socket and its commands.
#pragma once

#include <string>
#include <vector>

namespace qvhwctl {

// A connection to the log daemon's readers' socket, or -1 after saying that no board runs
// (no log daemon answers in the instance folder) and what to do.
int connectLogReader(const char* verb);

// Sends a command ("clear 0 3 4", "getLogSize 0") and reads its answer; false after
// saying why (no board, no answer).
bool logCommand(const char* verb, const std::string& request, std::string* answer);

// The messages of the main buffer's entries that this caller may read (every line for
// root, system and the log group, else its own), each one sent before the call included;
// false when no log daemon answers.
bool logMessages(std::vector<std::string>* messages);

// logcat's printing of what a log daemon sends on |fd|, to |out|, with logcat's options
// (argv[0] "logcat"): the part of the verb that reads another process's bytes, apart from
// connecting, so that it can be fed crafted entries.
int logcatFromReader(int argc, char** argv, int fd, int out);

}  // namespace qvhwctl
