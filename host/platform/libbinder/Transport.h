// ProcessTransport: this process's links to the others, its exported objects and the
// references other processes hold on them, its proxies, and its thread pool.
#pragma once

#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "Wire.h"

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
// The service manager's context object is object 0 of process 0.
constexpr uint64_t kContextObjectId = 0;

// Another process, as this one knows it: the link to it (a socket pair that the service
// manager handed out, or for the service manager the connection to its endpoint),
// channels for two-way calls, and the proxies of its objects.
class Peer {
  public:
    explicit Peer(ProcessNumber number) : number(number) {}
    ~Peer();

    const ProcessNumber number;
    uid_t uid = uid_t(-1);  // known to the service manager only

    std::mutex linkLock;  // held while the link is being made
    std::atomic<int> link{-1};
    std::atomic<bool> dead{false};

    // Guards |link| for sending and closing, the channels, and what follows.
    std::mutex lock;
    std::vector<int> idle;  // our ends of channels free for two-way calls
    // Two-way calls of ours waiting for this process's replies. While any is out, its
    // releases of our objects wait: a reply may bring an object home, and the release
    // that the other side sent after the reply travels on the link, which may be read
    // first.
    int callsOut = 0;
    std::map<uint64_t, int64_t> heldReleases;
    // Our one-way calls to this process that it has not yet reported done (kOnewayDone),
    // in transactionCost bytes; counted once our pool runs, which reads the reports.
    size_t onewayOut = 0;
    // Its one-way calls to us: read and not yet done (queued or running), and done but
    // not yet reported.
    size_t onewayQueued = 0;
    size_t onewayDoneUnreported = 0;

    // Notes about its objects that its link had no room for yet (Notes.cpp): per object,
    // the references we handed to new holders and those we let go of. They go out as soon
    // as the link has room, never dropped: a lost note would make it count its references
    // wrong. A report of its one-way calls done waits here the same way.
    struct PendingNotes {
        std::map<ProcessNumber, uint64_t> acquires;  // holder -> references handed over
        uint64_t releases = 0;
    };
    std::map<uint64_t, PendingNotes> pendingNotes;
    size_t pendingNoteCount = 0;  // holders and releases waiting, over every object
    bool onewayReportWaits = false;
    bool notesQueued = false;  // in the flusher's list
};

// The context manager's part, which only the service manager plays
// (servicemanager/ContextManager.cpp): the pool hands it what comes on the endpoint, the
// introductions asked of it, and the links it may outlive.
class ContextRole {
  public:
    virtual ~ContextRole() = default;
    // Serves the instance's endpoint; false when it cannot (another serves it).
    [[nodiscard]] virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void accept() = 0;  // a process is connecting to the endpoint
    // |from| asks, on |channel|, to be linked to the process |in| names.
    virtual void introduce(const std::shared_ptr<Peer>& from, int channel, const InMessage& in) = 0;
    virtual void forget(const std::shared_ptr<Peer>& peer) = 0;  // it is dead to us
    // Whether |peer| lives on though its link ended: its exit, not its link, is its death.
    virtual bool livesOn(const std::shared_ptr<Peer>& peer) = 0;
};

class ProcessTransport {
  public:
    static ProcessTransport& get();
    // Tests only: the handle given out before the next new proxy's.
    void setLastHandleForTest(int32_t handle);

    // Empty when QVHW_DEVICE is not set.
    const std::string& instance() const { return mInstance; }
    const std::string& endpointDir() const { return mDir; }

    sp<IBinder> proxyForHandle(int32_t handle);
    // Forgets a dead service manager so that the next lookup connects afresh.
    void resetContextProxy();

    [[nodiscard]] status_t transact(BpBinder* proxy, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags);
    // A proxy's last strong reference is gone: tell the owner, which may free the object.
    void proxyDestroyed(BpBinder* proxy);
    // Makes sure the owner's death reaches |proxy|: false when the owner is already dead.
    bool watchOwner(BpBinder* proxy);

