// A private board instance for tests that cross processes: a temporary instance folder
// (QVHW_DEVICE) with its own service manager, and helpers to run peer processes in it.
#pragma once

#include <binder/HostInstance.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvhwtest {

// One per test process (see sharedInstance).
class TestInstance {
  public:
    TestInstance() {
        char pattern[] = "/tmp/qvhw-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) abort();
        mDir = made;
        setenv("QVHW_DEVICE", mDir.c_str(), 1);
        mServiceManager = android::hostbinder::startServiceManager(
                std::string(QVHW_BIN_DIR) + "/servicemanager", mDir);
    }
    ~TestInstance() {
        if (mServiceManager > 0) android::hostbinder::stopServiceManager(mServiceManager);
        const std::string rm = "rm -rf '" + mDir + "'";
        if (system(rm.c_str()) != 0) {
            // Leaves the folder behind; nothing else depends on it.
        }
    }
    TestInstance(const TestInstance&) = delete;
    TestInstance& operator=(const TestInstance&) = delete;

    bool up() const { return mServiceManager > 0; }
    const std::string& dir() const { return mDir; }

    // The instance's log so far.
    std::string log() const {
        std::ifstream in(mDir + "/log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string mDir;
    pid_t mServiceManager = -1;
};

// The test process's one instance, made on first use and removed at exit: a process's
// binder state stays bound to the instance it first used, so every suite shares it.
inline TestInstance*& sharedInstanceSlot() {
    static TestInstance* instance = nullptr;
    return instance;
}

// Stops the shared instance's service manager and removes its folder (at exit, or
// earlier by a test process that leaves through _exit()).
inline void removeSharedInstance() {
    delete sharedInstanceSlot();
    sharedInstanceSlot() = nullptr;
}

inline TestInstance& sharedInstance() {
    TestInstance*& instance = sharedInstanceSlot();
    if (instance == nullptr) {
        instance = new TestInstance();
        atexit(removeSharedInstance);
    }
    return *instance;
}

// A process started from `argv` (argv[0] a path), optionally as another user, with its
// standard output on a pipe.
class Peer {
  public:
    // uid/gid < 0 keep the test's own identity.
    Peer(const std::vector<std::string>& argv, int uid = -1, int gid = -1) {
        // Built before fork: the child of a threaded process may only make system calls.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) abort();
        mPid = fork();
        if (mPid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            if (gid >= 0 && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0)) {
                _exit(126);
            }
            if (uid >= 0 && setresuid(uid, uid, uid) != 0) _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        mOut = fds[0];
    }
    ~Peer() {
        kill();
        if (mOut >= 0) close(mOut);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // One line of the peer's output without its newline; empty after `timeoutMs` or at
    // the end of its output.
    std::string readLine(int timeoutMs = 5000) {
        for (;;) {
            const size_t nl = mBuffered.find('\n');
            if (nl != std::string::npos) {
                std::string line = mBuffered.substr(0, nl);
                mBuffered.erase(0, nl + 1);
                return line;
            }
            pollfd p = {mOut, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(mOut, chunk, sizeof chunk);
            if (n <= 0) return "";
            mBuffered.append(chunk, static_cast<size_t>(n));
        }
    }

    // The rest of the output and the exit code (-1 for a signal).
    int wait(std::string* rest = nullptr) {
        std::string out = mBuffered;
        mBuffered.clear();
        char chunk[4096];
        ssize_t n;
        while ((n = read(mOut, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
        if (rest != nullptr) *rest = out;
        int status = 0;
        if (mPid > 0 && waitpid(mPid, &status, 0) == mPid) {
            mPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        mPid = -1;
        return -1;
    }

    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

  private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffered;
};

}  // namespace qvhwtest
