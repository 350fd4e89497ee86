// The binder driver spoken by hand: commands out, returns in, each wait bounded by poll.
#include "DriverSession.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace qvhwtest {

namespace {

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

template <typename T>
T readRaw(const uint8_t* p) {
    T value;
    memcpy(&value, p, sizeof(T));
    return value;
}

}  // namespace

int64_t DriverTransaction::firstHandle() const {
    if (offsets.empty() || offsets[0] + sizeof(flat_binder_object) > data.size()) return -1;
    auto obj = readRaw<flat_binder_object>(data.data() + offsets[0]);
    return obj.hdr.type == BINDER_TYPE_HANDLE ? int64_t(obj.handle) : -1;
}

DriverSession::~DriverSession() {
    if (mMap != nullptr) munmap(mMap, mMapSize);
    if (mFd >= 0) close(mFd);
}

std::string DriverSession::open(size_t mapSize) {
    mFd = ::open("/dev/binder", O_RDWR | O_CLOEXEC);
    if (mFd < 0) return std::string("open /dev/binder: ") + strerror(errno);
    binder_version version{};
    if (ioctl(mFd, BINDER_VERSION, &version) != 0)
        return std::string("BINDER_VERSION: ") + strerror(errno);
    if (version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) {
        return "protocol version " + std::to_string(version.protocol_version);
    }
    void* map = mmap(nullptr, mapSize, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, mFd, 0);
    if (map == MAP_FAILED) return std::string("mmap: ") + strerror(errno);
    mMap = map;
    mMapSize = mapSize;
    return std::string();
}

bool DriverSession::write(const std::vector<uint8_t>& commands) {
    binder_write_read bwr{};
    bwr.write_size = commands.size();
    bwr.write_buffer = binder_uintptr_t(commands.data());
    return ioctl(mFd, BINDER_WRITE_READ, &bwr) == 0 && bwr.write_consumed == commands.size();
}

bool DriverSession::enterLooper() {
    std::vector<uint8_t> c;
    appendRaw(&c, uint32_t(BC_ENTER_LOOPER));
    return write(c);
}

bool DriverSession::becomeContextManager() {
    int unused = 0;
    return ioctl(mFd, BINDER_SET_CONTEXT_MGR, &unused) == 0;
}

bool DriverSession::freeBuffer(binder_uintptr_t buffer) {
    std::vector<uint8_t> c;
    appendRaw(&c, uint32_t(BC_FREE_BUFFER));
    appendRaw(&c, buffer);
    return write(c);
}

bool DriverSession::acquire(uint32_t handle) {
    std::vector<uint8_t> c;
    appendRaw(&c, uint32_t(BC_INCREFS));
    appendRaw(&c, handle);
    appendRaw(&c, uint32_t(BC_ACQUIRE));
    appendRaw(&c, handle);
    return write(c);
}

bool DriverSession::release(uint32_t handle) {
    std::vector<uint8_t> c;
    appendRaw(&c, uint32_t(BC_RELEASE));
    appendRaw(&c, handle);
    appendRaw(&c, uint32_t(BC_DECREFS));
    appendRaw(&c, handle);
    return write(c);
}

bool DriverSession::requestDeathNotification(uint32_t handle, binder_uintptr_t cookie) {
    std::vector<uint8_t> c;
    appendRaw(&c, uint32_t(BC_REQUEST_DEATH_NOTIFICATION));
    binder_handle_cookie hc{};
    hc.handle = handle;
    hc.cookie = cookie;
    appendRaw(&c, hc);
    return write(c);
}

DriverTransaction DriverSession::copyOut(const binder_transaction_data& tr) const {
    DriverTransaction t;
    t.code = tr.code;
    t.flags = tr.flags;
    t.senderPid = tr.sender_pid;
    t.senderEuid = tr.sender_euid;
    const auto* data = reinterpret_cast<const uint8_t*>(uintptr_t(tr.data.ptr.buffer));
    t.data.assign(data, data + tr.data_size);
    const auto* offsets = reinterpret_cast<const binder_size_t*>(uintptr_t(tr.data.ptr.offsets));
    t.offsets.assign(offsets, offsets + tr.offsets_size / sizeof(binder_size_t));
    t.buffer = tr.data.ptr.buffer;
    return t;
}

