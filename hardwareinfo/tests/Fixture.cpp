// Test support: fixture files and forked cases.
#include "Fixture.h"

#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hardwareinfo/HardwareInfo.h"
#include "qvhw/LogCapture.h"

namespace fs = std::filesystem;

namespace hwtest {

namespace {

// Lays out fixture files and runs test bodies in forked children, bringing their results back over
// a pipe. inChild sets the properties, runs the optional early step, captures the log around the
// body and sends the answer, then each log line, as length-prefixed frames; the parent reads to
// the end, reaps the child and decodes them into an Outcome. afterInit builds on it and decides
// whether start-up falls inside the capture.
char letter(int priority) {
    switch (priority) {
        case 3:
            return 'D';
        case 4:
            return 'I';
        case 5:
            return 'W';
        case 6:
            return 'E';
        default:
            return '?';
    }
}

void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // Runs in the child only; the exit code tells the parent's check apart from a failed
        // property_set, which exits with 4.
        if (n <= 0) _exit(3);
        done += static_cast<size_t>(n);
    }
}

// The length is in host byte order, as both ends run on the same machine. The prefix lets messages
// contain line breaks; "true" becomes 8 bytes.
std::string frame(const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + text;
}

bool unframe(const std::string& data, size_t& pos, std::string* out) {
    uint32_t n;
    // The subtraction cannot wrap, because pos advances only after the remaining size has been
    // checked.
    if (data.size() - pos < sizeof n) return false;
    memcpy(&n, data.data() + pos, sizeof n);
    pos += sizeof n;
    if (data.size() - pos < n) return false;
    *out = data.substr(pos, n);
    pos += n;
    return true;
}

}  // namespace

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    return fs::exists(path);
}

void layOut(const Files& files) {
    // Must come first, as the loop below deletes everything under these roots. A failed assertion
    // returns before anything is removed.
    ASSERT_NE(getenv("QVHW_TEST_SANDBOXED"), nullptr) << "fixtures need the test sandbox";
    for (const char* root : {"/vendor", "/sys", "/proc/device-tree"}) {
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    }
    for (int n = 0; n < 10; ++n) fs::remove("/dev/v4l-subdev" + std::to_string(n));
    for (const auto& [path, content] : files) writeFile(path, content);
}

bool Outcome::has(const std::string& line) const {
    return count(line) > 0;
}

int Outcome::count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : log) n += l == line;
    return n;
}

// Takes the earliest match for each expected line, which is enough to decide an ordered
// subsequence. A line listed twice must be logged twice.
bool Outcome::inOrder(const std::vector<std::string>& lines) const {
    size_t next = 0;
    for (const std::string& l : log) {
        if (next < lines.size() && l == lines[next]) ++next;
    }
    return next == lines.size();
}

std::vector<std::string> Outcome::between(const std::string& from, const std::string& to) const {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& l : log) {
        if (!in && l == from) in = true;
        if (in) out.push_back(l);
        // The size test keeps the opening line from closing the range when both markers are equal.
        if (in && l == to && out.size() > 1) break;
    }
    return out;
}

std::string Outcome::text() const {
    std::string s = "answer: " + answer + "\n";
    for (const std::string& l : log) s += "  " + l + "\n";
    return s;
}

Outcome inChild(const Props& props, const std::function<std::string()>& body,
                const std::function<void()>& beforeCapture) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        for (const auto& [key, value] : props) {
            if (property_set(key.c_str(), value.c_str()) != 0) _exit(4);
        }
        if (beforeCapture) beforeCapture();
        std::string answer;
        std::vector<qvhw::LogLine> lines;
        {
            qvhw::LogCapture capture;
            answer = body();
            lines = capture.lines();
        }
        std::string out = frame(answer);
        for (const qvhw::LogLine& line : lines) {
            // Lines of other tags are dropped, so exact log comparisons see the module's lines
            // alone.
            if (line.tag != "HardwareInfoService") continue;
            out += frame(std::string(1, letter(line.priority)) + " " + line.message);
        }
        writeAll(pipeFds[1], out);
        close(pipeFds[1]);
        _exit(0);
    }
    // While the parent holds this end open, its read loop would never see the end of the data.
    close(pipeFds[1]);
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) data.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    // Waiting comes after reading: a child whose output fills the pipe would otherwise block in
    // write while the parent waits for it.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child ended with status " << status;
    Outcome outcome;
    size_t pos = 0;
    unframe(data, pos, &outcome.answer);
    std::string line;
    while (unframe(data, pos, &line)) outcome.log.push_back(line);
    return outcome;
}

Outcome afterInit(const Props& props, const std::function<std::string()>& body, bool keepInitLog) {
    if (keepInitLog) {
        return inChild(props, [&] {
            com::qv::hardwareInfo::initHardwareInfo();
            return body();
        });
    }
    // Start-up as the early step leaves its lines uncaptured.
    return inChild(props, body, [] { com::qv::hardwareInfo::initHardwareInfo(); });
}

Props boardProps() {
    return {{"ro.vendor.hardwareinfo_index", "1"},
            {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-5-OK"}};
}

std::string cell(uint32_t value) {
    std::string s(4, '\0');
    // Most significant byte first: cell(3) is 00 00 00 03.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(value >> (24 - 8 * i));
    return s;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace hwtest
