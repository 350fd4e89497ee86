// Tests of the host log backend: an entry a datagram to the log daemon, and the count of
// those a full socket refused; logcat threadtime lines where no log daemon runs, every
// priority, capture, and that Debian's libutils logs through this backend.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log/log.h>
#include <utils/Printer.h>

#include "qvhw/LogCapture.h"
#include "qvhw/LogWire.h"
#include "qvhw/UnixAddress.h"

namespace {

// Drives the host log backend through the Android log calls and reads back what came out, from the
// instance's log file, a redirected stderr or a LogCapture. The LogFile fixture points QVHW_DEVICE
// at a new folder, and since the backend looks the variable up for each message, that alone moves
// the output. Timestamps are matched only by pattern, while pid, tid, priority, tag and text are
// compared exactly. Tests that abort, lower a process limit or need several writers fork children,
// and the parent waits for them before it reads the log file.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A file that cannot be opened gives no lines and no error, so it is the callers' check of the
    // line count that notices a missing log.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Uses the same "%5d %5d" layout as the backend's prefix. The tid is that of the calling thread,
// so this must run on the thread that logged the line.
std::string pidTid() {
    char buf[32];
    snprintf(buf, sizeof buf, "%5d %5d", static_cast<int>(getpid()),
             static_cast<int>(syscall(SYS_gettid)));
    return buf;
}

// A fresh instance folder named by QVHW_DEVICE for the test's lifetime.
class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qvhw-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        setenv("QVHW_DEVICE", mDir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QVHW_DEVICE");
        std::string cmd = "rm -rf '" + mDir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The backend creates the file with the first line it writes, so before that the result is
    // empty.
    std::vector<std::string> lines() const { return readLines(mDir + "/log"); }

    std::string mDir;
};

// The stamp is 19 characters with its closing space: 5 for the date, a space, 12 for the time with
// milliseconds, and a space. afterStamp cuts at that number, so the two must change together.
const std::regex kStamp(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d )");

// The text after the timestamp: pid, tid, priority letter, tag and message.
std::string afterStamp(const std::string& line) {
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    // The EXPECT above does not stop a malformed line from getting here, and substr(19) would
    // throw on one shorter than 19.
    return line.size() > 19 ? line.substr(19) : "";
}

TEST_F(LogFile, EveryPriorityIsOneThreadtimeLine) {
    struct Case {
        int prio;
        char letter;
    };
    const Case cases[] = {{ANDROID_LOG_VERBOSE, 'V'}, {ANDROID_LOG_DEBUG, 'D'},
                          {ANDROID_LOG_INFO, 'I'},    {ANDROID_LOG_WARN, 'W'},
                          {ANDROID_LOG_ERROR, 'E'},   {ANDROID_LOG_FATAL, 'F'}};
    // The priority is also the printed value, so each line shows by itself which call it came
    // from.
    for (const Case& c : cases) __android_log_print(c.prio, "rgbLedsService", "value %d", c.prio);
    std::vector<std::string> got = lines();
    // An ASSERT, because the loop below uses the line's index to look into cases.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(afterStamp(got[i]), pidTid() + " " + cases[i].letter + " rgbLedsService: value " +
                                              std::to_string(cases[i].prio));
    }
}

TEST_F(LogFile, TagIsPaddedToEightColumns) {
    // "ab" gets six spaces, "12345678" fills the eight columns exactly, and the 19-letter tag is
    // printed whole without any padding.
    const std::pair<const char*, const char*> cases[] = {
            {"ab", "ab      : m"},
            {"12345678", "12345678: m"},
            {"HardwareInfoService", "HardwareInfoService: m"},
            {"", "        : m"},
    };
    for (const auto& c : cases) __android_log_write(ANDROID_LOG_INFO, c.first, "m");
    // The backend treats a null tag as an empty one, so this line must look the same as the one
    // for "".
    __android_log_write(ANDROID_LOG_INFO, nullptr, "m");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(afterStamp(got[i]), pidTid() + " I " + cases[i].second);
    }
    EXPECT_EQ(afterStamp(got.back()), pidTid() + " I         : m");
}

