// Soak scenario `kill`: clients killed with SIGKILL in the middle of a shell command, a radio
// key registration and an effect load, while a witness client hears every key event.
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "Soak.h"
#include "WaitUntil.h"

namespace qvhw {
namespace soak {

using android::sp;
using android::String16;
using com::qv::radiokey::IRadioKeyService;
using com::qv::rgbleds::IRgbLedsService;
using com::qv::shell::IShellService;
using namespace qvhw::e2e;

namespace {

// One-way calls a registration or effect client queues in the daemon before it says it is
// about to make its two-way call: they are sure to be in the daemon when it dies.
constexpr int kQueued = 2;
// Clients killed before the levels are taken: the binder pool and the allocator's arenas
// grow in the first storm and stay.
constexpr int kWarmKills = 150;
// How long a storm waits for the next client to reach its call before it gives up on the
// ones in flight (a sanitizer build's daemon plays the queued effects slowly).
constexpr int kStallMs = 60000;
// How long the daemon may take after a round to come back to its levels (each wait).
constexpr int kSettleMs = 60000;
// A key event to the witness after this many kills.
constexpr int kKeyEvery = 100;

enum Kind { kShellKind, kRegistrationKind, kEffectKind, kKinds };

// Writes the client's pid to the driver's pipe (negative: it never got to its call).
void tell(int fd, pid_t pid) {
    ssize_t ignored = write(fd, &pid, sizeof pid);
    (void)ignored;
}

// A shell client: its command tells the driver (through the FIFO, from the daemon's shell)
// that it runs, and then runs on until the client is gone; the driver kills the client on
// reading that. The command waits on a FIFO of the client's, which the client holds open
// and which the command opens before it speaks: its read ends when the client dies. (A
// fixed run of the command would let a driver slowed by a sanitizer find the call already
// over; the daemon's shell cannot see the client's pid.) The shell service runs one command
// at a time, so the others wait in the daemon meanwhile.
void shellClient(const std::string& fifo, int pipeFd) {
    auto shell = service<IShellService>(kShell);
    if (shell == nullptr) return tell(pipeFd, -getpid());
    const std::string pid = std::to_string(getpid());
    const std::string hold = fifo + "." + pid;
    // The command runs as the daemon's user (system), which reads it.
    if (mkfifo(hold.c_str(), 0644) != 0 || open(hold.c_str(), O_RDWR | O_CLOEXEC) < 0) {
        return tell(pipeFd, -getpid());
    }
    const std::string command = "exec 3< " + hold + "; echo " + pid + " > " + fifo + "; rm -f " +
                                hold + "; cat <&3 > /dev/null";
    std::vector<String16> output;
    int32_t result = 0;
    shell->executeCommand(String16(command.c_str()), &output, &result);
    // Not killed: the driver lost it; it says so as a client that never got there.
    unlink(hold.c_str());
    tell(pipeFd, -getpid());
}

// A registration or effect client: `kQueued` one-way calls, its pid, then the same call
// two-way, during which it is killed.
void queuingClient(Kind kind, int pipeFd) {
    const char* name = kind == kRegistrationKind ? kRadioKey : kRgbLeds;
    sp<android::IBinder> binder = android::defaultServiceManager()->getService(String16(name));
    if (binder == nullptr) return tell(pipeFd, -getpid());
    // A callback object is handed out: the pool runs before the calls.
    android::ProcessState::self()->startThreadPool();
    auto call = [&](uint32_t flags) {
        android::Parcel data, reply;
        if (kind == kRegistrationKind) {
            data.writeInterfaceToken(String16("com.qv.radiokey.IRadioKeyService"));
            sp<CountingCallback> callback = new CountingCallback(nullptr);
            data.writeStrongBinder(android::IInterface::asBinder(callback));
            // registerRadioKeyCallback
            return binder->transact(android::IBinder::FIRST_CALL_TRANSACTION + 1, data, &reply,
                                    flags);
        }
        data.writeInterfaceToken(String16("com.qv.rgbleds.IRgbLedsService"));
        data.writeString16(String16(kLongEffect));
        // loadXmlFile
        return binder->transact(android::IBinder::FIRST_CALL_TRANSACTION + 2, data, &reply, flags);
    };
    for (int i = 0; i < kQueued; ++i) {
        if (call(android::IBinder::FLAG_ONEWAY) != android::OK) return tell(pipeFd, -getpid());
    }
    tell(pipeFd, getpid());
    call(0);
    for (;;) pause();  // killed by the driver
}

// The witness: one registered callback that counts each key event it hears.
void witnessClient(std::atomic<int32_t>* counts, std::atomic<int>* ready) {
    auto keys = service<IRadioKeyService>(kRadioKey);
    if (keys == nullptr) _exit(3);
    android::ProcessState::self()->startThreadPool();
    sp<CountingCallback> callback = new CountingCallback(counts);
    if (!keys->registerRadioKeyCallback(callback).isOk()) _exit(4);
    *ready = 1;
    android::IPCThreadState::self()->joinThreadPool();
}

struct Storm {
    int killed[kKinds] = {};
    int notReached = 0;
    int keysSent = 0;
    bool stalled = false;
};

// `count` clients, `inFlight` at a time, kind by turn; each killed as it reports. A key
// event goes to the witness every kKeyEvery kills (numbered from *nextKey).
Storm storm(const Board& board, int count, int inFlight, const std::string& fifo, int fifoFd,
            int* nextKey) {
    Storm s;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        s.stalled = true;
        return s;
    }
    std::map<pid_t, Kind> running;
    int started = 0, ended = 0;
    auto startOne = [&] {
        const Kind kind = Kind(started % kKinds);
        const int out = pipeFds[1];
        const pid_t pid = forkClient(board.runDir(), [&, kind, out] {
            if (kind == kShellKind) {
                shellClient(fifo, out);
            } else {
                queuingClient(kind, out);
            }
        });
        if (pid > 0) running[pid] = kind;
        ++started;
    };
    auto finish = [&](pid_t pid, bool reached) {
        auto it = running.find(pid);
        if (it == running.end()) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (reached) {
            s.killed[it->second]++;
        } else {
            s.notReached++;
        }
        running.erase(it);
        if (++ended % kKeyEvery == 0 && sendKey(board, *nextKey)) {
            ++*nextKey;
            ++s.keysSent;
        }
        if (started < count && !s.stalled) startOne();
    };
    while (started < count && int(running.size()) < inFlight) startOne();
    std::string fifoText;
    while (!running.empty()) {
        pollfd p[2] = {{pipeFds[0], POLLIN, 0}, {fifoFd, POLLIN, 0}};
        if (poll(p, 2, kStallMs) <= 0) {
            fprintf(stderr, "soak: kill: %zu clients never reached their call\n", running.size());
            s.stalled = true;
            std::vector<pid_t> left;
            for (const auto& entry : running) left.push_back(entry.first);
            for (pid_t pid : left) finish(pid, false);
            break;
        }
        if (p[0].revents & POLLIN) {
            pid_t told = 0;
            if (read(pipeFds[0], &told, sizeof told) == ssize_t(sizeof told)) {
                finish(told < 0 ? -told : told, told > 0);
            }
        }
        if (p[1].revents & POLLIN) {
            char buf[512];
            const ssize_t n = read(fifoFd, buf, sizeof buf);
            if (n > 0) fifoText.append(buf, size_t(n));
            size_t nl;
            while ((nl = fifoText.find('\n')) != std::string::npos) {
                const pid_t pid = atoi(fifoText.substr(0, nl).c_str());
                fifoText.erase(0, nl + 1);
                if (pid > 0) finish(pid, true);
            }
        }
    }
    if (s.stalled) s.notReached += count - started;  // never started
    close(pipeFds[0]);
    close(pipeFds[1]);
    return s;
}

}  // namespace

bool runKill(const Options& o) {
    const int rounds = o.rounds > 0 ? o.rounds : 3;
    printf("\n== kill: %d rounds of %d clients killed with SIGKILL in a call (shell command, "
           "radio key registration, effect load in turn; %d at a time) ==\n",
           rounds, o.kills, o.inFlight);
    Board board(soakBoard());
    if (!startBoard(board)) return false;
    const pid_t daemon = daemonPid(board);
    if (daemon <= 0) return false;
    const std::string fifo = board.runDir() + "/soak.fifo";
    // Written by the commands, which run as the daemon's user (system): open to it
    // whatever the umask.
    if (mkfifo(fifo.c_str(), 0666) != 0 || chmod(fifo.c_str(), 0666) != 0) {
        perror("soak: mkfifo");
        return false;
    }
    // Read and write, so that the FIFO never reads an end while no command holds it.
    const int fifoFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    auto* counts = static_cast<std::atomic<int32_t>*>(
            sharedMemory(sizeof(std::atomic<int32_t>) * CountingCallback::kKeys));
    auto* ready = static_cast<std::atomic<int>*>(sharedMemory(sizeof(std::atomic<int>)));
    const Figures fresh = figures(board, daemon);
    const pid_t witness = forkClient(board.runDir(), [&] { witnessClient(counts, ready); });
    if (!qvhwtest::waitUntil([&] { return ready->load() == 1; })) {
        fprintf(stderr, "soak: kill: the witness did not register\n");
        kill(witness, SIGKILL);
        waitpid(witness, nullptr, 0);
        return false;
    }
    int nextKey = 1;
    // A warm-up storm grows the binder pool and the allocator's arenas; levels after it.
    Storm warm = storm(board, kWarmKills, o.inFlight, fifo, fifoFd, &nextKey);
    Figures begin = settle(board, daemon, 1, fresh.fds + 2, fresh.rssKb + kRssToleranceKb, 3000);
    printf("warm-up: %d clients killed (%d never reached their call)\n", kWarmKills,
           warm.notReached);

    std::vector<Figures> table = {fresh, begin};
    std::vector<std::string> columns = {"fresh", "begin"};
    bool alive = true, heard = true;
    int notReached = 0, killed[kKinds] = {};
    for (int round = 1; round <= rounds; ++round) {
        Storm s = storm(board, o.kills, o.inFlight, fifo, fifoFd, &nextKey);
        notReached += s.notReached;
        for (int k = 0; k < kKinds; ++k) killed[k] += s.killed[k];
        // The round's last key, then every key so far must have been heard.
        sendKey(board, nextKey++);
        const int sent = nextKey - 1;
        const bool all = qvhwtest::waitUntil([&] {
            for (int k = 1; k <= sent; ++k) {
                if (counts[k].load() < 1) return false;
            }
            return true;
        });
        heard = heard && all;
        alive = alive && kill(daemon, 0) == 0 && daemonPid(board) == daemon;
        // The one-way effect loads the dead clients queued are still played, one at a time,
        // after the round; each dead client's link closes once its calls are read.
        const int64_t settleStart = nowNs();
        table.push_back(settle(board, daemon, begin.registry, begin.fds,
                               begin.rssKb + kRssToleranceKb, kSettleMs));
        columns.push_back("round " + std::to_string(round));
        printf("round %d: killed %d in a shell command, %d in a registration, %d in an effect "
               "load; %d never reached their call; keys 1..%d %s; settled in %.1f s\n",
               round, s.killed[kShellKind], s.killed[kRegistrationKind], s.killed[kEffectKind],
               s.notReached, sent, all ? "heard" : "NOT all heard",
               double(nowNs() - settleStart) / 1e9);
        fflush(stdout);
    }
    // One-way calls to one object arrive in order: once the last key is in, every earlier
    // event that was going to come has come, and a second copy would have too.
    const int last = nextKey++;
    sendKey(board, last);
    qvhwtest::waitUntil([&] { return counts[last].load() >= 1; });
    int once = 0, twice = 0, never = 0, strays = 0;
    for (int k = 1; k <= last; ++k) {
        const int n = counts[k].load();
        once += n == 1;
        twice += n > 1;
        never += n == 0;
    }
    for (int k = last + 1; k < CountingCallback::kKeys; ++k) strays += counts[k].load() != 0;
    strays += counts[0].load() != 0;
    printFigures(columns, table);
    const Figures& after = table.back();
    target("kill: daemon alive, same pid", alive && kill(daemon, 0) == 0,
           "qvhwd pid " + std::to_string(daemon));
    target("kill: clients killed in their call == " + std::to_string(rounds * o.kills),
           notReached == 0,
           std::to_string(killed[kShellKind]) + " shell, " +
                   std::to_string(killed[kRegistrationKind]) + " registration, " +
                   std::to_string(killed[kEffectKind]) + " effect; " + std::to_string(notReached) +
                   " never reached their call");
    target("kill: the witness heard each of " + std::to_string(last) + " key events exactly once",
           heard && once == last && twice == 0 && strays == 0,
           std::to_string(once) + " once, " + std::to_string(twice) + " more than once, " +
                   std::to_string(never) + " never, " + std::to_string(strays) + " unknown");
    levelTargets("kill", fresh, begin, after);
    long fdsMax = 0;
    for (size_t i = 2; i < table.size(); ++i) {
        fdsMax = std::max(fdsMax, table[i].fds);
    }
    target("kill: descriptors flat across rounds (each <= round 1)", fdsMax <= table[2].fds,
           "at most " + std::to_string(fdsMax) + ", round 1 " + std::to_string(table[2].fds));
    if (after.fds > begin.fds + kFdTolerance) {
        printf("descriptors after:\n%s", descriptorList(daemon).c_str());
    }
    kill(witness, SIGKILL);
    waitpid(witness, nullptr, 0);
    close(fifoFd);
    unlink(fifo.c_str());
    stopAndCheck(board, "kill");
    return true;
}

}  // namespace soak
}  // namespace qvhw
