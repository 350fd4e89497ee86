#include "SyncParser.h"
#include "LittleEndian.h"

#include <cstdlib>

namespace qvhw {
namespace adbd {
namespace {

std::string header(const char (&id)[5], uint32_t value) {
    std::string out(id, 4);
    putWord(&out, value);
    return out;
}

}  // namespace

SyncParser::Status SyncParser::fail(const std::string& why) {
    mError = why;
    return Status::kError;
}

SyncParser::Status SyncParser::next(SyncRequest* request) {
    if (!mError.empty()) return Status::kError;
    if (buffered() < 8) {
        if (mConsumed > 0) {
            mBuffer.erase(0, mConsumed);
            mConsumed = 0;
        }
        return Status::kNeedMore;
    }
    const char* h = mBuffer.data() + mConsumed;
    const uint32_t id = word(h), value = word(h + 4);
    using Kind = SyncRequest::Kind;
    Kind kind;
    if (mInSend) {
        if (id == syncId("DATA")) {
            kind = Kind::kData;
        } else if (id == syncId("DONE")) {
            kind = Kind::kDone;
        } else {
            return fail("a file being sent takes only DATA and DONE");
        }
    } else if (id == syncId("STAT")) {
        kind = Kind::kStat;
    } else if (id == syncId("LIST")) {
        kind = Kind::kList;
    } else if (id == syncId("SEND")) {
        kind = Kind::kSend;
    } else if (id == syncId("RECV")) {
        kind = Kind::kRecv;
    } else if (id == syncId("QUIT")) {
        kind = Kind::kQuit;
    } else if (id == syncId("DATA") || id == syncId("DONE")) {
        return fail("DATA or DONE outside a SEND");
    } else {
        return fail("unknown sync request");
    }
    // What follows the header: a path, a chunk, or nothing.
    size_t body = 0;
    if (kind == Kind::kData) {
        if (value > kSyncDataMax) return fail("a DATA chunk over 64 KiB");
        body = value;
    } else if (kind != Kind::kDone && kind != Kind::kQuit) {
        if (value == 0 || value > kSyncPathMax) return fail("a path empty or over 1024 bytes");
        body = value;
    }
    if (buffered() < 8 + body) return Status::kNeedMore;
    *request = SyncRequest{};
    request->kind = kind;
    request->path.assign(h + 8, body);
    if (kind == Kind::kDone) request->mtime = value;
    mConsumed += 8 + body;
    if (kind == Kind::kSend) {
        // "PATH,MODE": the mode is the decimal after the last comma.
        const size_t comma = request->path.rfind(',');
        if (comma == std::string::npos || comma == 0 || comma + 1 == request->path.size()) {
            return fail("SEND without PATH,MODE");
        }
        const std::string digits = request->path.substr(comma + 1);
        char* end = nullptr;
        const unsigned long mode = strtoul(digits.c_str(), &end, 10);
        if (*end != '\0' || digits[0] < '0' || digits[0] > '9' || mode > 0xffffffffu) {
            return fail("SEND with a mode that is not a number");
        }
        request->mode = static_cast<uint32_t>(mode);
        request->path.resize(comma);
        mInSend = true;
    }
    if (kind == Kind::kDone) mInSend = false;
    if (request->path.find('\0') != std::string::npos && kind != Kind::kData) {
        return fail("a path holding a NUL byte");
    }
    return Status::kRequest;
}

std::string syncStat(uint32_t mode, uint32_t size, uint32_t mtime) {
    std::string out = header("STAT", mode);
    putWord(&out, size);
    putWord(&out, mtime);
    return out;
}

std::string syncDent(uint32_t mode, uint32_t size, uint32_t mtime, const std::string& name) {
    std::string out = header("DENT", mode);
    putWord(&out, size);
    putWord(&out, mtime);
    putWord(&out, static_cast<uint32_t>(name.size()));
    return out + name;
}

std::string syncData(const std::string& bytes) {
    return header("DATA", static_cast<uint32_t>(bytes.size())) + bytes;
}

std::string syncDone() {
    return header("DONE", 0);
}

std::string syncDentDone() {
    std::string out = header("DONE", 0);
    for (int i = 0; i < 3; ++i) putWord(&out, 0);
    return out;
}

std::string syncOkay() {
    return header("OKAY", 0);
}

std::string syncFail(const std::string& message) {
    return header("FAIL", static_cast<uint32_t>(message.size())) + message;
}

}  // namespace adbd
}  // namespace qvhw
