// The platform's Parcel print format, for tools that show replies.
#include <binder/ParcelDump.h>

#include "FlatBinder.h"
#include "Transport.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace android {
namespace hostbinder {

namespace {

constexpr size_t kBytesPerLine = 16;
constexpr size_t kWord = 4;

char hexDigit(unsigned v) {
    // The mask lets callers pass a whole byte to get its low digit.
    return "0123456789abcdef"[v & 0xf];
}

}  // namespace

// Up to 16 bytes go on one line without an offset; longer data starts on a new line and gets an
// offset per row. Zero bytes give an empty string.
std::string hexDump(const uint8_t* data, size_t size) {
    const bool oneLine = size <= kBytesPerLine;
    std::string out;
    if (!oneLine) out += "\n  ";
    for (size_t offset = 0; offset < size; offset += kBytesPerLine) {
        const uint8_t* line = data + offset;
        const size_t remain = size - offset;
        if (!oneLine) {
            char prefix[32];
            snprintf(prefix, sizeof(prefix), "0x%08zx: ", offset);
            out += prefix;
        }
        // Each word reads as a little-endian number; a short last word shows only its
        // own bytes.
        for (size_t word = 0; word < kBytesPerLine; word += kWord) {
            // Written even when the word is past the end, so the gaps between columns remain in a
            // short line.
            if (word > 0) out += ' ';
            if (word < remain) {
                const size_t n = remain - word < kWord ? remain - word : kWord;
                // Walks from the highest byte down, so 01 00 00 00 prints as 00000001. The test
                // happens before the decrement, which lets an unsigned index stop after 0.
                for (size_t i = n; i-- > 0;) {
                    out += hexDigit(line[word + i] >> 4);
                    out += hexDigit(line[word + i]);
                }
                // Fills the missing digits so the text column lines up: two bytes in the last word
                // leave four spaces.
                if (!oneLine) out.append(2 * (kWord - n), ' ');
            } else if (!oneLine) {
                out.append(2 * kWord, ' ');
            }
        }
        out += " '";
        for (size_t i = 0; i < kBytesPerLine; i++) {
            if (i < remain) {
                const uint8_t c = line[i];
                out += (c >= ' ' && c < 127) ? char(c) : '.';
            } else if (!oneLine) {
                out += ' ';
            }
        }
        out += '\'';
        // Only between rows: with 32 bytes, the row at offset 16 is the last and adds nothing.
        if (offset + kBytesPerLine < size) out += "\n  ";
    }
    return out;
}

std::string parcelToString(const Parcel& parcel) {
    std::string out = "Parcel(";
    // An error takes precedence, so any data the parcel also holds is not shown.
    if (parcel.errorCheck() != NO_ERROR) {
        const status_t err = parcel.errorCheck();
        char buf[128];
        snprintf(buf, sizeof(buf), "Error: %p \"%s\"", reinterpret_cast<void*>(intptr_t(err)),
                 strerror(-err));
        out += buf;
    } else if (parcel.dataSize() > 0) {
        out += hexDump(parcel.data(), parcel.dataSize());
        for (size_t i = 0; i < HostParcelAccess::objectCount(parcel); i++) {
            const size_t offset = HostParcelAccess::objectOffset(parcel, i);
            FlatBinderObject flat;
            // Copied out because the object's offset need not suit the alignment of its 64-bit
            // fields.
            memcpy(&flat, parcel.data() + offset, sizeof(flat));
            char buf[96];
            // The mask clears the low byte of the type and the top bit of each other byte.
            snprintf(buf, sizeof(buf), "\nObject #%zu @ %p: 0x%08x = %" PRIu64, i,
                     reinterpret_cast<void*>(offset), flat.type & 0x7f7f7f00, flat.word);
            out += buf;
        }
    } else {
        out += "NULL";
    }
    out += ")";
    return out;
}

}  // namespace hostbinder
}  // namespace android
