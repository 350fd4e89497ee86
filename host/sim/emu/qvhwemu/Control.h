// qvhwemu's control socket DIR/emu.sock: `qvhwctl sim NAME [ARGS...]`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DriverModel.h"

namespace qvhw {
namespace emu {

// The board's control verbs, the one implementation behind `qvhwctl sim` (emu.sock) and
// the browser panel: no argument lists the models; `NAME` answers the model's state as
// its view's text (ModelView.h); `NAME ARGS...` its control(ARGS); a verb a model
// registered (`key V1 V2 V3 [RSSI]`, the radio key chip's) that model's control(VERB
// ARGS...). An answer starting with "error: " is a failure. Runs on qvhwemu's main
// thread, as the models require.
std::string runBoardControl(const ModelList& models, const std::vector<std::string>& args);

// Wire format (also used by tools/qvhwctl/sim.cpp): the client connects to the
// stream socket, sends each argument followed by a NUL byte, shuts its side down and
// reads the answer text to the end. An answer starting with "error: " is a failure.
// The request "userns" is answered "ok\n", "uid_map\n" and the map's lines, "gid_map\n"
// and its lines, with the board's user namespace as the one descriptor of the answer
// (SCM_RIGHTS): how a tool enters the board as one of its users (requestBoardEntry,
// host/sim/board/BoardEntry.h).
class ControlServer {
  public:
    using Handler = std::function<std::string(const std::vector<std::string>& args)>;

    ~ControlServer();
    bool listen(const std::string& path, std::string* error);
    int fd() const { return mFd; }
    // Serves one waiting client (call when fd() is readable). Only the uid that runs
    // qvhwemu and root may control the board.
    void serveOne(const Handler& handler);
    void close();
    // The namespace handed to "userns" requests (not owned), and its maps' lines.
    void setUserNs(int fd, const std::string& uidMap, const std::string& gidMap) {
        mUserNs = fd;
        mUserNsMaps = "uid_map\n" + uidMap + "gid_map\n" + gidMap;
    }

  private:
    int mFd = -1;
    int mUserNs = -1;
    std::string mUserNsMaps;
    std::string mPath;
};

}  // namespace emu
}  // namespace qvhw
