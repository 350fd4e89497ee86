// The board's init: which service runs, when a service that ended starts again, and what
// `ctl.start`, `ctl.stop` and `ctl.restart` do, by the platform's rules. It owns no
// process: its owner starts and kills them (Hooks) and tells it when one has ended, so
// the rules run on any clock, the tests' included.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RcFile.h"

namespace qvhw {
namespace init {

class Supervisor {
  public:
    struct Hooks {
        // Starts the service's process; false with *error when it cannot run.
        std::function<bool(const ServiceDef&, std::string* error)> start;
        // Kills the service's running process (its whole group, SIGKILL, as init does);
        // its end is then reported through exited().
        std::function<void(const ServiceDef&)> kill;
        // init.svc.NAME changed: "running", "restarting", "stopping", "stopped".
        std::function<void(const std::string& name, const std::string& state)> state;
        // `onrestart setprop NAME VALUE`.
        std::function<void(const std::string& name, const std::string& value)> setprop;
        // A critical service ended more than 4 times in 4 minutes: the board reboots into
        // its bootloader.
        std::function<void(const std::string& why)> reboot;
        // One line for the board's log.
        std::function<void(const std::string& text, bool error)> log;
    };

    // A crashing service starts again 5 s after its last start at the soonest.
    static constexpr long long kRestartPeriodMs = 5000;
    // More than kCriticalCrashes ends of a critical service within this window reboot.
    static constexpr long long kCriticalWindowMs = 4 * 60 * 1000;
    static constexpr int kCriticalCrashes = 4;

    Supervisor(std::vector<ServiceDef> services, Hooks hooks);
    Supervisor(const Supervisor&) = delete;  // services point into mDefs
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts every class's services but the disabled ones: core first (the service
    // manager), then hal, main, late_start, and any other class in name order.
    void boot(long long nowMs);
    // The service's process ended (`how`: "was killed by signal 9 (SIGKILL)").
    void exited(const std::string& name, const std::string& how, long long nowMs);
    // Starts the restarts that have fallen due.
    void tick(long long nowMs);
    // When tick() next has work, -1 for never.
    long long nextDueMs() const;
    // `setprop ctl.VERB NAME`: VERB is start, stop or restart. False with *why for an
    // unknown verb or service.
    bool control(const std::string& verb, const std::string& name, long long nowMs,
                 std::string* why);

    const std::vector<ServiceDef>& services() const { return mDefs; }
    // "running", "restarting", "stopping", "stopped"; "" for an unknown name.
    std::string state(const std::string& name) const;
    bool running(const std::string& name) const;
    // Whether the board has rebooted (no service runs or starts after that).
    bool rebooted() const { return mRebooted; }

  private:
    struct Service {
        const ServiceDef* def = nullptr;
        bool running = false;     // a process is running
        bool disabled = false;    // stopped by ctl.stop, or a oneshot that ended
        bool restart = false;     // killed by ctl.restart: start again when it ends
        bool restarting = false;  // waiting for its restart time
        bool stopping = false;    // killed, its end not yet reported
        long long startedMs = 0;
        long long firstCrashMs = 0;
        int crashes = 0;
    };

    void start(Service& s, long long nowMs);
    void stop(Service& s);
    void restart(Service& s, long long nowMs);
    void runCommand(const RcCommand& command, long long nowMs);
    void setState(Service& s, const std::string& state);
    Service* find(const std::string& name);

    std::vector<ServiceDef> mDefs;
    std::map<std::string, Service> mServices;
    Hooks mHooks;
    bool mRebooted = false;
};

}  // namespace init
}  // namespace qvhw
