// Kept trace records and their idle writer thread.
#include "TraceQueue.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>
#include <thread>

#include "Trace.h"

namespace qvhw {

TraceQueue::TraceQueue(std::mutex& lock, LineMaker line, size_t maxKept)
    : mQueueLock(lock), mLine(line), mMaxKept(maxKept) {
    mKept.reserve(mMaxKept);
}

void TraceQueue::keep(KeptRecord record) {
    bool full;
    {
        std::lock_guard<std::mutex> guard(mQueueLock);
        full = keepLocked(std::move(record));
    }
    if (full) release();
}

bool TraceQueue::keepLocked(KeptRecord record) {
    mKept.push_back(std::move(record));
    return mKept.size() >= mMaxKept;
}

void TraceQueue::release() {
    bool start;
    {
        std::lock_guard<std::mutex> guard(mQueueLock);
        if (mKept.empty()) return;
        mReleased = true;
        start = !mWriterStarted;
        mWriterStarted = true;
    }
    if (start) {
        try {
            std::thread([this] { writerLoop(); }).detach();
        } catch (const std::system_error&) {
            {
                std::lock_guard<std::mutex> guard(mQueueLock);
                mWriterStarted = false;  // the next release tries again
            }
            flush();
            return;
        }
    }
    mWake.notify_one();
}

void TraceQueue::writeNow(const std::string& line) {
    std::lock_guard<std::mutex> file(mFileLock);
    traceWrite(takeKept() + line);
}

void TraceQueue::flush() {
    std::lock_guard<std::mutex> file(mFileLock);
    traceWrite(takeKept());
}

// The kept records' lines; the room for the next ones is made here, off the hot path.
std::string TraceQueue::takeKept() {
    std::vector<KeptRecord> taken;
    taken.reserve(mMaxKept);
    {
        std::lock_guard<std::mutex> guard(mQueueLock);
        mReleased = false;
        taken.swap(mKept);
    }
    std::string out;
    for (const KeptRecord& record : taken) out += mLine(record);
    return out;
}

void TraceQueue::writerLoop() {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(mQueueLock);
            mWake.wait(guard, [this] { return mReleased; });
        }
        flush();
    }
}

}  // namespace qvhw
