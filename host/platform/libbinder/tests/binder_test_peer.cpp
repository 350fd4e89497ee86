// A second process for the transport tests: serves the test peer service, or calls one.
//   binder_test_peer serve NAME     register NAME and serve it
//   binder_test_peer caller NAME    print "uid pid ownpid" as NAME sees this process
//   binder_test_peer check NAME     exit 0 when NAME resolves, 3 when it does not
//   binder_test_peer sleep NAME [MS BYTES]
//                                   call NAME's kSleep for 1 s (or MS, with BYTES more in
//                                   the parcel), to be killed mid-call
//   binder_test_peer dump-unread NAME
//                                   ask NAME for its dump into a pipe whose reading end
//                                   this process has closed; print the call's status
//   binder_test_peer late NAME      register NAME, start the pool only on SIGUSR1
//   binder_test_peer hog N FILE     hold N connections to the service manager's endpoint,
//                                   then write how many were welcomed to FILE and wait
//   binder_test_peer forge NAME N   send NAME N calls of 4000 forged binder records each
//   binder_test_peer channels NAME N  open N channels to NAME's process, then exit
//   binder_test_peer relink NAME N   ask N times for a link to NAME's process; print how
//                                   many it got
//   binder_test_peer holdforged NAME OWNER ID
//                                   ask NAME, by hand, to hold a binder record naming
//                                   object ID of process OWNER (hex); print the status
//   binder_test_peer onewayhog NAME N BYTES FILE
//                                   send a new object of NAME's N one-way calls of BYTES
//                                   each whose handler never returns, by hand, ignoring
//                                   every limit; write how many left to FILE and wait
//   binder_test_peer mourner NAME PID oneway|call
//                                   watch NAME's death with a recipient that takes a lock,
//                                   then, holding that lock, kill PID (NAME's process) and
//                                   call NAME until DEAD_OBJECT; exit 0 when the notice
//                                   came later, on a pool thread (4: on the caller's thread)
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../Transport.h"
#include "../Wire.h"
#include "RawClient.h"
#include "TestPeer.h"
#include "WaitUntil.h"

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <fstream>

using namespace android;
using namespace qvhwtest;

namespace {

// Gives the transport tests a process of their own at the far end of a binder call. main picks a
// mode by its first argument: some modes register a Peer and serve it from the thread pool, some
// act as ordinary clients, and the rest load the transport directly through connectEndpoint and
// RawClient. Peer answers the test codes in onTransact, possibly on several pool threads at once,
// so its lists and counter sit behind mLock. gPoolStarted is set before startThreadPool, because a
// kPoolStarted call may be served as soon as the threads run.
std::atomic<bool> gPoolStarted{false};

// Counts the entries of /proc/self/fd. With descriptors 0, 1 and 2 open, readdir yields those
// three, the two dot entries and the descriptor opendir itself uses, so n is 6 and the result 3.
// Returns -1 when the folder cannot be opened.
int openFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

// The second field of statm is the resident size in pages, so 500 pages of 4096 bytes give 500 * 4
// = 2000. When the file cannot be read the result is 0.
int64_t rssKb() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Peer : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override {
        // Static because the method returns a reference, which has to stay valid after the call.
        static const String16 d(kPeerDescriptor);
        return d;
    }

