// Links: every process's bounds on what its peers make it hold (descriptors of links,
// channels, pidfds and hand-offs, per process, per uid and in all), and the hooks through
// which the service manager plays its part (servicemanager/ContextManager.cpp, README.md).
#include "Transport.h"

#include <log/log.h>

#include <sys/resource.h>

#undef LOG_TAG
#define LOG_TAG "libbinder"

namespace android {
namespace hostbinder {

size_t ProcessTransport::raiseDescriptorLimit() {
    // Every peer costs a link, each caller a channel: a process talked to by thousands of
    // processes needs more descriptors than a shell's soft limit gives.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024 - kReservedFds;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) getrlimit(RLIMIT_NOFILE, &files);
    }
    const size_t limit = files.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(files.rlim_cur);
    return limit > 2 * kReservedFds ? limit - kReservedFds : limit / 2;
}

// ---- the service manager's hooks ----

void ProcessTransport::setContextObject(const sp<IBinder>& object) {
    std::lock_guard<std::mutex> l(mLock);
    mContextObject = object;
}

void ProcessTransport::setContextRole(std::unique_ptr<ContextRole> role) {
    std::lock_guard<std::mutex> cl(mContextLock);
    if (!mContextManager) mRole = std::move(role);
}

bool ProcessTransport::becomeContextManager() {
    std::lock_guard<std::mutex> cl(mContextLock);
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mContextManager) return true;
        if (mHaveNumber) return false;
    }
    if (mRole == nullptr) {
        ALOGE("only the service manager program is the context manager");
        return false;
    }
    if (mDir.empty()) {
        noInstance();
        return false;
    }
    {
        // Set before the endpoint serves: the first process to connect finds us ready.
        std::lock_guard<std::mutex> l(mLock);
        mContextManager = true;
        mHaveNumber = true;
        mSelf = kContextManagerNumber;
    }
    if (mRole->start()) return true;
    std::lock_guard<std::mutex> l(mLock);
    mContextManager = false;
    mHaveNumber = false;
    return false;
}

void ProcessTransport::shutdown() {
    if (mContextManager) mRole->stop();
}

bool ProcessTransport::linkEndIsDeath(const std::shared_ptr<Peer>& peer) {
    return !mContextManager || !mRole->livesOn(peer);
}

// ---- what peers make this process hold ----

bool ProcessTransport::roomForPeerFds(size_t count) {
    std::lock_guard<std::mutex> l(mLinksLock);
    return mPeerFds + count <= mFdBudget;
}

void ProcessTransport::holdPeerFds(size_t count) {
    std::lock_guard<std::mutex> l(mLinksLock);
    mPeerFds += count;
}

void ProcessTransport::releasePeerFds(size_t count) {
    std::lock_guard<std::mutex> l(mLinksLock);
    mPeerFds -= count;
}

bool ProcessTransport::admitChannel(uid_t uid, const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> l(mLinksLock);
    size_t& forPeer = mChannels[peer->number];
    size_t& forUid = mChannelsPerUid[uid];
    if (forPeer < kMaxChannelsPerPeer && forUid < kMaxChannelsPerUid && mPeerFds < mFdBudget) {
        forPeer++;
        forUid++;
        return true;
    }
    ALOGW("process %llx (uid %u) opened %zu channels, its uid %zu, all peers hold %zu of %zu: "
          "refusing another",
          (unsigned long long)peer->number, uid, forPeer, forUid, mPeerFds, mFdBudget);
    if (forPeer == 0) mChannels.erase(peer->number);
    if (forUid == 0) mChannelsPerUid.erase(uid);
    return false;
}

void ProcessTransport::channelClosed(uid_t uid, ProcessNumber number) {
    std::lock_guard<std::mutex> l(mLinksLock);
    auto p = mChannels.find(number);
    if (p != mChannels.end() && --p->second == 0) mChannels.erase(p);
    auto u = mChannelsPerUid.find(uid);
    if (u != mChannelsPerUid.end() && --u->second == 0) mChannelsPerUid.erase(u);
}

}  // namespace hostbinder
}  // namespace android
