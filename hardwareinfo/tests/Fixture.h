// Test support: fixture files at the board's real paths, and each case run in a forked
// child so that it starts from the module's static initial state.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hwtest {

// path -> content; written with parent folders created.
using Files = std::map<std::string, std::string>;
// key -> value for property_set.
using Props = std::map<std::string, std::string>;

// Empties /vendor, /sys, /proc/device-tree and the /dev/v4l-subdev nodes of the test
// sandbox, then writes `files`.
void layOut(const Files& files);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// What a child reported: the body's answer and the module's log lines, each as the
// priority letter, a space and the message ("E fail to take tp info").
struct Outcome {
    std::string answer;
    std::vector<std::string> log;

    bool has(const std::string& line) const;
    int count(const std::string& line) const;
    // Whether `lines` occur in this order (other lines may come between).
    bool inOrder(const std::vector<std::string>& lines) const;
    // The lines from the first equal to `from` up to the first later one equal to `to`.
    std::vector<std::string> between(const std::string& from, const std::string& to) const;
    std::string text() const;  // every line, for failure messages
};

// Forks; the child sets `props`, runs `beforeCapture`, then `body` while capturing the
// log, and reports. The parent waits for it; a child that crashes fails the test.
Outcome inChild(const Props& props, const std::function<std::string()>& body,
                const std::function<void()>& beforeCapture = {});

// The same, with initHardwareInfo() run first (its log lines are dropped when
// `keepInitLog` is false).
Outcome afterInit(const Props& props, const std::function<std::string()>& body,
                  bool keepInitLog = false);

// Properties of a board with index 1 and overlay id 5.
Props boardProps();

// Big-endian bytes of a 32-bit number (a device-tree cell).
std::string cell(uint32_t value);

std::string boolText(bool value);

}  // namespace hwtest
