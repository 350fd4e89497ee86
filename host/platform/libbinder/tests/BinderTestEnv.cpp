// The test instance and the peer processes of the transport tests.
#include "BinderTestEnv.h"

#include <binder/HostInstance.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives a test program its own service manager in a temporary folder and starts other processes
// that use it. setUpInstance() must come first: it fills the folder path and the manager's pid,
// which the spawning functions and the exit handler then read. The spawn functions go through
// spawnWith(), which builds the child's arguments and environment. runPeer() also collects output
// and reaps the child; a pid from the other spawn functions is left for the caller to end, for
// instance with killPeer().
extern char** environ;

namespace qvhwtest {

namespace {

std::string gInstance;
pid_t gServiceManager = -1;

// Returns 0 even when remove() fails, because any other value would stop the nftw() walk and leave
// the rest of the folder.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void tearDownInstance() {
    android::hostbinder::stopServiceManager(gServiceManager);
    // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following symbolic links.
    if (!gInstance.empty()) nftw(gInstance.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The result points into the strings of |v|, so |v| must outlive it unchanged; the closing null
// ends the list for posix_spawnp().
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

pid_t spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& prefix,
                const std::string& device, int stdoutFd,
                const std::string& program = QVHW_TEST_PEER_BIN) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        // 12 is the length of "QVHW_DEVICE="; dropping the inherited entry leaves the one added
        // below as the only value.
        if (strncmp(*e, "QVHW_DEVICE=", 12) != 0) env.push_back(*e);
    }
    env.push_back("QVHW_DEVICE=" + (device.empty() ? gInstance : device));
    std::vector<char*> cargv = cStrings(argv);
    std::vector<char*> cenv = cStrings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

void sleepMs(int ms) {
    usleep(useconds_t(ms) * 1000);
}

void setUpInstance() {
    char dir[] = "/tmp/qvhw-binder-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    // Left 0700 on purpose: the service manager opens the instance to other users'
    // clients (the uid 2000 tests rely on it).
    gInstance = dir;
    setenv("QVHW_DEVICE", dir, 1);
    gServiceManager = android::hostbinder::startServiceManager(QVHW_SERVICEMANAGER_BIN, gInstance);
    if (gServiceManager < 0) {
        fprintf(stderr, "servicemanager did not start for %s\n", dir);
        abort();
    }
    atexit(tearDownInstance);
}

const std::string& instance() {
    return gInstance;
}

pid_t serviceManagerPid() {
    return gServiceManager;
}

pid_t spawnPeer(const std::vector<std::string>& args, const std::vector<std::string>& prefix,
                const std::string& device) {
    return spawnWith(args, prefix, device, -1);
}

int runPeer(const std::vector<std::string>& args, std::string* out,
            const std::vector<std::string>& prefix, const std::string& device) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawnWith(args, prefix, device, pipeFds[1]);
    // The parent's write end must be closed before reading, or read() would never see the end of
    // the output.
    close(pipeFds[1]);
    out->clear();
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) out->append(buf, size_t(n));
    close(pipeFds[0]);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawnPeerProgram(const std::string& program, const std::vector<std::string>& args) {
    return spawnWith(args, {}, std::string(), -1, program);
}

void killPeer(pid_t pid) {
    // kill() takes 0 and negative pids as process groups, and -1, a failed spawn, as every process
    // it may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace qvhwtest
