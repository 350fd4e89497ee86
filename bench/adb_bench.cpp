// qvhw_bench_adb: Debian's adb against the demo board's adbd, beside a raw TCP loopback
// copy of the same work: an `adb shell true` round trip (a client process started, a
// connection, a command run on the far side, its status back) and push throughput (a file
// copied over TCP into the board's /data/local/tmp). Every process involved is pinned to
// the same CPUs; raw and adb alternate within each round.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Adb.h"
#include "Bench.h"
#include "Board.h"

using namespace qvhw::bench;
using namespace qvhw::e2e;

namespace {

constexpr int kRounds = 7;
constexpr int kCallsPerRound = 20;
constexpr size_t kPushBytes = 64u << 20;

std::string self;  // this program, started again as the raw client

// The raw client: one connection; "true" sends a byte and waits for the far side's
// command status; "copy FILE" sends the file and waits for the far side's byte.
int rawClient(int port, const std::string& mode, const std::string& file) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    if (mode == "copy") {
        FILE* in = fopen(file.c_str(), "rb");
        if (in == nullptr) return 1;
        std::vector<char> buf(256 * 1024);
        for (size_t n; (n = fread(buf.data(), 1, buf.size(), in)) > 0;) {
            if (send(fd, buf.data(), n, MSG_NOSIGNAL) != ssize_t(n)) return 1;
        }
        fclose(in);
        shutdown(fd, SHUT_WR);
    } else if (send(fd, "t", 1, MSG_NOSIGNAL) != 1) {
        return 1;
    }
    char status = 1;
    if (recv(fd, &status, 1, MSG_WAITALL) != 1) return 1;
    close(fd);
    return status;
}

// The raw far side: for each connection, run /bin/true and answer its status, or write
// what comes to `copyTo` and answer once it is all there.
class RawServer {
  public:
    explicit RawServer(const std::string& copyTo) : mCopyTo(copyTo) {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mFd, 16);
        getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~RawServer() {
        shutdown(mFd, SHUT_RDWR);
        mThread.join();
        close(mFd);
    }
    int port() const { return mPort; }

