// Child processes of a board: spawn, reap, stop, and how they ended.
#include "Process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>

namespace qvhw {
namespace emu {

namespace {

// "KEY=VALUE" for each entry of this process's environment, `env` replacing or adding keys.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        const std::string key = eq == nullptr ? std::string(*e) : std::string(*e, eq - *e);
        if (env.count(key) == 0) out.push_back(*e);
    }
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

}  // namespace

// Everything the child needs is made before the fork: between fork and exec the child of
// a threaded process may only make system calls (another thread may have held the
// allocator's or the environment's lock at the fork, and that lock stays held forever).
bool spawnChild(const std::string& name, const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env, Child* child, std::string* error,
                const ChildIdentity& identity) {
    if (argv.empty()) {
        *error = "nothing to run";
        return false;
    }
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> envp = pointers(envStrings);
    std::vector<std::string> argStrings = argv;
    if (identity.credentials && !withCredentials(*identity.credentials, argv, &argStrings, error)) {
        return false;
    }
    std::vector<char*> args = pointers(argStrings);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = "pipe: " + std::string(strerror(errno));
        return false;
    }
    // Reported by the child through this pipe when exec fails.
    int execFds[2];
    if (pipe2(execFds, O_CLOEXEC) != 0) {
        *error = "pipe: " + std::string(strerror(errno));
        closeAll({pipeFds[0], pipeFds[1]});
        return false;
    }
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        *error = "/dev/null: " + std::string(strerror(errno));
        closeAll({pipeFds[0], pipeFds[1], execFds[0], execFds[1]});
        return false;
    }
    // An emulated program (the arm64 build under qemu's user-mode emulator) shares its
    // process with the emulator's own threads, and the kernel lets only a process of one
    // thread enter a user namespace (EINVAL): util-linux's nsenter, a program of the host
    // and of one thread, then enters it for the child and runs the same command.
    std::vector<std::string> enterStrings;
    if (identity.userNs >= 0) {
        enterStrings = {"/usr/bin/nsenter",
                        "--user=/proc/self/fd/" + std::to_string(identity.userNs), "--"};
        enterStrings.insert(enterStrings.end(), argStrings.begin(), argStrings.end());
    }
    std::vector<char*> enterArgs = pointers(enterStrings);
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = "fork: " + std::string(strerror(errno));
        closeAll({pipeFds[0], pipeFds[1], execFds[0], execFds[1], devnull});
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // The board's processes never outlive qvhwemu, even when it is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(devnull, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        if (identity.inheritFd >= 0) fcntl(identity.inheritFd, F_SETFD, 0);
        signal(SIGPIPE, SIG_DFL);  // qvhwemu ignores it; its children must not inherit that
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (identity.userNs < 0 || setns(identity.userNs, CLONE_NEWUSER) == 0) {
            execve(args[0], args.data(), envp.data());
        } else if (errno == EINVAL && fcntl(identity.userNs, F_SETFD, 0) == 0) {
            execve(enterArgs[0], enterArgs.data(), envp.data());
        }
        err = errno;
        ssize_t ignored = write(execFds[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);
    closeAll({pipeFds[1], execFds[1], devnull});
    int err = 0;
    ssize_t n;
    do {
        n = read(execFds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(execFds[0]);
    if (n == sizeof err) {
        waitpid(pid, nullptr, 0);
        close(pipeFds[0]);
        *error = "cannot run " + argStrings[0] + ": " + strerror(err);
        return false;
    }
    child->name = name;
    child->pid = pid;
    child->outFd = pipeFds[0];
    child->ended = false;
    return true;
}

bool reapChild(Child* child) {
    if (child->pid <= 0 || child->ended) return child->ended;
    int status = 0;
    if (waitpid(child->pid, &status, WNOHANG) == child->pid) {
        child->exitStatus = status;
        child->ended = true;
    }
    return child->ended;
}

void stopChild(Child* child, int graceMs) {
    if (child->pid <= 0) return;
    if (!child->ended) {
        kill(-child->pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        while (!reapChild(child) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!child->ended) {
            kill(-child->pid, SIGKILL);
            waitpid(child->pid, &child->exitStatus, 0);
            child->ended = true;
        }
    }
    // Whatever is left of the group (a shell command's children) goes too.
    kill(-child->pid, SIGKILL);
}

std::string describeExit(int status, bool bwrapped) {
    int sig = 0;
    if (WIFSIGNALED(status)) {
        sig = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (!bwrapped || code <= 128 || code >= 128 + NSIG) {
            return "exited with status " + std::to_string(code);
        }
        sig = code - 128;
    } else {
        return "ended (status " + std::to_string(status) + ")";
    }
    const char* name = sigabbrev_np(sig);
    return "was killed by signal " + std::to_string(sig) +
           (name ? " (SIG" + std::string(name) + ")" : "");
}

}  // namespace emu
}  // namespace qvhw
