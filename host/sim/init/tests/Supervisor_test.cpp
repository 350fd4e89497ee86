// The board's init rules on a clock of the test's own: restarts, stops, oneshot, critical
// and onrestart, seen as the processes it starts and kills and the states it publishes.
#include "Supervisor.h"

#include <gtest/gtest.h>

namespace qvhw {
namespace init {
namespace {

// Records every start, kill, state change and reboot as one line each.
class Board {
  public:
    explicit Board(const std::string& rc) {
        std::vector<ServiceDef> defs;
        std::string error;
        EXPECT_TRUE(parseRc("t.rc", rc, &defs, &error)) << error;
        Supervisor::Hooks hooks;
        hooks.start = [this](const ServiceDef& s, std::string* error) {
            if (s.name == failing) {
                *error = "no binary";
                return false;
            }
            events.push_back("start " + s.name);
            return true;
        };
        hooks.kill = [this](const ServiceDef& s) { events.push_back("kill " + s.name); };
        hooks.state = [this](const std::string& name, const std::string& state) {
            events.push_back(name + "=" + state);
        };
        hooks.setprop = [this](const std::string& name, const std::string& value) {
            events.push_back("setprop " + name + " " + value);
        };
        hooks.reboot = [this](const std::string& why) { events.push_back("reboot: " + why); };
        init = std::make_unique<Supervisor>(std::move(defs), hooks);
    }
    // The events since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }

