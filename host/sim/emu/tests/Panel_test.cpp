// The browser panel's pieces that take outside input: JSON quoting of arbitrary bytes, the
// --panel address, the log/trace follower and the radio events read from the trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/file.h>

#include "BoardList.h"
#include "Json.h"
#include "Panel.h"
#include "PanelFeed.h"

namespace qvhw {
namespace emu {
namespace {

TEST(PanelJson, AnyBytesBecomeOneValidString) {
    const struct {
        std::string in, out;
    } cases[] = {
            {"plain", "\"plain\""},
            {"a\"b\\c", "\"a\\\"b\\\\c\""},
            {"line\nnext\ttab\x01", "\"line\\u000anext\\u0009tab\\u0001\""},
            {"caf\xc3\xa9 \xf0\x9f\x92\xa1", "\"caf\xc3\xa9 \xf0\x9f\x92\xa1\""},
            {"\xff", "\"\\ufffd\""},                  // never a UTF-8 byte
            {"a\xc3", "\"a\\ufffd\""},                // a lead byte cut at the end
            {"\xc0\xaf", "\"\\ufffd\\ufffd\""},       // an overlong form
            {"\xe2\x28\xa1", "\"\\ufffd(\\ufffd\""},  // a lead byte without its continuation
    };
    // In "\xe2\x28\xa1" the lead byte is replaced, 0x28 is a real '(' and stays, and the stray
    // 0xA1 is replaced too: two replacements around one kept character.
    for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(PanelAddress, LoopbackUnlessAnAddressIsGiven) {
    const struct {
        const char* spec;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
            {"8089", true, "127.0.0.1", 8089},
            {"0", true, "127.0.0.1", 0},
            {"localhost:90", true, "127.0.0.1", 90},
            {"0.0.0.0:8089", true, "0.0.0.0", 8089},
            {"127.0.0.2:1", true, "127.0.0.2", 1},
            {"", false, "", 0},
            {"x", false, "", 0},
            {"65536", false, "", 0},
            {"-1", false, "", 0},
            {"example.com:80", false, "", 0},
            {"1.2.3:80", false, "", 0},
            {"127.0.0.1:", false, "", 0},
    };
    for (const auto& c : cases) {
        PanelAddress address;
        std::string error;
        ASSERT_EQ(parsePanelAddress(c.spec, &address, &error), c.ok) << c.spec;
        if (!c.ok) {
            // The message has to name the option, so that a user can tell which argument was
            // refused.
            EXPECT_NE(error.find("--panel"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(address.host, c.host) << c.spec;
        EXPECT_EQ(address.port, c.port) << c.spec;
    }
    EXPECT_TRUE(isLoopback("127.0.0.1"));
    EXPECT_TRUE(isLoopback("localhost"));
    EXPECT_FALSE(isLoopback("0.0.0.0"));
    // Starting with "127." is not enough to count as loopback; this is a host name that could
    // resolve to anything.
    EXPECT_FALSE(isLoopback("127.evil.example"));
}

// SetUp makes the directory but not the log, so a follower can be started before its file exists.
class FollowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/qvhw-follower-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
        mPath = mDir + "/log";
    }
    void TearDown() override {
        unlink(mPath.c_str());
        // rmdir removes empty directories only, so a test that makes other files here would leave
        // the directory behind.
        rmdir(mDir.c_str());
    }
    void append(const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next poll.
        std::ofstream(mPath, std::ios::app | std::ios::binary) << bytes;
    }
    // Opening without app truncates the file, which is how a test makes it shrink.
    void replace(const std::string& bytes) { std::ofstream(mPath, std::ios::binary) << bytes; }

    std::string mDir, mPath;
};

using Lines = std::vector<std::string>;

TEST_F(FollowerTest, HoldsAPartLineAndStartsAgainWhenTheFileShrinks) {
    FileFollower follower(mPath);
    EXPECT_EQ(follower.poll(), Lines{});  // no file yet
    append("one\ntw");
    // "tw" has no newline yet, so it is held back and joined with the "o" of the next append.
    EXPECT_EQ(follower.poll(), Lines{"one"});
    append("o\nthree\n");
    EXPECT_EQ(follower.poll(), (Lines{"two", "three"}));
    EXPECT_EQ(follower.poll(), Lines{});
    // The follower has read 14 bytes and the file now holds 4. The smaller size tells it to start
    // again from the beginning.
    replace("new\n");  // the instance was reset
    EXPECT_EQ(follower.poll(), Lines{"new"});
}

TEST_F(FollowerTest, AFloodAndAHugeLineCostBoundedMemory) {
    FileFollower follower(mPath);
    append(std::string(FileFollower::kMaxLine * 3, 'x') + "\nshort\n");
    Lines lines = follower.poll();
    ASSERT_EQ(lines.size(), 2u);
    // The long line is cut to kMaxLine and the rest of it is dropped up to its newline; it does
    // not come back as three lines.
    EXPECT_EQ(lines[0].size(), FileFollower::kMaxLine);
    EXPECT_EQ(lines[1], "short");
    // More than one read's worth at once: only the last part is read, from a line start.
    std::string flood;
    for (int i = 0; flood.size() < FileFollower::kMaxRead * 2; ++i) {
        flood += "line " + std::to_string(i) + "\n";
    }
    append(flood + "last\n");
    lines = follower.poll();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size() * 8, FileFollower::kMaxRead);
    // rfind at position 0 is a prefix test: a line cut by the skip must not be returned as if it
    // were whole.
    EXPECT_EQ(lines.front().rfind("line ", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back(), "last");
}

TEST_F(FollowerTest, ATailStartsAtALineStart) {
    append("first line\nsecond\nthird\n");
    FileFollower follower(mPath);
    // The file is 24 bytes long, so the last 10 start at offset 14, inside "second". The rest of
    // that line is skipped.
    follower.seekTail(10);
    EXPECT_EQ(follower.poll(), Lines{"third"});
}

TEST(PanelRadio, EventsFromTheTraceWithTheirSignalStrength) {
    std::deque<RadioEvent> events;
    noteRadioRecord("1.5 chip radiokey_get_rssi_dbm () = -70", &events);  // a client's query
    // With no event before it, a signal strength has nothing to belong to and is ignored.
    EXPECT_TRUE(events.empty());
    noteRadioRecord("2.0 chip radiokey_recv_poll (4660, 2, 0) = 0", &events);
    // The first strength after an event belongs to that event; the next one, -50, must not
    // overwrite it.
    noteRadioRecord("2.1 chip radiokey_get_rssi_dbm () = -60", &events);
    noteRadioRecord("2.2 chip radiokey_get_rssi_dbm () = -50", &events);  // not a second event
    noteRadioRecord("3.0 chip radiokey_recv_poll () \"key 1 2 3\" = -2", &events);
    noteRadioRecord("3.1 chip radiokey_recv_poll () \"junk\" = -22", &events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].values, "4660 2 0");
    EXPECT_TRUE(events[0].hasRssi);
    EXPECT_EQ(events[0].rssi, -60);
    EXPECT_EQ(events[1].values, "\"key 1 2 3\"");
    EXPECT_EQ(events[1].result, -2);
    // The record after this event is another poll, so it never gets a strength.
    EXPECT_FALSE(events[1].hasRssi);
    EXPECT_EQ(events[2].result, -22);
    for (int i = 0; i < 20; ++i)
        noteRadioRecord("4.0 chip radiokey_recv_poll (1, 1, 1) = 0", &events);
    // 23 events were noted in all, and the list stays at its limit.
    EXPECT_EQ(events.size(), kMaxRadioEvents);
}

// The trace's epoch seconds on the log's clock, as the log's own lines are stamped.
TEST(PanelTrace, TimesOnTheLogsClock) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(traceClock("1798968131.991734"), "01-03 09:22:11.991");
    EXPECT_EQ(traceClock("0.000999"), "01-01 00:00:00.000");
    EXPECT_EQ(traceClock("1798968131"), "01-03 09:22:11.000");
    for (const char* bad :
         {"", "x", "1.5", "-1.000000", "1.0000001", "1.00000x", "99999999999999.0"}) {
        EXPECT_EQ(traceClock(bad), "") << bad;
    }
}

TEST(PanelRadio, TheChipsStateFromTheTrace) {
    ChipState chip;
    for (const char* line :
         {"1.000000 chip config-error \"hardware.conf:3: bad\"",
          "2.000000 chip radiokey_init (433920) = 0",
          "3.000000 chip radiokey_recv_poll (1, 2, 3) = 0",
          "4.000000 chip radiokey_recv_poll () \"junk\" = -22",
          "5.000000 chip radiokey_get_rssi_dbm () = -60", "6.000000 gpio export 65"}) {
        noteChipRecord(line, &chip);
    }
    EXPECT_EQ(chip.setup, "radiokey_init (433920) = 0");
    EXPECT_EQ(chip.problem, "config-error \"hardware.conf:3: bad\"");
    EXPECT_EQ(chip.delivered, 1);
    EXPECT_EQ(chip.refused, 1);
    noteChipRecord("7.000000 chip radiokey_uninit () = 0", &chip);
    EXPECT_EQ(chip.setup, "radiokey_uninit () = 0");
}

// An entry is listed while its board holds it; one left by a killed board is removed.
TEST(PanelBoards, LiveEntriesOnlyAndNothingElseInTheFolder) {
    char folder[] = "/tmp/qvhw-boards-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    {
        BoardListing first, second;
        std::string error;
        ASSERT_TRUE(first.publish(
                dir, {"aaaa", "demo", "/run/a", "http://127.0.0.1:8089/", 10, 2000}, &error))
                << error;
        ASSERT_TRUE(second.publish(dir, {"bbbb", "mini", "/run/b\nx", "", 11, 1000}, &error));
        // A board killed with its entry in place, and files that are no entries.
        std::ofstream(dir + "/cccc.board") << "instance=cccc\nname=gone\n";
        std::ofstream(dir + "/notes.txt") << "instance=dddd\n";
        symlink("/etc/passwd", (dir + "/eeee.board").c_str());
        EXPECT_EQ(
                listBoardsJson(dir),
                "[{\"instance\":\"bbbb\",\"name\":\"mini\",\"runDir\":\"/run/b x\",\"panel\":\"\","
                "\"pid\":11,\"startedAt\":1000},{\"instance\":\"aaaa\",\"name\":\"demo\","
                "\"runDir\":\"/run/a\",\"panel\":\"http://127.0.0.1:8089/\",\"pid\":10,"
                "\"startedAt\":2000}]");
        EXPECT_NE(access((dir + "/cccc.board").c_str(), F_OK), 0);
    }
    EXPECT_EQ(listBoardsJson(dir), "[]");
    EXPECT_EQ(listBoardsJson(dir + "/missing"), "[]");
    std::filesystem::remove_all(dir);
}

// The heading line and the index before each name are dropped, and the descriptor is the text
// between the brackets, which may be empty.
TEST(PanelServices, TheServiceToolsListAsJson) {
    EXPECT_EQ(
            servicesJson(
                    "Found 2 services:\n0\tradiokey_service: [com.qv.radiokey.IRadioKeyService]\n"
                    "1\tbroken: []\n"),
            "[{\"name\":\"radiokey_service\",\"descriptor\":\"com.qv.radiokey.IRadioKeyService\"},"
            "{\"name\":\"broken\",\"descriptor\":\"\"}]");
    EXPECT_EQ(servicesJson(""), "[]");
}

}  // namespace
}  // namespace emu
}  // namespace qvhw
