// Tests of the simulated radio key chip: event parsing, polling, set-up state, overlapping calls.
#include <gtest/gtest.h>
#include <radiokey.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimChip.h"
#include "WaitUntil.h"

namespace {

using qvhw::simchip::Event;
using qvhw::simchip::Settings;

// The chip is process-wide: each test starts from an idle chip with no queued events.
class SimChip : public testing::Test {
  protected:
    // The order matters. A test that an ASSERT stops early may leave QVHW_DEVICE set, so it is
    // cleared before any chip call. With the chip shut down, a leftover event is taken off the
    // queue and answered -2, so the drain loop runs on past refusals and ends only at -1, the
    // answer for an empty queue. Recording starts last, which keeps these clean-up calls out of
    // the list a test takes.
    void SetUp() override {
        unsetenv("QVHW_DEVICE");
        radiokey_uninit();
        qvhw::simchip::configure(Settings{});
        int a, b, c;
        while (radiokey_recv_poll(&a, &b, &c) != -1) {
        }
        qvhw::simchip::recordCalls(true);
    }
    void TearDown() override { qvhw::simchip::recordCalls(false); }
};

// One row of the parse table; event is compared only when ok is true, and its rssiDbm only when
// hasRssi is true.
struct ParseCase {
    const char* text;
    bool ok;
    Event event;
};

// The rows fix the edges of the format: blanks around the fields and a trailing newline are
// accepted, a fifth field or a fraction is not. Numbers must fit a 32-bit int, so 2147483647
// passes while 2147483648 and -2147483649 are refused rather than clipped.
TEST(SimChipEvent, ParsesTheSimKeyForms) {
    const ParseCase cases[] = {
            {"key 1 2 3 -40", true, {{1, 2, 3}, true, -40}},
            {"key 1 2 3", true, {{1, 2, 3}, false, 0}},
            {"key -1 0 2147483647\n", true, {{-1, 0, 2147483647}, false, 0}},
            {"  key 7 8 9   -100  ", true, {{7, 8, 9}, true, -100}},
            {"key 1 2", false, {}},
            {"key", false, {}},
            {"", false, {}},
            {"kez 1 2 3", false, {}},
            {"key a b c", false, {}},
            {"key 1 2 3 x", false, {}},
            {"key 1 2 3 -40 9", false, {}},
            {"key 2147483648 0 0", false, {}},
            {"key 1 2 3 -2147483649", false, {}},
            {"key 1.5 2 3", false, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        Event event;
        ASSERT_EQ(qvhw::simchip::parseEvent(c.text, &event), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(event.values[0], c.event.values[0]);
        EXPECT_EQ(event.values[1], c.event.values[1]);
        EXPECT_EQ(event.values[2], c.event.values[2]);
        EXPECT_EQ(event.hasRssi, c.event.hasRssi);
        if (c.event.hasRssi) {
            EXPECT_EQ(event.rssiDbm, c.event.rssiDbm);
        }
    }
}

TEST_F(SimChip, IdlePollAnswersNoEventAndIsNotTraced) {
    radiokey_init(433);
    // Drops the init record, so the last check sees only what the poll adds.
    qvhw::simchip::takeCalls();
    // Three distinct non-zero values show whether a poll without an event writes to its outputs.
    int a = 11, b = 12, c = 13;
    EXPECT_NE(radiokey_recv_poll(&a, &b, &c), 0);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(b, 12);
    EXPECT_EQ(c, 13);
    EXPECT_TRUE(qvhw::simchip::takeCalls().empty());
}

TEST_F(SimChip, EventsReachAPollOnlyWhileTheChipIsSetUp) {
    int a = 0, b = 0, c = 0;
    // The poll that answers -2 also consumes the event, which is why the poll after radiokey_init
    // finds an empty queue.
    qvhw::simchip::inject(1, 2, 3, -40);  // before init: a chip that is not receiving drops it
    EXPECT_NE(radiokey_recv_poll(&a, &b, &c), 0);
    radiokey_init(433);
    EXPECT_NE(radiokey_recv_poll(&a, &b, &c), 0);  // not kept for later

    qvhw::simchip::inject(4, 5, 6, -41);
    ASSERT_EQ(radiokey_recv_poll(&a, &b, &c), 0);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(c, 6);

    radiokey_uninit();
    qvhw::simchip::inject(7, 8, 9, -42);
    EXPECT_NE(radiokey_recv_poll(&a, &b, &c), 0);
    // Still the value of the event 4 5 6: a refused poll leaves the outputs alone.
    EXPECT_EQ(a, 4);
    // Six calls leave five records, because the idle poll after radiokey_init is not traced. A
    // delivered event is recorded by its values, a refused one by its quoted datagram.
    EXPECT_EQ(qvhw::simchip::takeCalls(), (std::vector<std::string>{
                                                  "radiokey_recv_poll() \"key 1 2 3 -40\" = -2",
                                                  "radiokey_init(433) = 0",
                                                  "radiokey_recv_poll(4, 5, 6) = 0",
                                                  "radiokey_uninit() = 0",
                                                  "radiokey_recv_poll() \"key 7 8 9 -42\" = -2",
                                          }));
}

TEST_F(SimChip, SignalStrengthIsTheLastEventsOrTheBoardDefault) {
    Settings settings;
    settings.rssiDbm = -77;
    settings.chipStatus = 5;
    qvhw::simchip::configure(settings);
    EXPECT_EQ(radiokey_get_rssi_dbm(), -77);
    EXPECT_EQ(radiokey_detect_chip(), 5);
    radiokey_init(315);
    int a, b, c;
    qvhw::simchip::inject(1, 2, 3, -40);
    ASSERT_EQ(radiokey_recv_poll(&a, &b, &c), 0);
    EXPECT_EQ(radiokey_get_rssi_dbm(), -40);
    EXPECT_EQ(radiokey_get_rssi_dbm(), -40);
    // An event without a strength brings back the board's -77; the -40 of the event before it does
    // not linger.
    qvhw::simchip::inject(1, 2, 3);
    ASSERT_EQ(radiokey_recv_poll(&a, &b, &c), 0);
    EXPECT_EQ(radiokey_get_rssi_dbm(), -77);
    radiokey_reset(-5);
    EXPECT_EQ(qvhw::simchip::takeCalls(), (std::vector<std::string>{
                                                  "radiokey_get_rssi_dbm() = -77",
                                                  "radiokey_detect_chip() = 5",
                                                  "radiokey_init(315) = 0",
                                                  "radiokey_recv_poll(1, 2, 3) = 0",
                                                  "radiokey_get_rssi_dbm() = -40",
                                                  "radiokey_get_rssi_dbm() = -40",
                                                  "radiokey_recv_poll(1, 2, 3) = 0",
                                                  "radiokey_get_rssi_dbm() = -77",
                                                  "radiokey_reset(-5) = 0",
                                          }));
}

TEST_F(SimChip, MalformedDatagramIsRefusedAndTraced) {
    radiokey_init(433);
    // A good event first gives the outputs and the signal strength known values (1 and -40), which
    // the malformed datagram must then leave unchanged.
    qvhw::simchip::inject(1, 2, 3, -40);
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(radiokey_recv_poll(&a, &b, &c), 0);
    qvhw::simchip::takeCalls();
    qvhw::simchip::injectText("key 9 9\x01");
    EXPECT_NE(radiokey_recv_poll(&a, &b, &c), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(radiokey_get_rssi_dbm(), -40);
    // The unprintable byte appears in the record as the four characters \x01, so a record stays
    // readable whatever was sent.
    EXPECT_EQ(qvhw::simchip::takeCalls(), (std::vector<std::string>{
                                                  "radiokey_recv_poll() \"key 9 9\\x01\" = -22",
                                                  "radiokey_get_rssi_dbm() = -40",
                                          }));
}

// The calls the service overlaps: set-up and re-sets and queries on other threads while
// the receive thread polls. Every event injected while the chip receives arrives once.
TEST_F(SimChip, OverlappingCallsLoseNoEvent) {
    radiokey_init(433);
    // The query thread loops until told to stop, so with recording on the kept calls would grow
    // without limit.
    qvhw::simchip::recordCalls(false);
    constexpr int kEvents = 200;
    std::atomic<bool> done{false};
    // Only the receiver thread touches this set until it is joined, so it needs no lock.
    std::set<int> seen;
    std::thread receiver([&] {
        int a, b, c;
        int idle = 0;
        // Ends at 200 distinct events or after 20 polls in a row without one, so a lost event
        // shows up as a short set at the end instead of a hang.
        while (seen.size() < kEvents && idle < 20) {
            if (radiokey_recv_poll(&a, &b, &c) != 0) {
                ++idle;
                continue;
            }
            idle = 0;
            // Event i carries i, i + 1 and i + 2, for example 7 8 9, so values mixed from two
            // events break these relations.
            EXPECT_EQ(b, a + 1);
            EXPECT_EQ(c, a + 2);
            EXPECT_TRUE(seen.insert(a).second) << "event " << a << " twice";
            radiokey_get_rssi_dbm();
        }
    });
    std::thread queries([&] {
        while (!done) {
            radiokey_detect_chip();
            radiokey_get_rssi_dbm();
        }
    });
    for (int i = 0; i < kEvents; ++i) qvhw::simchip::inject(i, i + 1, i + 2, -i);
    for (int i = 0; i < 20; ++i) radiokey_init(433);  // never stops reception (no reset)
    receiver.join();
    // Set only after the receiver has finished, so the queries overlap the whole reception.
    done = true;
    queries.join();
    EXPECT_EQ(seen.size(), static_cast<size_t>(kEvents));
}

// Declared ahead because chipRecords uses it before its definition further down.
std::string readAll(const std::string& path);

// The chip records of a trace file, without their time stamps.
std::vector<std::string> chipRecords(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);) {
        // The first space ends the time stamp. The device name follows it, and device + 6 skips
        // that space and the five characters of "chip ", leaving for example "radiokey_init (433)
        // = 0". Lines of other devices are passed over.
        const size_t device = line.find(' ');
        if (device != std::string::npos && line.compare(device + 1, 5, "chip ") == 0) {
            out.push_back(line.substr(device + 6));
        }
    }
    return out;
}

// The records of a thread that took events wait until one of its polls finds none (they are
// off the events' way), yet the file keeps the order of the calls: another thread's record
// comes after them.
TEST_F(SimChip, EventRecordsWaitForAQuietPollAndKeepTheirOrder) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qvhw-simchip-trace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/trace";
    setenv("QVHW_DEVICE", tmpl, 1);  // the trace only: the chip was set up without a board
    radiokey_init(433);
    int a, b, c;
    qvhw::simchip::inject(1, 2, 3, -40);
    ASSERT_EQ(radiokey_recv_poll(&a, &b, &c), 0);
    radiokey_get_rssi_dbm();
    // The poll and the signal strength query have already returned, but their records are still
    // held back by this thread.
    EXPECT_EQ(chipRecords(path), (std::vector<std::string>{"radiokey_init (433) = 0"}));
    // A call from a second thread pushes the held records out ahead of its own. The join makes
    // sure that call is over before the file is read.
    std::thread([] { radiokey_detect_chip(); }).join();
    const std::vector<std::string> first = {
            "radiokey_init (433) = 0",
            "radiokey_recv_poll (1, 2, 3) = 0",
            "radiokey_get_rssi_dbm () = -40",
            "radiokey_detect_chip () = 0",
    };
    EXPECT_EQ(chipRecords(path), first);

    // Both events are queued before the first poll, so neither poll in the loop finds the queue
    // empty and the records stay held.
    qvhw::simchip::inject(4, 5, 6, -41);
    qvhw::simchip::inject(7, 8, 9, -42);
    std::vector<std::string> all = first;
    for (const char* rssi : {"-41", "-42"}) {
        ASSERT_EQ(radiokey_recv_poll(&a, &b, &c), 0);
        radiokey_get_rssi_dbm();
        // The expected record is built from the values the poll delivered; the strengths -41 and
        // -42 check that events come oldest first.
        all.push_back("radiokey_recv_poll (" + std::to_string(a) + ", " + std::to_string(b) + ", " +
                      std::to_string(c) + ") = 0");
        all.push_back(std::string("radiokey_get_rssi_dbm () = ") + rssi);
    }
    EXPECT_EQ(chipRecords(path), first);
    EXPECT_NE(radiokey_recv_poll(&a, &b, &c), 0);  // no event: the kept records go out
    // Gives the file time to catch up; the comparison after it then prints both lists if they
    // still differ.
    qvhwtest::waitUntil([&] { return chipRecords(path) == all; });
    EXPECT_EQ(chipRecords(path), all);
    unsetenv("QVHW_DEVICE");
    std::filesystem::remove_all(tmpl);
}

// The board description as the chip reads it at its first call: each row runs the probe
// (SimChipProbe.cpp) with QVHW_DEVICE set to a folder holding it.
struct BoardCase {
    const char* name;
    const char* conf;  // nullptr: no hardware.conf
    const char* expected;
    // Whether the trace must hold a config-error record; the check works both ways, so an
    // unexpected one fails too.
    bool configError;
};

// A file that is missing or cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SimChipBoard, ReadsTheRadiokeySection) {
    // A missing file means a chip with default settings, while a file without a [radiokey] section
    // means no chip and status -19. A bad value falls back alone: with rssi_dbm = loud the
    // strength stays -60, yet chip_status = 3 still counts.
    const BoardCase cases[] = {
            {"keys", "[radiokey]\nchip_status = 7\nrssi_dbm = -50\n", "status 7 rssi -50 event",
             false},
            {"defaults", "[radiokey]\n", "status 0 rssi -60 event", false},
            {"no description", nullptr, "status 0 rssi -60 event", false},
            {"no chip", "[board]\nname = x\n", "status -19 rssi -60 no event", false},
            {"not a number", "[radiokey]\nrssi_dbm = loud\nchip_status = 3\n",
             "status 3 rssi -60 event", true},
            {"out of range", "[radiokey]\nrssi_dbm = 5\n", "status 0 rssi -60 event", true},
    };
    for (const BoardCase& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/qvhw-simchip-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the probe starts.
        if (c.conf != nullptr) std::ofstream(dir + "/hardware.conf") << c.conf;
        // A fresh process: the chip reads the description once per process.
        const std::string command = "QVHW_DEVICE=" + dir + " " + QVHW_SIMCHIP_PROBE;
        FILE* probe = popen(command.c_str(), "r");
        ASSERT_NE(probe, nullptr);
        std::string answer;
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, probe)) > 0;) answer.append(buffer, n);
        // pclose waits for the probe to end, so the trace read below includes what is written at
        // its exit.
        EXPECT_EQ(pclose(probe), 0);
        EXPECT_EQ(answer, c.expected);
        const std::string trace = readAll(dir + "/trace");
        EXPECT_EQ(trace.find(" chip config-error ") != std::string::npos, c.configError) << trace;
        // Expected in every row, also on the board without a chip.
        EXPECT_NE(trace.find(" chip radiokey_init (433) = 0"), std::string::npos) << trace;
        // The probe exits right after its poll took the event: the record kept is written
        // at exit.
        const bool event = std::string(c.expected).find(" no event") == std::string::npos;
        EXPECT_EQ(trace.find(" chip radiokey_recv_poll (1, 2, 3) = 0") != std::string::npos, event)
                << trace;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