    std::unique_ptr<Supervisor> init;
    std::vector<std::string> events;
    std::string failing;
};

using Events = std::vector<std::string>;
constexpr const char* kKilled = "was killed by signal 9 (SIGKILL)";

TEST(Boot, StartsClassesInOrderAndLeavesDisabledStopped) {
    Board b("service d /d\n  class hal\n"
            "service m /m\n  class main\n"
            "service sm /sm\n  class core\n"
            "service x /x\n"
            "service off /off\n  class core\n  disabled\n");
    b.init->boot(0);
    EXPECT_EQ(b.take(), (Events{"start sm", "sm=running", "start d", "d=running", "start m",
                                "m=running", "start x", "x=running", "off=stopped"}));
    std::string why;
    ASSERT_TRUE(b.init->control("start", "off", 10, &why)) << why;
    EXPECT_EQ(b.take(), (Events{"start off", "off=running"}));
}

// A service that ends starts again 5 s after it last started, at once when it ran longer.
TEST(Restart, WaitsForTheRestartPeriodFromTheLastStart) {
    Board b("service d /d\n");
    b.init->boot(1000);
    b.take();
    b.init->exited("d", kKilled, 2000);
    EXPECT_EQ(b.take(), Events{"d=restarting"});
    EXPECT_EQ(b.init->nextDueMs(), 6000);
    b.init->tick(5999);
    EXPECT_EQ(b.take(), Events{});
    b.init->tick(6000);
    EXPECT_EQ(b.take(), (Events{"start d", "d=running"}));
    EXPECT_EQ(b.init->nextDueMs(), -1);
    b.init->exited("d", "exited with status 1", 60000);
    b.init->tick(60000);
    EXPECT_EQ(b.take(), (Events{"d=restarting", "start d", "d=running"}));
}

TEST(Control, StopKeepsAServiceDownAndStartBringsItBack) {
    Board b("service d /d\n");
    b.init->boot(0);
    b.take();
    std::string why;
    ASSERT_TRUE(b.init->control("stop", "d", 100, &why));
    EXPECT_EQ(b.take(), (Events{"kill d", "d=stopping"}));
    b.init->exited("d", kKilled, 110);
    b.init->tick(100000);
    EXPECT_EQ(b.take(), Events{"d=stopped"});
    ASSERT_TRUE(b.init->control("start", "d", 100000, &why));
    EXPECT_EQ(b.take(), (Events{"start d", "d=running"}));
    // A stop while it waits for its restart cancels the restart.
    b.init->exited("d", kKilled, 100001);
    ASSERT_TRUE(b.init->control("stop", "d", 100002, &why));
    b.init->tick(200000);
    EXPECT_EQ(b.take(), (Events{"d=restarting", "d=stopped"}));
}

TEST(Control, RestartKillsAndStartsAgainAtTheRestartTime) {
    Board b("service d /d\n  onrestart setprop vendor.restarted 1\n");
    b.init->boot(0);
    b.take();
    std::string why;
    ASSERT_TRUE(b.init->control("restart", "d", 1000, &why));
    EXPECT_EQ(b.take(), (Events{"kill d", "d=stopping"}));
    b.init->exited("d", kKilled, 1010);
    EXPECT_EQ(b.take(), (Events{"setprop vendor.restarted 1", "d=restarting"}));
    b.init->tick(5000);
    EXPECT_EQ(b.take(), (Events{"start d", "d=running"}));
    // Nothing running: restart starts it at once.
    ASSERT_TRUE(b.init->control("stop", "d", 6000, &why));
    b.init->exited("d", kKilled, 6001);
    b.take();
    ASSERT_TRUE(b.init->control("restart", "d", 6002, &why));
    EXPECT_EQ(b.take(), (Events{"start d", "d=running"}));
}

TEST(Control, RefusesUnknownVerbsAndServices) {
    Board b("service d /d\n");
    b.init->boot(0);
    std::string why;
    EXPECT_FALSE(b.init->control("start", "nothing", 0, &why));
    EXPECT_EQ(why, "ctl.start: no such service 'nothing'");
    EXPECT_FALSE(b.init->control("interface_start", "d", 0, &why));
    EXPECT_EQ(why,
              "unknown control 'ctl.interface_start' (known: ctl.start, ctl.stop, "
              "ctl.restart)");
}

TEST(Oneshot, EndsOnceButRunsAgainWhenAskedTo) {
    Board b("service o /o\n  oneshot\n");
    b.init->boot(0);
    b.init->exited("o", "exited with status 0", 10);
    b.init->tick(100000);
    EXPECT_EQ(b.take(), (Events{"start o", "o=running", "o=stopped"}));
    std::string why;
    ASSERT_TRUE(b.init->control("restart", "o", 100000, &why));
    EXPECT_EQ(b.take(), (Events{"start o", "o=running"}));
}

TEST(Onrestart, RestartsTheNamedServiceWithIt) {
    Board b("service sm /sm\n  class core\n  onrestart restart d\n"
            "service d /d\n  class hal\n");
    b.init->boot(0);
    b.take();
    b.init->exited("sm", kKilled, 10000);
    EXPECT_EQ(b.take(), (Events{"kill d", "d=stopping", "sm=restarting"}));
    b.init->exited("d", kKilled, 10001);
    b.init->tick(10002);
    EXPECT_EQ(b.take(), (Events{"d=restarting", "start d", "d=running", "start sm", "sm=running"}));
}

TEST(Critical, TheFifthEndInFourMinutesReboots) {
    Board b("service sm /sm\n  critical\nservice d /d\n");
    b.init->boot(0);
    long long now = 0;
    for (int end = 1; end <= 4; ++end) {
        now += 5000;
        b.init->exited("sm", kKilled, now);
        b.init->tick(now + 5000);
        ASSERT_TRUE(b.init->running("sm")) << end;
    }
    b.take();
    b.init->exited("sm", kKilled, now + 6000);
    const Events events = b.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "sm=stopped");
    EXPECT_EQ(events[1],
              "reboot: critical service sm was killed by signal 9 (SIGKILL), its 5th "
              "end in 4 minutes");
    EXPECT_TRUE(b.init->rebooted());
    // Nothing starts after that.
    b.init->exited("d", kKilled, now + 7000);
    b.init->tick(now + 100000);
    std::string why;
    EXPECT_FALSE(b.init->control("start", "sm", now + 100000, &why));
    EXPECT_EQ(b.take(), Events{});
}

// Ends spread over more than 4 minutes, and ends that ctl.restart asked for, are no crash
// loop.
TEST(Critical, SlowCrashesAndAskedRestartsDoNotReboot) {
    Board b("service sm /sm\n  critical\n");
    b.init->boot(0);
    long long now = 0;
    for (int end = 1; end <= 10; ++end) {
        now += 61000;
        b.init->exited("sm", kKilled, now);
        b.init->tick(now + 5000);
    }
    std::string why;
    for (int i = 0; i < 10; ++i) {
        now += 5000;
        ASSERT_TRUE(b.init->control("restart", "sm", now, &why));
        b.init->exited("sm", kKilled, now);
        b.init->tick(now + 5000);
    }
    EXPECT_FALSE(b.init->rebooted());
    EXPECT_TRUE(b.init->running("sm"));
}

TEST(Start, AServiceThatCannotRunIsLeftStopped) {
    Board b("service d /d\n");
    b.failing = "d";
    b.init->boot(0);
    EXPECT_EQ(b.take(), Events{"d=stopped"});
    EXPECT_EQ(b.init->state("d"), "stopped");
}

}  // namespace
}  // namespace init
}  // namespace qvhw