  private:
    void serve() {
        for (;;) {
            const int c = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::vector<char> buf(256 * 1024);
            const ssize_t first = recv(c, buf.data(), buf.size(), 0);
            char status = 1;
            if (first == 1 && buf[0] == 't') {
                const pid_t pid = fork();
                if (pid == 0) {
                    execl("/bin/true", "true", nullptr);
                    _exit(127);
                }
                int st = 0;
                waitpid(pid, &st, 0);
                status = static_cast<char>(WEXITSTATUS(st));
            } else if (first > 0) {
                FILE* out = fopen(mCopyTo.c_str(), "wb");
                ssize_t n = first;
                do {
                    fwrite(buf.data(), 1, static_cast<size_t>(n), out);
                } while ((n = recv(c, buf.data(), buf.size(), 0)) > 0);
                status = fclose(out) == 0 ? 0 : 1;
            }
            send(c, &status, 1, MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string mCopyTo;
    int mFd = -1, mPort = 0;
    std::thread mThread;
};

// Runs argv and waits: its wall time in ms, or -1 when it failed.
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> args, envp;
    for (std::string& s : a) args.push_back(&s[0]);
    for (std::string& s : e) envp.push_back(&s[0]);
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const int64_t start = nowNs();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = double(nowNs() - start) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void print(const char* what, const std::vector<double>& v, const char* unit) {
    const Spread s = spread(v);
    printf("%-44s median %9.2f %s (min %.2f, max %.2f)\n", what, s.median, unit, s.min, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    self = argv[0];
    if (argc >= 4 && std::string(argv[1]) == "--raw-client") {
        return rawClient(atoi(argv[2]), argv[3], argc > 4 ? argv[4] : "");
    }
    // Everything measured shares these CPUs: this process, what it starts, adbd (and the
    // shells it starts), the adb server.
    const std::vector<int> cpus = pickCpus(allowedCpus(), 2);
    const cpu_set_t set = cpuSet(cpus);
    pinProcess(0, set);

    AdbClient owner;
    Board board;
    testing::AssertionResult started =
            board.start({"com.qv.shell.IShellService"}, {"--adb-key", owner.publicKey()});
    if (!started) {
        fprintf(stderr, "qvhw_bench_adb: the demo board did not start: %s\n", started.message());
        return 1;
    }
    if (!owner.connect(adbAddress(board))) {
        fprintf(stderr, "qvhw_bench_adb: adb connect failed\n");
        return 1;
    }
    for (pid_t pid : boardProcesses(board.runDir(), "adbd")) pinProcess(pid, set);
    // The adb server: the process started as `adb -L tcp:...PORT fork-server ...`.
    const std::string serverPattern = ":" + std::to_string(owner.serverPort()) + " ";
    {
        DIR* proc = opendir("/proc");
        while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
            const pid_t pid = atoi(e->d_name);
            if (pid <= 0) continue;
            std::string cmdline = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
            for (char& c : cmdline) c = c == '\0' ? ' ' : c;
            if (cmdline.find("fork-server") != std::string::npos &&
                cmdline.find(serverPattern) != std::string::npos) {
                pinProcess(pid, set);
            }
        }
        if (proc != nullptr) closedir(proc);
    }

    TempDir local;
    const std::string file = local.path() + "/push";
    {
        std::ofstream out(file, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
        for (size_t written = 0; written < kPushBytes; written += chunk.size()) out << chunk;
    }
    const std::string onBoard = "/data/local/tmp/bench-push";
    RawServer raw(board.runDir() + "/data/local/tmp/bench-raw");
    const std::vector<std::string> env = owner.environment();
    const std::vector<std::string> adbShell =
            owner.command({"-s", owner.serial(), "shell", "true"});
    const std::vector<std::string> rawTrue = {self, "--raw-client", std::to_string(raw.port()),
                                              "true"};
    const std::vector<std::string> adbPush =
            owner.command({"-s", owner.serial(), "push", file, onBoard});
    const std::vector<std::string> rawCopy = {self, "--raw-client", std::to_string(raw.port()),
                                              "copy", file};

    printf("qvhw_bench_adb: CPUs %d,%d; %d rounds of %d calls, %zu MiB pushed a round\n",
           cpus.empty() ? -1 : cpus[0], cpus.size() > 1 ? cpus[1] : -1, kRounds, kCallsPerRound,
           kPushBytes >> 20);
    std::vector<double> shellMs, rawMs, shellRatio, pushMBs, rawMBs, pushRatio;
    timed(adbShell, env);  // warm: the server's connection, the page cache
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> a, r;
        for (int i = 0; i < kCallsPerRound; ++i) {
            a.push_back(timed(adbShell, env));
            r.push_back(timed(rawTrue, env));
        }
        if (std::count(a.begin(), a.end(), -1.0) + std::count(r.begin(), r.end(), -1.0) > 0) {
            fprintf(stderr, "qvhw_bench_adb: a call failed\n");
            return 1;
        }
        const double am = spread(a).median, rm = spread(r).median;
        shellMs.push_back(am);
        rawMs.push_back(rm);
        shellRatio.push_back(am / rm);
        const double pa = timed(adbPush, env), pr = timed(rawCopy, env);
        if (pa < 0 || pr < 0) {
            fprintf(stderr, "qvhw_bench_adb: a push failed\n");
            return 1;
        }
        const double mb = double(kPushBytes) / (1 << 20);
        pushMBs.push_back(mb / (pa / 1000));
        rawMBs.push_back(mb / (pr / 1000));
        pushRatio.push_back(pr / pa);
    }
    print("adb shell true, round trip", shellMs, "ms");
    print("raw TCP loopback: spawn, connect, true, status", rawMs, "ms");
    print("round trip adb / raw", shellRatio, "x");
    print("adb push 64 MiB", pushMBs, "MiB/s");
    print("raw TCP loopback copy 64 MiB", rawMBs, "MiB/s");
    print("push throughput adb / raw", pushRatio, "x");
    owner.device({"shell", "rm -f " + onBoard + " /data/local/tmp/bench-raw"});
    return board.stopCleanly() ? 0 : 1;
}
