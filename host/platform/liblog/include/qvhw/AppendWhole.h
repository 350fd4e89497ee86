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
// which only a descriptor open for writing can take). Under it, a record that may need
// space the file does not hold yet has that space reserved first (fallocate beyond the
// end), so a full disk refuses the record before any byte of it is written; a write that
// still stops part way (a file system without fallocate, a file size limit) is cut back
// to where the record began, which no other writer can have moved meanwhile.
//
// |block| is the file's allocation unit (appendBlockSize): a record that stays within the
// block holding the file's last byte needs no reservation, which saves most records the
// fallocate. 0 reserves for every record.
bool appendWhole(int fd, const void* data, size_t size, size_t block = 0);

// The allocation unit to give appendWhole for |fd|'s file, found once per descriptor: the
// smallest block size its file system names, or 0 where none can be relied on.
size_t appendBlockSize(int fd);

}  // namespace qvhw
