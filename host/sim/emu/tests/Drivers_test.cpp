// The simulated drivers (leds, gpio, camera) on their own: each model's node texts, errnos,
// state text, control commands and board file checks, through the node file system's
// in-process interface (no FUSE mount, no root).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qvhw/UnixAddress.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "DriverModel.h"
#include "ModelView.h"
#include "NodeFs.h"
#include "Trace.h"

namespace qvhw {
namespace emu {
namespace {

// Checks the driver models by building a Board from configuration text and then driving it through
// its NodeFs, its control() commands and its stateText(). Accepted and refused inputs are mixed in
// one ordered script, so the state compared at the end also shows that the refused ones changed
// nothing. expectRefused() covers configurations that must yield no model, and TraceFile captures
// the trace records where a test compares them. The request number packs direction 2 in the top
// two bits, size 3766 (0xEB6), 'V' (0x56) and 192 (0xC0), which gives 0x8EB656C0.
constexpr unsigned int kCameraInfo = 0x8EB656C0;  // _IOR('V', 192, 3766 bytes)
// Has to agree with the size packed into kCameraInfo, since the buffers handed to ioctl() are
// allocated from it.
constexpr size_t kCameraInfoSize = 3766;

// One model built from a hardware.conf text, as qvhwemu builds it at board start.
struct Board {
    BoardConfig config;
    NodeFs nodes;
    std::string name;
    std::unique_ptr<DriverModel> model;
    std::string error;

