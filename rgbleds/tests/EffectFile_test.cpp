// Which paths the effect transfer reads: a regular file only, never a wait on the open,
// and never a file above the bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <qvhw/LogCapture.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rgbleds/EffectFile.h"
#include "rgbleds/LedNodes.h"

namespace com {
namespace qv {
namespace rgbleds {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

const char kEffect[] = R"(<effect loop="2" interval="50" duration="300">)"
                       R"(<led id="1"><eff s="3">ff0000</eff></led></effect>)";

class EffectPaths : public testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/qvhw-effect-paths-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
    }
    void TearDown() override {
        for (const char* name :
             {"effect.xml", "fifo", "socket", "at-bound.xml", "above-bound.xml", "sparse.xml"}) {
            unlink(path(name).c_str());
        }
        rmdir((mDir + "/dir").c_str());
        rmdir(mDir.c_str());
    }
    std::string path(const char* name) const { return mDir + "/" + name; }

    std::string mDir;
};

struct PathCase {
    const char* name;
    const char* path;  // under the test's folder unless absolute
    bool sent;         // the whole transfer, else nothing and the refusal line
};

// A FIFO without a writer would block a plain open forever. The transfer runs on a thread
// the test waits for; if it does not end, the test fails and opens the FIFO's other end,
// which lets the blocked open return, so even a faulty build ends the test.
TEST_F(EffectPaths, OnlyARegularFileIsRead) {
    FILE* f = fopen(path("effect.xml").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kEffect, f);
    fclose(f);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path("socket").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(sock, 1), 0);

    const PathCase cases[] = {
            {"regular file", "effect.xml", true}, {"missing", "none.xml", false},
            {"directory", "dir", false},          {"FIFO without a writer", "fifo", false},
            {"device node", "/dev/null", false},  {"socket", "socket", false},
    };
    const Sent transfer = {{kEffectStateNode, "1"},          {kEffectValsNode, "loop 2"},
                           {kEffectValsNode, "interval 50"}, {kEffectValsNode, "duration 300"},
                           {kEffectDataNode, "1 ff0000 3"},  {kEffectStateNode, "0"}};
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.path[0] == '/' ? c.path : path(c.path);
        qvhw::LogCapture log;
        Sent sent;
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        std::thread load([&] {
            transferEffectFile(target.c_str(), [&](const char* node, const std::string& text) {
                sent.emplace_back(node, text);
                return true;
            });
            done.set_value();
        });
        if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the transfer still waits on opening " << target;
            close(open(target.c_str(), O_WRONLY | O_CLOEXEC));
        }
        load.join();
        if (c.sent) {
            EXPECT_EQ(sent, transfer);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(log.lines(), (std::vector<qvhw::LogLine>{{ANDROID_LOG_ERROR, "rgbLedsService",
                                                                "Error opening xml file ."}}));
        }
    }
    close(sock);
}

// A file above the bound is refused before it is read, whatever it claims to be: the
// parser would be asked to hold all of it (a sparse terabyte fails that allocation and
// ends the process), and a file can report no size yet never end.
TEST_F(EffectPaths, AFileAboveTheBoundIsRefused) {
    // kEffect padded with white space after its root, which the parser accepts.
    auto padded = [&](const char* name, size_t size) {
        FILE* f = fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kEffect, f);
        for (size_t n = sizeof kEffect - 1; n < size; ++n) fputc('\n', f);
        fclose(f);
    };
    padded("at-bound.xml", kMaxEffectFileBytes);
    padded("above-bound.xml", kMaxEffectFileBytes + 1);
    const int sparseFd =
            open(path("sparse.xml").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(sparseFd, 0);
    ASSERT_EQ(ftruncate(sparseFd, off_t{1} << 40), 0);
    close(sparseFd);
    const int memfd = memfd_create("effect", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(ftruncate(memfd, off_t{1} << 40), 0);
    const std::string memfdPath = "/proc/self/fd/" + std::to_string(memfd);

    const PathCase cases[] = {
            {"at the bound", "at-bound.xml", true},
            {"one byte above it", "above-bound.xml", false},
            {"a sparse terabyte", "sparse.xml", false},
            {"a terabyte memfd named through /proc/self/fd", memfdPath.c_str(), false},
            {"no size reported, no end", "/proc/self/pagemap", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.path[0] == '/' ? c.path : path(c.path);
        qvhw::LogCapture log;
        Sent sent;
        transferEffectFile(target.c_str(), [&](const char* node, const std::string& text) {
            sent.emplace_back(node, text);
            return true;
        });
        if (c.sent) {
            EXPECT_EQ(sent.size(), 6u);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(log.lines(), (std::vector<qvhw::LogLine>{{ANDROID_LOG_ERROR, "rgbLedsService",
                                                                "Error opening xml file ."}}));
        }
    }
    close(memfd);
}

}  // namespace
}  // namespace rgbleds
}  // namespace qv
}  // namespace com
