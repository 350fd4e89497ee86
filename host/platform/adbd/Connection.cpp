#define LOG_TAG "adbd"

#include "Connection.h"

#include <errno.h>
#include <linux/sockios.h>
#include <log/log.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "SyncService.h"

namespace qvhw {
namespace adbd {
namespace {

constexpr uint32_t kVersion = kVersionSkipChecksum;

// A stream that says one line and ends, and may leave adbd a task for after its end.
class MessageService : public Service {
  public:
    MessageService(std::string text, AfterExit after, const Context& context)
        : mText(std::move(text)), mAfter(after), mContext(context) {}
    ~MessageService() override {
        if (mAfter != AfterExit::kNothing && mContext.afterExit) mContext.afterExit(mAfter);
    }
    void input(std::string) override {}
    std::string output(size_t max) override {
        std::string out = mText.substr(0, max);
        mText.erase(0, out.size());
        return out;
    }
    bool finished() const override { return mText.empty(); }

  private:
    std::string mText;
    AfterExit mAfter;
    const Context& mContext;
};

}  // namespace

std::unique_ptr<Service> makeService(const Context& context, const std::string& name,
                                     size_t maxChunk, std::string* error) {
    ShellRequest shell;
    if (parseShellService(name, &shell)) {
        auto service = std::make_unique<ShellService>(shell, context.shellPath, context.shellEnv,
                                                      maxChunk, context.children, error);
        if (!error->empty()) return nullptr;
        return service;
    }
    if (name == "sync:") return std::make_unique<SyncService>(maxChunk);
    if (name == "root:") {
        if (!context.debuggable) {
            return std::make_unique<MessageService>(
                    "adbd cannot run as root in production builds\n", AfterExit::kNothing, context);
        }
        if (context.root) {
            return std::make_unique<MessageService>("adbd is already running as root\n",
                                                    AfterExit::kNothing, context);
        }
        return std::make_unique<MessageService>("restarting adbd as root\n",
                                                AfterExit::kRestartAsRoot, context);
    }
    if (name == "unroot:") {
        if (!context.root) {
            return std::make_unique<MessageService>("adbd not running as root\n",
                                                    AfterExit::kNothing, context);
        }
        return std::make_unique<MessageService>("restarting adbd as non root\n",
                                                AfterExit::kRestartAsShell, context);
    }
    if (name == "reboot:" || name.rfind("reboot:", 0) == 0) {
        const std::string target = name.substr(7);
        if (!target.empty()) {
            *error = "reboot into " + target + " is not supported on this board";
            return nullptr;
        }
        return std::make_unique<MessageService>("", AfterExit::kReboot, context);
    }
    *error = "unknown service";
    return nullptr;
}

Connection::Connection(int fd, std::string peer, const Context& context, long long nowMs)
    : mFd(fd), mPeer(std::move(peer)), mContext(context), mLastProgressMs(nowMs), mOpenedMs(nowMs) {
    // A client that reconnects keeps the version it had agreed on, and leaves the
    // checksum out from its first CNXN on: a zero checksum is "none given" from the
    // start; a wrong one is refused whenever it is given.
    mReader.setChecksumOptional(true);
}

Connection::~Connection() {
    mStreams.clear();
    if (mFd >= 0) ::close(mFd);
}

void Connection::close(const std::string& why) {
    if (mFd < 0) return;
    ALOGI("closed the connection of %s: %s", mPeer.c_str(), why.c_str());
    ::close(mFd);
    mFd = -1;
    // Each stream's service ends with the connection's destruction (a shell command is
    // killed), after this turn of the loop, whose handlers may still name them.
}

void Connection::send(uint32_t command, uint32_t arg0, uint32_t arg1, std::string payload) {
    Packet p;
    p.command = command;
    p.arg0 = arg0;
    p.arg1 = arg1;
    p.payload = std::move(payload);
    if (mOutAt > 0 && mOutAt == mOut.size()) {
        mOut.clear();
        mOutAt = 0;
    }
    mOut += encode(p);
}

void Connection::sendToken() {
    mToken.assign(kTokenSize, '\0');
    if (getrandom(&mToken[0], mToken.size(), 0) != static_cast<ssize_t>(mToken.size())) {
        close("no random bytes for the token");
        return;
    }
    send(kAuth, kAuthToken, 0, mToken);
}

void Connection::wait(Waits* waits) {
    if (mFd < 0) return;
    short events = 0;
    if (mOut.size() - mOutAt < kOutputHigh) events |= POLLIN;
    if (mOut.size() > mOutAt) events |= POLLOUT;
    waits->add(mFd, events, [this](short revents) {
        if (revents & (POLLIN | POLLHUP | POLLERR)) readable();
        if (mFd >= 0 && (revents & POLLOUT)) writable();
    });
    const bool mayProduce = mOut.size() - mOutAt < kOutputHigh;
    for (auto& [id, stream] : mStreams) {
        if (!stream.gone) stream.service->wait(waits, mayProduce && stream.canSend);
    }
}

void Connection::readable() {
    char buf[64 * 1024];
    const ssize_t n = recv(mFd, buf, sizeof buf, 0);
    if (n == 0) {
        close("the client closed it");
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) close(strerror(errno));
        return;
    }
    mReader.feed(buf, static_cast<size_t>(n));
    for (;;) {
        Packet packet;
        const PacketReader::Status status = mReader.next(&packet);
        if (status == PacketReader::Status::kNeedMore) return;
        if (status != PacketReader::Status::kPacket) {
            close(statusText(status));
            return;
        }
        handle(packet);
        if (mFd < 0) return;
    }
}

void Connection::writable() {
    while (mOut.size() > mOutAt) {
        const ssize_t n = ::send(mFd, mOut.data() + mOutAt, mOut.size() - mOutAt,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            mOutAt += static_cast<size_t>(n);
            mWrote = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        close(n < 0 ? strerror(errno) : "the client is gone");
        return;
    }
    if (mOutAt == mOut.size()) {
        mOut.clear();
        mOutAt = 0;
    }
}

void Connection::handshake(const Packet& p) {
    if (p.command == kCnxn) {
        mPeerMax = std::min<uint32_t>(p.arg1, kMaxPayload);
        if (p.arg0 < kVersionMin || mPeerMax < 256) {
            close("a CNXN of an unknown version or a tiny maximum");
            return;
        }
        if (!mContext.secure) {
            mOnline = true;
            mReader.setMaxPayload(kMaxPayload);
            send(kCnxn, kVersion, kMaxPayload, mContext.banner);
            return;
        }
        sendToken();
        return;
    }
    if (p.command != kAuth || mToken.empty()) {
        close(commandName(p.command) + " before the connection is authenticated");
        return;
    }
    if (p.arg0 == kAuthSignature) {
        if (mContext.keys != nullptr && mContext.keys->verify(mToken, p.payload)) {
            mOnline = true;
            mToken.clear();
            mReader.setMaxPayload(kMaxPayload);
            ALOGI("%s authenticated with the board owner's key", mPeer.c_str());
            send(kCnxn, kVersion, kMaxPayload, mContext.banner);
            return;
        }
        if (++mAuthAttempts > kMaxAuthAttempts) {
            close("too many signatures refused");
            return;
        }
        // Another token, for the client's next key.
        sendToken();
        return;
    }
    if (p.arg0 == kAuthPublicKey) {
        // A device with a screen would ask its user; this one trusts its owner's key only.
        if (!mKeyOffered) {
            ALOGW("%s offered a key this board does not trust (%s): only the key of the user "
                  "who started the board is accepted",
                  mPeer.c_str(), keyComment(p.payload).c_str());
        }
        mKeyOffered = true;
        return;
    }
    close("an AUTH of an unknown type");
}

void Connection::open(const Packet& p) {
    if (p.arg0 == 0) {
        close("an OPEN without the client's stream id");
        return;
    }
    size_t live = 0;
    for (const auto& [id, s] : mStreams) live += s.gone ? 0 : 1;
    if (live >= kMaxStreams) {
        close("more than " + std::to_string(kMaxStreams) + " streams open at once");
        return;
    }
    std::string name = p.payload.substr(0, p.payload.find('\0'));
    std::string error;
    std::unique_ptr<Service> service = makeService(mContext, name, mPeerMax, &error);
    if (!service) {
        ALOGW("%s: cannot open '%s': %s", mPeer.c_str(), name.substr(0, 64).c_str(), error.c_str());
        send(kClse, 0, p.arg0);
        return;
    }
    const uint32_t id = mNextId++;
    if (mNextId == 0) mNextId = 1;
    Stream& s = mStreams[id];
    s.remoteId = p.arg0;
    s.service = std::move(service);
    send(kOkay, id, p.arg0);
}

void Connection::handle(const Packet& p) {
    if (!mOnline) {
        handshake(p);
        return;
    }
    switch (p.command) {
        case kOpen:
            open(p);
            return;
        case kWrte: {
            auto it = mStreams.find(p.arg1);
            if (it == mStreams.end() || it->second.gone || it->second.remoteId != p.arg0) {
                // A stream that has just closed on our side: its last data is dropped.
                send(kClse, 0, p.arg0);
                return;
            }
            Stream& s = it->second;
            if (s.okayOwed) {
                close("a WRTE before the OKAY of the previous one");
                return;
            }
            s.service->input(p.payload);
            s.okayOwed = true;
            return;
        }
        case kOkay: {
            auto it = mStreams.find(p.arg1);
            if (it != mStreams.end() && it->second.remoteId == p.arg0) it->second.canSend = true;
            return;
        }
        case kClse: {
            auto it = mStreams.find(p.arg1);
            if (it != mStreams.end() && it->second.remoteId == p.arg0) it->second.gone = true;
            return;
        }
        case kCnxn:
            close("a second CNXN");
            return;
        case kAuth:
            return;  // a late answer to a token: nothing to do
        default:
            close("unexpected " + commandName(p.command));
            return;
    }
}

void Connection::flush(long long nowMs) {
    if (mFd < 0) return;
    for (auto it = mStreams.begin(); it != mStreams.end();) {
        Stream& s = it->second;
        const uint32_t id = it->first;
        if (!s.gone) {
            if (s.okayOwed && !s.service->inputPending()) {
                send(kOkay, id, s.remoteId);
                s.okayOwed = false;
            }
            if (s.canSend && mOut.size() - mOutAt < kOutputHigh) {
                std::string data = s.service->output(mPeerMax);
                if (!data.empty()) {
                    send(kWrte, id, s.remoteId, std::move(data));
                    s.canSend = false;
                } else if (s.service->finished()) {
                    send(kClse, id, s.remoteId);
                    s.gone = true;
                }
            }
        }
        it = s.gone ? mStreams.erase(it) : std::next(it);
    }
    writable();
    if (mFd < 0) return;
    // Output that moved, in our queue or in the kernel's, or none waiting: the client
    // reads. An adb server reads its transport all the time (its flow control is the
    // OKAYs), so bytes that stay in the kernel's queue mean a client that stopped reading,
    // however little it was sent.
    int queued = 0;
    if (ioctl(mFd, SIOCOUTQ, &queued) != 0) queued = 0;
    const bool waiting = mOut.size() > mOutAt || queued > 0;
    if (mWrote || !waiting || queued < mKernelQueued) mLastProgressMs = nowMs;
    mWrote = false;
    mKernelQueued = queued;
    if (waiting && nowMs - mLastProgressMs > kStallMs) {
        close("the client stopped reading");
        return;
    }
    if (!mOnline && nowMs - mOpenedMs > kHandshakeMs) close("no authentication in time");
}

long long Connection::deadline() const {
    if (mFd < 0) return -1;
    if (!mOnline) return mOpenedMs + kHandshakeMs + 1;
    if (mOut.size() > mOutAt || mKernelQueued > 0) return mLastProgressMs + kStallMs + 1;
    return -1;
}

}  // namespace adbd
}  // namespace qvhw