DriverSession::Read DriverSession::readOnce(
        int timeoutMs, const std::function<bool(uint32_t, const uint8_t*)>& onCommand) {
    pollfd pfd{mFd, POLLIN, 0};
    int ready = poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (ready == 0) return Read::Timeout;
    if (ready < 0) return errno == EINTR ? Read::More : Read::Error;
    uint8_t in[1024];
    binder_write_read bwr{};
    bwr.read_size = sizeof(in);
    bwr.read_buffer = binder_uintptr_t(in);
    if (ioctl(mFd, BINDER_WRITE_READ, &bwr) != 0) return errno == EINTR ? Read::More : Read::Error;
    std::vector<uint8_t> answers;
    bool done = false;
    for (size_t at = 0; at + sizeof(uint32_t) <= bwr.read_consumed;) {
        const auto cmd = readRaw<uint32_t>(in + at);
        const uint8_t* payload = in + at + sizeof(uint32_t);
        at += sizeof(uint32_t) + _IOC_SIZE(cmd);
        switch (cmd) {
            case BR_NOOP:
            case BR_OK:
            case BR_SPAWN_LOOPER:
            case BR_DECREFS:
            case BR_CLEAR_DEATH_NOTIFICATION_DONE:
                break;
            case BR_RELEASE:
                mReleased.push_back(readRaw<binder_ptr_cookie>(payload).ptr);
                break;
            case BR_INCREFS:
            case BR_ACQUIRE:
                // The driver waits for these before it counts the node as referenced.
                appendRaw(&answers,
                          uint32_t(cmd == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE));
                answers.insert(answers.end(), payload, payload + sizeof(binder_ptr_cookie));
                break;
            case BR_DEAD_BINDER: {
                const auto cookie = readRaw<binder_uintptr_t>(payload);
                mDeaths.push_back(cookie);
                appendRaw(&answers, uint32_t(BC_DEAD_BINDER_DONE));
                appendRaw(&answers, cookie);
                done = onCommand(cmd, payload) || done;
                break;
            }
            case BR_ERROR:
                if (!answers.empty()) write(answers);
                return Read::Error;
            default:
                done = onCommand(cmd, payload) || done;
                break;
        }
    }
    if (!answers.empty() && !write(answers)) return Read::Error;
    return done ? Read::Done : Read::More;
}

DriverReply DriverSession::call(uint32_t handle, uint32_t code, const std::vector<uint8_t>& data,
                                const std::vector<binder_size_t>& objects, uint32_t flags,
                                int timeoutMs) {
    binder_transaction_data tr{};
    tr.target.handle = handle;
    tr.code = code;
    tr.flags = flags;
    tr.data_size = data.size();
    tr.offsets_size = objects.size() * sizeof(binder_size_t);
    tr.data.ptr.buffer = binder_uintptr_t(data.data());
    tr.data.ptr.offsets = binder_uintptr_t(objects.data());
    std::vector<uint8_t> c;
    appendRaw(&c, uint32_t(BC_TRANSACTION));
    appendRaw(&c, tr);
    DriverReply result;
    if (!write(c)) {
        result.status = std::string("ERROR BC_TRANSACTION: ") + strerror(errno);
        return result;
    }
    const bool oneway = (flags & TF_ONE_WAY) != 0;
    const int64_t deadline = nowMs() + timeoutMs;
    auto onCommand = [&](uint32_t cmd, const uint8_t* payload) {
        switch (cmd) {
            case BR_TRANSACTION_COMPLETE:
                if (!oneway) return false;
                result.status = "OK";
                return true;
            case BR_REPLY: {
                DriverTransaction r = copyOut(readRaw<binder_transaction_data>(payload));
                // A proxy received is kept before the buffer, which holds it until then, goes.
                for (binder_size_t at : r.offsets) {
                    if (at + sizeof(flat_binder_object) > r.data.size()) continue;
                    auto obj = readRaw<flat_binder_object>(r.data.data() + at);
                    if (obj.hdr.type == BINDER_TYPE_HANDLE) acquire(obj.handle);
                }
                freeBuffer(r.buffer);
                r.buffer = 0;
                result.reply = std::move(r);
                result.status = "OK";
                return true;
            }
            case BR_DEAD_REPLY:
                result.status = "DEAD_OBJECT";
                return true;
            case BR_FAILED_REPLY:
                result.status = "FAILED_TRANSACTION";
                return true;
            case BR_TRANSACTION:
                mQueued.push_back(copyOut(readRaw<binder_transaction_data>(payload)));
                return false;
            default:
                return false;
        }
    };
    for (;;) {
        switch (readOnce(int(deadline - nowMs()), onCommand)) {
            case Read::Done:
                return result;
            case Read::More:
                break;
            case Read::Timeout:
                result.status = "TIMEOUT";
                return result;
            case Read::Error:
                result.status = std::string("ERROR read: ") + strerror(errno);
                return result;
        }
    }
}

