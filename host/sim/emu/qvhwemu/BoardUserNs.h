// The board's user namespace: board ids apart from host ids.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvhw {
namespace emu {

// One line of /etc/subuid or /etc/subgid that names the owner: the host ids set aside
// for that user's namespaces.
struct IdRange {
    unsigned long start = 0;
    unsigned long count = 0;
};

// The owner's range in a subordinate id file ("NAME:START:COUNT" or "UID:START:COUNT"
// lines, the first that matches). False when the file has none for the owner.
bool subordinateRange(const std::string& text, uid_t owner, const std::string& ownerName,
                      IdRange* range);

// The map: board id 0 is the owner, board ids 1 to kBoardIds are the owner's subordinate
// range from its start. Every other host id reads as the overflow id (65534) inside, which
// the map leaves out on purpose, so that no board process can be taken for a stranger.
class BoardIdMap {
  public:
    static constexpr unsigned long kBoardIds = 65533;

    BoardIdMap() = default;
    BoardIdMap(uid_t ownerUid, gid_t ownerGid, IdRange uids, IdRange gids)
        : mOwnerUid(ownerUid), mOwnerGid(ownerGid), mUids(uids), mGids(gids) {}

    // The host id of a board id; (uid_t)-1 for one the map leaves out.
    uid_t hostUid(uid_t boardUid) const;
    gid_t hostGid(gid_t boardGid) const;
    // The uid_map and gid_map lines ("0 OWNER 1\n1 START COUNT\n").
    std::string uidMap() const;
    std::string gidMap() const;

  private:
    uid_t mOwnerUid = 0;
    gid_t mOwnerGid = 0;
    IdRange mUids, mGids;
};

// A path of the board's, and the owner, group (board ids) and mode the board gives it.
struct BoardPath {
    enum Kind { kExisting, kDir, kFile };  // made when missing (kDir, kFile)
    std::string path;
    Kind kind = kExisting;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

// Makes the namespace for the user running qvhwemu (root or not) from /etc/subuid and
// /etc/subgid. Root writes the maps itself; any other user needs Debian's uidmap
// (newuidmap and newgidmap check the ranges). The namespace lives while fd() is open and
// while a board process runs in it.
class BoardUserNs {
  public:
    BoardUserNs() = default;
    ~BoardUserNs();
    BoardUserNs(const BoardUserNs&) = delete;
    BoardUserNs& operator=(const BoardUserNs&) = delete;

    // Answers false with *error saying what to add or install.
    bool create(std::string* error);
    int fd() const { return mFd; }
    const BoardIdMap& ids() const { return mIds; }
    // Makes and gives each path its owner, group and mode, from inside the namespace,
    // where the board's root may hand files to the board's users (the user running this
    // may not, on the host). In order; false with *error naming the first path that failed.
    bool own(const std::vector<BoardPath>& paths, std::string* error) const;

  private:
    int mFd = -1;
    BoardIdMap mIds;
};

}  // namespace emu
}  // namespace qvhw
