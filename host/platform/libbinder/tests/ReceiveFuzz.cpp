// Fuzz target: what any local process can send to a process of the board, from the bytes
// and descriptors read off a connection through to the service stubs. One message is
// written to a socket pair as a peer writes it (its bytes, its SCM_RIGHTS descriptors,
// the kernel's credentials), read back with receiveMessage, and served the way the pool
// serves a channel (a two-way call) or a link (one-way calls, channels, reference notes),
// the objects in it unflattened into the parcel the stub reads.
//
// Input: one byte of set-up, one byte per descriptor, then the message as sent.
//   set-up bit 0: the message comes on a link (else on a channel)
//          bit 1: the sender is the service manager (else an ordinary process)
//          bits 2-3: how many descriptors travel with it (0 to 3)
//   descriptor byte % 4: a memory file holding what follows the message's header (the
//          data of a message whose header says it travels in a memory file), one end of a new
//          socket pair (a channel or a link handed over), the read end of a pipe, /dev/null.
// The objects of this process carry random ids that no input could name, so a message's
// target 1 to 5 and a binder record of process 1 (this one) with id 1 to 5 are rewritten
// to the ids of the four services and the service manager; every other value goes as it
// is. The services are the recording doubles, so a call reaches the stubs' readers and
// replies but no command.
// Every input starts from the same state: whatever a message linked, queued or left
// behind is dropped afterwards as the death of its sender drops it.
#include <binder/Parcel.h>

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FlatBinder.h"
#include "ServiceManager.h"
#include "TestServices.h"
#include "Transport.h"

namespace android {
namespace hostbinder {

struct ReceiveFuzzAccess {
    static constexpr ProcessNumber kSelf = 1;
    static constexpr ProcessNumber kSender = 2;

    static ProcessTransport& t() { return ProcessTransport::get(); }

    static void becomeProcess() {
        std::lock_guard<std::mutex> l(t().mLock);
        t().mSelf = kSelf;
        t().mHaveNumber = true;
    }

    // Exports |object| to |peer| as a reply to it would, and answers the object's id.
    static uint64_t exportTo(const sp<IBinder>& object, ProcessNumber peer) {
        Parcel p;
        p.writeStrongBinder(object);
        OutMessage out;
        ProcessTransport::Flattened refs;
        if (t().flatten(p, peer, &out, &refs) != OK || out.objects.size() != 1) return 0;
        return out.objects[0].id;
    }

    static std::shared_ptr<Peer> peer(ProcessNumber number) {
        std::lock_guard<std::mutex> l(t().mLock);
        return t().peerFor(number);
    }

    // Serves |in| as the pool serves a message read from a link or a channel.
    static void serve(bool link, int fd, const std::shared_ptr<Peer>& from, InMessage& in,
                      status_t err) {
        if (link && from->number != kContextManagerNumber) {
            // What this process sends the sender goes back on the link. Not for the
            // service manager: what is asked of it on its link (an introduction) would
            // wait for an answer that no one here gives.
            std::lock_guard<std::mutex> l(from->lock);
            from->link = fd;
        }
        auto* conn = new ProcessTransport::Conn{
                link ? ProcessTransport::ConnKind::kLink : ProcessTransport::ConnKind::kChannel,
                fd,
                from,
                0,
                0,
                0,
                false,
                {}};
        {
            std::lock_guard<std::mutex> l(t().mConnLock);
            t().mConns.insert(conn);
        }
        if (!link) {
            if (t().serveChannelMessage(conn, in, err)) t().dropConn(conn);
            return;
        }
        std::vector<std::pair<uint64_t, ProcessTransport::OnewayCall>> run;
        bool parked = false;
        const bool keep = err == OK && t().handleLinkMessage(conn, in, &run, &parked);
        for (auto& call : run) t().runOneway(call.first, std::move(call.second));
        (void)keep;
        t().dropConn(conn);  // a dropped link is its sender's death: the state goes with it
    }

