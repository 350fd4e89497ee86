// The node file system: sysfs-like stores and shows, ioctls, run-time nodes, what an access costs.
#include <dirent.h>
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
#include "ModelView.h"
#include "NodeFs.h"
#include "Trace.h"
#include "WaitUntil.h"

namespace qvhw {
namespace emu {
namespace {

// The buffer length is part of the request: the bits below the top two of 0x8EB6 are 0x0EB6, which
// is 3766. Handlers and record buffers in these tests have to use that size.
constexpr unsigned int kCameraInfo = 0x8EB656C0;  // _IOR('V', 192, 3766 bytes)

// One call is one open of the file, which matters for nodes because their content is made at open.
// A file that cannot be opened gives an empty string, so a failed open looks the same as empty
// content.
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
        // A line without a space stays whole, since npos + 1 wraps to 0.
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
}

// Nothing is mounted until a test calls mountFs(), so a test can use the nodes directly through
// mFs or through the kernel under mMount. Either way the records go to the same trace file.
class NodeFsTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvhw-nodefs-XXXXXX";
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        mMount = mDir + "/nodes";
        // The mount point has to exist before mountFs() can mount on it.
        ASSERT_EQ(mkdir(mMount.c_str(), 0755), 0);
        setTracePath(mDir + "/trace");
    }
    void TearDown() override {
        // Unmounting comes first, so that the rm below walks a plain directory and not live nodes.
        mFs.unmount();
        setTracePath("");
        std::string cmd = "rm -rf " + mDir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A failed ASSERT here returns from this helper alone; the test that called it goes on,
    // already marked as failed.
    void mountFs() {
        std::string error;
        ASSERT_TRUE(mFs.mount(mMount, false, &error)) << error;
    }
    // The board path brings its own leading slash: "/n" becomes mDir + "/nodes/n".
    std::string at(const std::string& boardPath) { return mMount + boardPath; }

    std::string mDir, mMount;
    NodeFs mFs;
};

// NodeFs::write (the write path without the kernel, for the fuzz target) answers as a
// writer's close() would, and traces the same records.
TEST_F(NodeFsTest, DirectWriteAnswersAsTheFileSystemDoes) {
    std::vector<std::string> writes;
    NodeOps accepting;
    // The callback's return value is the driver's answer: 0 accepts the bytes, a negative errno
    // becomes the result of the write.
    accepting.write = [&](const std::string& bytes) {
        writes.push_back(bytes);
        return bytes == "bad" ? -EINVAL : 0;
    };
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/set_color", accepting));
    // This node has no write callback, which is why writing to it gives -EIO below, while a path
    // that is a directory or missing gives -ENOENT.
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
    // Two of the six cases reach the callback. The write of kMaxWrite + 1 bytes is refused before
    // it, and the NUL inside the first write arrives intact because that string is built with its
    // length.
    EXPECT_EQ(writes, (std::vector<std::string>{std::string("1 2\0", 4), "bad"}));
    // Writes that never reached a driver leave no record, so the oversized one is missing here as
    // well.
    EXPECT_EQ(traceLines(mDir + "/trace"),
              (std::vector<std::string>{
                      "node write /sys/class/rgbled/set_color \"1 2\\x00\"",
                      "node write-error /sys/class/rgbled/set_color \"bad\" -EINVAL"}));
    // The paths come back sorted, not in the order of adding: set_color was added first and is
    // listed second. Directories are left out.
    EXPECT_EQ(mFs.nodePaths(), (std::vector<std::string>{"/sys/class/rgbled/max_brightness",
                                                         "/sys/class/rgbled/set_color"}));
}

// NodeFs::read and NodeFs::ioctl (the models' tests reach the nodes through them) answer
// as an open and its reads or ioctl would, and trace one read per call.
TEST_F(NodeFsTest, DirectReadAndIoctlAnswerAsTheFileSystemDoes) {
    int shows = 0;
    NodeOps shown;
    // The counter shows how often content is made: two reads must give v1 and then v2, one call of
    // the callback per read.
    shown.read = [&] { return "v" + std::to_string(++shows) + "\n"; };
    shown.ioctl = [](unsigned int request, void* data, size_t size) {
        // A read-only request's buffer arrives zeroed.
        const char* bytes = static_cast<const char*>(data);
        // The answer 7 also shows that a positive result reaches the caller unchanged.
        return size == 3766 && std::all_of(bytes, bytes + size, [](char c) { return c == 0; })
                       ? 7
                       : -EINVAL;
    };
    NodeOps writeOnly;
    writeOnly.mode = 0200;
    // With a working read callback in place, the -EACCES below can come from the mode alone and
    // not from a missing callback.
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
    // The buffer starts full of 'x' so that the zeroing can be seen: if these bytes were passed
    // on, the handler would answer -EINVAL instead of 7.
    std::vector<char> record(3766, 'x');
    EXPECT_EQ(mFs.ioctl("/sys/a/shown", kCameraInfo, record.data()), 7);
    EXPECT_EQ(mFs.ioctl("/sys/a/no_show", kCameraInfo, record.data()), -ENOTTY);
    EXPECT_EQ(mFs.ioctl("/sys/a/absent", kCameraInfo, record.data()), -ENOENT);
    // Refused reads and the three ioctls add no records.
    EXPECT_EQ(traceLines(mDir + "/trace"),
              (std::vector<std::string>{"node read /sys/a/shown \"v1\\n\"",
                                        "node read /sys/a/shown \"v2\\n\""}));
}

TEST_F(NodeFsTest, EachWriteIsOneDriverStoreWithExactBytes) {
    // Filled on the file system's thread; the kernel orders it before write() returns,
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

    // stdio "w+" as the LED service writes: its one write(2) at fclose; then three write(2)
    // calls in one open, three stores as sysfs makes them; then more than a page in one
    // write(2): a page is stored and the write is short, as kernfs cuts it.
    FILE* f = fopen(at("/sys/class/rgbled/set_color").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    fputs("a ff", f);
    ASSERT_EQ(fclose(f), 0);
    int fd = open(at("/sys/class/rgbled/set_color").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const char* part : {"1 ", "\x01", "\n"})
        EXPECT_EQ(write(fd, part, strlen(part)), (ssize_t)strlen(part));
    const std::string big(NodeFs::kMaxWrite + 10, 'x');
    EXPECT_EQ(write(fd, big.data(), big.size()), (ssize_t)NodeFs::kMaxWrite);
    ASSERT_EQ(close(fd), 0);

    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(writes, (std::vector<std::string>{"a ff", "1 ", "\x01", "\n",
                                                    std::string(NodeFs::kMaxWrite, 'x')}));
    }
    const std::vector<std::string> lines = traceLines(mDir + "/trace");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "node write /sys/class/rgbled/set_color \"a ff\"");
    EXPECT_EQ(lines[2], "node write /sys/class/rgbled/set_color \"\\x01\"");
}

