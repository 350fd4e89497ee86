// The sync protocol's request reader on a crafted stream, fed in pieces: requests stay
// within their bounds, and after an error it hands out nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SyncParser.h"

using namespace qvhw::adbd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    SyncParser parser;
    const size_t piece = 1 + data[0] % 32;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size -= 1;
    for (size_t at = 0; at < size; at += piece) {
        parser.feed(bytes + at, at + piece < size ? piece : size - at);
        for (;;) {
            SyncRequest r;
            const SyncParser::Status s = parser.next(&r);
            if (s == SyncParser::Status::kNeedMore) break;
            if (s == SyncParser::Status::kError) {
                if (parser.error().empty() || parser.next(&r) != SyncParser::Status::kError) {
                    abort();
                }
                return 0;
            }
            const size_t bound = r.kind == SyncRequest::Kind::kData ? kSyncDataMax : kSyncPathMax;
            if (r.path.size() > bound) abort();
        }
    }
    return 0;
}
