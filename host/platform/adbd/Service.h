// What one stream of a connection runs: a shell command, the sync session, a message.
//
// Flow control is the transport's: the client sends one WRTE at a time and waits for our
// OKAY, and we send one at a time and wait for its. So a service takes one input at a
// time (the OKAY goes once it is consumed), and is asked for output only while the
// client has acknowledged what went before: a client that stops reading stops the
// service, never grows a buffer.
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

namespace qvhw {
namespace adbd {

// The descriptors a service waits on in this turn of the loop, each with what to do when
// it is ready.
struct Waits {
    std::vector<pollfd> fds;
    std::vector<std::function<void(short)>> handlers;
    // A service has work to do at once (its output is ready without waiting).
    bool again = false;
    void add(int fd, short events, std::function<void(short)> handler) {
        fds.push_back({fd, events, 0});
        handlers.push_back(std::move(handler));
    }
};

// What a service leaves for adbd's privileged part to do once this adbd has ended.
enum class AfterExit { kNothing, kRestartAsRoot, kRestartAsShell, kReboot };

class Service {
  public:
    virtual ~Service() = default;
    // One WRTE's payload; called only once the previous input was consumed.
    virtual void input(std::string data) = 0;
    // True while input is still being consumed (the OKAY waits).
    virtual bool inputPending() const { return false; }
    // The descriptors to wait on; `mayProduce` is false while output would have to wait.
    virtual void wait(Waits* waits, bool mayProduce) {}
    // Up to `max` bytes of output to send now ("" for none yet).
    virtual std::string output(size_t max) = 0;
    // Nothing more will come: the stream closes once output() has nothing left.
    virtual bool finished() const = 0;
    // A child of this service ended (the reaper's status).
    virtual void childEnded(int pid, int status) {}
    virtual AfterExit afterExit() const { return AfterExit::kNothing; }
};

}  // namespace adbd
}  // namespace qvhw
