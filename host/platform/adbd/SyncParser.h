// The client's side of the sync protocol (adb push, pull), read as it arrives.
//
// Every request is a 4-byte id and a little-endian 32-bit word. STAT, LIST, SEND and RECV
// carry a path of that many bytes (SEND's is "PATH,MODE"); QUIT ends the session. After a
// SEND the file follows as DATA chunks (the word is the chunk's size, at most 64 KiB) and
// a DONE whose word is the file's modification time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvhw {
namespace adbd {

constexpr uint32_t kSyncDataMax = 64 * 1024;
constexpr uint32_t kSyncPathMax = 1024;

// The ids as the wire spells them.
constexpr uint32_t syncId(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

struct SyncRequest {
    enum class Kind { kStat, kList, kSend, kRecv, kData, kDone, kQuit } kind = Kind::kQuit;
    std::string path;    // kStat, kList, kSend (without ",MODE"), kRecv; kData: the bytes
    uint32_t mode = 0;   // kSend
    uint32_t mtime = 0;  // kDone
};

class SyncParser {
  public:
    enum class Status { kNeedMore, kRequest, kError };

    void feed(const char* data, size_t size) { mBuffer.append(data, size); }
    // The next request, kNeedMore, or kError with error() saying what was wrong: an
    // unknown id, a path too long or empty, DATA outside a SEND, a chunk over 64 KiB, a
    // SEND without its mode. The session then ends.
    Status next(SyncRequest* request);
    const std::string& error() const { return mError; }
    size_t buffered() const { return mBuffer.size() - mConsumed; }

  private:
    Status fail(const std::string& why);

    std::string mBuffer, mError;
    size_t mConsumed = 0;
    bool mInSend = false;
};

// The device's answers: STAT's record, one DENT of a LIST, a DATA chunk, the DONE that ends
// a LIST or RECV, OKAY, FAIL with its message.
std::string syncStat(uint32_t mode, uint32_t size, uint32_t mtime);
std::string syncDent(uint32_t mode, uint32_t size, uint32_t mtime, const std::string& name);
std::string syncData(const std::string& bytes);
std::string syncDone();
std::string syncDentDone();
std::string syncOkay();
std::string syncFail(const std::string& message);

}  // namespace adbd
}  // namespace qvhw