    void setContextObject(const sp<IBinder>& object);
    // The service manager's part (host only); becomeContextManager fails without one.
    void setContextRole(std::unique_ptr<ContextRole> role);
    [[nodiscard]] bool becomeContextManager();
    // Whether the service manager refused this process a link (too many of its uid, or
    // in all): it then answers at once instead of being waited for.
    bool contextRefused() const { return mContextRefused; }

    void startThreadPool();
    void joinThreadPool();
    void setMaxThreads(size_t maxThreads);
    void shutdown();

    // For tests: how many objects other processes hold references to, and how many other
    // processes this one knows.
    size_t exportedObjectCount();
    size_t peerCount();
    size_t proxyCount();
    // And how much of its buffer the transactions it serves take, one-way calls apart.
    size_t inFlightBytes() const { return mInFlight; }
    size_t onewayInFlightBytes() const { return mOnewayInFlight; }

    // What one process, one uid and all peers together may make this process hold. A real
    // client opens a channel per thread that calls at once and one link per process it
    // talks to; the bounds let at least 4 096 processes of one uid each talk to this one.
    // Channels one process may open to this one; more is an attack, not a client.
    static constexpr size_t kMaxChannelsPerPeer = 64;
    static constexpr size_t kMaxChannelsPerUid = 8192;
    // Descriptors kept free of peers: logs, files, sockets of this process's own.
    static constexpr size_t kReservedFds = 256;

  private:
    // The receive path's fuzz target drives the serving side without a pool or a peer.
    friend struct ReceiveFuzzAccess;
    friend struct IntroductionsFuzzAccess;
    friend class ContextManager;
    // The object table's tests drive it in one process, in the order of events they need.
    friend struct ObjectTableAccess;

    ProcessTransport();
    // A handle for a new proxy: the driver's handles name a process's proxies, 0 is the
    // context manager's, and a process that meets many short-lived objects goes round,
    // past the handles still in use.
    int32_t newHandle();

    // kHoldTimer: the timer that hands links held too long back to the pool; kDeaths: the
    // death notices waiting for a pool thread (deliverDeaths).
    enum class ConnKind { kListen, kLink, kChannel, kHoldTimer, kDeaths };
    // A socket that the pool reads.
    struct Conn {
        ConnKind kind;
        int fd;
        std::shared_ptr<Peer> peer;  // the process at the other end (not for kListen)
        // A link whose thread runs the calls it read while keeping the link (holdAndRun),
        // under mConnLock: the hold (0: none), the hold timer's tick when it began, the
        // threads still running its calls, and whether it was dropped meanwhile (the last
        // of them then frees it).
        uint64_t hold = 0;
        uint64_t holdTick = 0;
        int runners = 0;
        bool dropped = false;
        std::mutex handOff;     // the TSan build's view of a re-arm (ThreadPool.cpp)
        uid_t uid = uid_t(-1);  // a channel's opener, whose share it counts in
        bool counted = false;   // counted in mPeerFds (addConn), given back by dropConn
    };
    static bool countsAsPeerFd(ConnKind kind) {
        return kind == ConnKind::kLink || kind == ConnKind::kChannel;
    }
    struct OnewayCall {
        uint32_t code;
        uint32_t flags;
        pid_t pid;
        uid_t uid;
        size_t bytes;
        std::unique_ptr<Parcel> data;
        std::shared_ptr<Peer> from;  // told when the call is done (onewayDone)
    };
    // One-way calls to one object run one at a time; a long queue stops reading from the
    // links that feed it (|parked|) until it drains, so a flood costs bounded memory and
    // its sender sees a full queue.
    struct AsyncQueue {
        bool busy = false;
        std::deque<OnewayCall> pending;
        std::vector<Conn*> parked;
    };
    static constexpr size_t kMaxPendingOneway = 1024;

