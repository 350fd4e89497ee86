// End to end: a board's readiness as a client meets it. While the daemon holds its start-up
// for the Zigbee probe the tools say what they wait for and give up when told; the board
// says when it has booted; where no board runs they fail at once.
#include <regex>
#include <string>
#include <vector>

#include "Board.h"

namespace {

using namespace qvhw::e2e;

BoardRecipe silentCoprocessor() {
    BoardRecipe recipe;
    recipe.hardware = "[zigbee]\nbehaviour = absent\n";
    recipe.waitForBoot = false;
    return recipe;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A silent coprocessor holds the daemon's start-up for some 812 s of its first step: a
// tool that calls a service says what it waits for, and gives up after --timeout.
TEST(Boot, AClientOfAHeldBoardSaysWhatItWaitsFor) {
    Board board(silentCoprocessor());
    // The service manager answers `check` while the daemon holds its services.
    ASSERT_TRUE(board.start({"com.qv.shell.IShellService"}));
    ASSERT_TRUE(board.waitForTrace("uart daemon->ncp 1a c0 38 bc 7e")) << board.diagnostics();

    const std::regex waiting(
            "qvhwctl: waiting for the board in .*: qvhwd holds start-up for the Zigbee probe: "
            "reset, attempt 1 of 4, [0-9]+ s of at most 812 s \\(waiting at most 1 s; --timeout "
            "S to change\\)\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
            {{"--timeout", "1", "list"}, 20},
            {{"--timeout", "1", "hwinfo"}, 1},
            {{"--timeout=1", "shell", "echo", "hi"}, 1},
            {{"--timeout", "1", "call", "com.qv.shell.IShellService", "1", "s16", "true"}, 20},
            {{"wait-for-board", "--timeout", "1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() > 2 ? 2 : 0]);
        const Result r = board.ctl(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // Nothing half-answered: no service listed without its descriptor.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_search(r.err, waiting)) << r.err;
        EXPECT_TRUE(contains(r.err,
                             "has not finished booting after 1 s: qvhwd holds start-up "
                             "for the Zigbee probe: reset, attempt 1 of 4"))
                << r.err;
        EXPECT_TRUE(contains(r.err, "--timeout S")) << r.err;
    }
    // The properties and the service manager's own answers are there meanwhile.
    EXPECT_EQ(board.ctl({"getprop", "sys.boot_completed", "0"}).out, "0\n");
    EXPECT_EQ(board.ctl({"check", "com.qv.shell.IShellService"}).out,
              "Service com.qv.shell.IShellService: found\n");
    EXPECT_TRUE(board.trace("board", "booted").empty());
    EXPECT_TRUE(board.stopCleanly());
}

// The log's time stamp, "MM-DD HH:MM:SS.mmm" at the line's start, in seconds of the day.
double logSeconds(const std::string& line) {
    const int h = std::stoi(line.substr(6, 2)), m = std::stoi(line.substr(9, 2));
    return h * 3600 + m * 60 + std::stod(line.substr(12, 6));
}

// wait-for-board returns once the probe has given up and the services answer; the board
// has set sys.boot_completed, qvhwemu has said how the probe ended, in the same figure as
// the daemon's log clock, and a board that has stopped is no board.
TEST(Boot, WaitForBoardReturnsOnceTheServicesAnswer) {
    Board board(silentCoprocessor());
    // 812 s of the daemon's clock in about 8 s.
    ASSERT_TRUE(board.start({}, {"--time-rate", "100"}));
    const Result waited = board.ctl({"wait-for-board", "--timeout", "120"});
    EXPECT_EQ(waited.exitCode, 0) << waited.err;
    EXPECT_TRUE(contains(waited.err, ": qvhwd holds start-up for the Zigbee probe: reset, attempt"))
            << waited.err;
    EXPECT_EQ(board.log(" zigbee_check: zigbee not exist").size(), 1u) << board.diagnostics();
    EXPECT_EQ(board.ctl({"getprop", "sys.boot_completed"}).out, "1\n");
    EXPECT_EQ(board.trace("board", "booted").size(), 1u);
    const Result shell = board.ctl({"shell", "echo", "hi"});
    EXPECT_EQ(shell.out, "hi\n") << shell.err;
    EXPECT_EQ(shell.err, "");
    EXPECT_EQ(board.ctl({"wait-for-board"}).exitCode, 0);

    // The last word, in the daemon's clock: the seconds between the probe's first and last
    // log lines, as the log stamps them. (qvhwemu says it at its next redraw.)
    ASSERT_TRUE(board.waitForLog(" qvhwemu : qvhwd's Zigbee probe gave up after"))
            << board.diagnostics();
    std::smatch word;
    const std::string output = board.output();
    ASSERT_TRUE(std::regex_search(
            output, word,
            std::regex("qvhwemu: qvhwd's Zigbee probe gave up after ([0-9]+) s: 4 reset attempts "
                       "were not answered \\(the daemon's clock\\); "
                       "ro.vendor.zigbee.info=exist=0;COOID=0000;version=0.0.0; start-up goes on")))
            << output;
    const std::vector<std::string> begin = board.log(" zigbee_check: zigbee_check_module begin");
    const std::vector<std::string> end = board.log(" zigbee_check: set property -> ");
    ASSERT_EQ(begin.size(), 1u);
    ASSERT_EQ(end.size(), 1u);
    const double logged = logSeconds(end[0]) - logSeconds(begin[0]);
    EXPECT_NEAR(std::stod(word[1]), logged, 3.0) << begin[0] << "\n" << end[0];
    EXPECT_EQ(board.log(" qvhwemu : qvhwd's Zigbee probe gave up after").size(), 1u);

    ASSERT_TRUE(board.stopCleanly());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"getprop", "sys.boot_completed"},
          {"wait-for-board"},
          {"list"}}) {
        const Result r = board.ctl(args);
        EXPECT_NE(r.exitCode, 0) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_TRUE(contains(r.err, "no board runs in " + board.runDir())) << r.err;
    }
}

}  // namespace