    // Drops what the message left: connections it handed over, the processes it named.
    static void forgetAll() {
        std::vector<ProcessTransport::Conn*> conns;
        {
            std::lock_guard<std::mutex> l(t().mConnLock);
            conns.assign(t().mConns.begin(), t().mConns.end());
        }
        ProcessTransport::Conn* deaths = nullptr;
        for (ProcessTransport::Conn* c : conns) {
            // The pool's own hold timer and death notices are not a message's.
            if (c->kind == ProcessTransport::ConnKind::kDeaths) {
                deaths = c;
            } else if (c->kind != ProcessTransport::ConnKind::kHoldTimer) {
                t().dropConn(c);
            }
        }
        std::vector<std::shared_ptr<Peer>> peers;
        {
            std::lock_guard<std::mutex> l(t().mLock);
            for (auto& p : t().mPeers) peers.push_back(p.second);
        }
        for (auto& p : peers) t().markDead(p);
        // The deaths are told, and what the dead held is let go of, as a pool thread does.
        if (deaths != nullptr) t().deliverDeaths(deaths);
        {
            // The next input's sender is another process, alive: this process forgets
            // the deaths it just saw.
            std::lock_guard<std::mutex> l(t().mLock);
            std::fill(t().mDeadNumbers.begin(), t().mDeadNumbers.end(), 0);
        }
        std::lock_guard<std::mutex> l(t().mAsyncLock);
        for (auto it = t().mAsync.begin(); it != t().mAsync.end();) {
            it = it->second.busy ? std::next(it) : t().mAsync.erase(it);
        }
    }
};

}  // namespace hostbinder
}  // namespace android

namespace {

using android::hostbinder::ReceiveFuzzAccess;
using android::hostbinder::WireHeader;
using android::hostbinder::WireObject;

// Descriptors open in this process: every input must leave as many as it found.
size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) count++;
        closedir(dir);
    }
    return count;
}

