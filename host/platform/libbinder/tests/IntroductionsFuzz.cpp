// Fuzz target: the service manager's side of linking processes. Local processes connect
// to its endpoint, ask to be introduced to each other (or to made-up processes), leave
// their links to it unread until their queues are full, read them again, and exit, in an
// order the input gives. After each input every process has exited: the service manager
// must then hold nothing for any of them (no link, pidfd, queued hand-off or count), and
// this process no descriptor more than before.
//
// Input: a byte per step, then its operands.
//   step % 6 == 0: a new process connects (at most 48 live at once)
//             1: process a asks for process b (two operand bytes; b past the live ones
//                names a made-up process)
//             2: process a reads every message waiting on its link to the service manager
//             3: process a exits (closes its link)
//             4: process a asks for itself
//             5: the service manager drops process a's link for what came on it
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ContextManager.h"
#include "Transport.h"
#include "WaitUntil.h"

namespace android {
namespace hostbinder {

struct IntroductionsFuzzAccess {
    static ProcessTransport& t() { return ProcessTransport::get(); }

    struct Client {
        int fd;  // the process's end of its link to the service manager
        ProcessNumber number;
    };

    static bool setUp() {
        static bool ready = [] {
            char dir[] = "/tmp/qvhw-intro-fuzz-XXXXXX";
            if (mkdtemp(dir) == nullptr) return false;
            setenv("QVHW_DEVICE", dir, 1);
            ContextManager::install();
            return t().becomeContextManager();
        }();
        return ready;
    }

    static std::shared_ptr<Peer> peer(ProcessNumber number) {
        std::lock_guard<std::mutex> l(t().mLock);
        auto it = t().mPeers.find(number);
        return it == t().mPeers.end() ? nullptr : it->second;
    }

    static bool connect(std::vector<Client>* clients) {
        const int fd = connectEndpoint(t().mDir + "/" + kServiceManagerName);
        if (fd < 0) return false;
        t().mRole->accept();
        InMessage welcome;
        if (receiveMessage(fd, &welcome, true) != OK || welcome.header.code != uint32_t(OK)) {
            close(fd);
            return false;
        }
        clients->push_back({fd, welcome.header.target});
        return true;
    }

    // The request as it comes on a channel from |from|; the answer is read and let go of.
    static void introduce(const Client& from, ProcessNumber to) {
        std::shared_ptr<Peer> asker = peer(from.number);
        int pair[2];
        if (asker == nullptr || !makePair(pair)) return;
        InMessage in;
        in.header.kind = kIntroduce;
        in.header.target = to;
        t().mRole->introduce(asker, pair[0], in);
        InMessage answer;
        (void)receiveMessage(pair[1], &answer, true);
        close(pair[0]);
        close(pair[1]);
    }

    static void drain(const Client& c) {
        InMessage in;
        for (;;) {
            const status_t err = receiveMessage(c.fd, &in, true);
            if (err == WOULD_BLOCK || err == DEAD_OBJECT) return;  // empty, or dropped
        }
    }

    static std::vector<ProcessTransport::Conn*> links(const std::shared_ptr<Peer>& of) {
        std::vector<ProcessTransport::Conn*> found;
        std::lock_guard<std::mutex> l(t().mConnLock);
        for (ProcessTransport::Conn* conn : t().mConns) {
            if (conn->peer == of && conn->kind == ProcessTransport::ConnKind::kLink) {
                found.push_back(conn);
            }
        }
        return found;
    }

    // As the pool handles a process's end: its link hangs up.
    static void exit(const Client& c) {
        std::shared_ptr<Peer> gone = peer(c.number);
        close(c.fd);
        if (gone == nullptr) return;
        for (ProcessTransport::Conn* conn : links(gone)) t().dropConn(conn);
    }

    // The service manager drops a process's link for what came on it: the process lives
    // on, and is dead only once it has exited.
    static void dropLink(const Client& c) {
        std::shared_ptr<Peer> dropped = peer(c.number);
        if (dropped == nullptr) return;
        for (ProcessTransport::Conn* conn : links(dropped)) t().dropConn(conn, false);
        if (dropped->dead) abort();
    }

    // As the watch reports an exit: its pidfd closed, then the process ended.
    static void processExited(pid_t pid) {
        role().mExits.unwatch(pid);
        role().exited(pid);
    }

    static ContextManager& role() { return static_cast<ContextManager&>(*t().mRole); }

    static void report() {
        // In the transport's lock order: the role's lock, then mLinksLock last.
        std::lock_guard<std::mutex> rl(role().mLock);
        std::lock_guard<std::mutex> l(t().mLinksLock);
        fprintf(stderr,
                "left: %zu descriptors, %zu hand-offs, %zu processes, %zu uids with links, "
                "%zu with hand-offs\n",
                t().mPeerFds, role().mHandOffs.size(), role().mLinked.size(),
                role().mLinksPerUid.size(), role().mHandOffsPerUid.size());
    }

    static bool settled() {
        // In the transport's lock order: the role's lock, then mLinksLock last.
        std::lock_guard<std::mutex> rl(role().mLock);
        std::lock_guard<std::mutex> l(t().mLinksLock);
        return t().mPeerFds == 0 && role().mHandOffs.empty() && role().mLinked.empty() &&
               role().mLinksPerUid.empty() && role().mHandOffsPerUid.empty();
    }
};

int openFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

}  // namespace hostbinder
}  // namespace android

using android::hostbinder::IntroductionsFuzzAccess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using A = IntroductionsFuzzAccess;
    if (!A::setUp()) abort();
    const int baseline = android::hostbinder::openFds();
    std::vector<A::Client> clients;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const uint8_t step = next() % 6;
        if (step == 0) {
            if (clients.size() < 48) A::connect(&clients);
            continue;
        }
        if (clients.empty()) continue;
        const size_t a = next() % clients.size();
        if (step == 1) {
            const uint8_t b = next();
            const android::hostbinder::ProcessNumber to =
                    b < clients.size() ? clients[b].number : 0x5151000000000000ull + b;
            A::introduce(clients[a], to);
        } else if (step == 2) {
            A::drain(clients[a]);
        } else if (step == 3) {
            A::exit(clients[a]);
            clients.erase(clients.begin() + long(a));
        } else if (step == 4) {
            A::introduce(clients[a], clients[a].number);
        } else {
            A::dropLink(clients[a]);
        }
    }
    for (const A::Client& c : clients) A::exit(c);
    // Every client was this process: its exit, as the service manager's watch tells it,
    // ends the ones whose links were dropped.
    A::processExited(getpid());
    // A hand-off being sent when its target exited is let go of by the sender thread.
    if (!qvhwtest::waitUntil(A::settled, std::chrono::seconds(5))) {
        A::report();
        abort();
    }
    if (android::hostbinder::openFds() != baseline) {
        fprintf(stderr, "%d descriptors open after the input, %d before:\n",
                android::hostbinder::openFds(), baseline);
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d)) {
                char target[256] = {};
                const std::string link = std::string("/proc/self/fd/") + e->d_name;
                if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
                    fprintf(stderr, "  %s -> %s\n", e->d_name, target);
                }
            }
            closedir(d);
        }
        abort();
    }
    return 0;
}
