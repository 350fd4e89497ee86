// The persisted copy: rotation at its size limit, and whole lines only on a full disk.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogFile.h"

namespace qvhw {
namespace logd {
namespace {

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvhw-logfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0); }
    std::string mDir;
};

// "line N\n" entries of 10 bytes each.
std::string line(int n) {
    char buf[16];
    snprintf(buf, sizeof buf, "line %04d\n", n);
    return buf;
}

TEST_F(LogFileTest, RotatesAtItsLimitAndKeepsTheNewestFiles) {
    const std::string path = mDir + "/log";
    {
        LogFile file(path, 100, 2);  // ten lines a file
        for (int i = 0; i < 45; ++i) file.append({line(i)});
        // A batch that would cross the limit goes whole into a fresh file.
        file.append({line(45), line(46), line(47), line(48), line(49), line(50)});
    }
    struct stat st;
    EXPECT_NE(stat((path + ".3").c_str(), &st), 0) << "only two rotated files are kept";
    const std::vector<std::string> now = readLines(path), one = readLines(path + ".1"),
                                   two = readLines(path + ".2");
    EXPECT_EQ(now, (std::vector<std::string>{"line 0045", "line 0046", "line 0047", "line 0048",
                                             "line 0049", "line 0050"}));
    ASSERT_EQ(one.size(), 5u);
    EXPECT_EQ(one.front(), "line 0040");
    ASSERT_EQ(two.size(), 10u);
    EXPECT_EQ(two.front(), "line 0030");
    // A restarted daemon goes on where the file ends.
    LogFile again(path, 100, 2);
    again.append({line(51)});
    EXPECT_EQ(readLines(path).back(), "line 0051");
    again.clear();
    EXPECT_TRUE(readLines(path).empty());
    EXPECT_NE(stat((path + ".1").c_str(), &st), 0);
}

// A file size limit lets a write stop part way, as a full disk does: what does not fit is
// left out whole, and the first entries that fit again follow the count of lost lines.
TEST_F(LogFileTest, AFullDiskLosesWholeLinesAndSaysHowMany) {
    const std::string path = mDir + "/log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        LogFile file(path, 1 << 20, 1);
        file.append({line(1)});
        struct rlimit limit = {15, RLIM_INFINITY};  // room for half a line more
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        file.append({line(2), "two\nlines\n"});
        file.append({line(3)});
        if (file.lost() != 4) _exit(4);
        limit.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(5);
        file.append({line(4), line(5)});
        _exit(file.lost() == 0 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> got = readLines(path);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "line 0001");
    EXPECT_TRUE(std::regex_match(
            got[1], std::regex(R"(^.{18} +\d+ +\d+ W logd    : 4 lines lost: the disk was full$)")))
            << got[1];
    EXPECT_EQ(got[2], "line 0004");
    EXPECT_EQ(got[3], "line 0005");
}

}  // namespace
}  // namespace logd
}  // namespace qvhw