    Board(const std::string& driver, const std::string& conf,
          const std::string& runDir = "/nonexistent-run")
        : name(driver) {
        if (!BoardConfig::parse("hardware.conf", conf, &config, &error)) return;
        DriverContext context{config, "/nonexistent-board", runDir, nodes};
        for (const RegisteredDriver& registered : registeredDrivers()) {
            if (registered.name == driver) model = registered.factory(context, &error);
        }
    }
    // What `qvhwctl sim NAME` prints: the model's state as its view renders it.
    std::string stateText() const { return qvhw::emu::stateText(name, *model->snapshot()); }
};

// One step of a script: a write (`bytes` set, `read` false), or a read whose content must
// be `bytes` when it succeeds.
struct Step {
    bool read;
    std::string path;
    // For a read that is expected to fail this text is not compared; it only appears in the step's
    // failure message.
    std::string bytes;
    // 0 for success, or a negative errno such as -EINVAL.
    int result;
};
// W and R are the values of Step::read, so that a script row starts with its direction.
constexpr bool W = false;
constexpr bool R = true;

// Runs the steps in order against one NodeFs, so each step sees the state its predecessors left;
// moving a row can change what later rows should expect. The checks are EXPECTs, so a failed step
// does not stop the script.
void runScript(NodeFs& nodes, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // Adds the step's index, direction, path and text to a failure raised below, which would
        // otherwise point only at the shared line in this helper.
        SCOPED_TRACE("step " + std::to_string(i) + (s.read ? ": read " : ": write ") + s.path +
                     " \"" + s.bytes + "\"");
        if (s.read) {
            std::string content;
            EXPECT_EQ(nodes.read(s.path, &content), s.result);
            if (s.result == 0) {
                EXPECT_EQ(content, s.bytes);
            }
        } else {
            EXPECT_EQ(nodes.write(s.path, s.bytes), s.result);
        }
    }
}

// Trace records without their time stamps.
std::vector<std::string> traceLines(const std::string& path) {
    // Each line is cut after its first space, so "STAMP gpio export 10" becomes "gpio export 10".
    // A line without a space is kept whole, because npos + 1 wraps to 0. A file that cannot be
    // opened gives an empty list.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

// A trace file of its own for one test.
class TraceFile {
  public:
    TraceFile() {
        char tmpl[] = "/tmp/qvhw-drivers-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        setTracePath(mDir + "/trace");
    }
    ~TraceFile() {
        setTracePath("");
        unlink((mDir + "/trace").c_str());
        rmdir(mDir.c_str());
    }
    std::vector<std::string> lines() const { return traceLines(mDir + "/trace"); }
    const std::string& dir() const { return mDir; }

  private:
    std::string mDir;
};

// A board file that the model refuses, and the start of the message it gives.
struct BadConf {
    std::string conf;
    std::string error;
};

// Builds a fresh Board for each case, so one configuration cannot affect the next. The message is
// matched as a prefix: rfind() with position 0 can match only at the very start. A case may
// therefore give just "hardware.conf:2: " when the line number matters and the wording does not.
void expectRefused(const std::string& driver, const std::vector<BadConf>& cases) {
    for (const BadConf& c : cases) {
        Board board(driver, c.conf);
        EXPECT_EQ(board.model, nullptr) << c.conf;
        EXPECT_EQ(board.error.rfind(c.error, 0), 0u) << c.conf << "\n" << board.error;
    }
}

const std::string kLed = "/sys/class/rgbled/";

// Every node's text, as a kernel store() judges it: hex fields, single spaces, one
// trailing newline, ranges from the board file.
TEST(LedsModel, NodesAcceptOnlyWellFormedTexts) {
    Board board("leds", "[leds]\ncount = 4\nmax_brightness = 128\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    runScript(board.nodes,
              {
                      {W, kLed + "set_color", "1 ff0000", 0},
                      {W, kLed + "set_color", "2 00ff00\n", 0},
                      {W, kLed + "set_color", "3 000000ff", 0},  // eight digits
                      {W, kLed + "set_color", "3 0000000ff", -EINVAL},
                      {W, kLed + "set_color", "4 ff", -EINVAL},  // no LED 4
                      {W, kLed + "set_color", "1 1000000", -EINVAL},
                      {W, kLed + "set_color", "1 0xff", -EINVAL},
                      {W, kLed + "set_color", "1 +ff", -EINVAL},
                      {W, kLed + "set_color", "1 -1", -EINVAL},
                      {W, kLed + "set_color", "1  ff", -EINVAL},
                      {W, kLed + "set_color", " 1 ff", -EINVAL},
                      {W, kLed + "set_color", "1 ff\n\n", -EINVAL},
                      {W, kLed + "set_color", "1 ff 0", -EINVAL},
                      {W, kLed + "set_color", std::string("1 ff\0", 5), -EINVAL},
                      {W, kLed + "set_color", "", -EINVAL},
                      {W, kLed + "set_brightness", "2 80", 0},
                      {W, kLed + "set_brightness", "2 81", -EINVAL},  // above max_brightness
                      {W, kLed + "set_brightness", "ffffffff 1", -EINVAL},
                      // A get node selects the LED its next read shows.
                      {W, kLed + "get_color", "1", 0},
                      {R, kLed + "get_color", "ff0000\n", 0},
                      {W, kLed + "get_color", "4", -EINVAL},
                      {R, kLed + "get_color", "ff0000\n", 0},
                      {W, kLed + "get_brightness", "2\n", 0},
                      {R, kLed + "get_brightness", "80\n", 0},
                      {R, kLed + "set_color", "", -EIO},  // write-only attribute
                      {W, kLed + "standby_effect", "0 1 ff 10 -5 2", 0},
                      {W, kLed + "standby_effect", "0 1 ff 10 +5 2", 0},
                      {W, kLed + "standby_effect", "0 1 ff 10 -2147483648 2", 0},
                      {W, kLed + "standby_effect", "0 1 ff 10 2147483648 2", -EINVAL},
                      {W, kLed + "standby_effect", "0 1 ff 10 -2147483649 2", -EINVAL},
                      {W, kLed + "standby_effect", "0 1 ff 10 5- 2", -EINVAL},
                      {W, kLed + "standby_effect", "0 1 ff 10 - 2", -EINVAL},
                      {W, kLed + "standby_effect", "0 1 ff 81 5 2", -EINVAL},
                      {W, kLed + "standby_effect", "0 1 ff 10 5", -EINVAL},
              });
    EXPECT_EQ(board.stateText(),
              "led 0 color 000000 brightness 0\n"
              "led 1 color ff0000 brightness 0\n"
              "led 2 color 00ff00 brightness 128\n"
              "led 3 color 0000ff brightness 0\n"
              "standby id 0 type 1 color 0000ff brightness 16 cont -2147483648 val 2\n"
              "effect none\n");
}

// An effect is received between "1" and "0" on the state node; values and steps outside
// a transfer, or malformed, are refused and leave the received effect as it was.
TEST(LedsModel, EffectTransferTakesValuesAndStepsInsideATransfer) {
    Board board("leds", "[leds]\ncount = 4\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    const std::string state = kLed + "xml_effect_trans_state";
    const std::string vals = kLed + "xml_effect_trans_vals";
    const std::string data = kLed + "xml_effect_trans_data";
    runScript(board.nodes, {
                                   {W, vals, "loop 2", -EINVAL},  // no transfer open
                                   {W, data, "1 ff 3", -EINVAL},
                                   {W, state, "0", -EINVAL},
                                   {W, state, "1\n", 0},
                                   {W, vals, "loop 2", 0},
                                   {W, vals, "interval 100\n", 0},
                                   {W, vals, "duration 0", 0},
                                   {W, vals, "loop -1", -EINVAL},
                                   {W, vals, "loop +1", -EINVAL},
                                   {W, vals, "loop 2147483648", -EINVAL},
                                   {W, vals, "loop 12345678901", -EINVAL},
                                   {W, vals, "loop 0x10", -EINVAL},
                                   {W, vals, "speed 1", -EINVAL},
                                   {W, data, "1 ff 3", 0},
                                   {W, data, "3 ffffff 2147483647", 0},
                                   {W, data, "1 ff 0", -EINVAL},  // a step lasts a tick at least
                                   {W, data, "4 ff 1", -EINVAL},
                                   {W, data, "1 1000000 1", -EINVAL},
                                   {W, data, "1 ff a", -EINVAL},
                                   {W, state, "3", -EINVAL},
                                   {W, state, "0", 0},
                                   {W, state, "2", 0},
                           });
    EXPECT_EQ(board.stateText(),
              "led 0 color 000000 brightness 0\n"
              "led 1 color 000000 brightness 0\n"
              "led 2 color 000000 brightness 0\n"
              "led 3 color 000000 brightness 0\n"
              "standby none\n"
              "effect stopped loop 2 interval 100 duration 0 steps 2\n"
              "step 1 0000ff 3\n"
              "step 3 ffffff 2147483647\n");

    // A transfer closed without all three values plays nothing.
    runScript(board.nodes, {{W, state, "1", 0}, {W, vals, "loop 1", 0}, {W, state, "0", -EINVAL}});
    EXPECT_NE(board.stateText().find("effect stopped loop 2"), std::string::npos);
}

// The answer format of the get nodes, and unplugging a node under the daemon.
TEST(LedsModel, ControlChangesAnswersAndUnplugsNodes) {
    // The C++ literal puts a backslash and an n into the configuration text, followed by the real
    // end of the line. The model turns that pair into a newline and "%%" into one percent sign, so
    // colour abcdef reads as "0xABCDEF%" and a newline.
    Board board("leds", "[leds]\ncount = 2\nanswer = 0x%X%%\\n\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    DriverModel& leds = *board.model;
    runScript(board.nodes, {{W, kLed + "set_color", "1 abcdef", 0},
                            {W, kLed + "get_color", "1", 0},
                            {R, kLed + "get_color", "0xABCDEF%\n", 0}});
    // The new format applies to the next read with no new selection: LED 1 is still the chosen
    // one, and since the format has no newline the answer has none either.
    EXPECT_EQ(leds.control({"answer", "%x"}), "ok\n");
    runScript(board.nodes, {{R, kLed + "get_color", "abcdef", 0}});

    EXPECT_EQ(leds.control({"unplug", "set_color"}), "ok\n");
    // An unplugged node answers as if it did not exist, and the same write succeeds once it is
    // plugged in again. Repeating either command is an error rather than a silent success.
    EXPECT_EQ(board.nodes.write(kLed + "set_color", "0 1"), -ENOENT);
    EXPECT_EQ(leds.control({"unplug", "set_color"}), "error: set_color is already unplugged\n");
    EXPECT_EQ(leds.control({"plug", "set_color"}), "ok\n");
    EXPECT_EQ(board.nodes.write(kLed + "set_color", "0 1"), 0);
    EXPECT_EQ(leds.control({"plug", "set_color"}), "error: set_color is already plugged\n");
    // max_brightness is a key of the configuration and not a node, so it cannot be unplugged.
    EXPECT_EQ(leds.control({"unplug", "max_brightness"}), "error: no node max_brightness\n");
    EXPECT_EQ(leds.control({"blink"}).rfind("error: usage: ", 0), 0u);
}

TEST(LedsModel, BoardFileOutOfRangeIsRefused) {
    expectRefused("leds", {{"[leds]\ncount = 0\n", "hardware.conf:2: "},
                           {"[leds]\ncount = 257\n", "hardware.conf:2: "},
                           {"[leds]\nmax_brightness = 65536\n", "hardware.conf:2: "},
                           {"[leds]\ncount = 4x\n", "hardware.conf:2: "},
                           {"[leds]\ncolour = 1\n", "hardware.conf:2: "}});
}

const std::string kGpio = "/sys/class/gpio/";

// export/unexport and a line's direction and value, with gpiolib's errnos, and the
// model's own trace records.
TEST(GpioModel, ExportDirectionAndValueAnswerAsGpiolib) {
    TraceFile trace;
    Board board("gpio", "[gpio]\n10 = 1\n11 = 0\nexported = 11\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    runScript(board.nodes, {
                                   {R, kGpio + "gpio11/direction", "in\n", 0},
                                   {R, kGpio + "gpio11/value", "0\n", 0},
                                   {R, kGpio + "gpio10/value", "", -ENOENT},
                                   {R, kGpio + "export", "", -EACCES},  // write-only
                                   {W, kGpio + "export", "10\n", 0},
                                   {R, kGpio + "gpio10/value", "1\n", 0},
                                   {W, kGpio + "export", "10", -EBUSY},
                                   {W, kGpio + "export", "12", -EINVAL},  // not on this board
                                   {W, kGpio + "export", "1024", -EINVAL},
                                   {W, kGpio + "export", "+11", -EINVAL},
                                   {W, kGpio + "export", " 11", -EINVAL},
                                   {W, kGpio + "export", "11\n\n", -EINVAL},
                                   {W, kGpio + "export", "0x0a", -EINVAL},
                                   {W, kGpio + "export", "", -EINVAL},
                                   {W, kGpio + "gpio10/value", "0", -EPERM},  // an input
                                   {W, kGpio + "gpio10/direction", "out\n", 0},
                                   {W, kGpio + "gpio10/value", "0", 0},
                                   {W, kGpio + "gpio10/value", "2", -EINVAL},
                                   {W, kGpio + "gpio10/value", "-0", -EINVAL},
                                   {R, kGpio + "gpio10/value", "0\n", 0},
                                   {W, kGpio + "gpio10/direction", "high", 0},
                                   {R, kGpio + "gpio10/value", "1\n", 0},
                                   {W, kGpio + "gpio10/direction", "sideways", -EINVAL},
                                   {R, kGpio + "gpio10/direction", "out\n", 0},
                                   {W, kGpio + "unexport", "10", 0},
                                   {R, kGpio + "gpio10/value", "", -ENOENT},
                                   {W, kGpio + "unexport", "10", -EINVAL},
                                   {W, kGpio + "unexport", "x", -EINVAL},
                           });
    EXPECT_EQ(board.stateText(),
              "gpio 10 value 1 exported no direction out\n"
              "gpio 11 value 0 exported yes direction in\n");
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                     "node read /sys/class/gpio/gpio11/value \"0\\n\"",
                                     "gpio export 10",
                                     "node read /sys/class/gpio/gpio10/value \"1\\n\"",
                                     "gpio export 10 -EBUSY",
                                     "gpio export 12 -EINVAL",
                                     "gpio export \"1024\" -EINVAL",
                                     "gpio export \"+11\" -EINVAL",
                                     "gpio export \" 11\" -EINVAL",
                                     "gpio export \"11\\n\\n\" -EINVAL",
                                     "gpio export \"0x0a\" -EINVAL",
                                     "gpio export \"\" -EINVAL",
                                     "node write-error /sys/class/gpio/gpio10/value \"0\" -EPERM",
                                     "gpio direction 10 out",
                                     "node write /sys/class/gpio/gpio10/value \"0\"",
                                     "node write-error /sys/class/gpio/gpio10/value \"2\" -EINVAL",
                                     "node write-error /sys/class/gpio/gpio10/value \"-0\" -EINVAL",
                                     "node read /sys/class/gpio/gpio10/value \"0\\n\"",
                                     "gpio direction 10 high",
                                     "node read /sys/class/gpio/gpio10/value \"1\\n\"",
                                     "gpio direction 10 \"sideways\" -EINVAL",
                                     "gpio unexport 10",
                                     "gpio unexport 10 -EINVAL",
                                     "gpio unexport \"x\" -EINVAL",
                             }));
}

TEST(GpioModel, ControlSetsTheLevelALineReads) {
    Board board("gpio", "[gpio]\n10 = 1\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    DriverModel& gpio = *board.model;
    const struct {
        std::vector<std::string> args;
        std::string answer;
    } cases[] = {
            {{"set", "10", "0"}, "ok\n"},
            {{"set", "12", "1"}, "error: the board has no gpio 12\n"},
            {{"set", "10", "2"}, "error: usage: sim gpio set N 0|1\n"},
            {{"set", "1024", "1"}, "error: usage: sim gpio set N 0|1\n"},
            {{"set", "-1", "1"}, "error: usage: sim gpio set N 0|1\n"},
            {{"set", "10"}, "error: usage: sim gpio set N 0|1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(gpio.control(c.args), c.answer) << c.args[1];
    EXPECT_EQ(board.stateText(), "gpio 10 value 0 exported no direction in\n");
}

TEST(GpioModel, BoardFileMistakesAreRefused) {
    expectRefused(
            "gpio",
            {{"[gpio]\n1024 = 1\n", "hardware.conf:2: a gpio line is a number from 0 to 1023"},
             {"[gpio]\n-1 = 1\n", "hardware.conf:2: a gpio line is a number from 0 to 1023"},
             {"[gpio]\n5 = 2\n", "hardware.conf:2: a gpio line's level is 0 or 1"},
             {"[gpio]\n5 = 1\n05 = 0\n", "hardware.conf:3: gpio 05 is given twice"},
             {"[gpio]\n5 = 1\nexported = 5 7\n",
              "hardware.conf:3: exported names a gpio the board lacks: 7"}});
}

const std::string kSubdev = "/dev/v4l-subdev";

struct Info {
    int result;
    std::string record;  // the record up to its first zero byte
    bool zeroAfter;      // every byte after the name is zero
};

// The buffer is filled with 'x' first, so bytes that the model does not write stay visible:
// zeroAfter holds for a short name only if the zeros reach the end of the record. If nothing is
// written, no zero is found, record becomes all 3766 'x' characters and zeroAfter is true over an
// empty range, so it means something only together with the record check.
Info askInfo(NodeFs& nodes, int n, unsigned int request = kCameraInfo) {
    std::vector<char> buffer(kCameraInfoSize, 'x');
    Info info;
    info.result = nodes.ioctl(kSubdev + std::to_string(n), request, buffer.data());
    const auto zero = std::find(buffer.begin(), buffer.end(), '\0');
    info.record.assign(buffer.begin(), zero);
    info.zeroAfter = std::all_of(zero, buffer.end(), [](char c) { return c == '\0'; });
    return info;
}

// The information request answers the sensor name or the sub-device's errno; control
// changes the answer.
TEST(CameraModel, InformationRequestAnswersTheSensorOrTheErrno) {
    Board board("camera", "[camera]\nsubdev0 = -ENODEV\nsubdev1 = gc5035\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    DriverModel& camera = *board.model;
    Info info = askInfo(board.nodes, 1);
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.record, "gc5035");
    EXPECT_TRUE(info.zeroAfter);
    EXPECT_EQ(askInfo(board.nodes, 0).result, -ENODEV);
    EXPECT_EQ(askInfo(board.nodes, 1, 0x80045600).result, -ENOTTY);  // another request
    EXPECT_EQ(askInfo(board.nodes, 2).result, -ENOENT);
    std::string content;
    EXPECT_EQ(board.nodes.read(kSubdev + "1", &content), 0);
    EXPECT_EQ(content, "");

    const struct {
        std::vector<std::string> args;
        std::string answer;
    } cases[] = {
            {{"set", "0", "ov5640"}, "ok\n"},
            {{"set", "1", "-EBUSY"}, "ok\n"},
            {{"set", "2", "ov5640"}, "error: the board has no subdev2\n"},
            {{"set", "0", "-EFOO"}, "error: usage: sim camera set N SENSOR|-ERRNO\n"},
            {{"set", "0", ""}, "error: usage: sim camera set N SENSOR|-ERRNO\n"},
            {{"set", "0"}, "error: usage: sim camera set N SENSOR|-ERRNO\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(camera.control(c.args), c.answer) << c.args[1];
    info = askInfo(board.nodes, 0);
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.record, "ov5640");
    EXPECT_EQ(askInfo(board.nodes, 1).result, -EBUSY);
    EXPECT_EQ(board.stateText(), "subdev0 ov5640 requests 2\nsubdev1 -EBUSY requests 3\n");
}

// A name as long as the record fills it without a terminator, as a module with a bad
// name would.
TEST(CameraModel, NameOfTheRecordsSizeFillsItWithoutTerminator) {
    // The name is ten characters longer than the record, 3776 against 3766, so the test also
    // covers cutting it to size.
    Board board("camera", "[camera]\nsubdev3 = " + std::string(kCameraInfoSize + 10, 's') + "\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    // Filled with zeros so that a copy ending early, or a terminator in the last byte, would leave
    // a zero that the comparison below notices.
    std::vector<char> buffer(kCameraInfoSize, '\0');
    EXPECT_EQ(board.nodes.ioctl(kSubdev + "3", kCameraInfo, buffer.data()), 0);
    // Building the string from the iterator range keeps zero bytes, whereas building it from a
    // char pointer would stop at the first one and, without a terminator, read past the buffer.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(kCameraInfoSize, 's'));
}

TEST(CameraModel, BoardFileMistakesAreRefused) {
    // The key has to be spelled with a single digit: "subdev01" is refused outright, unlike the
    // gpio key "05", which is read as the number 5. The errno case matches only the start of its
    // message.
    expectRefused(
            "camera",
            {{"[camera]\nsubdev10 = gc5035\n",
              "hardware.conf:2: camera keys are subdev0 to subdev9"},
             {"[camera]\nsubdev01 = gc5035\n",
              "hardware.conf:2: camera keys are subdev0 to subdev9"},
             {"[camera]\nsubdev1 = a\nsubdev1 = b\n", "hardware.conf:3: subdev1 is given twice"},
             {"[camera]\nsubdev1 = -EFOO\n", "hardware.conf:2: a sub-device answers "}});
}

// The state's version moves with what the hardware holds, and only with it: a view may keep
// what it drew of a version.
TEST(ModelState, VersionChangesWithTheStateOnly) {
    Board board("leds", "[leds]\ncount = 2\n");
    ASSERT_NE(board.model, nullptr) << board.error;
    const struct {
        std::string path, bytes;
        bool changes;
    } cases[] = {
            {kLed + "set_color", "1 ff0000", true},
            {kLed + "set_color", "1 ff0000", true},   // a store is a change, as sysfs sees it
            {kLed + "set_color", "7 ff0000", false},  // refused
            {kLed + "get_color", "1", false},         // selects what a read shows
            {kLed + "set_brightness", "0 10", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.bytes);
        const uint64_t before = board.model->snapshot()->version;
        board.nodes.write(c.path, c.bytes);
        const std::shared_ptr<const ModelState> after = board.model->snapshot();
        EXPECT_EQ(after->version != before, c.changes);
        EXPECT_EQ(board.model->snapshot()->version, after->version);  // asking changes nothing
    }
    // A snapshot is a copy: the state it showed stays as it was.
    const std::shared_ptr<const ModelState> kept = board.model->snapshot();
    board.nodes.write(kLed + "set_color", "0 00ff00");
    EXPECT_EQ(stateText("leds", *kept).rfind("led 0 color 000000 brightness 16\n", 0), 0u);
    EXPECT_EQ(board.stateText().rfind("led 0 color 00ff00 brightness 16\n", 0), 0u);
    // The texts kept per version follow each change.
    StateTexts texts;
    EXPECT_EQ(texts.text("leds", *kept), stateText("leds", *kept));
    EXPECT_EQ(texts.text("leds", *board.model->snapshot()), board.stateText());
    board.nodes.write(kLed + "set_color", "1 0000ff");
    EXPECT_EQ(texts.text("leds", *board.model->snapshot()), board.stateText());
    EXPECT_NE(board.stateText(), stateText("leds", *kept));
}

// The radio key chip's section is checked at the board's start, as the chip reads it.
TEST(RadioKeyModel, BoardFileMistakesAreRefused) {
    expectRefused("radiokey", {{"[radiokey]\nrssi = -40\n", "hardware.conf:2: "},
                               {"[radiokey]\nrssi_dbm = 5\n", "hardware.conf:2: "},
                               {"[radiokey]\ninit_delay_ms = 60001\n", "hardware.conf:2: "},
                               {"[radiokey]\nchip_status = x\n", "hardware.conf:2: "}});
    EXPECT_EQ(Board("radiokey", "[leds]\n").model, nullptr);  // no section: no chip
}

// `key V1 V2 V3 [RSSI]` is one datagram to the chip's socket, in the form the chip reads.
TEST(RadioKeyModel, KeySendsOneDatagramToTheChip) {
    TraceFile run;
    Board board("radiokey", "[radiokey]\nrssi_dbm = -70\nchip_status = 3\n", run.dir());
    ASSERT_NE(board.model, nullptr) << board.error;
    const std::string path = run.dir() + "/radiokey.sock";
    EXPECT_EQ(board.model->control({"key", "1", "2", "3"})
                      .rfind("error: key: cannot send to " + path + ": ", 0),
              0u);  // no chip bound yet
    int chip = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bindUnix(chip, path), 0);
    const struct {
        std::vector<std::string> args;
        std::string answer, datagram;
    } cases[] = {
            {{"key", "1", "2", "3", "-40"}, "ok\n", "key 1 2 3 -40"},
            {{"key", "0x10", "-1", "2147483647"}, "ok\n", "key 16 -1 2147483647"},
            {{"key", "1", "2"}, "error: usage: key V1 V2 V3 [RSSI]\n", ""},
            {{"key", "1", "2", "x"}, "error: key: 'x' is not a 32-bit integer\n", ""},
            {{"key", "1", "2", "2147483648"},
             "error: key: '2147483648' is not a 32-bit integer\n",
             ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(board.model->control(c.args), c.answer);
        char buf[256];
        const ssize_t n = recv(chip, buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n)), c.datagram);
    }
    close(chip);
    unlink(path.c_str());
    EXPECT_EQ(board.stateText(),
              "chip_status=3 rssi_dbm=-70 init_delay_ms=0 reset_delay_ms=0 keys_sent=2 "
              "last_key=\"key 16 -1 2147483647\"\n");
}

}  // namespace
}  // namespace emu
}  // namespace qvhw
