// The board's init rules: class start at boot, restarts at the restart period, oneshot,
// disabled, critical, onrestart and the control verbs.
#include "Supervisor.h"

#include <algorithm>
#include <set>

namespace qvhw {
namespace init {

Supervisor::Supervisor(std::vector<ServiceDef> services, Hooks hooks)
    : mDefs(std::move(services)), mHooks(std::move(hooks)) {
    for (const ServiceDef& def : mDefs) mServices[def.name].def = &def;
}

Supervisor::Service* Supervisor::find(const std::string& name) {
    auto it = mServices.find(name);
    return it == mServices.end() ? nullptr : &it->second;
}

std::string Supervisor::state(const std::string& name) const {
    auto it = mServices.find(name);
    if (it == mServices.end()) return "";
    const Service& s = it->second;
    if (s.stopping) return "stopping";
    if (s.running) return "running";
    if (s.restarting) return "restarting";
    return "stopped";
}

bool Supervisor::running(const std::string& name) const {
    auto it = mServices.find(name);
    return it != mServices.end() && it->second.running;
}

void Supervisor::setState(Service& s, const std::string& state) {
    if (mHooks.state) mHooks.state(s.def->name, state);
}

void Supervisor::boot(long long nowMs) {
    std::vector<std::string> order = {"core", "hal", "main", "late_start"};
    std::set<std::string> others;
    for (const ServiceDef& def : mDefs) {
        for (const std::string& c : def.classes) {
            if (std::find(order.begin(), order.end(), c) == order.end()) others.insert(c);
        }
    }
    order.insert(order.end(), others.begin(), others.end());
    // class_start starts each service of the class that is not disabled; a service of
    // several classes starts with the first of them.
    for (const std::string& cls : order) {
        for (const ServiceDef& def : mDefs) {
            Service& s = mServices[def.name];
            const bool inClass =
                    std::find(def.classes.begin(), def.classes.end(), cls) != def.classes.end();
            if (inClass && !def.disabled && !s.running && !mRebooted) start(s, nowMs);
        }
    }
    for (const ServiceDef& def : mDefs) {
        if (def.disabled) setState(mServices[def.name], "stopped");
    }
}

void Supervisor::start(Service& s, long long nowMs) {
    if (s.running || mRebooted) return;
    s.disabled = s.restart = s.restarting = false;
    std::string error;
    if (!mHooks.start(*s.def, &error)) {
        if (mHooks.log) mHooks.log("cannot start service " + s.def->name + ": " + error, true);
        setState(s, "stopped");
        return;
    }
    s.running = true;
    s.startedMs = nowMs;
    setState(s, "running");
}

void Supervisor::stop(Service& s) {
    s.disabled = true;
    s.restart = false;
    if (s.running) {
        s.stopping = true;
        mHooks.kill(*s.def);
        setState(s, "stopping");
    } else {
        s.restarting = false;
        setState(s, "stopped");
    }
}

void Supervisor::restart(Service& s, long long nowMs) {
    if (s.running) {
        // Killed now; exited() then sets it restarting, and it starts again at its
        // restart time.
        s.restart = true;
        s.disabled = false;
        s.stopping = true;
        mHooks.kill(*s.def);
        setState(s, "stopping");
    } else if (!s.restarting) {
        start(s, nowMs);
    }
}

void Supervisor::exited(const std::string& name, const std::string& how, long long nowMs) {
    Service* found = find(name);
    if (found == nullptr || !found->running || mRebooted) return;
    Service& s = *found;
    s.running = s.stopping = false;
    if (s.def->oneshot && !s.restart) s.disabled = true;
    if (s.disabled) {
        if (mHooks.log) mHooks.log("service " + name + " " + how + "; it stays stopped", false);
        setState(s, "stopped");
        return;
    }
    // Ends asked for by ctl.restart are not crashes.
    if (s.def->critical && !s.restart) {
        if (s.crashes > 0 && nowMs < s.firstCrashMs + kCriticalWindowMs) {
            if (++s.crashes > kCriticalCrashes) {
                mRebooted = true;
                const std::string why = "critical service " + name + " " + how + ", its " +
                                        std::to_string(s.crashes) + "th end in 4 minutes";
                if (mHooks.log) mHooks.log(why + ": rebooting into the bootloader", true);
                setState(s, "stopped");
                mHooks.reboot(why);
                return;
            }
        } else {
            s.firstCrashMs = nowMs;
            s.crashes = 1;
        }
    }
    const bool asked = s.restart;
    s.restart = false;
    s.restarting = true;
    const long long inMs = std::max(0LL, s.startedMs + kRestartPeriodMs - nowMs);
    if (mHooks.log) {
        mHooks.log("service " + name + " " + how + "; restarting in " +
                           std::to_string((inMs + 999) / 1000) + " s",
                   !asked);
    }
    for (const RcCommand& command : s.def->onrestart) runCommand(command, nowMs);
    setState(s, "restarting");
}

void Supervisor::runCommand(const RcCommand& command, long long nowMs) {
    const std::vector<std::string>& a = command.args;
    if (a[0] == "setprop") {
        if (mHooks.setprop) mHooks.setprop(a[1], a[2]);
        return;
    }
    Service* target = find(a[1]);
    if (target == nullptr) return;  // refused when the .rc files were read
    if (a[0] == "start") {
        start(*target, nowMs);
    } else if (a[0] == "stop") {
        stop(*target);
    } else {
        restart(*target, nowMs);
    }
}

void Supervisor::tick(long long nowMs) {
    for (auto& [name, s] : mServices) {
        if (s.restarting && nowMs >= s.startedMs + kRestartPeriodMs) start(s, nowMs);
    }
}

long long Supervisor::nextDueMs() const {
    long long due = -1;
    for (const auto& [name, s] : mServices) {
        if (!s.restarting) continue;
        const long long at = s.startedMs + kRestartPeriodMs;
        if (due < 0 || at < due) due = at;
    }
    return due;
}

bool Supervisor::control(const std::string& verb, const std::string& name, long long nowMs,
                         std::string* why) {
    if (mRebooted) {
        *why = "the board has rebooted";
        return false;
    }
    Service* s = find(name);
    if (verb != "start" && verb != "stop" && verb != "restart") {
        *why = "unknown control 'ctl." + verb + "' (known: ctl.start, ctl.stop, ctl.restart)";
        return false;
    }
    if (s == nullptr) {
        *why = "ctl." + verb + ": no such service '" + name + "'";
        return false;
    }
    if (verb == "start") {
        start(*s, nowMs);
    } else if (verb == "stop") {
        stop(*s);
    } else {
        restart(*s, nowMs);
    }
    return true;
}

}  // namespace init
}  // namespace qvhw