    // An object of ours that other processes hold references to, and how many each
    // holds. Counts may go below zero for a while: a release can overtake the note of
    // the forwarder that passed the reference on. The object is held while any count is
    // above zero.
    struct Export {
        sp<IBinder> object;
        std::map<ProcessNumber, int64_t> holders;
    };
    struct ProxyEntry {
        BpBinder* raw;
        wp<BpBinder> proxy;
        int32_t handle;
    };

    static void noInstance();
    // This process's link to the service manager; false when there is none.
    bool ensureContext();
    bool ensurePool();
    [[nodiscard]] status_t ensureLinked(const std::shared_ptr<Peer>& peer);
    std::shared_ptr<Peer> peerFor(ProcessNumber number);  // with mLock held
    bool knownDead(ProcessNumber number);                 // with mLock held
    [[nodiscard]] status_t introduce(ProcessNumber number, int* linkFd);
    void addConn(ConnKind kind, int fd, const std::shared_ptr<Peer>& peer, uid_t uid = uid_t(-1));
    // Marks |peer| dead once: its proxies hear of it, its references are dropped. The
    // thread that finds a process dead is often in a call of its own, holding its caller's
    // locks (a fan-out of one-way calls under a registry's lock), so the notices and the
    // objects let go of are handed to the pool, as the driver hands them to a binder
    // thread: queueDeaths, then deliverDeaths on a pool thread.
    void markDead(const std::shared_ptr<Peer>& peer);
    void queueDeaths(std::vector<sp<BpBinder>> proxies, std::vector<sp<IBinder>> freed);
    void deliverDeaths(Conn* event);
    // An idle channel to |peer|, or a new one, counted as a call out until callDone.
    int takeChannel(const std::shared_ptr<Peer>& peer, status_t* err);
    // Whether |peer|'s link still stands; with |graceMs|, a link that ends within that time
    // counts as ended.
    bool peerLinkAlive(const std::shared_ptr<Peer>& peer, int graceMs = 0);

    void spawnThread();
    void serveLoop();
    void serveLink(Conn* conn);
    // Runs the one-way calls just read from |conn| while keeping the link, so that its
    // next message comes to this thread without a wake-up of another; false when the
    // hold timer handed the link to the pool meanwhile (the link is no longer ours).
    bool holdAndRun(Conn* conn, std::vector<std::pair<uint64_t, OnewayCall>>* toRun);
    // The hold timer fired: links held since before its last tick go back to the pool.
    void releaseHeldLinks(Conn* timer);
    void serveChannel(Conn* conn);
    // Serves one message read from a channel (|err| is how the read went); false when the
    // channel was dropped.
    bool serveChannelMessage(Conn* conn, InMessage& in, status_t err);
    // Handles one message that arrived on a link; false drops the link.
    bool handleLinkMessage(Conn* conn, InMessage& in,
                           std::vector<std::pair<uint64_t, OnewayCall>>* run, bool* parked);
    // What peers make this process hold (Links.cpp): whether a new channel fits its
    // process's and its uid's shares and the budget, and the count of descriptors held.
    [[nodiscard]] bool admitChannel(uid_t uid, const std::shared_ptr<Peer>& peer);
    void channelClosed(uid_t uid, ProcessNumber number);
    [[nodiscard]] bool roomForPeerFds(size_t count);
    void holdPeerFds(size_t count);
    void releasePeerFds(size_t count);
    // The descriptors this process may have (its soft limit raised to the hard one) less
    // those it keeps for itself.
    static size_t raiseDescriptorLimit();
    // Whether dropping a link we ended is its process's death: not to a service manager
    // that watches the process itself.
    bool linkEndIsDeath(const std::shared_ptr<Peer>& peer);
    // |ended|: the process closed its end (for a link, its death); else we drop it.
    void dropConn(Conn* conn, bool ended = true);
    void rearm(Conn* conn);
    void runOneway(uint64_t target, OnewayCall call);
    // |bytes| of |from|'s one-way calls are done (run, or refused; |queued| when they had
    // been queued): once enough are, or none of its calls is left queued, |from| hears
    // how many, and may send as many more.
    void onewayDone(const std::shared_ptr<Peer>& from, size_t bytes, bool queued);
    // A transaction refused before it was served still hands its receiver the
    // references it carries: they are read and let go of at once, so their owners hear.
    void releaseRefused(InMessage& in);
    [[nodiscard]] status_t execute(const sp<IBinder>& target, uint32_t code, const Parcel& data,
                                   Parcel* reply, uint32_t flags, pid_t pid, uid_t uid);
    sp<IBinder> localObject(uint64_t id);  // with mLock held

