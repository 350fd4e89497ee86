// ProcessTransport: this process's binder endpoint, its exported objects, its proxies,
// its thread pool and the watch on the processes it holds proxies of.
#pragma once

#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "Wire.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace android {

// What the transport reads and writes inside a Parcel.
struct HostParcelAccess {
    static std::vector<uint8_t>& data(Parcel& p) { return p.mData; }
    static size_t objectCount(const Parcel& p) { return p.mObjects.size(); }
    static size_t objectOffset(const Parcel& p, size_t i) { return p.mObjects[i].offset; }
    static const sp<IBinder>& objectBinder(const Parcel& p, size_t i) {
        return p.mObjects[i].binder;
    }
    static int objectFd(const Parcel& p, size_t i) { return p.mObjects[i].fd; }
    static void addBinder(Parcel& p, size_t offset, const sp<IBinder>& binder);
    static void addFd(Parcel& p, size_t offset, int fd);
};

namespace hostbinder {

constexpr char kServiceManagerName[] = "servicemanager";
// The service manager's context object is object 0 of its endpoint.
constexpr uint64_t kContextObjectId = 0;

// Another process's endpoint, shared by every proxy of an object it owns.
class Endpoint {
  public:
    Endpoint(std::string name, std::string path) : name(std::move(name)), path(std::move(path)) {}
    ~Endpoint();

    const std::string name;
    const std::string path;

    std::mutex lock;
    std::vector<int> idle;  // connections free for two-way calls
    // Carries one-way calls, so that they arrive in the order sent; its hang-up is how
    // this process learns that the other one died.
    int link = -1;
    std::atomic<bool> dead{false};
    std::vector<wp<BpBinder>> proxies;
};

class ProcessTransport {
  public:
    static ProcessTransport& get();

    // Empty when QVHW_DEVICE is not set.
    const std::string& instance() const { return mInstance; }
    const std::string& endpointDir() const { return mDir; }

    sp<IBinder> proxyForHandle(int32_t handle);
    // Forgets a dead service manager so that the next lookup connects afresh.
    void resetContextProxy();

    status_t transact(BpBinder* proxy, const std::shared_ptr<Endpoint>& ep, uint64_t object,
                      uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

    void setContextObject(const sp<IBinder>& object);
    bool becomeContextManager();

    void startThreadPool();
    void joinThreadPool();
    void setMaxThreads(size_t maxThreads);
    void shutdown();

  private:
    ProcessTransport();

    struct Conn {
        int fd;
        pid_t pid;
        uid_t uid;
    };
    struct OnewayCall {
        uint32_t code;
        uint32_t flags;
        pid_t pid;
        uid_t uid;
        std::unique_ptr<Parcel> data;
    };
    // One-way calls to one object run one at a time; a long queue stops reading from the
    // connections that feed it (|parked|) until it drains, so a flood costs bounded memory
    // and its sender sees a full queue.
    struct AsyncQueue {
        bool busy = false;
        std::deque<OnewayCall> pending;
        std::vector<Conn*> parked;
    };
    static constexpr size_t kMaxPendingOneway = 1024;

    static void noInstance();
    bool ensureListening(bool asContextManager);
    void spawnThread();
    void serveLoop();
    void acceptOne();
    void serveConnection(Conn* conn);
    // Runs one two-way call and sends its reply; false when the connection was dropped.
    bool serveTwoWay(Conn* conn, const WireHeader& h, const Parcel& data,
                     const sp<IBinder>& target);
    void dropConnection(Conn* conn);
    void rearm(Conn* conn);
    void runOneway(uint64_t target, OnewayCall call);
    status_t execute(const sp<IBinder>& target, uint32_t code, const Parcel& data, Parcel* reply,
                     uint32_t flags, pid_t pid, uid_t uid);
    sp<IBinder> localObject(uint64_t id);

    // Builds the records for the objects in |parcel|, exporting local ones.
    status_t flatten(const Parcel& parcel, OutMessage* msg);
    // Fills |parcel| from a received message; BAD_VALUE for records that do not fit.
    status_t unflatten(InMessage& msg, Parcel* parcel);

    std::shared_ptr<Endpoint> endpointFor(const std::string& name);
    sp<BpBinder> proxyFor(const std::string& name, uint64_t id);
    void endpointDied(const std::shared_ptr<Endpoint>& ep);
    void watchLink(const std::shared_ptr<Endpoint>& ep);
    void watchLoop();

    std::string mInstance;
    std::string mDir;

    std::mutex mLock;
    std::string mSelfName;
    bool mContextManager = false;
    int mListenFd = -1;
    int mEpollFd = -1;
    std::unordered_map<uint64_t, sp<IBinder>> mExports;
    sp<IBinder> mContextObject;
    std::map<std::string, std::shared_ptr<Endpoint>> mEndpoints;
    struct ProxyEntry {
        std::string endpoint;
        uint64_t id;
        wp<BpBinder> proxy;
    };
    std::map<std::pair<std::string, uint64_t>, int32_t> mHandleByKey;
    std::unordered_map<int32_t, ProxyEntry> mProxies;
    int32_t mNextHandle = 1;

    // Thread pool: |mSpawned| threads started by the pool, |mIdle| waiting for work.
    bool mPoolStarted = false;
    size_t mMaxThreads = 15;
    size_t mSpawned = 0;
    size_t mIdle = 0;

    std::mutex mAsyncLock;
    std::unordered_map<uint64_t, AsyncQueue> mAsync;

    int mWatchFd = -1;
    std::map<int, std::shared_ptr<Endpoint>> mWatched;
};

}  // namespace hostbinder
}  // namespace android