TEST_F(LogFile, NewlinesSplitTheMessageAsLogcatDoes) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
            {"one", {"one"}},
            {"one\ntwo", {"one", "two"}},
            {"trailing\n", {"trailing"}},
            {"", {""}},
            {"\n", {""}},
            {"a\n\nb", {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        // On the first round there is no log file yet, hence ENOENT is accepted; later rounds
        // empty the file so that lines() holds only this case's message.
        ASSERT_EQ(truncate((mDir + "/log").c_str(), 0) == 0 || errno == ENOENT, true);
        // Lives for one round only, so it too holds just this case's lines.
        qvhw::LogCapture capture;
        __android_log_write(ANDROID_LOG_WARN, "tag", c.first);
        std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), c.second.size()) << '"' << c.first << '"';
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(afterStamp(got[i]), pidTid() + " W tag     : " + c.second[i]);
        }
        std::vector<qvhw::LogLine> captured = capture.lines();
        ASSERT_EQ(captured.size(), c.second.size());
        for (size_t i = 0; i < captured.size(); ++i) {
            // The capture receives the message split in the same way as the file, but without the
            // prefix or the newline.
            EXPECT_EQ(captured[i], (qvhw::LogLine{ANDROID_LOG_WARN, "tag", c.second[i]}));
        }
    }
}

// The print buffer holds 1024 bytes including the NUL, so 1023 of the 3000 letters remain.
TEST_F(LogFile, PrintCutsTheTextAt1023BytesAsThePlatform) {
    std::string longText(3000, 'x');
    __android_log_print(ANDROID_LOG_INFO, "t", "%s", longText.c_str());
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(afterStamp(got[0]), pidTid() + " I t       : " + std::string(1023, 'x'));
}

TEST_F(LogFile, LoggingKeepsErrno) {
    // Logging opens, locks and writes a file, and each of these may change errno. The backend has
    // to put it back so that a caller can log a failure and still act on its cause.
    errno = ENOENT;
    ALOGE("failed: %d", 1);
    EXPECT_EQ(errno, ENOENT);
}

// Processes of one instance append to one file: no line may be cut or mixed with another.
TEST_F(LogFile, ConcurrentProcessesWriteWholeLines) {
    constexpr int kProcs = 4, kLines = 300;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each process fills its lines with a letter of its own, so a piece of another's line
            // inside one would show.
            std::string body(200, static_cast<char>('a' + p));
            for (int i = 0; i < kLines; ++i) {
                __android_log_print(ANDROID_LOG_DEBUG, "proc", "%d %s\nsecond %d", i, body.c_str(),
                                    i);
            }
            // _exit ends the child at once, without the parent's exit handlers or the fixture's
            // TearDown, which would delete the folder while others still write to it.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> got = lines();
    // 4 processes times 300 messages times 2 lines makes 2400.
    ASSERT_EQ(got.size(), size_t(kProcs * kLines * 2));
    // The 18 characters are the timestamp without its closing space. \3{199} asks for the captured
    // letter 199 times more, 200 in all, so a cut or mixed body does not match.
    const std::regex first(R"(^.{18} +(\d+) +\d+ D proc    : (\d+) ([a-d])\3{199}$)");
    const std::regex second(R"(^.{18} +(\d+) +\d+ D proc    : second (\d+)$)");
    for (size_t i = 0; i < got.size(); i += 2) {
        std::smatch a, b;
        ASSERT_TRUE(std::regex_match(got[i], a, first)) << got[i];
        ASSERT_TRUE(std::regex_match(got[i + 1], b, second)) << got[i + 1];
        // A message's two lines stay together.
        EXPECT_EQ(a[1], b[1]);
        // The pid and the message number agree, so both lines come from the same call and not
        // merely from the same process.
        EXPECT_EQ(a[2], b[2]);
    }
}

