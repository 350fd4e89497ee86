// The sync protocol's request reader: requests however the bytes arrive, a SEND's file
// as DATA chunks, and every malformed request an error that ends the session.
#include <gtest/gtest.h>

#include "SyncParser.h"

namespace qvhw {
namespace adbd {
namespace {

using Kind = SyncRequest::Kind;
using Status = SyncParser::Status;

std::string req(const char* id, const std::string& body, int length = -1) {
    std::string out(id, 4);
    const uint32_t n = length < 0 ? static_cast<uint32_t>(body.size()) : uint32_t(length);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i) & 0xff);
    return out + body;
}

std::vector<SyncRequest> parseAll(const std::string& bytes, Status* last) {
    SyncParser parser;
    std::vector<SyncRequest> out;
    *last = Status::kNeedMore;
    for (char c : bytes) {
        parser.feed(&c, 1);
        SyncRequest r;
        while ((*last = parser.next(&r)) == Status::kRequest) out.push_back(r);
        if (*last == Status::kError) break;
    }
    return out;
}

TEST(Sync, PushesAFileAsSendDataDone) {
    Status last;
    const auto got =
            parseAll(req("STAT", "/data/local/tmp/a") + req("SEND", "/data/local/tmp/a,b,33261") +
                             req("DATA", "hello ") + req("DATA", "world") +
                             req("DONE", "", 1700000000) + req("QUIT", ""),
                     &last);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].kind, Kind::kStat);
    EXPECT_EQ(got[1].kind, Kind::kSend);
    // The mode follows the last comma: a path may hold commas.
    EXPECT_EQ(got[1].path, "/data/local/tmp/a,b");
    EXPECT_EQ(got[1].mode, 0100755u);
    EXPECT_EQ(got[2].path + got[3].path, "hello world");
    EXPECT_EQ(got[4].kind, Kind::kDone);
    EXPECT_EQ(got[4].mtime, 1700000000u);
    EXPECT_EQ(got[5].kind, Kind::kQuit);
    EXPECT_EQ(last, Status::kNeedMore);
}

TEST(Sync, MalformedRequestsEndTheSession) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
            {"an unknown id", req("NOPE", "x")},
            {"an empty path", req("STAT", "")},
            {"a path over 1024 bytes", req("STAT", "", 1025)},
            {"DATA outside a SEND", req("DATA", "abc")},
            {"a chunk over 64 KiB", req("SEND", "/f,420") + req("DATA", "", 65537)},
            {"STAT inside a SEND", req("SEND", "/f,420") + req("STAT", "/f")},
            {"SEND without a mode", req("SEND", "/f")},
            {"SEND with a mode that is no number", req("SEND", "/f,rw")},
            {"a path holding a NUL", req("RECV", std::string("/f\0/etc/x", 9))},
    };
    for (const auto& c : cases) {
        Status last;
        parseAll(c.bytes, &last);
        EXPECT_EQ(last, Status::kError) << c.what;
    }
}

}  // namespace
}  // namespace adbd
}  // namespace qvhw
