// Trace records kept off a hot path: stamped when their effect happens, written later by a
// thread of the lowest priority, in the order they were made.
#pragma once

#include <time.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qvhw {

// A record kept until it is written. A writer whose records lie on a path that must not
// format (an event's way) keeps only their values, under a kind of its own, and its line
// maker makes their text when they are written.
struct KeptRecord {
    int kind = 0;               // the writer's own; 0 is conventionally "text as given"
    timespec stamp{};           // CLOCK_REALTIME, when the effect happened
    int values[3] = {0, 0, 0};  // the values of a record kept without its text
    std::string event;          // the text of a record kept with it
    std::string details;
};

// The kept records of one writer. keep() holds a record; release() hands what is kept to
// a writer thread of the lowest priority (SCHED_IDLE, started by the first release), which
// runs when the CPU has nothing else to do, and writes them with one write(2) (traceWrite);
// writeNow() writes a record at once, after every record kept before it, so that the file
// keeps the order of the records. The queue is guarded by the owner's lock, so that a hot
// path that takes that lock anyway keeps a record without a second one (keepLocked()).
class TraceQueue {
  public:
    using LineMaker = std::string (*)(const KeptRecord& record);

    // `lock` is the owner's; `line` makes a kept record's line (traceLine with its stamp);
    // at `maxKept` records keep() asks for a release.
    TraceQueue(std::mutex& lock, LineMaker line, size_t maxKept);
    TraceQueue(const TraceQueue&) = delete;
    TraceQueue& operator=(const TraceQueue&) = delete;

    void keep(KeptRecord record);
    // keep() with the owner's lock held: true when the kept records are to be released.
    bool keepLocked(KeptRecord record);
    void release();
    // Writes `line` now, after every record kept before it.
    void writeNow(const std::string& line);
    // Writes what is kept now (at exit: records still kept are lost with the process).
    void flush();

  private:
    std::string takeKept();
    [[noreturn]] void writerLoop();

    std::mutex mFileLock;  // held across each write, so records reach the file in order
    std::mutex& mQueueLock;
    const LineMaker mLine;
    const size_t mMaxKept;
    std::condition_variable mWake;
    std::vector<KeptRecord> mKept;
    bool mReleased = false;
    bool mWriterStarted = false;
};

}  // namespace qvhw
