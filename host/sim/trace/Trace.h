// The board trace: one line for every driver-visible effect of the simulated board.
#pragma once

#include <time.h>

#include <string>

namespace qvhw {

// Appends one record to the trace of the board instance named by QVHW_DEVICE
// ("$QVHW_DEVICE/trace"); does nothing when no instance is set. Safe from any thread
// and any process of the instance: each write is one whole-or-nothing append
// (qvhw/AppendWhole.h). Records that cannot be written (a full disk) are counted, and
// the first ones written again follow a "trace lost N" record.
//
// Record layout (docs/trace.md): "<seconds>.<micros> <device> <event> <details>\n",
// the time from CLOCK_REALTIME. `details` is written as given; callers quote bytes
// with traceQuote().
void traceRecord(const std::string& device, const std::string& event, const std::string& details);

// The two halves of traceRecord, for a writer that stamps a record when its effect happens
// and writes it later: the record's line (stamped now), and whole lines appended as one
// record.
std::string traceLine(const std::string& device, const std::string& event,
                      const std::string& details);
// The same line with the given CLOCK_REALTIME stamp, for a record stamped earlier.
std::string traceLine(const timespec& stamp, const std::string& device, const std::string& event,
                      const std::string& details);
void traceWrite(const std::string& lines);

// Bytes as a double-quoted C-style literal: printable ASCII as is, \" \\ \n \r \t, every
// other byte as \xNN. The quoted text always fits on one line.
std::string traceQuote(const void* data, size_t size);
inline std::string traceQuote(const std::string& s) {
    return traceQuote(s.data(), s.size());
}

// Bytes as lower-case hex pairs separated by single spaces ("1a c0 38").
std::string traceHex(const void* data, size_t size);

// Redirects the records of this process to another trace file (tests; empty = default).
void setTracePath(const std::string& path);

}  // namespace qvhw
