// Whole-or-nothing appends on a disk that is full to the last byte: a record goes in whole
// where the block holding the file's last byte has room for it, and is refused whole where
// it needs one block more.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvhw/AppendWhole.h"

namespace {

// A small tmpfs of its own (the test runs as root, as the disk-full board test does).
class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvhw-append-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        ASSERT_EQ(mount("qvhw-append-disk", mDir.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0)
                << "mount tmpfs on " << mDir << ": " << strerror(errno);
        mMounted = true;
    }
    void TearDown() override {
        if (mMounted) umount2(mDir.c_str(), MNT_DETACH);
        rmdir(mDir.c_str());
    }
    // Writes `name` until the disk is full, down to the last byte.
    void fill(const std::string& name) {
        int fd = open((mDir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        std::vector<char> chunk(64 * 1024, 'f');
        for (size_t size = chunk.size(); size > 0;) {
            if (write(fd, chunk.data(), size) >= 0) continue;
            ASSERT_EQ(errno, ENOSPC) << strerror(errno);
            size /= 2;
        }
        close(fd);
    }

    std::string mDir;
    bool mMounted = false;
};

TEST_F(FullDisk, RecordsFillTheLastBlockThenAreRefusedWhole) {
    const std::string path = mDir + "/trace";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const size_t block = qvhw::appendBlockSize(fd);
    ASSERT_GE(block, 512u);
    std::string record(99, 'r');
    record += '\n';
    ASSERT_TRUE(qvhw::appendWhole(fd, record.data(), record.size(), block));
    fill("filler");

    // The first record took the file's one block; those that still fit in it go in
    // without a block more, the next one needs one and is refused whole, errno ENOSPC.
    const size_t fit = block / record.size();
    size_t written = 1;
    while (written < fit + 1 && qvhw::appendWhole(fd, record.data(), record.size(), block)) {
        ++written;
    }
    EXPECT_EQ(written, fit);
    EXPECT_EQ(errno, ENOSPC);
    // Refused again, not cut: the file holds whole records only.
    EXPECT_FALSE(qvhw::appendWhole(fd, record.data(), record.size(), block));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), fit * record.size());

    // Space back: the next record goes in.
    ASSERT_EQ(unlink((mDir + "/filler").c_str()), 0);
    EXPECT_TRUE(qvhw::appendWhole(fd, record.data(), record.size(), block));
    close(fd);
    std::ifstream in(path);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_EQ(line, record.substr(0, 99)) << "line " << lines;
    }
    EXPECT_EQ(lines, fit + 1);
}

}  // namespace
