// The logcat "threadtime" line layout used by the host log backend (host only).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace qvhw {

// "V", "D", "I", "W", "E", "F", "S"; '?' for any other priority.
char logPriorityLetter(int priority);

// The lines a message prints as: one per '\n'-separated line, a trailing newline adding
// no empty line, and an empty message still one (empty) line.
std::vector<std::string> splitLogMessage(const std::string& message);

// "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : " in local time, as logcat's threadtime.
std::string logLinePrefix(const struct timespec& when, pid_t pid, pid_t tid, int priority,
                          const char* tag);

// Appends |lines| (|lineCount| whole lines, each ending in '\n') to the log file at
// |path| as one record, whole or not at all. Lines that cannot be written are counted as
// lost; the first lines of this process that fit again are preceded by one line of the
// log's own, tag "liblog" at info priority, whose text is how many were lost. False when
// the lines were lost.
bool appendToLog(const std::string& path, const std::string& lines, size_t lineCount);

}  // namespace qvhw
