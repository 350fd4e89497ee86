#include "ShellService.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace qvhw {
namespace adbd {
namespace {

// A shell protocol packet from the client holds at most one WRTE's worth.
constexpr size_t kMaxFrame = 1024 * 1024;

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

bool parseShellService(const std::string& name, ShellRequest* request) {
    *request = ShellRequest{};
    if (name.rfind("exec:", 0) == 0) {
        request->command = name.substr(5);
        return true;
    }
    if (name.rfind("shell", 0) != 0) return false;
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return false;
    const std::string args = name.substr(5, colon - 5);
    request->command = name.substr(colon + 1);
    int type = 0;  // 0 by default, 1 raw, 2 pty
    if (!args.empty()) {
        if (args[0] != ',') return false;
        std::istringstream in(args.substr(1));
        for (std::string arg; std::getline(in, arg, ',');) {
            if (arg == "v2") {
                request->protocol = true;
            } else if (arg == "raw") {
                type = 1;
            } else if (arg == "pty") {
                type = 2;
            } else if (arg.rfind("TERM=", 0) == 0) {
                request->term = arg.substr(5);
            }
            // Other arguments are ignored, as the platform's daemon ignores them.
        }
    }
    request->pty = type == 0 ? request->command.empty() : type == 2;
    return true;
}

std::string shellPacket(unsigned char id, const std::string& data) {
    std::string out(5, '\0');
    out[0] = static_cast<char>(id);
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (8 * i) & 0xff);
    return out + data;
}

ShellService::ShellService(const ShellRequest& request, const std::string& shellPath,
                           const std::vector<std::string>& env, size_t maxChunk,
                           ChildWatch children, std::string* error)
    : mRequest(request), mMaxChunk(maxChunk > 5 ? maxChunk - 5 : 1), mChildren(children) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> envStrings = env;
    if (!request.term.empty()) envStrings.push_back("TERM=" + request.term);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string path = shellPath, dash = "-", c = "-c", command = request.command;
    std::vector<char*> argv = {&path[0]};
    if (command.empty()) {
        argv.push_back(&dash[0]);
    } else {
        argv.push_back(&c[0]);
        argv.push_back(&command[0]);
    }
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int master = -1, slave = -1;
    if (request.pty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            *error = std::string("openpty: ") + strerror(errno);
            return;
        }
        // A command (adb shell -t CMD) gets the bytes as they are, as on the board;
        // an interactive shell the terminal's usual line discipline.
        if (!request.command.empty()) {
            termios tio{};
            if (tcgetattr(slave, &tio) == 0) {
                cfmakeraw(&tio);
                tcsetattr(slave, TCSANOW, &tio);
            }
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
               (request.protocol && pipe2(err, O_CLOEXEC) != 0)) {
        *error = std::string("pipe: ") + strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) close(fd);
        }
        return;
    }
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (request.pty) {
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
        } else {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(request.protocol ? err[1] : out[1], 2);
        }
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        dprintf(2, "adbd: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    const int forkErrno = errno;
    for (int fd : {in[0], out[1], err[1], slave}) {
        if (fd >= 0) close(fd);
    }
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(forkErrno);
        for (int fd : {in[1], out[0], err[0], master}) {
            if (fd >= 0) close(fd);
        }
        return;
    }
    mPid = pid;
    mChildren.watch(pid, this);
    if (request.pty) {
        mStdinFd = master;
        mStdoutFd = dup(master);
        fcntl(mStdoutFd, F_SETFD, FD_CLOEXEC);
    } else {
        mStdinFd = in[1];
        mStdoutFd = out[0];
        mStderrFd = err[0];
    }
    for (int fd : {mStdinFd, mStdoutFd, mStderrFd}) {
        if (fd >= 0) setNonBlocking(fd);
    }
}

ShellService::~ShellService() {
    // A stream closed before its command ended takes the command's process group along.
    if (mPid > 0 && !mExited) {
        kill(-mPid, SIGKILL);
        mChildren.forget(mPid);
    }
    closeFd(&mStdinFd);
    closeFd(&mStdoutFd);
    closeFd(&mStderrFd);
}

void ShellService::frame(unsigned char id, const std::string& data) {
    mOut += mRequest.protocol ? shellPacket(id, data) : data;
}

