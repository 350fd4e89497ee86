// `shell:`, `shell,v2,...:` and `exec:` streams: one process of the board's shell, on a
// pseudo-terminal or on pipes, with the shell protocol's framing when the client asked
// for it (stdin, stdout and stderr apart, window sizes, the exit code).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "Service.h"

namespace qvhw {
namespace adbd {

struct ShellRequest {
    std::string command;  // "" for an interactive login shell
    bool pty = false;
    bool protocol = false;  // the shell protocol (v2)
    std::string term;       // TERM= given by the client
};

// "shell:CMD", "shell,v2,TERM=xterm,pty:CMD", "exec:CMD": false for any other name.
// As on the board: a command runs on pipes and an interactive shell on a pty, unless the
// client says raw or pty.
bool parseShellService(const std::string& name, ShellRequest* request);

// The shell protocol's packets: an id byte, a little-endian length, the bytes.
enum ShellId : unsigned char {
    kShellStdin = 0,
    kShellStdout = 1,
    kShellStderr = 2,
    kShellExit = 3,
    kShellCloseStdin = 4,
    kShellWindowSize = 5,
};
std::string shellPacket(unsigned char id, const std::string& data);

// Where a started child's end is reported (the daemon's reaper), and where it is forgotten.
struct ChildWatch {
    std::function<void(pid_t, Service*)> watch;
    std::function<void(pid_t)> forget;
};

class ShellService : public Service {
  public:
    // Starts the shell at `shellPath` with `env` ("KEY=VALUE"). On failure *error says why.
    ShellService(const ShellRequest& request, const std::string& shellPath,
                 const std::vector<std::string>& env, size_t maxChunk, ChildWatch children,
                 std::string* error);
    ~ShellService() override;

    void input(std::string data) override;
    bool inputPending() const override { return !mStdin.empty(); }
    void wait(Waits* waits, bool mayProduce) override;
    std::string output(size_t max) override;
    bool finished() const override { return mFinished; }
    void childEnded(int pid, int status) override;

  private:
    void readFrom(int* fd, unsigned char id);
    void writeStdin();
    void closeStdin();
    void frame(unsigned char id, const std::string& data);
    void takeFrames(std::string data);

    ShellRequest mRequest;
    size_t mMaxChunk;
    ChildWatch mChildren;
    pid_t mPid = -1;
    int mStdinFd = -1, mStdoutFd = -1, mStderrFd = -1;  // one pty master when pty
    std::string mStdin, mOut, mFrames;
    bool mExited = false, mFinished = false, mCloseStdinWhenWritten = false;
    int mExitCode = 0;
};

}  // namespace adbd
}  // namespace qvhw