TEST_F(NodeFsTest, ExampleModelRefusesWithErrnoAndAnswersReads) {
    BoardConfig config;
    std::string error;
    ASSERT_TRUE(BoardConfig::parse("hardware.conf", "[example]\nnode = /sys/class/ex/v\n", &config,
                                   &error));
    DriverContext context{config, "/nonexistent", mDir, mFs};
    std::unique_ptr<DriverModel> model;
    for (const RegisteredDriver& driver : registeredDrivers()) {
        if (driver.name == "example") model = driver.factory(context, &error);
    }
    ASSERT_NE(model, nullptr) << error;
    mountFs();
    const std::string node = at("/sys/class/ex/v");

    struct Case {
        const char* bytes;
        int writeErrno;  // 0: accepted
        const char* readBack;
    } cases[] = {{"hello", 0, "hello\n"}, {"fail", EINVAL, "hello\n"}, {"", 0, "hello\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        int fd = open(node.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        const ssize_t n = write(fd, c.bytes, strlen(c.bytes));
        EXPECT_EQ(n < 0 ? errno : 0, c.writeErrno);
        if (c.writeErrno == 0) {
            EXPECT_EQ(n, (ssize_t)strlen(c.bytes));
        }
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(readAll(node), c.readBack);
    }
    // stdio's writer sees the refusal at fclose, where its one write(2) is made.
    FILE* f = fopen(node.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    fputs("fail", f);
    EXPECT_EQ(fclose(f), EOF);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(stateText("example", *model->snapshot()), "value=hello writes=1\n");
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
                                        "node write-error /sys/class/ex/v \"fail\" -EINVAL",
                                        "node write-error /sys/class/ex/v \"fail\" -EINVAL"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "node read /sys/class/ex/v \"hello\\n\""), 3);
}

