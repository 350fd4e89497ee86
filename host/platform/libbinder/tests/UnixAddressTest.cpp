// UnixAddress: sockets at paths longer than sun_path are bound, reached and sent to.
#include <qvhw/UnixAddress.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace qvhw {
namespace {

// A temporary folder deep enough that a socket in it has a path longer than sun_path.
class UnixAddressTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvhw-unixaddr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mTop = tmpl;
        mDeep = mTop;
        while (mDeep.size() < 2 * sizeof(sockaddr_un{}.sun_path)) {
            mDeep += "/a-folder-with-a-rather-long-name";
            ASSERT_EQ(mkdir(mDeep.c_str(), 0700), 0) << mDeep;
        }
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + mTop + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string mTop, mDeep;
};

TEST_F(UnixAddressTest, StreamSocketBeyondSunPathIsBoundAndReached) {
    const std::string path = mDeep + "/emu.sock";
    ASSERT_GT(path.size(), sizeof(sockaddr_un{}.sun_path));
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bindUnix(server, path), 0) << strerror(errno);
    ASSERT_EQ(listen(server, 1), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);  // at its own path, not elsewhere
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connectUnix(client, path), 0) << strerror(errno);
    const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    char c = 0;
    EXPECT_EQ(recv(accepted, &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    for (int fd : {accepted, client, server}) close(fd);
}

TEST_F(UnixAddressTest, DatagramBeyondSunPathArrives) {
    const std::string path = mDeep + "/radiokey.sock";
    const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bindUnix(receiver, path), 0) << strerror(errno);
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(sendToUnix(sender, "key 1 2 3", 9, 0, path), 9) << strerror(errno);
    char buf[16];
    EXPECT_EQ(recv(receiver, buf, sizeof buf, MSG_DONTWAIT), 9);
    EXPECT_EQ(std::string(buf, 9), "key 1 2 3");
    close(sender);
    close(receiver);
}

// A short path is named as it is; a long one that cannot be named says why, and the
// calls fail with that errno.
TEST_F(UnixAddressTest, PathsThatCannotBeNamedSayWhy) {
    EXPECT_STREQ(UnixAddress(mTop + "/s").name(), (mTop + "/s").c_str());
    const struct {
        std::string path;
        int error;
    } cases[] = {
            {std::string(200, 'a'), ENAMETOOLONG},                // no folder to open
            {mDeep + "/missing/s", ENOENT},                       // the folder is absent
            {mDeep + "/" + std::string(100, 'n'), ENAMETOOLONG},  // the name alone too long
            {mTop + "/" + std::string(200, 'n') + "/s", ENOENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnixAddress(c.path).error(), c.error) << c.path;
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        errno = 0;
        EXPECT_EQ(bindUnix(fd, c.path), -1);
        EXPECT_EQ(errno, c.error) << c.path;
        errno = 0;
        EXPECT_EQ(connectUnix(fd, c.path), -1);
        EXPECT_EQ(errno, c.error) << c.path;
        close(fd);
    }
}

}  // namespace
}  // namespace qvhw
