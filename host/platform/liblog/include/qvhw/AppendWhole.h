// Appending records to a file that several processes share, each record whole or not at
// all (host only): the host log and the board trace.
#pragma once

#include <stddef.h>

namespace qvhw {

// Appends |size| bytes to |fd| (a regular file opened O_APPEND) as one record that no
// reader ever sees cut short: true when all of them were written, false when none were
// (a full disk, a file size limit, a write error); errno then says why.
//
// Writers of the same file take turns under an open file description lock (F_OFD_SETLKW,
// which only a descriptor open for writing can take). Under it, the space the bytes need
// is reserved first (fallocate beyond the end), so a full disk refuses the record before
// any byte of it is written; a write that still stops part way (a file system without
// fallocate, a file size limit) is cut back to where the record began, which no other
// writer can have moved meanwhile.
bool appendWhole(int fd, const void* data, size_t size);

}  // namespace qvhw
