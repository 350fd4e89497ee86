// The boards running from one build: each qvhwemu's entry in BUILD/boards/, which it
// holds locked while it runs, so that the entry of a board that ended without removing
// it (killed) reads as gone, whatever pid came after it.
#pragma once

#include <string>

namespace qvhw {
namespace emu {

struct BoardEntry {
    std::string instance;  // the board run (newPanelInstance)
    std::string name;
    std::string runDir;
    std::string panel;  // the panel's address, "" without one
    long long pid = 0;
    long long startedAtMs = 0;  // wall clock
};

// This board's entry, held until destroyed (which removes it).
class BoardListing {
  public:
    BoardListing() = default;
    ~BoardListing();
    BoardListing(const BoardListing&) = delete;
    BoardListing& operator=(const BoardListing&) = delete;

    // Writes FOLDER/INSTANCE.board whole (a locked temporary file renamed into place).
    bool publish(const std::string& folder, const BoardEntry& entry, std::string* error);

  private:
    int mFd = -1;
    std::string mPath;
};

// The live entries of FOLDER as a JSON array of {instance, name, runDir, panel, pid,
// startedAt}, by start; entries nobody holds are removed. Bounded: at most kMaxBoards
// entries of at most kMaxEntryBytes each are read.
constexpr int kMaxBoards = 64;
constexpr size_t kMaxEntryBytes = 4096;
std::string listBoardsJson(const std::string& folder);

}  // namespace emu
}  // namespace qvhw