TEST_F(NodeFsTest, ContentIsProducedAtOpen) {
    // Atomic, because the callback runs on the file system's thread while the test runs on its
    // own.
    std::atomic<int> counter{0};
    NodeOps ops;
    ops.read = [&] { return std::to_string(++counter); };
    ASSERT_TRUE(mFs.addNode("/n", ops));
    mountFs();
    int fd = open(at("/n").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    // Both reads start at offset 0 of the same open file. If content were made per read, the
    // second would return '2'.
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 1);
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], '1');
    close(fd);
    // A new open makes new content, so the counter moves on to 2.
    EXPECT_EQ(readAll(at("/n")), "2");
}

// The kernel normally lets root pass permission bits, so the refusals here have to hold for a test
// run as root too.
TEST_F(NodeFsTest, ModeBitsGateOpensEvenForRoot) {
    NodeOps writeOnly;
    writeOnly.mode = 0200;
    writeOnly.write = [](const std::string&) { return 0; };
    ASSERT_TRUE(mFs.addNode("/d/wo", writeOnly));
    mountFs();
    EXPECT_EQ(open(at("/d/wo").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    // "w+" asks for reading as well as writing, so it is refused although the node can be written.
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
        // Refusing unknown requests is left to the handler; its -ENOTTY reaches the caller as -1
        // with errno set.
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
    // A different request of the same 'V' type whose size field is 4, so the 3766-byte record is
    // more than large enough for it.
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
    auto listing = [this] {
        std::vector<std::string> names;
        DIR* dir = opendir(at("/sys/class/gpio").c_str());
        if (dir == nullptr) return names;
        while (dirent* e = readdir(dir)) names.push_back(e->d_name);
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(listing(), (std::vector<std::string>{".", "..", "export", "gpio7"}));
    int fd = open(at("/sys/class/gpio/export").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "7", 1), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(close(fd), 0);
    EXPECT_TRUE(mFs.remove("/sys/class/gpio/gpio7"));
    EXPECT_EQ(stat(at("/sys/class/gpio/gpio7").c_str(), &st), -1);
    EXPECT_EQ(listing(), (std::vector<std::string>{".", "..", "export"}));
    EXPECT_FALSE(mFs.remove("/sys/class/gpio/gpio7"));
}

// The daemon's LED query, as its stdio makes it: "w+", the id written, closed; "w+" again,
// the answer scanned, closed. A node that existed at mount costs the requests sysfs would
// need and no more (no lookup, no flush: the kernel keeps the name and attributes, a store
// happens at the write), and the model still sees every write and every read.
TEST_F(NodeFsTest, DaemonExchangeCostsOnlyTheRequestsSysfsNeeds) {
    std::mutex lock;
    int stores = 0, shows = 0;
    std::string id;
    NodeOps ops;
    ops.mode = 0644;
    ops.write = [&](const std::string& bytes) {
        std::lock_guard<std::mutex> guard(lock);
        ++stores;
        id = bytes;
        return 0;
    };
    ops.read = [&] {
        std::lock_guard<std::mutex> guard(lock);
        ++shows;
        return "ff" + id + "\n";
    };
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/get_brightness", ops));
    mountFs();
    const std::string node = at("/sys/class/rgbled/get_brightness");
    auto exchange = [&](int n) {
        FILE* f = fopen(node.c_str(), "w+");
        if (f == nullptr) return std::string("open failed");
        fprintf(f, "%d", n);
        fclose(f);
        f = fopen(node.c_str(), "w+");
        if (f == nullptr) return std::string("open failed");
        char token[12] = {};
        const int scanned = fscanf(f, "%11s", token);
        fclose(f);
        return scanned == 1 ? std::string(token) : std::string("no answer");
    };
    EXPECT_EQ(exchange(1), "ff1");  // the first lookup of the path
    // Releases come after close() has returned: the first exchange's are waited for.
    using R = NodeFs::Requests;
    ASSERT_TRUE(qvhwtest::waitUntil([&] { return mFs.requests().count[R::Release] >= 2; }));
    const NodeFs::Requests before = mFs.requests();
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(exchange(i + 2), "ff" + std::to_string(i + 2));
    NodeFs::Requests used;
    EXPECT_TRUE(qvhwtest::waitUntil([&] {
        used = mFs.requests() - before;
        return used.count[R::Release] >= 2 * kCalls;
    })) << NodeFs::describe(used, kCalls);
    EXPECT_EQ(used.count[R::Lookup], 0u) << NodeFs::describe(used, kCalls);
    EXPECT_EQ(used.count[R::Flush], 0u);
    EXPECT_EQ(used.count[R::Open], 2u * kCalls);
    EXPECT_EQ(used.count[R::Write], 1u * kCalls);
    EXPECT_EQ(used.count[R::Read], 1u * kCalls);
    // fstat after an O_TRUNC open asks once; nothing else does.
    EXPECT_LE(used.count[R::Getattr], 2u * kCalls);
    EXPECT_LE(used.total(), 8u * kCalls) << NodeFs::describe(used, kCalls);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(stores, kCalls + 1);
        // Both opens read (the first for "w+", whose show is made at open).
        EXPECT_EQ(shows, 2 * (kCalls + 1));
    }
    int writes = 0, reads = 0;
    for (const std::string& line : traceLines(mDir + "/trace")) {
        writes += line.rfind("node write /sys/class/rgbled/get_brightness ", 0) == 0;
        reads += line.rfind("node read /sys/class/rgbled/get_brightness ", 0) == 0;
    }
    EXPECT_EQ(writes, kCalls + 1);
    EXPECT_EQ(reads, kCalls + 1);  // a read record per open that reads
}

// The kernel keeps a node's name; a model that removes the node has it forgotten: from
// another thread (a control) before remove() returns, from a node callback as soon as
// the callback is done. A node put back is there at once.
TEST_F(NodeFsTest, RemovedNodeIsForgottenByTheKernel) {
    NodeOps shown;
    shown.read = [] { return std::string("1\n"); };
    NodeOps unplug;
    unplug.write = [this](const std::string& bytes) {
        return mFs.remove("/sys/class/rgbled/" + bytes) ? 0 : -ENOENT;
    };
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/get_color", shown));
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/get_brightness", shown));
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/unplug", unplug));
    mountFs();
    struct stat st;
    for (const char* name : {"get_color", "get_brightness"}) {
        ASSERT_EQ(readAll(at("/sys/class/rgbled/") + name), "1\n");
        ASSERT_EQ(stat((at("/sys/class/rgbled/") + name).c_str(), &st), 0);
    }

    ASSERT_TRUE(mFs.remove("/sys/class/rgbled/get_color"));
    EXPECT_EQ(stat(at("/sys/class/rgbled/get_color").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fopen(at("/sys/class/rgbled/get_color").c_str(), "r"), nullptr);

    std::ofstream(at("/sys/class/rgbled/unplug")) << "get_brightness";
    EXPECT_TRUE(qvhwtest::waitUntil(
            [&] { return stat(at("/sys/class/rgbled/get_brightness").c_str(), &st) != 0; }));
    EXPECT_EQ(fopen(at("/sys/class/rgbled/get_brightness").c_str(), "r"), nullptr);

    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/get_color", shown));
    EXPECT_EQ(readAll(at("/sys/class/rgbled/get_color")), "1\n");
}

// Unmounting ends the file system's service: no thread is left reading a dead session,
// also after the kernel has kept entries and been told to forget one.
TEST_F(NodeFsTest, UnmountEndsTheService) {
    NodeOps ops;
    ops.read = [] { return std::string("1\n"); };
    ops.write = [](const std::string&) { return 0; };
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/get_color", ops));
    ASSERT_TRUE(mFs.addNode("/sys/class/rgbled/set_color", ops));
    mountFs();
    for (const char* name : {"get_color", "set_color"}) {
        FILE* f = fopen((at("/sys/class/rgbled/") + name).c_str(), "w+");
        ASSERT_NE(f, nullptr);
        fputs("1", f);
        fclose(f);
    }
    ASSERT_TRUE(mFs.remove("/sys/class/rgbled/set_color"));
    mFs.unmount();
    for (const std::string& line : traceLines(mDir + "/trace")) {
        EXPECT_EQ(line.find("unmount-error"), std::string::npos) << line;
    }
}

TEST(NodeFsPaths, MalformedOrTakenPathsAreRefused) {
    // Nothing is mounted here: paths are checked when they are added.
    NodeFs fs;
    EXPECT_TRUE(fs.addNode("/a/b", NodeOps{}));
    // In order: empty, relative, already taken, two with dot parts, a child of a node that is not
    // a directory, and the root itself.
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
