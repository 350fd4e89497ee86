// Fuzz target: the trace's quoting of bytes. A quoted text is one printable line that
// reads back as exactly the bytes it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Trace.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    abort();
}

// The reader's side of the quoting (docs/trace.md); aborts on anything it does not allow.
std::string unquote(const std::string& q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') abort();
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        const char c = q[i];
        if (c < 0x20 || c > 0x7e) abort();  // one printable line
        if (c == '"') abort();              // quotes inside are escaped
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i + 1 >= q.size()) abort();
        switch (q[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                if (i + 3 >= q.size()) abort();
                out += static_cast<char>(hexDigit(q[i + 1]) * 16 + hexDigit(q[i + 2]));
                i += 2;
                break;
            }
            default:
                abort();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (unquote(qvhw::traceQuote(bytes)) != bytes) abort();
    // Hex: two digits per byte, single spaces between.
    const std::string hex = qvhw::traceHex(data, size);
    if (hex.size() != (size == 0 ? 0 : size * 3 - 1)) abort();
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<uint8_t>(hexDigit(hex[i * 3]) * 16 + hexDigit(hex[i * 3 + 1])) != data[i])
            abort();
        if (i + 1 < size && hex[i * 3 + 2] != ' ') abort();
    }
    return 0;
}
