// What the browser panel follows on its own thread: the log, the trace, the radio key
// events in it, the registered services and the daemon's pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qvhw {
namespace emu {

// Follows a growing text file (DIR/log, DIR/trace) by offset; a file that shrank (the
// instance was reset) is read again from its start. Each poll reads at most kMaxRead
// bytes, skipping ahead when more came, so a flood costs bounded memory and time.
class FileFollower {
  public:
    static constexpr size_t kMaxRead = 256 * 1024;
    static constexpr size_t kMaxLine = 4096;

    explicit FileFollower(std::string path) : mPath(std::move(path)) {}
    // Starts at the last `tail` bytes of the file (at a line start).
    void seekTail(size_t tail);
    // The complete lines added since the last call (a line cut at kMaxLine).
    std::vector<std::string> poll();

  private:
    std::string mPath;
    off_t mOffset = 0;
    std::string mPartial;
    bool mSkipLine = false;
};

// A radio key event as the trace tells it: what the chip's poll took, and the signal
// strength the daemon asked for right after it.
struct RadioEvent {
    std::string time;
    std::string values;  // "1 2 3", or the datagram a refused poll took
    int result = 0;      // the poll's answer: 0, -2 (chip not set up), -22 (not an event)
    bool hasRssi = false;
    int rssi = 0;
};

// A trace record's time on the log's clock ("MM-DD HH:MM:SS.mmm", local time); "" for a
// time that is not "SECONDS.MICROS".
std::string traceClock(const std::string& time);

// Reads a trace record into the radio events (the last kMaxRadioEvents are kept).
void noteRadioRecord(const std::string& line, std::deque<RadioEvent>* events);
constexpr size_t kMaxRadioEvents = 12;

// The radio key chip as the trace tells it: its last set-up call, its last complaint (a
// config or socket error) and what its polls took.
struct ChipState {
    std::string setup = "no set-up call seen";  // "radiokey_init (433920) = 0", with its time
    std::string setupClock;
    std::string problem;  // "config-error \"...\"", or ""
    long long delivered = 0, refused = 0;
};
void noteChipRecord(const std::string& line, ChipState* chip);
std::string chipJson(const ChipState& chip);

// `qvhwctl list` output ("Found N services:", "N\tname: [descriptor]") as a JSON array of
// {"name", "descriptor"}.
std::string servicesJson(const std::string& listOutput);

class PanelFeed {
  public:
    struct Setup {
        std::string runDir;
        std::string qvhwctl;    // bin/qvhwctl, which lists the services as `service list` does
        std::string boardsDir;  // the build's running boards (BoardList.h)
    };
    // What one page has been sent.
    struct Cursor {
        unsigned long long log = 0, trace = 0, services = 0, radio = 0, boards = 0;
        bool started = false;
        // The board run whose numbers of lines the stream's event ids carry, and whether
        // the stream goes on from an earlier one's last id (a page that reconnects): the
        // lines after it that are still kept then come without a reset.
        std::string instance;
        bool resumed = false;
    };
    // Takes up a stream where the one that ended left off, from the id of the last event
    // it delivered (Last-Event-ID, which a browser's EventSource sends when it connects
    // again): false for an id of another board run, or one that is not ours.
    static bool resume(const std::string& lastEventId, Cursor* cursor);
    static constexpr size_t kKeptLines = 1000;  // of the log and of the trace
    static constexpr size_t kFirstLines = 300;  // sent to a page that connects anew

    // `changed` is called on the feed's thread after new data (wakes the pages).
    PanelFeed(const Setup& setup, std::function<void()> changed);
    ~PanelFeed();

    // Bumped on every change, for a waiting page's predicate.
    unsigned long long version() const { return mVersion.load(); }
    // The server-sent events that bring a page at `cursor` up to date (all of it for a
    // new cursor); moves the cursor.
    std::string eventsSince(Cursor* cursor);
    // The services, the daemon's pid and the radio events as one JSON object.
    std::string stateJson();
    // The sandbox's pid (the daemon runs below it); from the main thread.
    void setSandboxPid(pid_t pid) { mSandboxPid.store(pid); }

  private:
    void run();
    void sampleServices();
    std::string radioJson() const;

    Setup mSetup;
    std::function<void()> mChanged;
    std::atomic<unsigned long long> mVersion{0};
    std::atomic<pid_t> mSandboxPid{0};
    const int mStopFd;  // readable once the feed stops

    std::mutex mLock;
    std::condition_variable mWake;
    bool mStop = false;
    // Lines with their sequence numbers: the n-th line ever read is number n.
    std::deque<std::string> mLog, mTrace;
    unsigned long long mLogEnd = 0, mTraceEnd = 0;  // number of the last line kept
    std::deque<RadioEvent> mRadio;
    ChipState mChip;
    unsigned long long mRadioVersion = 0;
    std::string mServices = "{\"services\":[],\"error\":\"not listed yet\",\"daemonPid\":0}";
    unsigned long long mServicesVersion = 0;
    std::string mBoards = "[]";
    unsigned long long mBoardsVersion = 0;
    std::thread mThread;
};

}  // namespace emu
}  // namespace qvhw
