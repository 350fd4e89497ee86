// The node file system: sysfs-like open-write-close delivery, reads, ioctls, run-time nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "DriverModel.h"
#include "NodeFs.h"
#include "Trace.h"

namespace qvhw {
namespace emu {
namespace {

constexpr unsigned int kCameraInfo = 0x8EB656C0;  // _IOR('V', 192, 3766 bytes)

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Trace records without their time stamps.
std::vector<std::string> traceLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
}

class NodeFsTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvhw-nodefs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        mMount = mDir + "/nodes";
        ASSERT_EQ(mkdir(mMount.c_str(), 0755), 0);
        setTracePath(mDir + "/trace");
    }
    void TearDown() override {
        mFs.unmount();
        setTracePath("");
        std::string cmd = "rm -rf " + mDir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void mountFs() {
        std::string error;
        ASSERT_TRUE(mFs.mount(mMount, false, &error)) << error;
    }
    std::string at(const std::string& boardPath) { return mMount + boardPath; }

    std::string mDir, mMount;
    NodeFs mFs;
};

// NodeFs::write (the write path without the kernel, for the fuzz target) answers as a
// writer's close() would, and traces the same records.
TEST_F(NodeFsTest, DirectWriteAnswersAsTheFileSystemDoes) {
    std::vector<std::string> writes;
    NodeOps accepting;
    accepting.write = [&](const std::string& bytes) {
        writes.push_back(bytes);
        return bytes == "bad" ? -EINVAL : 0;
    };
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/set_color", accepting));
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/max_brightness", NodeOps{}));
    const struct {
        std::string path;
        std::string bytes;
        int result;
    } cases[] = {
            {"/sys/class/rgbled/set_color", std::string("1 2\0", 4), 0},
            {"/sys/class/rgbled/set_color", "bad", -EINVAL},
            {"/sys/class/rgbled/set_color", std::string(NodeFs::kMaxWrite + 1, 'x'), -EFBIG},
            {"/sys/class/rgbled/max_brightness", "1", -EIO},
            {"/sys/class/rgbled", "1", -ENOENT},
            {"/sys/class/rgbled/absent", "1", -ENOENT},
    };
    for (const auto& c : cases) EXPECT_EQ(mFs.write(c.path, c.bytes), c.result) << c.path;
    EXPECT_EQ(writes, (std::vector<std::string>{std::string("1 2\0", 4), "bad"}));
    EXPECT_EQ(traceLines(mDir + "/trace"),
              (std::vector<std::string>{
                      "node write /sys/class/rgbled/set_color \"1 2\\x00\"",
                      "node write-error /sys/class/rgbled/set_color \"bad\" -EINVAL"}));
    EXPECT_EQ(mFs.nodePaths(), (std::vector<std::string>{"/sys/class/rgbled/max_brightness",
                                                         "/sys/class/rgbled/set_color"}));
}

// NodeFs::read and NodeFs::ioctl (the models' tests reach the nodes through them) answer
// as an open and its reads or ioctl would, and trace one read per call.
TEST_F(NodeFsTest, DirectReadAndIoctlAnswerAsTheFileSystemDoes) {
    int shows = 0;
    NodeOps shown;
    shown.read = [&] { return "v" + std::to_string(++shows) + "\n"; };
    shown.ioctl = [](unsigned int request, void* data, size_t size) {
        // A read-only request's buffer arrives zeroed.
        const char* bytes = static_cast<const char*>(data);
        return size == 3766 && std::all_of(bytes, bytes + size, [](char c) { return c == 0; })
                       ? 7
                       : -EINVAL;
    };
    NodeOps writeOnly;
    writeOnly.mode = 0200;
    writeOnly.read = shown.read;
    ASSERT_TRUE(mFs.addNode("/sys/a/shown", shown));
    ASSERT_TRUE(mFs.addNode("/sys/a/write_only", writeOnly));
    ASSERT_TRUE(mFs.addNode("/sys/a/no_show", NodeOps{}));
    const struct {
        std::string path;
        int result;
        std::string content;
    } reads[] = {
            {"/sys/a/shown", 0, "v1\n"},
            {"/sys/a/shown", 0, "v2\n"},
            {"/sys/a/write_only", -EACCES, ""},
            {"/sys/a/no_show", -EIO, ""},
            {"/sys/a", -EISDIR, ""},
            {"/sys/a/absent", -ENOENT, ""},
    };
    for (const auto& r : reads) {
        std::string content;
        EXPECT_EQ(mFs.read(r.path, &content), r.result) << r.path;
        EXPECT_EQ(content, r.content) << r.path;
    }
    std::vector<char> record(3766, 'x');
    EXPECT_EQ(mFs.ioctl("/sys/a/shown", kCameraInfo, record.data()), 7);
    EXPECT_EQ(mFs.ioctl("/sys/a/no_show", kCameraInfo, record.data()), -ENOTTY);
    EXPECT_EQ(mFs.ioctl("/sys/a/absent", kCameraInfo, record.data()), -ENOENT);
    EXPECT_EQ(traceLines(mDir + "/trace"),
              (std::vector<std::string>{"node read /sys/a/shown \"v1\\n\"",
                                        "node read /sys/a/shown \"v2\\n\""}));
}

TEST_F(NodeFsTest, OpenWriteCloseIsOneDriverWriteWithExactBytes) {
    // Filled on the file system's thread; the kernel orders it before close() returns,
    // which a race detector cannot see, hence the lock.
    std::mutex lock;
    std::vector<std::string> writes;
    NodeOps ops;
    ops.write = [&](const std::string& bytes) {
        std::lock_guard<std::mutex> guard(lock);
        writes.push_back(bytes);
        return 0;
    };
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/set_color", ops));
    mountFs();

    // stdio "w+" as the LED service writes; then three write(2) calls in one open.
    FILE* f = fopen(at("/sys/class/rgbled/set_color").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    fputs("a ff", f);
    ASSERT_EQ(fclose(f), 0);
    int fd = open(at("/sys/class/rgbled/set_color").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const char* part : {"1 ", "\x01", "\n"})
        ASSERT_EQ(write(fd, part, strlen(part)), 1 * (ssize_t)strlen(part));
    ASSERT_EQ(close(fd), 0);

    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(writes, (std::vector<std::string>{"a ff", "1 \x01\n"}));
    }
    EXPECT_EQ(traceLines(mDir + "/trace"),
              (std::vector<std::string>{"node write /sys/class/rgbled/set_color \"a ff\"",
                                        "node write /sys/class/rgbled/set_color \"1 \\x01\\n\""}));
}

TEST_F(NodeFsTest, ExampleModelRefusesWithErrnoAndAnswersReads) {
    BoardConfig config;
    std::string error;
    ASSERT_TRUE(BoardConfig::parse("hardware.conf", "[example]\nnode = /sys/class/ex/v\n", &config,
                                   &error));
    DriverContext context{config, "/nonexistent", mDir, mFs, -1};
    std::unique_ptr<DriverModel> model;
    for (const RegisteredDriver& driver : registeredDrivers()) {
        if (driver.name == "example") model = driver.factory(context, &error);
    }
    ASSERT_NE(model, nullptr) << error;
    mountFs();
    const std::string node = at("/sys/class/ex/v");

    struct Case {
        const char* bytes;
        int closeErrno;  // 0: accepted
        const char* readBack;
    } cases[] = {{"hello", 0, "hello\n"}, {"fail", EINVAL, "hello\n"}, {"", 0, "hello\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        int fd = open(node.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.bytes, strlen(c.bytes)), (ssize_t)strlen(c.bytes));
        int rc = close(fd);
        EXPECT_EQ(rc == 0 ? 0 : errno, c.closeErrno);
        EXPECT_EQ(readAll(node), c.readBack);
    }
    EXPECT_EQ(model->stateText(), "value=hello writes=1\n");
    EXPECT_EQ(model->control({"set", "x"}), "ok\n");
    EXPECT_EQ(readAll(node), "x\n");

    // An open without a write (an empty write counts) is no driver write.
    std::vector<std::string> lines = traceLines(mDir + "/trace");
    std::vector<std::string> writes;
    for (const std::string& l : lines) {
        if (l.rfind("node write", 0) == 0) writes.push_back(l);
    }
    EXPECT_EQ(writes,
              (std::vector<std::string>{"node write /sys/class/ex/v \"hello\"",
                                        "node write-error /sys/class/ex/v \"fail\" -EINVAL"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "node read /sys/class/ex/v \"hello\\n\""), 3);
}

TEST_F(NodeFsTest, ContentIsProducedAtOpen) {
    std::atomic<int> counter{0};
    NodeOps ops;
    ops.read = [&] { return std::to_string(++counter); };
    ASSERT_TRUE(mFs.addNode("/n", ops));
    mountFs();
    int fd = open(at("/n").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 1);
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], '1');
    close(fd);
    EXPECT_EQ(readAll(at("/n")), "2");
}

TEST_F(NodeFsTest, ModeBitsGateOpensEvenForRoot) {
    NodeOps writeOnly;
    writeOnly.mode = 0200;
    writeOnly.write = [](const std::string&) { return 0; };
    ASSERT_TRUE(mFs.addNode("/d/wo", writeOnly));
    mountFs();
    EXPECT_EQ(open(at("/d/wo").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fopen(at("/d/wo").c_str(), "w+"), nullptr);
    int fd = open(at("/d/wo").c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    // Nothing can be created beside a node.
    EXPECT_EQ(open(at("/d/new").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(NodeFsTest, IoctlAnswersCameraInformationRequest) {
    NodeOps ops;
    ops.mode = 0600;
    ops.ioctl = [](unsigned int request, void* data, size_t size) {
        if (request != kCameraInfo) return -ENOTTY;
        EXPECT_EQ(size, 3766u);
        EXPECT_EQ(static_cast<char*>(data)[100], 0);
        strcpy(static_cast<char*>(data), "gc5035");
        return 0;
    };
    ASSERT_TRUE(mFs.addNode("/dev/v4l-subdev0", ops));
    mountFs();
    int fd = open(at("/dev/v4l-subdev0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> record(3766, 0);
    // EXPECT, not ASSERT: an open descriptor would keep the detached mount alive and the
    // fixture's unmount waiting for it.
    EXPECT_EQ(ioctl(fd, kCameraInfo, record.data()), 0) << strerror(errno);
    EXPECT_STREQ(record.data(), "gc5035");
    EXPECT_EQ(ioctl(fd, 0x80045601u, record.data()), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
}

TEST_F(NodeFsTest, NodesComeAndGoAtRunTime) {
    NodeOps exportOps;
    exportOps.write = [this](const std::string& bytes) {
        // As GPIO export does: the driver adds a directory from inside its callback.
        return mFs.addDir("/sys/class/gpio/gpio" + bytes) ? 0 : -EBUSY;
    };
    ASSERT_TRUE(mFs.addDir("/sys/class/gpio"));
    ASSERT_TRUE(mFs.addNode("/sys/class/gpio/export", exportOps));
    ASSERT_TRUE(mFs.addNode("/dev/v4l-subdev1", NodeOps{}));
    EXPECT_EQ(mFs.bindPoints(), (std::vector<std::string>{"/dev/v4l-subdev1", "/sys/class/gpio"}));
    mountFs();

    struct stat st;
    EXPECT_EQ(stat(at("/sys/class/gpio/gpio7").c_str(), &st), -1);
    std::ofstream(at("/sys/class/gpio/export")) << "7";
    ASSERT_EQ(stat(at("/sys/class/gpio/gpio7").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    int fd = open(at("/sys/class/gpio/export").c_str(), O_WRONLY);
    ASSERT_EQ(write(fd, "7", 1), 1);
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(mFs.remove("/sys/class/gpio/gpio7"));
    EXPECT_EQ(stat(at("/sys/class/gpio/gpio7").c_str(), &st), -1);
    EXPECT_FALSE(mFs.remove("/sys/class/gpio/gpio7"));
}

TEST(NodeFsPaths, MalformedOrTakenPathsAreRefused) {
    NodeFs fs;
    EXPECT_TRUE(fs.addNode("/a/b", NodeOps{}));
    for (const char* bad : {"", "a/b", "/a/b", "/a/../c", "/a/./c", "/a/b/c", "/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(fs.addNode(bad, NodeOps{}));
    }
    EXPECT_FALSE(fs.addDir("/a/b"));
    EXPECT_TRUE(fs.addDir("/a"));  // the implicit parent becomes the model's own
    EXPECT_FALSE(fs.addDir("/a"));
}

// A model that holds its callback past the unmount's wait: the file system gives up on
// its thread (the record says so) and keeps the session open for the rest of the
// process. The session must stay reachable: the thread ends later, and in the ASan
// build the leak check at this program's exit would otherwise report it as lost.
TEST_F(NodeFsTest, UnmountGivesUpOnAThreadHeldInAModel) {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, released = false;
    NodeOps holding;
    holding.write = [&](const std::string&) {
        std::unique_lock<std::mutex> l(lock);
        entered = true;
        changed.notify_all();
        changed.wait(l, [&] { return released; });
        return 0;
    };
    ASSERT_TRUE(mFs.addNode("/sys/class/example/hold", holding));
    mountFs();
    std::thread writer([&] {
        int fd = open(at("/sys/class/example/hold").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        ssize_t ignored = write(fd, "x", 1);
        (void)ignored;
        close(fd);  // the delivery: the model holds it
    });
    {
        std::unique_lock<std::mutex> l(lock);
        ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
    }
    mFs.unmount();
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
    }
    changed.notify_all();
    writer.join();
    const std::vector<std::string> records = traceLines(mDir + "/trace");
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "board unmount-error \"" + mMount +
                                "\" the file system's thread did not end"),
              records.end());
}

}  // namespace
}  // namespace emu
}  // namespace qvhw
