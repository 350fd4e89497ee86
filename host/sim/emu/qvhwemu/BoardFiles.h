// The board folder (root/, build.prop, hardware.conf) and the instance's run dir.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BoardConfig.h"
#include "InstanceLock.h"

namespace qvhw {
namespace emu {

struct BoardFiles {
    std::string dir;        // the board folder, absolute
    std::string root;       // dir + "/root"
    BoardConfig hardware;   // hardware.conf
    std::string buildProp;  // dir + "/build.prop" (read by the property store)
    std::string name;       // [board] name, or the folder's name
    // Things the board says that it likely does not mean ("FILE:LINE: ..."), shown at start.
    std::vector<std::string> warnings;
};

// Checks and reads a board folder. On failure answers false with *error naming the
// file (and line): "boards/x/build.prop:3: expected 'key=value'".
// `sections` are the hardware.conf sections that something reads (the driver models,
// [board]): any other is refused as a likely typo.
bool loadBoard(const std::string& dir, const std::set<std::string>& sections, BoardFiles* out,
               std::string* error);

// Prepares the run dir and takes its lock (held in *lock for the board's life). Empty
// `requested`: a fresh temp folder (*temporary = true). Otherwise DIR is created, or,
// when it already holds an instance of an earlier run (its marker file, or only what an
// instance's processes create), emptied except for DIR/persist/. Any other non-empty
// folder is refused, so that a mistyped --run-dir never wipes someone's files, and so
// is a folder whose board still runs (its lock is held), so that a second start never
// breaks the first. A node mount left behind by a board that was killed is removed;
// *notice then says so.
bool prepareRunDir(const std::string& requested, std::string* dir, bool* temporary,
                   InstanceLock* lock, std::string* notice, std::string* error);

// Removes everything in `dir` except persist/ (and, with keepNothing, dir itself too).
void clearRunDir(const std::string& dir, bool removeAll);

}  // namespace emu
}  // namespace qvhw