int descriptor(uint8_t kind, const uint8_t* rest, size_t restSize, std::vector<int>* keep) {
    switch (kind % 4) {
        case 0: {
            int fd = memfd_create("fuzz-data", MFD_CLOEXEC);
            if (fd >= 0 && restSize > 0 && write(fd, rest, restSize) < 0) {
                close(fd);
                return -1;
            }
            return fd;
        }
        case 1: {
            int pair[2];
            if (!android::hostbinder::makePair(pair)) return -1;
            keep->push_back(pair[1]);  // the other end stays open while the message is served
            return pair[0];
        }
        case 2: {
            int pipeFds[2];
            if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
            keep->push_back(pipeFds[1]);
            return pipeFds[0];
        }
        default:
            return open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const android::sp<qvhwtest::TestHardwareInfo> hardwareInfo =
            new qvhwtest::TestHardwareInfo;
    static const android::sp<qvhwtest::TestRgbLeds> leds = new qvhwtest::TestRgbLeds;
    static const android::sp<qvhwtest::TestShell> shell = new qvhwtest::TestShell;
    static const android::sp<qvhwtest::TestRadioKey> radioKey = new qvhwtest::TestRadioKey;
    // Again for every input: a message of the service manager's that breaks its link
    // makes this process forget its number.
    ReceiveFuzzAccess::becomeProcess();
    // The service manager too, which every local process talks to; a new one for each
    // input, so that no registration outlives it.
    const android::sp<android::IBinder> serviceManager = new android::ServiceManager;
    const android::sp<android::IBinder> services[] = {hardwareInfo, leds, shell, radioKey,
                                                      serviceManager};
    constexpr size_t kServices = sizeof services / sizeof services[0];
    qvhwtest::Recorder* const records[] = {hardwareInfo.get(), leds.get(), shell.get(),
                                           radioKey.get()};

    // Counted for each input: the fuzzer itself opens some between inputs (the
    // symbolizer's pipes, say).
    const size_t descriptorsAtStart = openDescriptors();
    const bool link = (data[0] & 1) != 0;
    const android::hostbinder::ProcessNumber sender =
            (data[0] & 2) != 0 ? android::hostbinder::kContextManagerNumber
                               : ReceiveFuzzAccess::kSender;
    const size_t fdCount = (data[0] >> 2) & 3;
    if (size < 1 + fdCount) return 0;
    const uint8_t* frame = data + 1 + fdCount;
    std::vector<uint8_t> bytes(frame, data + size);

    // The sender holds a reference to each service, as a client that looked them up does.
    uint64_t ids[kServices];
    for (size_t i = 0; i < kServices; i++)
        ids[i] = ReceiveFuzzAccess::exportTo(services[i], sender);
    if (bytes.size() >= sizeof(WireHeader)) {
        WireHeader h;
        memcpy(&h, bytes.data(), sizeof h);
        if (h.target >= 1 && h.target <= kServices) h.target = ids[h.target - 1];
        memcpy(bytes.data(), &h, sizeof h);
        // Records sit after the inline data; rewrite the ones that name this process.
        const bool inFd = (h.flags & android::hostbinder::kDataInFd) != 0;
        size_t at = sizeof(WireHeader) + (inFd ? 0 : size_t(h.dataSize));
        for (uint32_t i = 0; i < h.objectCount && at + sizeof(WireObject) <= bytes.size();
             i++, at += sizeof(WireObject)) {
            WireObject rec;
            memcpy(&rec, bytes.data() + at, sizeof rec);
            if (rec.owner == ReceiveFuzzAccess::kSelf && rec.id >= 1 && rec.id <= kServices) {
                rec.id = ids[rec.id - 1];
                memcpy(bytes.data() + at, &rec, sizeof rec);
            }
        }
    }

    // A memory file holds what follows the header. For a message whose header says its
    // data travels in a memory file, that is the data: the message itself is then the
    // header and the records (the input's last objectCount * 24 bytes).
    const size_t headerBytes = std::min(bytes.size(), sizeof(WireHeader));
    std::vector<uint8_t> fileData(bytes.begin() + headerBytes, bytes.end());
    if (bytes.size() >= sizeof(WireHeader)) {
        WireHeader h;
        memcpy(&h, bytes.data(), sizeof h);
        const size_t records = size_t(h.objectCount) * sizeof(WireObject);
        if ((h.flags & android::hostbinder::kDataInFd) != 0 && fileData.size() >= records) {
            fileData.resize(fileData.size() - records);
            bytes.erase(bytes.begin() + sizeof(WireHeader),
                        bytes.begin() + sizeof(WireHeader) + fileData.size());
        }
    }

    int pair[2];
    if (!android::hostbinder::makePair(pair)) return 0;
    std::vector<int> fds;
    std::vector<int> keep;
    const uint8_t* rest = fileData.data();
    const size_t restSize = fileData.size();
    for (size_t i = 0; i < fdCount; i++) {
        int fd = descriptor(data[1 + i], rest, restSize, &keep);
        if (fd >= 0) fds.push_back(fd);
    }

    iovec iov{bytes.data(), bytes.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * 3));
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    const bool sent = sendmsg(pair[1], &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
    for (int fd : fds) close(fd);
    if (sent) {
        android::hostbinder::InMessage in;
        const android::status_t err = android::hostbinder::receiveMessage(pair[0], &in, true);
        ReceiveFuzzAccess::serve(link, pair[0], ReceiveFuzzAccess::peer(sender), in, err);
    } else {
        close(pair[0]);
    }
    // Whatever the served message answered is read and dropped, as a caller would.
    close(pair[1]);
    for (int fd : keep) close(fd);
    ReceiveFuzzAccess::forgetAll();
    for (qvhwtest::Recorder* r : records) {
        r->calls.clear();
        r->lastCallback.clear();
    }
    // A descriptor that a message leaves behind is one more for every message like it.
    const size_t left = openDescriptors();
    if (left != descriptorsAtStart) {
        fprintf(stderr, "receive fuzz: %zu descriptors open after the message, %zu before:\n", left,
                descriptorsAtStart);
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(dir)) {
                char target[256] = {};
                const std::string link = std::string("/proc/self/fd/") + e->d_name;
                if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
                    fprintf(stderr, "  %s -> %s\n", e->d_name, target);
                }
            }
            closedir(dir);
        }
        abort();
    }
    return 0;
}
