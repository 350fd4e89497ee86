// The node file system's cost: the daemon's node exchange (a query node opened "w+", the
// id written, closed; opened "w+" again, read, closed) on a mounted NodeFs node, beside the
// same system calls on a tmpfs file, measured alternately in rounds, pinned.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bench.h"
#include "NodeFs.h"
#include "Trace.h"

using namespace qvhw::bench;
using qvhw::emu::NodeFs;
using qvhw::emu::NodeOps;

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// What the daemon's stdio makes of fopen("w+") + fwrite + fclose, then fopen("w+") +
// fscanf + fclose: openat, fstat, write, close; openat, fstat, read, close. False when a
// call failed.
bool exchange(const char* path) {
    struct stat st;
    char buf[4096];
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || fstat(fd, &st) != 0 || write(fd, "a", 1) != 1 || close(fd) != 0) return false;
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || fstat(fd, &st) != 0 || read(fd, buf, sizeof buf) < 0 || close(fd) != 0) {
        return false;
    }
    return true;
}

// ns per exchange over `count` exchanges; -1 when one failed.
double timeExchanges(const char* path, int count) {
    const int64_t start = nowNs();
    for (int i = 0; i < count; ++i) {
        if (!exchange(path)) return -1;
    }
    return double(nowNs() - start) / count;
}

struct Options {
    int rounds = 15;
    int exchanges = 2000;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        if (a == "--rounds") {
            o->rounds = atoi(argv[++i]);
        } else if (a == "--exchanges") {
            o->exchanges = atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return o->rounds > 0 && o->exchanges > 0;
}

// The figures of one placement: the client (a child process, as the daemon is) does the
// rounds, alternating node and tmpfs, and writes its ns per exchange into `shared`. With
// `met`, the ratio is judged against its target.
bool measure(const char* name, const std::string& node, const std::string& tmpfsFile,
             const Options& o, int clientCpu, int serverCpu, NodeFs& fs, bool* met) {
    const size_t slots = 2 * static_cast<size_t>(o.rounds);
    auto* shared =
            static_cast<double*>(mmap(nullptr, slots * sizeof(double), PROT_READ | PROT_WRITE,
                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return false;
    pinProcess(0, cpuSet({serverCpu}));
    const NodeFs::Requests before = fs.requests();
    const pid_t child = fork();
    if (child == 0) {
        pinProcess(0, cpuSet({clientCpu}));
        // A warm-up: the first lookups, the caches.
        timeExchanges(node.c_str(), 200);
        timeExchanges(tmpfsFile.c_str(), 200);
        for (int r = 0; r < o.rounds; ++r) {
            shared[2 * r] = timeExchanges(node.c_str(), o.exchanges);
            shared[2 * r + 1] = timeExchanges(tmpfsFile.c_str(), o.exchanges);
        }
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "qvhw_bench_nodes: the client process failed\n");
        return false;
    }
    const NodeFs::Requests after = fs.requests();
    std::vector<double> nodeUs, tmpfsUs, ratio;
    for (int r = 0; r < o.rounds; ++r) {
        if (shared[2 * r] < 0 || shared[2 * r + 1] <= 0) {
            fprintf(stderr, "qvhw_bench_nodes: an exchange failed\n");
            return false;
        }
        nodeUs.push_back(shared[2 * r] / 1000);
        tmpfsUs.push_back(shared[2 * r + 1] / 1000);
        ratio.push_back(shared[2 * r] / shared[2 * r + 1]);
    }
    munmap(shared, slots * sizeof(double));
    const double exchanges = double(o.rounds) * o.exchanges + 200;
    printf("%s (client on CPU %d, the file system on CPU %d):\n", name, clientCpu, serverCpu);
    auto row = [](const char* what, const std::vector<double>& v, const char* unit) {
        const Spread s = spread(v);
        printf("  %-34s median %8.2f  min %8.2f  max %8.2f %s\n", what, s.median, s.min, s.max,
               unit);
    };
    row("node exchange", nodeUs, "us");
    row("tmpfs exchange", tmpfsUs, "us");
    row("ratio node / tmpfs", ratio, "x");
    printf("  FUSE requests per node exchange: %s\n",
           NodeFs::describe(after - before, exchanges).c_str());
    if (met != nullptr) {
        *met = printTarget(std::string("node exchange / tmpfs (") + name + ")", ratio, 5.0, true);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: qvhw_bench_nodes [--rounds N] [--exchanges N]\n");
        return 2;
    }
    const char* base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
    std::string dir = std::string(base) + "/qvhw-bench-nodes-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        perror("qvhw_bench_nodes: mkdtemp");
        return 1;
    }
    // The reference file lies on tmpfs: /dev/shm on Debian.
    struct statfs sfs;
    std::string tmpfsFile = "/dev/shm/qvhw-bench-nodes-" + std::to_string(getpid());
    if (statfs("/dev/shm", &sfs) != 0 || sfs.f_type != kTmpfsMagic) {
        fprintf(stderr, "qvhw_bench_nodes: /dev/shm is not a tmpfs\n");
        rmdir(dir.c_str());
        return 1;
    }

    // One query node as the LED driver has them: a write names what to read, a read
    // answers it (a show() of a few bytes).
    NodeFs fs;
    std::string last = "0";
    NodeOps ops;
    ops.mode = 0666;
    ops.write = [&last](const std::string& bytes) {
        last = bytes;
        return 0;
    };
    ops.read = [&last] { return last + "\n"; };
    fs.addNode("/sys/class/bench/query", ops);
    const std::string mount = dir + "/nodes";
    mkdir(mount.c_str(), 0755);
    std::string error;
    if (!fs.mount(mount, false, &error)) {
        fprintf(stderr, "qvhw_bench_nodes: %s\n", error.c_str());
        rmdir(mount.c_str());
        rmdir(dir.c_str());
        return 1;
    }
    const std::string node = mount + "/sys/class/bench/query";
    // Every node access is recorded, as on a board.
    const std::string trace = dir + "/trace";
    qvhw::setTracePath(trace);

    const std::vector<int> cpus = pickCpus(allowedCpus(), 2);
    bool ok = !cpus.empty(), met = true;
    if (ok) {
        printf("qvhw_bench_nodes: %d rounds of %d exchanges\n", o.rounds, o.exchanges);
        ok = measure("one CPU", node, tmpfsFile, o, cpus[0], cpus[0], fs, &met);
        // Across CPUs for reference only: every request the client waits for costs two
        // wake-ups there (bench/README.md).
        if (ok && cpus.size() > 1) {
            ok = measure("two CPUs", node, tmpfsFile, o, cpus[0], cpus[1], fs, nullptr);
        }
    }
    fs.unmount();
    unlink(tmpfsFile.c_str());
    unlink(trace.c_str());
    rmdir(mount.c_str());
    rmdir(dir.c_str());
    return ok ? 0 : 1;
}