// Like the platform, a fatal check also tells stderr why, so a dying test says it there.
// A file that cannot take a message (here a file size limit, which lets a write stop part
// way): the message is left out whole, whatever part of it the write got in, every line
// of it is counted, and the first message that fits again follows one "liblog" line
// with the count.
TEST_F(LogFile, LinesThatDoNotFitAreLeftOutWholeAndCounted) {
    // Written by the parent, so that the log file exists and has a size for the child to build its
    // limit on.
    __android_log_write(ANDROID_LOG_INFO, "fill", "before");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        struct stat st;
        if (stat((mDir + "/log").c_str(), &st) != 0) _exit(2);
        // Room for part of a line, never a whole one.
        struct rlimit limit = {static_cast<rlim_t>(st.st_size) + 40, RLIM_INFINITY};
        // Only the soft limit is lowered. The hard one stays at infinity, so that the child may
        // raise the soft limit again below.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        // The prefix alone takes at least 43 bytes: 19 of timestamp, 14 of ids and priority, 8 of
        // tag and 2 of ": ". The 40 bytes of room therefore end before any of the text.
        __android_log_write(ANDROID_LOG_INFO, "fill", std::string(100, 'x').c_str());
        // Three lines lost here and one above make the 4 that the "liblog" line reports.
        __android_log_write(ANDROID_LOG_WARN, "fill", "one\ntwo\nthree");
        limit.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
        __android_log_write(ANDROID_LOG_INFO, "fill", "after");
        // Shows that the count is given once: after the append that carried it succeeded, nothing
        // is left to report.
        __android_log_write(ANDROID_LOG_INFO, "fill", "later");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status printed on failure tells which step of the child went wrong: 2 for stat, 3
    // for lowering the limit, 4 for raising it.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> got = lines();
    std::vector<std::string> texts;
    const std::regex line(R"(^.{18} +(\d+) +\d+ ([VDIWEF]) (\S+) *: (.*)$)");
    for (const std::string& l : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << "torn line: " << l;
        // Leaves out the time and the ids, which differ from run to run, so that the whole file
        // can be compared with a fixed list.
        texts.push_back(m[3].str() + " " + m[2].str() + " " + m[4].str());
        if (m[3] == "liblog") {
            // Lost lines are counted per process, so the report must carry the child's pid.
            EXPECT_EQ(std::stoi(m[1]), pid);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"fill I before", "liblog I 4", "fill I after",
                                               "fill I later"}));
}

TEST_F(LogFile, FatalReasonAlsoGoesToStderr) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        // This ends in abort(), so the child does not return from it and needs no _exit.
        LOG_ALWAYS_FATAL("bad state %d", 3);
    }
    // The parent must give up its own copy of the write end, or the read loop below would never
    // see the end of the pipe.
    close(pipeFds[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, n);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    // Only the first line is the log's: a user-mode CPU emulator (the arm64 test stage)
    // reports the abort on the same stderr after it.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "bad state 3\n") << err;
    std::vector<std::string> got = lines();
    // With an instance set, the log file gets the line with its prefix and stderr gets only the
    // bare reason.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" F         : bad state 3"), std::string::npos) << got[0];
}

