// The trace record layout and the quoting of bytes, as docs/trace.md gives them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Trace.h"

namespace {

TEST(TraceQuote, EveryByteStaysOnOneReadableLine) {
    // The last byte case passes its length, 4, because it starts with a zero byte, where a plain
    // literal would end and leave an empty string.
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
        // `t` is captured by value: the loop changes it while earlier threads are still running.
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                qvhw::traceRecord("node", "write",
                                  "/sys/class/rgbled/set_color \"" + std::to_string(t) + "\"");
            }
        });
    }
    // All writers must finish before the path changes, or late records would go to the second file
    // and the count of 400 would fall short.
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
        // The dot and six digits make 7 characters: for "12.000345" the size is 9 and the dot is
        // at 2. A missing dot or unpadded micros fails here.
        ASSERT_EQ(stamp.size() - stamp.find('.'), 7u) << line;
        EXPECT_EQ(device + " " + event + " " + path, "node write /sys/class/rgbled/set_color");
        // Quote, one digit, quote: the thread numbers 0 to 3 keep this at three characters.
        EXPECT_EQ(value.size(), 3u) << line;
    }
    EXPECT_EQ(count, 400);
    std::ifstream again(second);
    ASSERT_TRUE(std::getline(again, line));
    EXPECT_NE(line.find(" board stop"), std::string::npos) << line;
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

// Records that a file cannot take (a file size limit, which lets a write stop part way)
// are left out whole and counted; the first ones that fit follow a "trace lost N" record.
TEST(TraceRecord, RecordsThatDoNotFitAreLeftOutWholeAndCounted) {
    char dir[] = "/tmp/qvhw-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trace";
    // The file size limit and the ignored signal apply to a whole process, so a child takes them
    // on and the test runner keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        qvhw::setTracePath(path);
        qvhw::traceRecord("board", "start", "first");
        struct stat st;
        if (stat(path.c_str(), &st) != 0) _exit(2);
        // Twenty more bytes is less than any record below needs, so a write can start but not
        // finish. Only the soft limit drops; the unlimited hard one lets the child raise it again.
        struct rlimit limit = {static_cast<rlim_t>(st.st_size) + 20, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        qvhw::traceRecord("node", "write", "/sys/class/rgbled/set_color \"16711680\"");
        // Two lines in one write add 2 to the 1 already lost, giving 3. The "trace lost 1" record
        // put in front of them fails too but is not counted, since only the caller's newlines are.
        qvhw::traceWrite(qvhw::traceLine("chip", "radiokey_get_rssi_dbm", "() = -60") +
                         qvhw::traceLine("chip", "radiokey_detect_chip", "() = 0"));
        limit.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
        qvhw::traceRecord("board", "stop", "stopped");
        // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
        // inherited from the test runner.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit codes 2, 3 and 4 tell which setup step failed in the child.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(path);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) {
        // Every record whole: "<seconds>.<6 digits> device event details".
        ASSERT_EQ(line.find('.'), line.find(' ') - 7) << "torn record: " << line;
        // The stamp differs on each run, so only the text after the first space is kept for the
        // comparison.
        got.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"board start first", "trace lost 3",
                                             "board stop stopped"}));
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
