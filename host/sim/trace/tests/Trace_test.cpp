// The trace record layout and the quoting of bytes, as docs/trace.md gives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Trace.h"

namespace {

TEST(TraceQuote, EveryByteStaysOnOneReadableLine) {
    struct Case {
        std::string bytes, quoted;
    } cases[] = {
            {"a ff", "\"a ff\""},
            {"1\n", "\"1\\n\""},
            {"q\"b\\", "\"q\\\"b\\\\\""},
            {"\r\t", "\"\\r\\t\""},
            {std::string("\x00\x7f\x80\xff", 4), "\"\\x00\\x7f\\x80\\xff\""},
            {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(qvhw::traceQuote(c.bytes), c.quoted) << c.quoted;
    const unsigned char frame[] = {0x1a, 0xc0, 0x7e};
    EXPECT_EQ(qvhw::traceHex(frame, sizeof frame), "1a c0 7e");
}

TEST(TraceRecord, OneLinePerRecordFromManyThreads) {
    char dir[] = "/tmp/qvhw-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string first = std::string(dir) + "/first", second = std::string(dir) + "/second";
    qvhw::setTracePath(first);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                qvhw::traceRecord("node", "write",
                                  "/sys/class/rgbled/set_color \"" + std::to_string(t) + "\"");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    qvhw::setTracePath(second);  // a new path is opened for the next record
    qvhw::traceRecord("board", "stop", "");
    qvhw::setTracePath("");

    std::ifstream in(first);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // "<seconds>.<6 digits> node write /sys/class/rgbled/set_color "N""
        std::istringstream fields(line);
        std::string stamp, device, event, path, value;
        fields >> stamp >> device >> event >> path >> value;
        ASSERT_EQ(stamp.size() - stamp.find('.'), 7u) << line;
        EXPECT_EQ(device + " " + event + " " + path, "node write /sys/class/rgbled/set_color");
        EXPECT_EQ(value.size(), 3u) << line;
    }
    EXPECT_EQ(count, 400);
    std::ifstream again(second);
    ASSERT_TRUE(std::getline(again, line));
    EXPECT_NE(line.find(" board stop"), std::string::npos) << line;
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
