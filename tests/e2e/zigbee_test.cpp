// End to end: the daemon's Zigbee probe at start-up against the board's simulated
// coprocessor, through qvhwctl, the log and the trace.
#include <regex>
#include <string>
#include <vector>

#include "Board.h"

namespace {

using namespace qvhw::e2e;

// The radio key service registers after the probe: once it is there, the probe is done.
const std::vector<std::string> kAfterProbe = {"com.qv.shell.IShellService", "radiokey_service"};

// What the coprocessor received, record after record ("1a c0 38 ...").
std::string lineBytes(const Board& board) {
    std::string all;
    for (const TraceRecord& r : board.trace("uart", "daemon->ncp")) {
        all += (all.empty() ? "" : " ") + r.details;
    }
    return all;
}

// The probe's own log lines (tag zigbee_check), message text only.
std::vector<std::string> probeLog(const Board& board) {
    std::vector<std::string> out;
    for (const std::string& line : board.log(" zigbee_check: ")) {
        out.push_back(line.substr(line.find(" zigbee_check: ") + 15));
    }
    return out;
}

const char kFirstAttemptStream[] =
        "1a c0 38 bc 7e 80 70 78 7e 00 42 21 a8 53 dd 4f 7e 81 60 59 7e "
        "7d 31 43 21 57 54 39 51 2b 7e 82 50 3a 7e";

TEST(ZigbeeProbe, DemoBoardFindsItsCoprocessor) {
    Board board;
    ASSERT_TRUE(board.start(kAfterProbe));
    const Result r = board.ctl({"getprop", "ro.vendor.zigbee.info"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "exist=1;COOID=1002;version=7.2.5\n");
    EXPECT_EQ(lineBytes(board), kFirstAttemptStream);
    EXPECT_EQ(
            probeLog(board),
            (std::vector<std::string>{"zigbee_check_module begin", "Ncp reset success.",
                                      "Ncp set version success.", "COO manuId:1002, version:7.2.5.",
                                      "set property -> exist=1;COOID=1002;version=7.2.5"}))
            << board.diagnostics();
    // qvhwemu showed the probe holding start-up: the step, the attempt, its time so far
    // and the longest it can take.
    EXPECT_TRUE(std::regex_search(
            board.output(),
            std::regex("qvhwd holds start-up for the Zigbee probe: reset, attempt 1 of 4, [0-9]+ "
                       "s of at most 812 s\n")))
            << board.output();
    const Result state = board.ctl({"sim", "zigbee"});
    EXPECT_EQ(state.out.rfind("behaviour=present resets=1 versions=1 getxncpinfos=1 acks=3 "
                              "naks_sent=0 ",
                              0),
              0u)
            << state.out;
    EXPECT_TRUE(board.stopCleanly());
}

struct ProbeCase {
    const char* name;
    std::string hardware;
    const char* timeRate;
    std::string info;
    std::vector<std::string> log;
    std::string bytes;
};

TEST(ZigbeeProbe, CoprocessorBehaviours) {
    const std::string notThere = "exist=0;COOID=0000;version=0.0.0";
    const ProbeCase cases[] = {
            // 812 faked seconds of reset attempts, under a second of real time.
            {"absent",
             "[zigbee]\nbehaviour = absent\n",
             "1000",
             notThere,
             {"zigbee_check_module begin", "Ncp reset error.", "zigbee not exist",
              "set property -> " + notThere},
             "1a c0 38 bc 7e 1a c0 38 bc 7e 1a c0 38 bc 7e 1a c0 38 bc 7e"},
            {"answers reset and version only",
             "[zigbee]\nbehaviour = reset-version\n",
             "10",
             notThere,
             {"zigbee_check_module begin", "Ncp reset success.", "Ncp set version success.",
              "COO error.", "zigbee not exist", "set property -> " + notThere},
             "1a c0 38 bc 7e 80 70 78 7e 00 42 21 a8 53 dd 4f 7e 81 60 59 7e "
             "7d 31 43 21 57 54 39 51 2b 7e"},
            {"ACK ahead of each answer, the board's own id",
             "[zigbee]\nbehaviour = ack-first\nmanufacturer_id = 0x10cc\nversion_number = "
             "0x1234\n",
             "10",
             "exist=1;COOID=10cc;version=1.2.52",
             {"zigbee_check_module begin", "Ncp reset success.", "Ncp set version success.",
              "COO manuId:10cc, version:1.2.52.",
              "set property -> exist=1;COOID=10cc;version=1.2.52"},
             kFirstAttemptStream},
            {"short answer",
             "[zigbee]\nbehaviour = short\n",
             "10",
             "exist=1;COOID=1002;version=0.0.0",
             {"zigbee_check_module begin", "Ncp reset success.", "Ncp set version success.",
              "COO manuId:1002, version:0.0.0.",
              "set property -> exist=1;COOID=1002;version=0.0.0"},
             kFirstAttemptStream},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        BoardRecipe recipe;
        recipe.hardware = c.hardware;
        Board board(recipe);
        ASSERT_TRUE(board.start(kAfterProbe, {"--time-rate", c.timeRate}));
        EXPECT_EQ(board.ctl({"getprop", "ro.vendor.zigbee.info"}).out, c.info + "\n");
        EXPECT_EQ(probeLog(board), c.log) << board.diagnostics();
        EXPECT_EQ(lineBytes(board), c.bytes);
        EXPECT_TRUE(board.stopCleanly());
    }
}

// While the probe holds start-up, the registered services do not answer yet: a call waits
// for the daemon's pool, which starts once the probe has ended.
TEST(ZigbeeProbe, ServicesAnswerOnlyAfterTheProbe) {
    BoardRecipe recipe;
    recipe.hardware = "[zigbee]\nbehaviour = absent\n";
    recipe.waitForBoot = false;
    Board board(recipe);
    // 812 faked seconds of reset attempts, about 8 s of real time.
    ASSERT_TRUE(board.start({"com.qv.shell.IShellService"}, {"--time-rate", "100"}));
    Result r = board.ctl({"call", "com.qv.shell.IShellService", "1", "s16", "echo hi"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("'h.i."), std::string::npos) << r.out;
    EXPECT_EQ(board.log(" zigbee_check: zigbee not exist").size(), 1u)
            << "answered before the probe ended\n"
            << board.diagnostics();
    EXPECT_TRUE(board.stopCleanly());
}

// A board without the section has no /dev/ttyS3: the set-up fails at once.
TEST(ZigbeeProbe, BoardWithoutCoprocessorPort) {
    const std::string notThere = "exist=0;COOID=0000;version=0.0.0";
    BoardRecipe recipe;
    recipe.removedSections = {"zigbee"};
    Board board(recipe);
    ASSERT_TRUE(board.start(kAfterProbe));
    EXPECT_EQ(board.ctl({"getprop", "ro.vendor.zigbee.info"}).out, notThere + "\n");
    EXPECT_EQ(probeLog(board), (std::vector<std::string>{"zigbee_check_module begin",
                                                         "ezspSetupSerialPort init error.",
                                                         "set property -> " + notThere}));
    // The set-up's own message goes to the daemon's standard output, which qvhwemu copies
    // into the log as it comes: it may land after the property is set.
    EXPECT_TRUE(board.waitForLog("Serial port open failed:No such file or directory"))
            << board.diagnostics();
    EXPECT_TRUE(board.trace("uart").empty());
    EXPECT_TRUE(board.stopCleanly());
}

TEST(ZigbeeProbe, GateOffLeavesPortAndPropertyAlone) {
    for (const char* gate : {"false", "TRUE"}) {
        SCOPED_TRACE(gate);
        BoardRecipe recipe;
        recipe.props = {std::string("ro.vendor.zigbee_check_enable=") + gate};
        Board board(recipe);
        ASSERT_TRUE(board.start(kAfterProbe));
        EXPECT_EQ(board.ctl({"getprop", "ro.vendor.zigbee.info"}).out, "\n");
        EXPECT_EQ(probeLog(board),
                  std::vector<std::string>{"zigbee_check_module skip check zigbee"});
        EXPECT_TRUE(board.trace("uart").empty());
        // A switch that is neither true nor false is run as written, but named at start.
        const std::string warning = "qvhwemu: warning: " + board.boardDir() +
                                    "/build.prop:11: ro.vendor.zigbee_check_enable is 'TRUE', "
                                    "which the daemon reads as false (only 'true' is true)\n";
        EXPECT_EQ(board.output().find(warning) != std::string::npos, std::string(gate) == "TRUE")
                << board.output();
        EXPECT_TRUE(board.stopCleanly());
    }
}

}  // namespace
