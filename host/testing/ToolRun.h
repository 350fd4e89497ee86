// Runs one of the tree's command-line tools for a test: its exit code, stdout and stderr.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "WaitUntil.h"

namespace qvhwtest {

struct ToolRun {
    int exitCode;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `args` (the program first), its output kept in files of `scratchDir`; with
// `inheritDevice` false, QVHW_DEVICE is removed first. A tool that does not end within
// 20 s is a fault of its own (one that waits for ever): it is killed and answers -1.
inline ToolRun runTool(std::vector<std::string> args, const std::string& scratchDir,
                       bool inheritDevice = true) {
    const std::string outPath = scratchDir + "/tool.out", errPath = scratchDir + "/tool.err";
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!inheritDevice) unsetenv("QVHW_DEVICE");
        execv(argv[0], argv.data());
        _exit(127);
    }
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd exit{ended, POLLIN, 0};
    const bool done = ended >= 0 ? poll(&exit, 1, 20000) == 1
                                 : waitUntil(
                                           [&] {
                                               siginfo_t info{};
                                               return waitid(P_PID, pid, &info,
                                                             WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                                      info.si_pid == pid;
                                           },
                                           std::chrono::seconds(20));
    if (!done) kill(pid, SIGKILL);
    if (ended >= 0) close(ended);
    int status = 0;
    waitpid(pid, &status, 0);
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outPath), slurp(errPath)};
}

}  // namespace qvhwtest