    // Writes the arguments, space-separated, to |fd|.
    status_t dump(int fd, const Vector<String16>& args) override {
        std::string line;
        for (size_t i = 0; i < args.size(); i++) {
            if (i > 0) line += ' ';
            line += String8(args[i]).string();
        }
        line += '\n';
        return write(fd, line.data(), line.size()) == ssize_t(line.size()) ? OK : -errno;
    }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case kEcho: {
                int32_t v;
                String16 s;
                status_t err = data.readInt32(&v);
                if (err == OK) err = data.readString16(&s);
                if (err != OK) return err;
                reply->writeInt32(v);
                reply->writeString16(s);
                return OK;
            }
            case kCaller:
                reply->writeInt32(int32_t(IPCThreadState::self()->getCallingUid()));
                reply->writeInt32(int32_t(IPCThreadState::self()->getCallingPid()));
                return OK;
            case kSleep: {
                const int32_t ms = data.readInt32();
                usleep(useconds_t(ms) * 1000);
                reply->writeInt32(ms);
                return OK;
            }
            case kRecord: {
                const int32_t v = data.readInt32();
                const int32_t ms = data.readInt32();
                if (ms > 0) usleep(useconds_t(ms) * 1000);
                std::lock_guard<std::mutex> l(mLock);
                mRecord.push_back(v);
                return OK;
            }
            case kRecorded: {
                std::lock_guard<std::mutex> l(mLock);
                reply->writeInt32Vector(mRecord);
                return OK;
            }
            case kCallBack: {
                sp<IBinder> b;
                status_t err = data.readStrongBinder(&b);
                if (err != OK) return err;
                Parcel d, r;
                d.writeInt32(7);
                d.writeString16(String16("back"));
                err = b->transact(kEcho, d, &r);
                if (err != OK) return err;
                reply->writeInt32(r.readInt32());
                return OK;
            }
            case kReturnBinder: {
                sp<IBinder> b;
                status_t err = data.readStrongBinder(&b);
                if (err != OK) return err;
                return reply->writeStrongBinder(b);
            }
            case kBlock:
                pause();
                return OK;
            case kNewObject:
                return reply->writeStrongBinder(new Peer());
            case kIsSame: {
                sp<IBinder> a, b;
                status_t err = data.readStrongBinder(&a);
                if (err == OK) err = data.readStrongBinder(&b);
                if (err != OK) return err;
                return reply->writeInt32(a == b ? 1 : 0);
            }
            case kRendezvous: {
                const int32_t n = data.readInt32();
                {
                    std::lock_guard<std::mutex> l(mLock);
                    mInside++;
                }
                bool met = false;
                for (int i = 0; i < 500 && !met; i++) {
                    {
                        std::lock_guard<std::mutex> l(mLock);
                        met = mInside >= n;
                    }
                    if (!met) usleep(10 * 1000);
                }
                reply->writeInt32(met ? 1 : 0);
                return OK;
            }
            case kStats: {
                auto& t = hostbinder::ProcessTransport::get();
                reply->writeInt32(int32_t(t.exportedObjectCount()));
                reply->writeInt32(int32_t(t.peerCount()));
                reply->writeInt32(int32_t(t.proxyCount()));
                reply->writeInt32(openFds());
                reply->writeInt64(rssKb());
                reply->writeInt64(int64_t(t.inFlightBytes()));
                reply->writeInt64(int64_t(t.onewayInFlightBytes()));
                return OK;
            }
            case kHold: {
                sp<IBinder> b;
                status_t err = data.readStrongBinder(&b);
                if (err != OK) return err;
                std::lock_guard<std::mutex> l(mLock);
                mHeld.push_back(b);
                return OK;
            }
            case kDrop: {
                std::vector<sp<IBinder>> dropped;
                {
                    std::lock_guard<std::mutex> l(mLock);
                    dropped.swap(mHeld);
                }
                return OK;
            }
            case kPoolStarted:
                return reply->writeInt32(gPoolStarted ? 1 : 0);
            case kOpenSockets: {
                const int32_t n = data.readInt32();
                for (int32_t i = 0; i < n; i++) {
                    int pair[2];
                    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -errno;
                }
                return OK;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

  private:
    std::vector<sp<IBinder>> mHeld;
    // Guards mHeld, mRecord and mInside, which pool threads may use at the same time.
    std::mutex mLock;
    std::vector<int32_t> mRecord;
    // Counts the kRendezvous calls that have arrived. It is not lowered when they leave, so the
    // count carries over to a later rendezvous on the same object.
    int32_t mInside = 0;
};

// The registry pattern of a service: a lock held around calls out, also taken by the
// recipient that drops a dead client.
std::mutex gRegistryLock;
std::atomic<pid_t> gCallerTid{0};
std::atomic<pid_t> gNoticeTid{0};

class Mourner : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>&) override {
        const pid_t tid = pid_t(syscall(SYS_gettid));
        // Told inside the caller's own call, this would wait for the lock its caller holds.
        if (tid != gCallerTid) {
            std::lock_guard<std::mutex> l(gRegistryLock);
        }
        gNoticeTid = tid;
    }
};

