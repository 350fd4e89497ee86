// The board on a full disk: its instance folder on a small tmpfs, filled up while the
// daemon runs. The daemon keeps answering, no log line or trace record is cut short, and
// once space returns the first lines and records that fit say how many were lost.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "Board.h"
#include "WaitUntil.h"

namespace qvhw {
namespace e2e {
namespace {

const char kService[] = "radiokey_service";

// A tmpfs of `size` at `dir` while it lives.
class SmallDisk {
  public:
    SmallDisk(const std::string& dir, const std::string& size) : mDir(dir) {
        const std::string options = "size=" + size + ",mode=0755";
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            mError = "mkdir " + dir + ": " + strerror(errno);
        } else if (mount("qvhw-small-disk", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            mError = "mount tmpfs on " + dir + ": " + strerror(errno);
        } else {
            mMounted = true;
        }
    }
    ~SmallDisk() {
        if (mMounted) umount2(mDir.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return mError; }

  private:
    std::string mDir, mError;
    bool mMounted = false;
};

// Writes `path` until the disk holding it is full, down to the last byte.
testing::AssertionResult fill(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return testing::AssertionFailure() << path << ": " << strerror(errno);
    std::vector<char> block(64 * 1024, 'f');
    size_t size = block.size();
    while (size > 0) {
        if (write(fd, block.data(), size) >= 0) continue;
        if (errno != ENOSPC) {
            int err = errno;
            close(fd);
            return testing::AssertionFailure() << path << ": " << strerror(err);
        }
        size /= 2;
    }
    close(fd);
    return testing::AssertionSuccess();
}

// "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : text"
const std::regex kLogLine(
        R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +(\d+) +\d+ [VDIWEF] (\S*) *: (.*)$)");
const std::regex kStamp(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [VDIWEF] )");
// The log daemon's line after lines it could not write.
const std::regex kLostLines(R"((\d+) lines lost: the disk was full)");
// "<seconds>.<micros> device event details"
const std::regex kTraceRecord(R"(^\d+\.\d{6} \S+ \S+( .*)?$)");

TEST(DiskFull, DaemonAnswersAndNothingIsCutShort) {
    // The tests run as root in CI; without root there is no small disk to fill.
    ASSERT_EQ(geteuid(), 0u) << "this test mounts a small tmpfs for the board: run it as root";
    BoardRecipe recipe;
    recipe.props = {"ro.vendor.433_check_enable=true", "ro.vendor.zigbee_check_enable=false"};
    recipe.hardware = "[zigbee]\n[radiokey]\nchip_status = 7\nrssi_dbm = -60\n";
    Board board(recipe);
    SmallDisk disk(board.runDir(), "4m");
    ASSERT_EQ(disk.error(), "");
    ASSERT_TRUE(board.start({kService}));

    const std::string filler = board.runDir() + "/filler";
    ASSERT_TRUE(fill(filler));
    // Each call logs two lines (the frequency could not be stored) and traces the chip's
    // re-set: far more than the last pages of the log and of the trace (a file's last
    // page may still hold up to 4 KiB) can still take.
    for (int i = 0; i < 150; ++i) {
        Result r = board.ctl({"radiokey", "frequency", std::to_string(300 + i)});
        ASSERT_EQ(r.exitCode, 0) << "the daemon stopped answering on a full disk\n"
                                 << r.out << r.err << board.diagnostics();
    }
    Result status = board.ctl({"radiokey", "status"});
    ASSERT_EQ(status.exitCode, 0) << status.out << status.err;

    ASSERT_EQ(unlink(filler.c_str()), 0);
    Result again = board.ctl({"radiokey", "frequency", "433"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    ASSERT_TRUE(board.waitForLog("set property -> 433")) << board.diagnostics();
    ASSERT_TRUE(board.waitForTrace("trace lost")) << board.diagnostics();

    // The log daemon's own line, with how many lines it could not write to DIR/log.
    std::string daemonPid;
    int lost = 0;
    for (const std::string& line : board.log()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << "not a whole log line: " << line;
        // A line cut short runs into the next one, whose stamp then sits inside it.
        EXPECT_FALSE(std::regex_search(line.substr(1), kStamp)) << "torn log line: " << line;
        if (m[2] == "RadioKeyService") daemonPid = m[1];
        std::smatch count;
        const std::string text = m[3].str();
        if (m[2] == "logd" && std::regex_match(text, count, kLostLines)) {
            lost += std::stoi(count[1]);
        }
    }
    EXPECT_NE(daemonPid, "");
    EXPECT_GT(lost, 0) << "no line says how many lines were lost";
    size_t lostRecords = 0;
    for (const std::string& line : lines(readFile(board.runDir() + "/trace"))) {
        EXPECT_TRUE(std::regex_match(line, kTraceRecord)) << "torn trace record: " << line;
        EXPECT_FALSE(std::regex_search(line.substr(1), std::regex(R"(\d{10}\.\d{6} )")))
                << "torn trace record: " << line;
    }
    for (const TraceRecord& r : board.trace("trace", "lost")) lostRecords += std::stoul(r.details);
    EXPECT_GT(lostRecords, 0u);
    EXPECT_TRUE(board.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace qvhw
