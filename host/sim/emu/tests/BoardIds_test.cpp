// The board's id map from the subordinate id files, and the setpriv line of a board
// process's credentials.
#include <gtest/gtest.h>

#include "BoardUserNs.h"
#include "Credentials.h"

namespace qvhw {
namespace emu {
namespace {

TEST(SubordinateRange, TheOwnersFirstWellFormedLineByNameOrUid) {
    struct Case {
        const char* text;
        bool found;
        unsigned long start, count;
    };
    const Case cases[] = {
            {"alice:100000:65536\n", true, 100000, 65536},
            {"1001:200000:65536\n", true, 200000, 65536},
            {"bob:100000:65536\nalice:165536:70000\nalice:1:1\n", true, 165536, 70000},
            {"alice:x:65536\nalice:300000:65536\n", true, 300000, 65536},  // a bad line skipped
            {"alicia:100000:65536\n", false, 0, 0},
            {"alice:100000\n", false, 0, 0},
            {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        IdRange range;
        EXPECT_EQ(subordinateRange(c.text, 1001, "alice", &range), c.found) << c.text;
        if (!c.found) continue;
        EXPECT_EQ(range.start, c.start) << c.text;
        EXPECT_EQ(range.count, c.count) << c.text;
    }
}

// Board root is the owner; board ids from 1 sit at the range's start; the overflow id and
// anything beyond the range stay out, so no board user can pass for a stranger.
TEST(BoardIdMap, OwnerIsRootAndTheRangeHoldsTheRest) {
    const BoardIdMap ids(1001, 1002, {100000, 65536}, {200000, 65536});
    EXPECT_EQ(ids.hostUid(0), 1001u);
    EXPECT_EQ(ids.hostGid(0), 1002u);
    EXPECT_EQ(ids.hostUid(1000), 100999u);
    EXPECT_EQ(ids.hostGid(1006), 201005u);
    EXPECT_EQ(ids.hostUid(65533), 165532u);
    EXPECT_EQ(ids.hostUid(65534), uid_t(-1));
    EXPECT_EQ(ids.uidMap(), "0 1001 1\n1 100000 65533\n");
    EXPECT_EQ(ids.gidMap(), "0 1002 1\n1 200000 65533\n");
    const BoardIdMap small(0, 0, {100000, 20000}, {100000, 20000});
    EXPECT_EQ(small.hostUid(20000), 119999u);
    EXPECT_EQ(small.hostUid(20001), uid_t(-1));
}

TEST(Credentials, SetprivLineAsInitRunsAService) {
    struct Case {
        const char* what;
        Credentials credentials;
        std::vector<std::string> options;  // between setpriv and "--"
    };
    const std::vector<std::string> base = {"--pdeathsig=KILL"};
    const Case cases[] = {
            {"a user without a capabilities line has none",
             {1000, 1000, {1000, 1006}, std::nullopt},
             {"--reuid=1000", "--regid=1000", "--groups=1000,1006", "--inh-caps=-all",
              "--ambient-caps=-all"}},
            {"root without a capabilities line keeps root's",
             {0, 0, {}, std::nullopt},
             {"--reuid=0", "--regid=0", "--clear-groups"}},
            {"a capabilities line is all there is, for any user",
             {1000, 1000, {}, std::vector<std::string>{"NET_RAW", "cap_sys_nice"}},
             {"--reuid=1000", "--regid=1000", "--clear-groups",
              "--inh-caps=-all,+net_raw,+sys_nice", "--ambient-caps=-all,+net_raw,+sys_nice",
              "--bounding-set=-all,+net_raw,+sys_nice"}},
            {"an empty capabilities line leaves root none",
             {0, 0, {}, std::vector<std::string>{}},
             {"--reuid=0", "--regid=0", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all",
              "--bounding-set=-all"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv;
        std::string error;
        ASSERT_TRUE(withCredentials(c.credentials, {"/bin/qvhwd", "-x"}, &argv, &error)) << error;
        std::vector<std::string> expected = {"/usr/bin/setpriv"};
        expected.insert(expected.end(), base.begin(), base.end());
        expected.insert(expected.end(), c.options.begin(), c.options.end());
        expected.insert(expected.end(), {"--", "/bin/qvhwd", "-x"});
        EXPECT_EQ(argv, expected) << c.what;
    }
    std::vector<std::string> argv;
    std::string error;
    EXPECT_FALSE(withCredentials({0, 0, {}, std::vector<std::string>{"SYS_EVERYTHING"}}, {"x"},
                                 &argv, &error));
    EXPECT_EQ(error, "unknown capability SYS_EVERYTHING");
}

}  // namespace
}  // namespace emu
}  // namespace qvhw