// The instance's log socket, played by the test: what liblog sends, datagram by datagram.
class LogSocket : public LogFile {
  protected:
    void SetUp() override {
        LogFile::SetUp();
        ASSERT_EQ(mkdir((mDir + "/socket").c_str(), 0755), 0);
        qvhw::UnixAddress address(qvhw::logwire::socketPath(mDir, "logdw"));
        mSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(mSocket, 0);
        ASSERT_EQ(bind(mSocket, address.get(), address.size()), 0);
        const int on = 1;
        ASSERT_EQ(setsockopt(mSocket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }
    void TearDown() override {
        close(mSocket);
        LogFile::TearDown();
    }
    struct Datagram {
        std::string bytes;
        pid_t pid = 0;
    };
    // The next datagram, if one is queued.
    bool next(Datagram* d) {
        char buf[8192];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(mSocket, &msg, MSG_DONTWAIT);
        if (n < 0) return false;
        d->bytes.assign(buf, static_cast<size_t>(n));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c != nullptr && c->cmsg_type == SCM_CREDENTIALS) {
            d->pid = reinterpret_cast<const ucred*>(CMSG_DATA(c))->pid;
        }
        return true;
    }
    int mSocket = -1;
};

TEST_F(LogSocket, AnEntryIsOneDatagramInThePlatformsLayout) {
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    __android_log_buf_write(3 /* system */, ANDROID_LOG_WARN, "rgbLedsService", "one\ntwo");
    __android_log_print(ANDROID_LOG_INFO, "t", "%s", std::string(5000, 'x').c_str());
    __android_log_buf_write(1 /* radio, kept in main */, ANDROID_LOG_DEBUG, "", "r");
    clock_gettime(CLOCK_REALTIME, &after);
    Datagram d;
    ASSERT_TRUE(next(&d));
    const std::string payload = std::string("\x05rgbLedsService\0one\ntwo\0", 24);
    ASSERT_EQ(d.bytes.size(), 11 + payload.size());
    qvhw::logwire::WriteHeader h;
    memcpy(&h, d.bytes.data(), sizeof h);
    // The header is packed: its fields are read by value.
    const unsigned id = h.id, tid = h.tid;
    const uint32_t sec = h.sec, nsec = h.nsec;
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(tid, static_cast<uint16_t>(syscall(SYS_gettid)));
    EXPECT_TRUE(sec >= before.tv_sec && sec <= after.tv_sec);
    EXPECT_LT(nsec, 1000000000u);
    EXPECT_EQ(d.bytes.substr(11), payload);
    EXPECT_EQ(d.pid, getpid());
    // __android_log_print cuts its text at 1023 bytes, as the platform.
    ASSERT_TRUE(next(&d));
    EXPECT_EQ(d.bytes.substr(11),
              "\x04t" + std::string(1, '\0') + std::string(1023, 'x') + std::string(1, '\0'));
    ASSERT_TRUE(next(&d));
    EXPECT_EQ(d.bytes[0], 0);
    EXPECT_FALSE(next(&d));
    EXPECT_TRUE(lines().empty()) << "a line the log daemon took is not written by the writer";
}

// A full socket never holds the writer up: the entry is counted, and the count goes
// first, as a "liblog" line, once the socket takes entries again.
TEST_F(LogSocket, EntriesAFullSocketRefusesAreCountedAndTheCountSent) {
    int sent = 0;
    std::vector<std::string> texts;
    for (; sent < 2000; ++sent) __android_log_print(ANDROID_LOG_INFO, "burst", "%d", sent);
    Datagram d;
    int taken = 0;
    while (next(&d)) ++taken;
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, sent) << "the socket never filled";
    __android_log_write(ANDROID_LOG_INFO, "after", "x");
    ASSERT_TRUE(next(&d));
    EXPECT_EQ(d.bytes.substr(11), "\x04liblog" + std::string(1, '\0') +
                                          std::to_string(sent - taken) + std::string(1, '\0'));
    ASSERT_TRUE(next(&d));
    EXPECT_EQ(d.bytes.substr(11),
              "\x04"
              "after" +
                      std::string(1, '\0') + "x" + std::string(1, '\0'));
    __android_log_write(ANDROID_LOG_INFO, "later", "y");
    ASSERT_TRUE(next(&d));
    EXPECT_EQ(d.bytes.substr(12, 5), "later") << "the count is sent once";
}

