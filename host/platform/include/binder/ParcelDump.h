// Host only (no such header on the board): the text form of a parcel that the
// platform's Parcel::print writes, for tools that show replies.
#pragma once

#include <binder/Parcel.h>

#include <string>

namespace android {
namespace hostbinder {

// "Parcel(NULL)" for an empty parcel, "Parcel(Error: 0x... "strerror")" for a parcel in
// error, otherwise "Parcel(" and the hex dump, ")": up to 16 bytes on one line as four
// little-endian words and the bytes in single quotes; longer data starts on a new line,
// each line indented two spaces and prefixed with its offset "0x%08x: ".
std::string parcelToString(const Parcel& parcel);

// The hex dump alone, as parcelToString writes it between the parentheses.
std::string hexDump(const uint8_t* data, size_t size);

}  // namespace hostbinder
}  // namespace android
