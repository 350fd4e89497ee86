// The context manager's part in the host binder, which only the service manager plays: it
// serves the instance's endpoint, gives each process its number, introduces processes to
// each other, hands the new links over, and tells the transport when a linked process has
// exited (host/platform/libbinder/README.md).
#pragma once

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ProcessWatch.h"
#include "Transport.h"

namespace android {
namespace hostbinder {

class ContextManager : public ContextRole {
  public:
    // What one uid may make the service manager hold: a context link (and the process's
    // pidfd) per process, so that at least 4 096 processes of one uid fit; and new links
    // waiting for a target that does not read its context link yet, per target and per
    // asking uid. Together with channels they stay below the transport's budget.
    static constexpr size_t kMaxLinksPerUid = 4608;
    static constexpr size_t kMaxHandOffsPerTarget = 2048;
    static constexpr size_t kMaxHandOffsPerUid = 1024;

    // Makes this process's transport the instance's context manager (before
    // ProcessState::becomeContextManager).
    static void install();

    explicit ContextManager(ProcessTransport& transport);

    [[nodiscard]] bool start() override;
    void stop() override;
    void accept() override;
    void introduce(const std::shared_ptr<Peer>& from, int channel, const InMessage& in) override;
    void forget(const std::shared_ptr<Peer>& peer) override;
    bool livesOn(const std::shared_ptr<Peer>& peer) override;

  private:
    friend struct IntroductionsFuzzAccess;

    // A process as the service manager knows it.
    struct Linked {
        uid_t uid;
        pid_t pid;
        bool watched;  // its pidfd tells its exit (mExits)
        std::set<ProcessNumber> introducedTo, introducedBy;
    };
    struct HandOff {
        std::shared_ptr<Peer> target;
        ProcessNumber from;
        uid_t askerUid;
        int fd;
        // Being sent by handOffLoop, which then closes it: forget leaves it.
        bool sending = false;
    };

    [[nodiscard]] bool admitLink(uid_t uid, pid_t pid);
    // Sends the new link to |target|, or queues it while |target|'s link is full.
    [[nodiscard]] status_t handOff(const std::shared_ptr<Peer>& target, ProcessNumber from,
                                   uid_t askerUid, int fd);
    void handOffLoop();
    // A watched process has exited: every link it made is dead now.
    void exited(pid_t pid);
    // Closes a hand-off and gives back what it held; with mLock held.
    std::deque<HandOff>::iterator dropHandOff(std::deque<HandOff>::iterator h);

    ProcessTransport& mTransport;
    int mListenFd = -1;
    ProcessNumber mNextNumber = 1;

    // Lock order: taken alone, or after the transport's mLock (forget); no other lock is
    // taken while it is held.
    std::mutex mLock;  // guards everything below
    std::map<ProcessNumber, Linked> mLinked;
    std::map<uid_t, size_t> mLinksPerUid;
    std::map<pid_t, std::set<ProcessNumber>> mLinksOfPid;  // the watched processes'
    std::map<uid_t, size_t> mHandOffsPerUid;
    std::deque<HandOff> mHandOffs;  // in the order asked
    int mHandOffWake = -1;          // an eventfd: a hand-off was queued
    bool mHandOffThread = false;
    // Last: its thread calls exited until it is destroyed.
    ProcessWatch mExits;
};

}  // namespace hostbinder
}  // namespace android