int mourn(const String16& name, pid_t owner, bool oneway) {
    alarm(20);  // a deadlock ends as a signal, not as a test that never returns
    gCallerTid = pid_t(syscall(SYS_gettid));
    sp<ProcessState> ps = ProcessState::self();
    sp<IBinder> peer = defaultServiceManager()->getService(name);
    if (peer == nullptr) return 1;
    sp<Mourner> mourner = new Mourner();
    if (peer->linkToDeath(mourner) != OK) return 1;
    {
        std::lock_guard<std::mutex> l(gRegistryLock);
        const int ended = int(syscall(SYS_pidfd_open, owner, 0));
        if (ended < 0 || kill(owner, SIGKILL) != 0) return 1;
        pollfd p{ended, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return 1;
        close(ended);
        Parcel data, reply;
        data.writeInt32(1);
        data.writeString16(String16("last"));
        status_t err = OK;
        for (int i = 0; i < 1000 && err != DEAD_OBJECT; i++) {
            err = peer->transact(kEcho, data, &reply, oneway ? IBinder::FLAG_ONEWAY : 0);
        }
        if (err != DEAD_OBJECT) return 1;
        if (gNoticeTid != 0) return 4;
    }
    // No pool, no notice: it waits for a thread of the pool, as on the board.
    ps->startThreadPool();
    if (!waitUntil([] { return gNoticeTid != 0; })) return 5;
    return gNoticeTid != gCallerTid ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "mourner") == 0) {
        return mourn(String16(argv[2]), pid_t(atoi(argv[3])), strcmp(argv[4], "oneway") == 0);
    }
    if (argc == 4 && strcmp(argv[1], "hog") == 0) {
        const int n = atoi(argv[2]);
        const std::string path =
                std::string(getenv("QVHW_DEVICE")) + "/binder/" + hostbinder::kServiceManagerName;
        int held = 0;
        // Counts the links the service manager welcomed, and holds every connection.
        for (int i = 0; i < n; i++) {
            const int fd = hostbinder::connectEndpoint(path);
            hostbinder::InMessage welcome;
            if (fd >= 0 && hostbinder::receiveMessage(fd, &welcome, false) == OK &&
                welcome.header.code == uint32_t(OK)) {
                held++;
            }
        }
        FILE* f = fopen(argv[3], "w");
        if (f == nullptr) return 1;
        fprintf(f, "%d\n", held);
        fclose(f);
        pause();
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "holdforged") == 0) {
        RawClient raw;
        hostbinder::WireObject service;
        if (!raw.ok() || !raw.lookUp(argv[2], &service) || !raw.linkTo(service.owner)) return 1;
        Parcel data;
        for (int w = 0; w < 6; w++) data.writeInt32(0);
        const hostbinder::WireObject rec{0, hostbinder::kObjectBinder,
                                         strtoull(argv[3], nullptr, 16),
                                         strtoull(argv[4], nullptr, 16)};
        hostbinder::InMessage in;
        printf("%d\n", int(RawClient::call(raw.channel(), service.id, kHold, data, {rec}, &in)));
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "onewayhog") == 0) {
        RawClient raw;
        hostbinder::WireObject service;
        if (!raw.ok() || !raw.lookUp(argv[2], &service) || !raw.linkTo(service.owner)) return 1;
        Parcel none;
        hostbinder::InMessage made;
        if (RawClient::call(raw.channel(), service.id, kNewObject, none, {}, &made) != OK ||
            made.header.objectCount != 1) {
            return 1;
        }
        const uint64_t blocker = made.objects[0].id;
        const int n = atoi(argv[3]);
        const std::vector<uint8_t> bytes(size_t(atoi(argv[4])), 0);
        int sent = 0;
        for (; sent < n; sent++) {
            hostbinder::OutMessage out(hostbinder::kTransaction);
            out.header.code = kBlock;
            out.header.flags = IBinder::FLAG_ONEWAY;
            out.header.target = blocker;
            out.header.dataSize = uint32_t(bytes.size());
            out.data = bytes.data();
            if (hostbinder::sendMessage(raw.link(), out, false) != OK) break;
        }
        FILE* f = fopen(argv[5], "w");
        if (f == nullptr) return 1;
        fprintf(f, "%d\n", sent);
        fclose(f);
        pause();
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "relink") == 0) {
        // Asks the service manager again and again for a link to NAME's process, keeping
        // every one it gets, and prints how many it got.
        RawClient raw;
        hostbinder::WireObject service;
        if (!raw.ok() || !raw.lookUp(argv[2], &service)) return 1;
        int links = 0;
        for (int i = 0, n = atoi(argv[3]); i < n; i++) links += raw.introduce(service.owner) >= 0;
        printf("%d\n", links);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "lookups") == 0) {
        // Looks NAME up again and again from THREADS processes' worth of links at once,
        // never releasing what the answers hand over: each answer is a reference note from
        // the service manager to NAME's process. Prints how many lookups were answered.
        const int n = atoi(argv[3]);
        std::vector<std::thread> threads;
        std::atomic<int> answered{0};
        for (int t = 0, count = atoi(argv[4]); t < count; t++) {
            threads.emplace_back([&] {
                RawClient raw;
                hostbinder::WireObject service;
                for (int i = 0; raw.ok() && i < n; i++) answered += raw.lookUp(argv[2], &service);
            });
        }
        for (std::thread& t : threads) t.join();
        printf("%d\n", answered.load());
        return 0;
    }
    if (argc == 4 && (strcmp(argv[1], "forge") == 0 || strcmp(argv[1], "channels") == 0)) {
        // An attacker speaking the wire protocol by hand.
        RawClient raw;
        hostbinder::WireObject service;
        if (!raw.ok() || !raw.lookUp(argv[2], &service) || !raw.linkTo(service.owner)) return 1;
        const int n = atoi(argv[3]);
        if (strcmp(argv[1], "channels") == 0) {
            for (int i = 0; i < n; i++) RawClient::openChannel(raw.link());
            return 0;
        }
        for (int m = 0; m < n; m++) {
            Parcel data;
            std::vector<hostbinder::WireObject> records;
            for (uint64_t i = 0; i < 4000; i++) {
                // Made-up processes, the receiver's own objects never exported, the
                // service manager's objects, in turn.
                const uint64_t owners[] = {0x4141000000000000ull + i % 97, service.owner, 0};
                records.push_back({uint32_t(data.dataSize()), hostbinder::kObjectBinder,
                                   owners[i % 3], 0x77770000ull + i});
                for (int w = 0; w < 6; w++) data.writeInt32(0);
            }
            hostbinder::InMessage in;
            RawClient::call(raw.channel(), service.id, 0x00ffffff, data, records, &in);
        }
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "sleep") == 0) {
        sp<IBinder> peer = defaultServiceManager()->getService(String16(argv[2]));
        if (peer == nullptr) return 1;
        Parcel data, reply;
        data.writeInt32(atoi(argv[3]));
        const std::vector<uint8_t> bytes(size_t(atoi(argv[4])), 0);
        data.write(bytes.data(), bytes.size());
        return peer->transact(kSleep, data, &reply) == OK ? 0 : 1;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s serve|caller NAME\n", argv[0]);
        return 2;
    }
    const String16 name(argv[2]);
    if (strcmp(argv[1], "serve") == 0) {
        sp<ProcessState> ps = ProcessState::self();
        status_t err = defaultServiceManager()->addService(name, new Peer());
        if (err != OK) {
            fprintf(stderr, "addService: %d\n", err);
            return 1;
        }
        gPoolStarted = true;
        ps->startThreadPool();
        IPCThreadState::self()->joinThreadPool();
        return 0;
    }
    if (strcmp(argv[1], "late") == 0) {
        // Serves nothing until told: a caller meanwhile waits, as on the board.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        sp<ProcessState> ps = ProcessState::self();
        if (defaultServiceManager()->addService(name, new Peer()) != OK) return 1;
        int sig = 0;
        sigwait(&set, &sig);
        gPoolStarted = true;
        ps->startThreadPool();
        IPCThreadState::self()->joinThreadPool();
        return 0;
    }
    if (strcmp(argv[1], "caller") == 0) {
        sp<IBinder> peer = defaultServiceManager()->getService(name);
        if (peer == nullptr) return 1;
        Parcel data, reply;
        if (peer->transact(kCaller, data, &reply) != OK) return 1;
        const int32_t uid = reply.readInt32();
        const int32_t pid = reply.readInt32();
        printf("%d %d %d\n", uid, pid, int(getpid()));
        return 0;
    }
    if (strcmp(argv[1], "check") == 0) {
        return defaultServiceManager()->checkService(name) != nullptr ? 0 : 3;
    }
    if (strcmp(argv[1], "dump-unread") == 0) {
        sp<IBinder> service = defaultServiceManager()->checkService(name);
        if (service == nullptr) return 3;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return 1;
        close(fds[0]);
        Parcel data, reply;
        data.writeFileDescriptor(fds[1]);
        data.writeInt32(0);  // no arguments
        printf("%d\n", service->transact(IBinder::DUMP_TRANSACTION, data, &reply));
        return 0;
    }
    if (strcmp(argv[1], "sleep") == 0) {
        sp<IBinder> peer = defaultServiceManager()->getService(name);
        if (peer == nullptr) return 1;
        Parcel data, reply;
        data.writeInt32(1000);
        return peer->transact(kSleep, data, &reply) == OK ? 0 : 1;
    }
    return 2;
}
