// The log daemon as a process: what writers send reaches its readers and its file, with
// the kernel's word for who sent it, and no peer can stall it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log/log.h>

#include "LogDaemonProcess.h"
#include "WaitUntil.h"
#include "qvhw/LogWire.h"
#include "qvhw/UnixAddress.h"

namespace qvhw {
namespace logd {
namespace {

struct Read {
    logwire::ReadHeader header;
    int prio;
    std::string tag, message;
};

int connectTo(const std::string& path, int type) {
    UnixAddress address(path);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || !address.ok() || connect(fd, address.get(), address.size()) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

class LogDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvhw-logd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        mDaemon = qvhwtest::startLogDaemon(QVHW_LOGD_BIN, mDir);
        ASSERT_GT(mDaemon, 0) << "logd did not come up";
        setenv("QVHW_DEVICE", mDir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QVHW_DEVICE");
        qvhwtest::stopLogDaemon(mDaemon);
        EXPECT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
    }

    // The entries a "dumpAndClose ..." request answers.
    std::vector<Read> dump(const std::string& options = "") {
        std::vector<Read> out;
        const int fd = connectTo(mDir + "/socket/logdr", SOCK_SEQPACKET);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd < 0) return out;
        const std::string request = "dumpAndClose" + options;
        EXPECT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
        char packet[sizeof(logwire::ReadHeader) + logwire::kMaxPayload];
        for (ssize_t n; (n = recv(fd, packet, sizeof packet, 0)) > 0;) {
            Read r;
            memcpy(&r.header, packet, sizeof r.header);
            EXPECT_EQ(r.header.hdrSize, sizeof r.header);
            EXPECT_EQ(size_t(n), sizeof r.header + r.header.len);
            logwire::splitPayload(packet + sizeof r.header, r.header.len, &r.prio, &r.tag,
                                  &r.message);
            out.push_back(r);
        }
        close(fd);
        return out;
    }

    std::string mDir;
    pid_t mDaemon = -1;
};

TEST_F(LogDaemonTest, EntriesReachReadersAndTheFileWithTheSendersCredentials) {
    __android_log_buf_write(logwire::kSystem, ANDROID_LOG_WARN, "sysTag", "to system");
    __android_log_write(ANDROID_LOG_INFO, "mainTag", "one\ntwo");
    std::vector<Read> all = dump();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].header.lid, logwire::kSystem);
    EXPECT_EQ(all[0].prio, ANDROID_LOG_WARN);
    EXPECT_EQ(all[0].tag, "sysTag");
    EXPECT_EQ(all[0].message, "to system");
    EXPECT_EQ(all[1].header.lid, logwire::kMain);
    EXPECT_EQ(all[1].message, "one\ntwo");
    for (const Read& r : all) {
        EXPECT_EQ(r.header.pid, getpid());
        EXPECT_EQ(r.header.tid, uint32_t(syscall(SYS_gettid)));
        EXPECT_EQ(r.header.uid, getuid());
    }
    EXPECT_EQ(dump(" lids=3").size(), 1u);
    EXPECT_EQ(dump(" lids=0 tail=1")[0].message, "one\ntwo");
    // The persisted copy has every line of them by the time a reader is answered.
    std::ifstream in(mDir + "/log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" W sysTag  : to system"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(" I mainTag : two"), std::string::npos) << lines[2];
}

// A reader that never reads, connections that never ask, a flood of them and datagrams
// of every wrong shape: writers are still taken and a reader that asks is answered.
TEST_F(LogDaemonTest, NoPeerStallsIt) {
    const int stuck = connectTo(mDir + "/socket/logdr", SOCK_SEQPACKET);
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(send(stuck, "stream", 6, 0), 6);
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(connectTo(mDir + "/socket/logdr", SOCK_SEQPACKET));
    const int raw = connectTo(mDir + "/socket/logdw", SOCK_DGRAM);
    ASSERT_GE(raw, 0);
    const std::string bad[] = {"",
                               "x",
                               std::string(11, '\0'),
                               std::string("\x09\0\0\0\0\0\0\0\0\0\0\x04t\0m\0", 16),
                               std::string(11, '\0') + "\x04no terminators",
                               std::string(11, '\0') + "\x04" + std::string(9000, 'z')};
    for (const std::string& b : bad) send(raw, b.data(), b.size(), MSG_DONTWAIT);
    const std::vector<Read> malformed = dump(" pid=" + std::to_string(getpid()));
    ASSERT_EQ(malformed.size(), 2u) << "the too short, the unknown buffer's and the empty go";
    EXPECT_EQ(malformed[0].tag, "no terminators") << "a payload without its NULs is all tag";
    EXPECT_EQ(malformed[1].header.len, logwire::kMaxPayload) << "a long one is cut";
    // Far more than the stuck reader's socket holds.
    for (int i = 0; i < 3000; ++i) {
        __android_log_print(ANDROID_LOG_INFO, "flood", "%d %s", i, std::string(200, 'f').c_str());
    }
    // The flood may still fill the writers' queue (its overflow is dropped and counted):
    // the last line is sent until it gets in.
    std::vector<Read> tail;
    ASSERT_TRUE(qvhwtest::waitUntil([&] {
        __android_log_write(ANDROID_LOG_INFO, "last", "seen");
        tail = dump(" tail=1");
        return !tail.empty() && tail[0].tag == "last";
    }));
    EXPECT_EQ(tail[0].message, "seen");
    for (int fd : idle) {
        if (fd >= 0) close(fd);
    }
    close(raw);
    close(stuck);
}

}  // namespace
}  // namespace logd
}  // namespace qvhw