// The client's shell protocol packets: stdin's bytes go to the command; the others close
// its stdin or resize its terminal. A malformed packet ends the stream.
void ShellService::takeFrames(std::string data) {
    mFrames += data;
    while (mFrames.size() >= 5) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= uint32_t(static_cast<unsigned char>(mFrames[1 + i])) << (8 * i);
        if (n > kMaxFrame) {
            mFinished = true;
            return;
        }
        if (mFrames.size() < 5 + n) return;
        const unsigned char id = static_cast<unsigned char>(mFrames[0]);
        const std::string body = mFrames.substr(5, n);
        mFrames.erase(0, 5 + n);
        if (id == kShellStdin) {
            if (mStdinFd >= 0) mStdin += body;
        } else if (id == kShellCloseStdin) {
            // A terminal's input has no end of its own: it ends with the shell. A pipe's
            // ends once what came before has been written.
            if (!mRequest.pty) mCloseStdinWhenWritten = true;
        } else if (id == kShellWindowSize && mRequest.pty && mStdinFd >= 0) {
            winsize size{};
            unsigned rows = 0, cols = 0, x = 0, y = 0;
            if (sscanf(body.c_str(), "%ux%u,%ux%u", &rows, &cols, &x, &y) == 4) {
                size.ws_row = static_cast<unsigned short>(rows);
                size.ws_col = static_cast<unsigned short>(cols);
                size.ws_xpixel = static_cast<unsigned short>(x);
                size.ws_ypixel = static_cast<unsigned short>(y);
                ioctl(mStdinFd, TIOCSWINSZ, &size);
            }
        }
    }
}

void ShellService::input(std::string data) {
    if (mRequest.protocol) {
        takeFrames(std::move(data));
    } else if (mStdinFd >= 0) {
        mStdin += data;
    }
    writeStdin();
}

void ShellService::writeStdin() {
    if (mCloseStdinWhenWritten && mStdin.empty()) closeStdin();
    while (!mStdin.empty() && mStdinFd >= 0) {
        const ssize_t n = write(mStdinFd, mStdin.data(), mStdin.size());
        if (n > 0) {
            mStdin.erase(0, static_cast<size_t>(n));
            if (mStdin.empty() && mCloseStdinWhenWritten) closeStdin();
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        } else {
            // The command closed its input: what the client sends is dropped.
            mStdin.clear();
            if (!mRequest.pty) closeStdin();
        }
    }
}

void ShellService::closeStdin() {
    mStdin.clear();
    closeFd(&mStdinFd);
}

void ShellService::readFrom(int* fd, unsigned char id) {
    // As much as one packet carries: a pipe holds more than a page, a terminal less.
    std::string chunk(mMaxChunk, '\0');
    const ssize_t n = read(*fd, &chunk[0], chunk.size());
    if (n > 0) {
        chunk.resize(static_cast<size_t>(n));
        frame(id, chunk);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The end of the output (EIO from a terminal whose every writer has gone).
        closeFd(fd);
    } else if (mExited) {
        // Nothing more from the command itself: what a child left running writes later is
        // not waited for.
        closeFd(fd);
    }
}

void ShellService::wait(Waits* waits, bool mayProduce) {
    if (mStdinFd >= 0 && !mStdin.empty()) {
        waits->add(mStdinFd, POLLOUT, [this](short) { writeStdin(); });
    }
    if (mFinished || !mayProduce || !mOut.empty()) return;
    if (mExited) {
        // The command has ended: its output is read until it would block, here and now.
        for (int* fd : {&mStdoutFd, &mStderrFd}) {
            while (*fd >= 0 && mOut.empty()) {
                readFrom(fd, fd == &mStdoutFd ? kShellStdout : kShellStderr);
            }
        }
        if (mOut.empty() && mStdoutFd < 0 && mStderrFd < 0) {
            if (mRequest.protocol) {
                mOut += shellPacket(kShellExit, std::string(1, static_cast<char>(mExitCode)));
            }
            mFinished = true;
        }
        waits->again = true;
        return;
    }
    if (mStdoutFd >= 0) {
        waits->add(mStdoutFd, POLLIN, [this](short) { readFrom(&mStdoutFd, kShellStdout); });
    }
    if (mStderrFd >= 0) {
        waits->add(mStderrFd, POLLIN, [this](short) { readFrom(&mStderrFd, kShellStderr); });
    }
}

std::string ShellService::output(size_t max) {
    std::string out = mOut.substr(0, max);
    mOut.erase(0, out.size());
    return out;
}

void ShellService::childEnded(int pid, int status) {
    if (pid != mPid) return;
    mExited = true;
    mExitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                      : 255;
    mChildren.forget(pid);
    // The command's input is of no use any more.
    if (!mRequest.pty) closeStdin();
}

}  // namespace adbd
}  // namespace qvhw
