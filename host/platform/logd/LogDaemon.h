// The board's log daemon: writers' datagrams on DIR/socket/logdw into the ring buffers and
// the persisted copy, readers on DIR/socket/logdr, commands on DIR/socket/logd. One
// thread serves all three, so an entry takes no lock on its way in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "LogBuffer.h"
#include "LogFile.h"

namespace qvhw {
namespace logd {

struct Options {
    std::string device;                           // the instance folder
    size_t bufferSize = LogBuffer::kDefaultSize;  // a ring buffer's size
    size_t fileLimit = 4 * 1024 * 1024;           // DIR/log rotates past this
    unsigned fileKeep = 3;                        // DIR/log.1 .. DIR/log.N
};

class LogDaemon {
  public:
    explicit LogDaemon(Options options);
    ~LogDaemon();
    LogDaemon(const LogDaemon&) = delete;
    LogDaemon& operator=(const LogDaemon&) = delete;

    // Makes the sockets; false with why.
    bool start(std::string* error);
    // Serves until the process is stopped.
    void run();

    // Readers and commands served at once; one more connection is closed at once.
    static constexpr size_t kMaxClients = 32;
    // A connection that has not sent its request by then is closed.
    static constexpr int kRequestTimeoutMs = 5000;
    // What the writers' socket queues, as the board's init sets it
    // (net.unix.max_dgram_qlen); the host's default is 10.
    static constexpr int kWriterQueue = 600;

  private:
    struct Client;

    void drainWriters();
    void keep(const char* data, size_t size, int32_t pid, uint32_t uid, bool* any);
    int32_t boardPid(int32_t pid);
    void accept(int listener, bool reader);
    void readRequest(Client& c);
    void serve(Client& c);
    std::string command(const std::string& request);

    const Options mOptions;
    LogBuffer mBuffer;
    LogFile mFile;
    int mWriters = -1, mReaders = -1, mControl = -1;
    std::vector<std::unique_ptr<Client>> mClients;
    std::vector<std::string> mPending;  // lines for the file from one drain
    // Host pid -> the pid the process sees itself with (its last NSpid), looked up at
    // most once a second a process.
    struct Known {
        int32_t pid;
        long long atMs;
    };
    std::unordered_map<int32_t, Known> mPids;
};

// The writers' socket: a datagram socket whose queue holds kWriterQueue datagrams where
// the host lets it (made in a network namespace of its own), else the host's default.
int makeWriterSocket(std::string* warning);

}  // namespace logd
}  // namespace qvhw