TEST(LogStderr, WithoutAnInstanceLinesGoToStderr) {
    unsetenv("QVHW_DEVICE");
    char tmpl[] = "/tmp/qvhw-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The redirection happens in the test process itself, so the real stderr is kept aside and put
    // back before anything is checked.
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    dup2(fd, STDERR_FILENO);
    // The backend writes to the descriptor directly and not through stdio, so no flush is needed
    // before stderr is switched back.
    ALOGD("to stderr %s", "ok");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::vector<std::string> got = readLines(tmpl);
    // Removed before the first ASSERT, so that a failing test leaves no file behind.
    unlink(tmpl);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(afterStamp(got[0]), pidTid() + " D         : to stderr ok");
}

// Debian's libutils.so calls __android_log_print through its own liblog.so; the binary's
// definitions must be the ones that run, with DEBUG kept.
TEST(LogBackend, LibutilsLogsThroughThisBackend) {
    // Only this program's backend feeds a LogCapture. A line that went through another liblog
    // would be missing here, so finding it proves which definitions ran.
    qvhw::LogCapture capture;
    android::LogPrinter printer("utilsTag", ANDROID_LOG_DEBUG);
    printer.printLine("from libutils");
    EXPECT_EQ(capture.lines(),
              (std::vector<qvhw::LogLine>{{ANDROID_LOG_DEBUG, "utilsTag", "from libutils"}}));
}

TEST(LogCapture, RecordsEveryThreadWhileItLives) {
    constexpr int kThreads = 4, kLines = 100;
    std::vector<qvhw::LogLine> before;
    {
        // Destroyed at the end of this block, so the threads below log after it has left the
        // backend's list.
        qvhw::LogCapture early;
        ALOGI("before");
        before = early.lines();
    }
    qvhw::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) __android_log_print(ANDROID_LOG_DEBUG, "thr", "%d", t);
        });
    }
    // All threads must be done before the lines are counted, and destroying a std::thread that is
    // still joinable would end the program.
    for (std::thread& t : threads) t.join();
    std::vector<qvhw::LogLine> got = capture.lines();
    EXPECT_EQ(before, (std::vector<qvhw::LogLine>{{ANDROID_LOG_INFO, "", "before"}}));
    // 400 lines exactly: "before" was logged before this capture existed and must not be in it.
    ASSERT_EQ(got.size(), size_t(kThreads * kLines));
    int perThread[kThreads] = {};
    for (const qvhw::LogLine& line : got) {
        ASSERT_EQ(line.tag, "thr");
        // The message is the number of the thread that logged it, 0 to 3, and so serves as the
        // index.
        ++perThread[std::stoi(line.message)];
    }
    for (int count : perThread) EXPECT_EQ(count, kLines);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LogAssert, FatalChecksLogThenAbort) {
    // Each check runs in a child whose stderr is the log; it must abort after the line.
    struct Case {
        void (*fire)();
        std::string message;
    };
    // The three ways a reason is found: the caller's formatted text, else the text of the
    // condition, else a fixed sentence.
    const Case cases[] = {
            {[] { LOG_ALWAYS_FATAL_IF(2 > 1, "bad value %d", 7); }, "bad value 7"},
            {[] { LOG_ALWAYS_FATAL_IF(2 > 1); }, "Assertion failed: 2 > 1"},
            {[] { LOG_ALWAYS_FATAL(); }, "Unspecified assertion failed"},
    };
    for (const Case& c : cases) {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Without an instance the full log line goes to stderr, where the parent can read it
            // from the pipe.
            unsetenv("QVHW_DEVICE");
            dup2(pipeFds[1], STDERR_FILENO);
            c.fire();
            // Reached only if the check did not abort; the parent then sees a normal exit and the
            // SIGABRT expectation fails.
            _exit(0);
        }
        close(pipeFds[1]);
        std::string out;
        char buf[256];
        // Reads until the child's end is closed, and only then waits for it, so the child cannot
        // get stuck on a full pipe.
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
        // The search leaves out the time and the ids, and the newline at its end makes sure that
        // nothing follows the message on its line.
        EXPECT_NE(out.find(" F         : " + c.message + "\n"), std::string::npos) << out;
    }
}

}  // namespace