    // The references a message hands to its receiver: what to tell other owners.
    struct Forward {
        std::shared_ptr<Peer> owner;
        uint64_t id;
    };
    struct Flattened {
        std::vector<Forward> forwards;
        std::vector<uint64_t> exported;  // our objects credited to the receiver
    };
    // Builds the records for the objects in |parcel| bound for |dest|, counting the
    // references it hands over.
    [[nodiscard]] status_t flatten(const Parcel& parcel, ProcessNumber dest, OutMessage* msg,
                                   Flattened* out);
    void sendForwards(const Flattened& f, ProcessNumber dest);
    // Undoes the counts of a message that never left.
    void takeBack(const Flattened& f, ProcessNumber dest);
    // Fills |parcel| from a received message; BAD_VALUE for records that do not fit.
    [[nodiscard]] status_t unflatten(InMessage& msg, Parcel* parcel);
    void releaseHolder(uint64_t id, ProcessNumber holder, int64_t count,
                       std::vector<sp<IBinder>>* freed);  // with mLock held
    void applyReleases(ProcessNumber holder, const std::map<uint64_t, int64_t>& releases);
    // A call out on a channel has ended: the channel (-1 when it broke) is idle again, and
    // releases held back while calls were out are applied.
    void callDone(const std::shared_ptr<Peer>& peer, int channel);
    [[nodiscard]] status_t sendOnLink(const std::shared_ptr<Peer>& peer, const OutMessage& msg);
    // Tells |owner| that |holder| now holds |count| more references to its object |id|,
    // or (noteRelease) that we hold |count| fewer. Sent at once when the link has room,
    // else kept and sent in order, per object new holders first, once it has (Notes.cpp).
    void noteAcquire(const std::shared_ptr<Peer>& owner, uint64_t id, ProcessNumber holder,
                     uint64_t count);
    void noteRelease(const std::shared_ptr<Peer>& owner, uint64_t id, uint64_t count);
    // |from|'s report of one-way calls done did not fit its link: sent once it has room.
    void noteOnewayReport(const std::shared_ptr<Peer>& from);
    // With |peer|'s lock held: sends what waits for it; false while some still waits.
    bool flushNotes(Peer& peer);
    void queueForFlush(const std::shared_ptr<Peer>& peer);
    void flushLoop();
    // One two-way call on channel |fd|: sends, waits for the reply, reads it.
    // |keep| says whether the channel is fit for the next call.
    [[nodiscard]] status_t sendAndReceive(int fd, const OutMessage& out, Parcel* reply,
                                          const std::shared_ptr<Peer>& peer, const Flattened& refs,
                                          bool* keep);

    std::string mInstance;
    std::string mDir;

