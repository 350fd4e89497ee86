// qvhwemu's control socket DIR/emu.sock: `qvhwctl sim NAME [ARGS...]`.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvhw {
namespace emu {

// Wire format (also used by host/tools/qvhwctl/sim.cpp): the client connects to the
// stream socket, sends each argument followed by a NUL byte, shuts its side down and
// reads the answer text to the end. An answer starting with "error: " is a failure.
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

  private:
    int mFd = -1;
    std::string mPath;
};

}  // namespace emu
}  // namespace qvhw