bool DriverSession::receive(DriverTransaction* out, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        if (!mQueued.empty()) {
            *out = std::move(mQueued.front());
            mQueued.erase(mQueued.begin());
            return true;
        }
        auto onCommand = [&](uint32_t cmd, const uint8_t* payload) {
            if (cmd != BR_TRANSACTION) return false;
            mQueued.push_back(copyOut(readRaw<binder_transaction_data>(payload)));
            return true;
        };
        Read r = readOnce(int(deadline - nowMs()), onCommand);
        if (r == Read::Timeout || r == Read::Error) return !mQueued.empty() && receive(out, 0);
    }
}

bool DriverSession::reply(const std::vector<uint8_t>& data,
                          const std::vector<binder_size_t>& objects) {
    binder_transaction_data tr{};
    tr.data_size = data.size();
    tr.offsets_size = objects.size() * sizeof(binder_size_t);
    tr.data.ptr.buffer = binder_uintptr_t(data.data());
    tr.data.ptr.offsets = binder_uintptr_t(objects.data());
    std::vector<uint8_t> c;
    appendRaw(&c, uint32_t(BC_REPLY));
    appendRaw(&c, tr);
    return write(c);
}

binder_uintptr_t DriverSession::waitForDeath(int timeoutMs) {
    const size_t before = mDeaths.size();
    const int64_t deadline = nowMs() + timeoutMs;
    auto onCommand = [&](uint32_t cmd, const uint8_t* payload) {
        if (cmd == BR_TRANSACTION)
            mQueued.push_back(copyOut(readRaw<binder_transaction_data>(payload)));
        return cmd == BR_DEAD_BINDER;
    };
    while (mDeaths.size() == before) {
        Read r = readOnce(int(deadline - nowMs()), onCommand);
        if (r == Read::Timeout || r == Read::Error) return 0;
    }
    return mDeaths[before];
}

void appendLocalObject(std::vector<uint8_t>* data, std::vector<binder_size_t>* objects,
                       binder_uintptr_t ptr, binder_uintptr_t cookie) {
    flat_binder_object obj{};
    obj.hdr.type = BINDER_TYPE_BINDER;
    obj.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS;
    obj.binder = ptr;
    obj.cookie = cookie;
    objects->push_back(data->size());
    appendRaw(data, obj);
}

void appendHandleObject(std::vector<uint8_t>* data, std::vector<binder_size_t>* objects,
                        uint32_t handle) {
    flat_binder_object obj{};
    obj.hdr.type = BINDER_TYPE_HANDLE;
    obj.handle = handle;
    objects->push_back(data->size());
    appendRaw(data, obj);
}

}  // namespace qvhwtest
