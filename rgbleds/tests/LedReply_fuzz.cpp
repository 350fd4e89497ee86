// Fuzz target: the LED node's reply to a query, as the query exchange reads it.
//
// The driver's answer is whatever bytes its show() wrote; the exchange reads one token
// of at most kQueryTokenMax characters from the node's stream (fscanf "%11s"), then
// parseHexToken. Here the stream is the input (fmemopen), read the same way, and the
// value must be what a "%x" scan of that token gives, the header's contract for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rgbleds/LedNodes.h"

using com::qv::rgbleds::kNoQueryValue;
using com::qv::rgbleds::kQueryTokenMax;
using com::qv::rgbleds::parseHexToken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer; the node answered nothing
    std::vector<uint8_t> reply(data, data + size);
    FILE* f = fmemopen(reply.data(), reply.size(), "r");
    if (f == nullptr) abort();
    char token[kQueryTokenMax + 1] = {};
    const int scanned = fscanf(f, "%11s", token);
    fclose(f);
    if (scanned != 1) return 0;  // the exchange answers kNoQueryValue without parsing
    const int32_t value = parseHexToken(token);
    unsigned int scan = 0;
    const int32_t expected =
            sscanf(token, "%x", &scan) == 1 ? static_cast<int32_t>(scan) : kNoQueryValue;
    if (value != expected) {
        fprintf(stderr, "token '%s': parseHexToken %d, a %%x scan %d\n", token, value, expected);
        abort();
    }
    return 0;
}
