// The property store shared by several processes of one instance, written at once.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "PropertyTestUtil.h"

namespace {

// Forks groups of four processes that write to one instance folder through the C property calls,
// and checks what survives. The fixture puts the folder into the environment before the fork, so
// that the children share it. Children report only through exit codes, which inProcesses gathers.
// valueFor and wellFormed belong together: one builds values in which a mixed or cut write would
// show, the other recognises them.
constexpr int kProcs = 4;

// Runs body(i) in kProcs child processes at once; returns their exit codes.
std::vector<int> inProcesses(const std::function<int(int)>& body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
        pid_t pid = fork();
        // _exit() skips destructors and exit handlers, so a child neither deletes the shared
        // folder nor goes on with the test run.
        if (pid == 0) _exit(body(i));
        pids.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        // Waits in the order of the forks, so codes[i] belongs to body(i) whichever child ends
        // first.
        waitpid(pid, &status, 0);
        // A child killed by a signal gives 128 plus its number, for example 137 for SIGKILL, which
        // differs from the small codes the bodies return.
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return codes;
}

// A value that shows a torn or mixed write: the writer's digit repeated to 91 bytes
// after a sequence number.
std::string valueFor(int proc, int seq) {
    std::string v = std::to_string(seq) + ":";
    // valueFor(1, 7) is "7:" followed by 89 times 'b', which makes 91 bytes.
    v.resize(91, static_cast<char>('a' + proc));
    return v;
}

bool wellFormed(const std::string& v) {
    size_t colon = v.find(':');
    if (v.size() != 91 || colon == std::string::npos || colon + 1 >= v.size()) return false;
    // Everything after the colon must equal its first character, so parts of two writers' values
    // do not pass.
    return v.find_first_not_of(v[colon + 1], colon + 1) == std::string::npos;
}

class PropertiesAcrossProcesses : public ::testing::Test {
  protected:
    void SetUp() override { setenv("QVHW_DEVICE", mInstance.dir().c_str(), 1); }
    void TearDown() override { unsetenv("QVHW_DEVICE"); }
    TempInstance mInstance;
};

TEST_F(PropertiesAcrossProcesses, ConcurrentWritersNeverTearAValue) {
    constexpr int kRounds = 300;
    std::vector<int> codes = inProcesses([](int proc) {
        char buf[PROPERTY_VALUE_MAX];
        for (int seq = 0; seq < kRounds; ++seq) {
            if (property_set("vendor.shared", valueFor(proc, seq).c_str()) != 0) return 1;
            std::string own = "vendor.own" + std::to_string(proc);
            if (property_set(own.c_str(), valueFor(proc, seq).c_str()) != 0) return 2;
            property_get("vendor.shared", buf, "");
            // Another process may have written since, so only the form can be checked here, not
            // whose value it is.
            if (!wellFormed(buf)) return 3;
        }
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcs, 0));
    char buf[PROPERTY_VALUE_MAX];
    for (int proc = 0; proc < kProcs; ++proc) {
        property_get(("vendor.own" + std::to_string(proc)).c_str(), buf, "");
        // Only one process writes this name, so its last value, number 299, is known exactly.
        EXPECT_EQ(std::string(buf), valueFor(proc, kRounds - 1));
    }
    property_get("vendor.shared", buf, "");
    EXPECT_TRUE(wellFormed(buf)) << buf;
    // Whichever process wrote last was in its final round, so the number is 299 whoever it was.
    EXPECT_EQ(std::string(buf).substr(0, 4), std::to_string(kRounds - 1) + ":");
}

TEST_F(PropertiesAcrossProcesses, OneOfSeveralFirstWritersOfAReadOnlyPropertyWins) {
    for (int round = 0; round < 20; ++round) {
        // A read-only name can be set only once, so each round needs a new one.
        std::string name = "ro.vendor.race" + std::to_string(round);
        std::vector<int> codes = inProcesses([&](int proc) {
            return property_set(name.c_str(), valueFor(proc, round).c_str()) == 0 ? 0 : 1;
        });
        int winners = 0, winner = -1;
        for (int proc = 0; proc < kProcs; ++proc) {
            if (codes[proc] == 0) {
                ++winners;
                winner = proc;
            }
        }
        // Must stop the test on failure, as winner could still be -1 below.
        ASSERT_EQ(winners, 1) << name;
        char buf[PROPERTY_VALUE_MAX];
        property_get(name.c_str(), buf, "");
        EXPECT_EQ(std::string(buf), valueFor(winner, round));
    }
}

}  // namespace
