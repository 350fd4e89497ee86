// Sanitizer builds only: a board process that is stopped with SIGTERM (it has no shutdown
// path of its own) first has LeakSanitizer look for leaks, while every thread and object
// it holds is still alive, so only memory that nothing reaches any more is reported.
//
// qvhwemu asks for it with QVHW_LEAK_CHECK_ON_STOP=1 in the environment of the processes
// it starts. On SIGTERM the handler wakes a watcher thread (the check cannot run in a
// signal handler); the watcher runs the check, whose report goes to stderr (which the
// board turns into log lines), and ends the process: with exit status 23, LeakSanitizer's
// own, when it found leaks (or could not look: "leak check on stop failed: ..."),
// otherwise by SIGTERM as before. The object is linked into
// every program of a sanitizer build (host/platform/liblog/CMakeLists.txt); without the variable
// it does nothing.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <sanitizer/lsan_interface.h>

namespace {

constexpr int kLeaksFound = 23;
int gWake[2] = {-1, -1};
pid_t gOwner = -1;

void onStop(int) {
    if (getpid() != gOwner) {
        // A forked child that has not run another program: its parent's watcher is not
        // its own, so it stops as it would have.
        signal(SIGTERM, SIG_DFL);
        raise(SIGTERM);
        return;
    }
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = write(gWake[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void watch() {
    char byte;
    while (read(gWake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // The check lists the threads in /proc/PID/task; without it, it would find nothing,
    // and a check that cannot run must not pass for one that found no leak.
    char tasks[64];
    snprintf(tasks, sizeof tasks, "/proc/%d/task", static_cast<int>(getpid()));
    if (access(tasks, R_OK) != 0) {
        dprintf(STDERR_FILENO, "leak check on stop failed: %s: %s\n", tasks, strerror(errno));
        _exit(kLeaksFound);
    }
    if (__lsan_do_recoverable_leak_check() != 0) _exit(kLeaksFound);
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
    _exit(128 + SIGTERM);
}

__attribute__((constructor)) void installLeakCheckOnStop() {
    const char* wanted = getenv("QVHW_LEAK_CHECK_ON_STOP");
    if (wanted == nullptr || strcmp(wanted, "1") != 0) return;
    struct sigaction current;
    // Once per process (a shared library may carry this object too), and never over a
    // handler of the program's own.
    if (sigaction(SIGTERM, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    if (pipe2(gWake, O_CLOEXEC) != 0) return;
    gOwner = getpid();
    std::thread(watch).detach();
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace
