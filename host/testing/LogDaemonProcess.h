// A board's log daemon for tests that run an instance without a board: started for a
// folder, waited for until it answers, stopped.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "WaitUntil.h"

namespace qvhwtest {

// Starts `binary` (build/bin/logd) for the instance `dir`; its pid once its control
// socket answers, -1 when it did not come up.
inline pid_t startLogDaemon(const std::string& binary, const std::string& dir) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv("QVHW_DEVICE", dir.c_str(), 1);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string control = dir + "/socket/logd";
    const bool up = control.size() < sizeof(sockaddr_un::sun_path) && waitUntil([&] {
                        sockaddr_un address{};
                        address.sun_family = AF_UNIX;
                        memcpy(address.sun_path, control.c_str(), control.size() + 1);
                        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address),
                                                     sizeof address) == 0;
                        close(fd);
                        return answers;
                    });
    if (!up) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

inline void stopLogDaemon(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace qvhwtest