    // Lock order: mContextLock, then mLock (then the context role's lock, or
    // mAsyncLock); a Peer's linkLock before its lock; mConnLock, mDeathLock, mNotesLock
    // and a Peer's lock are taken with no other of these held but linkLock; mLinksLock
    // last of all.
    // mLock is the object table's (ObjectTable.cpp): nothing that may drop the last
    // reference to a proxy or an object is released while it is held (a proxy's
    // destructor takes it), so what the table promotes or lets go of under it is kept in
    // a variable declared before the lock.
    std::mutex mContextLock;  // held while connecting to the service manager
    std::mutex mLock;
    ProcessNumber mSelf = 0;
    bool mHaveNumber = false;
    std::atomic<bool> mContextManager{false};
    int mEpollFd = -1;
    sp<IBinder> mContextObject;
    // The tables of objects are trees, not hash tables: a hash table keeps the buckets of
    // the most entries it ever held (668 kB after a load of 64 000 remote callbacks).
    std::map<uint64_t, Export> mExports;
    std::map<ProcessNumber, std::shared_ptr<Peer>> mPeers;
    // The processes that died most recently: peerFor answers a dead entry for them.
    // Older ones cost one introduction, which the service manager answers DEAD_OBJECT.
    std::vector<ProcessNumber> mDeadNumbers = std::vector<ProcessNumber>(4096, 0);
    size_t mNextDead = 0;
    std::map<std::pair<ProcessNumber, uint64_t>, ProxyEntry> mProxies;
    std::map<int32_t, std::pair<ProcessNumber, uint64_t>> mHandles;
    int32_t mNextHandle = 0;  // the last handle given out (newHandle)
    // Every socket the pool reads: epoll holds only their addresses.
    std::mutex mConnLock;
    std::set<Conn*> mConns;
    // A link is held while its calls run for one to two ticks of this timer at most
    // (kHoldTickMs), so that a call that blocks never keeps the link's other messages
    // from the pool for long. The timer runs only while a link is held. Under mConnLock.
    static constexpr int kHoldTickMs = 1;
    int mHoldTimer = -1;
    bool mHoldTimerArmed = false;
    uint64_t mHoldTicks = 0;
    uint64_t mNextHold = 0;
    // Death notices and released objects for the pool (queueDeaths); the eventfd wakes it.
    std::mutex mDeathLock;
    std::vector<sp<BpBinder>> mDeathNotices;
    std::vector<sp<IBinder>> mDeathReleased;
    int mDeathEvent = -1;

    // Thread pool: |mSpawned| threads started by the pool, |mIdle| waiting for work.
    std::atomic<bool> mPoolStarted{false};  // read by callers without mLock (transact)
    size_t mMaxThreads = 15;
    size_t mSpawned = 0;
    std::atomic<size_t> mIdle{0};
    // Set when the pool served something since the allocator last gave memory back.
    std::atomic<bool> mTrimDue{false};

    // Every peer's share of this process's descriptors (Links.cpp).
    // Lock order: mLinksLock is taken last; no other lock is taken while it is held.
    std::mutex mLinksLock;
    std::map<ProcessNumber, size_t> mChannels;  // channels each peer opened to us
    std::map<uid_t, size_t> mChannelsPerUid;    // and each uid
    size_t mPeerFds = 0;                        // links, channels, pidfds, hand-offs held
    size_t mFdBudget = 0;                       // what peers may make us hold in all
    std::atomic<bool> mContextRefused{false};
    // The service manager's part; set once, before the pool runs.
    std::unique_ptr<ContextRole> mRole;

    // Peers whose links hold back notes (notesQueued), and the thread that sends them once
    // there is room; it runs only while some wait. mNotesLock is taken with no other held.
    std::mutex mNotesLock;
    std::vector<std::shared_ptr<Peer>> mNoteOwners;
    bool mFlushing = false;
    int mFlushWake = -1;
    // What one peer's notes may hold back: distinct holders and objects, whatever the
    // count of references, so a flood of one kind costs one entry.
    static constexpr size_t kMaxPendingNotes = 65536;

    std::mutex mAsyncLock;
    std::map<uint64_t, AsyncQueue> mAsync;
    // Bytes (transactionCost) of the transactions received and not yet finished, against
    // the board's buffer size, and of those the one-way calls, against their half.
    std::atomic<size_t> mInFlight{0};
    std::atomic<size_t> mOnewayInFlight{0};
};

}  // namespace hostbinder
}  // namespace android
