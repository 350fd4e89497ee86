// End-to-end tests of the RGB LED service on simulated boards: the node texts of every
// operation, the query exchange, the client callback and concurrent clients, all checked
// in the LED driver's trace (effect files: leds_effect_test.cpp).
#include <algorithm>
#include <cstdint>
#include <thread>

#include "leds_helpers.h"

namespace qvhw {
namespace e2e {
namespace {

using namespace leds;

using LedNodeTexts = LedBoard;
using LedQueryExchange = LedBoard;
using LedVerbs = LedBoard;

// With a folder for the output of watching clients.
class LedCallback : public LedBoard {
  protected:
    TempDir mDir;
};

// ---------------------------------------------------------------------------------------
// Node texts

struct NodeTextCase {
    // Printed with a failing check, so a failure names its row.
    const char* what;
    // Transaction number of the operation, passed to `qvhwctl call` as text.
    std::string code;
    std::vector<std::string> args;
    // The first word is the exception code, 0 for none; the second is the operation's own result,
    // so {0, 1} reads as "no exception, true".
    std::vector<uint32_t> reply;
    std::vector<std::string> records;
};

// Rows run in order on one board: the queries read back what earlier rows set.
TEST_F(LedNodeTexts, EachOperationWritesExactlyItsTexts) {
    const NodeTextCase cases[] = {
            {"colour", "1", i32s({10, 255}), {0, 1}, {w("set_color", "a ff")}},
            {"negative values as 32-bit patterns, which the driver refuses: false",
             "1",
             i32s({-2, -1}),
             {0, 0},
             {refused("set_color", "fffffffe ffffffff")}},
            {"brightness zero", "2", i32s({0, 0}), {0, 1}, {w("set_brightness", "0 0")}},
            {"brightness", "2", i32s({26, 100}), {0, 1}, {w("set_brightness", "1a 64")}},
            {"standby effect",
             "7",
             i32s({1, 2, 255, 100, 15, 300}),
             {0, 1},
             {w("standby_effect", "1 2 ff 64 15 12c")}},
            {"standby cont is signed decimal",
             "7",
             i32s({3, 1, 16, 255, -5, 0}),
             {0, 1},
             {w("standby_effect", "3 1 10 ff -5 0")}},
            {"list: colour then brightness, id by id",
             "8",
             i32s({2, 1, 2, 255, 100}),
             {0, 1},
             {w("set_color", "1 ff"), w("set_brightness", "1 64"), w("set_color", "2 ff"),
              w("set_brightness", "2 64")}},
            {"empty list", "8", i32s({0, 255, 100}), {0, 0}, {}},
            {"stop", "4", {}, {0, 1}, {w("xml_effect_trans_state", "2")}},
            {"query colour",
             "6",
             i32s({10}),
             {0, 255},
             {w("get_color", "a"), r("get_color", "ff\\n")}},
            {"query brightness",
             "5",
             i32s({26}),
             {0, 100},
             {w("get_brightness", "1a"), r("get_brightness", "64\\n")}},
    };
    for (const NodeTextCase& c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = traceMark(board());
        Result result = call(board(), c.code, c.args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(replyWords(result.out), c.reply) << result.out;
        EXPECT_EQ(ledRecords(board(), mark), c.records);
    }
    // The driver holds what the accepted texts said.
    std::vector<std::string> state = lines(board().ctl({"sim", "leds"}).out);
    for (const char* line : {"led 1 color 0000ff brightness 100", "led a color 0000ff brightness 0",
                             "led 1a color 000000 brightness 100",
                             "standby id 3 type 1 color 000010 brightness 255 cont -5 val 0"}) {
        EXPECT_NE(std::find(state.begin(), state.end(), line), state.end()) << line;
    }
    EXPECT_TRUE(board().waitForLog("setRgbColor:id=10,reg=255"));
    EXPECT_TRUE(
            board().waitForLog("setRgbEffect:id=3,type=1,color=16,brightness=255,cont=-5,val=0"));
    EXPECT_EQ(logCount(board(), "setLedList:id="), 2u);
    EXPECT_TRUE(board().waitForLog("getRgbBrightness:id=26,reg=0x64"));
    EXPECT_EQ(logCount(board(),
                       "write file /sys/class/rgbled/set_color failed: Invalid argument "
                       "(errno 22)"),
              1u);
}

// One node is missing per row, while the others stay usable, so a row shows both the result of the
// failure and the writes that still go through.
struct MissingNodeCase {
    const char* node;  // unplugged for this row
    std::string code;
    std::vector<std::string> args;
    std::vector<uint32_t> reply;
    // Counted as an increase over the row's start. A list of two ids opens the missing node once
    // per id, giving 2.
    size_t failedOpens;  // "open file ... failed!" lines for that node
    std::vector<std::string> records;
};

TEST_F(LedNodeTexts, ANodeThatCannotBeOpenedGivesAFalseResultAndALogLine) {
    const MissingNodeCase cases[] = {
            {"set_color", "1", i32s({10, 255}), {0, 0}, 1, {}},
            {"set_brightness", "2", i32s({10, 255}), {0, 0}, 1, {}},
            {"standby_effect", "7", i32s({1, 2, 3, 4, 5, 6}), {0, 0}, 1, {}},
            {"xml_effect_trans_state", "4", {}, {0, 0}, 1, {}},
            // The exchange ends at its failed id write; the fixed no-value 0 comes back.
            {"get_color", "6", i32s({10}), {0, 0}, 1, {}},
            {"get_brightness", "5", i32s({10}), {0, 0}, 1, {}},
            // Only the last brightness write decides a list's result.
            {"set_color",
             "8",
             i32s({2, 1, 2, 255, 100}),
             {0, 1},
             2,
             {w("set_brightness", "1 64"), w("set_brightness", "2 64")}},
            {"set_brightness",
             "8",
             i32s({2, 1, 2, 255, 100}),
             {0, 0},
             2,
             {w("set_color", "1 ff"), w("set_color", "2 ff")}},
    };
    for (const MissingNodeCase& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " code " + c.code);
        ASSERT_EQ(board().ctl({"sim", "leds", "unplug", c.node}).exitCode, 0);
        std::string failed = std::string("open file ") + kDir + c.node + " failed!";
        size_t before = logCount(board(), failed);
        size_t mark = traceMark(board());
        Result result = call(board(), c.code, c.args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(replyWords(result.out), c.reply) << result.out;
        EXPECT_EQ(logCount(board(), failed) - before, c.failedOpens);
        EXPECT_EQ(ledRecords(board(), mark), c.records);
        ASSERT_EQ(board().ctl({"sim", "leds", "plug", c.node}).exitCode, 0);
    }
}

// ---------------------------------------------------------------------------------------
// The query exchange

struct AnswerCase {
    // %x and %X are replaced by the stored colour in lower or upper case hexadecimal. The doubled
    // backslash leaves a backslash and an n in the argument, which the driver's answer shows as a
    // newline.
    const char* answer;  // what the driver's get_color shows (`sim leds answer`)
    uint32_t value;      // the int32 the service returns
    // The whole answer as the trace prints it, including what follows the token the service uses.
    const char* readBytes;
};

TEST_F(LedQueryExchange, ReadsTheFirstTokenAsAHexScan) {
    ASSERT_EQ(replyWords(call(board(), "1", i32s({10, 255})).out), (std::vector<uint32_t>{0, 1}));
    const AnswerCase cases[] = {
            {"%x\\n", 255, "ff\\n"},
            {"0x%X", 255, "0xFF"},
            {"  %x second word\\n", 255, "  ff second word\\n"},
            {"%x\\nff00", 255, "ff\\nff00"},
            {"ffffffff", 0xffffffff, "ffffffff"},
            {"-1", 0xffffffff, "-1"},
            {"12ab!", 0x12ab, "12ab!"},
            // The token is cut at 11 characters; the low 32 bits of 0x123456789ab.
            {"123456789abcdef", 0x456789ab, "123456789abcdef"},
            // No token, or no hexadecimal digit: always the same 0.
            {"", 0, ""},
            {"\\n", 0, "\\n"},
            {"zz", 0, "zz"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.answer);
        ASSERT_EQ(board().ctl({"sim", "leds", "answer", c.answer}).exitCode, 0);
        size_t mark = traceMark(board());
        Result result = call(board(), "6", i32s({10}));
        EXPECT_EQ(replyWords(result.out), (std::vector<uint32_t>{0, c.value})) << result.out;
        EXPECT_EQ(ledRecords(board(), mark),
                  (std::vector<std::string>{w("get_color", "a"), r("get_color", c.readBytes)}));
    }
}

// ---------------------------------------------------------------------------------------
// The callback

struct NoticeCase {
    std::string code;
    std::vector<std::string> args;
    const char* withClient;  // logged with a registered client
    const char* without;     // logged without one
    // Does not depend on the arguments: the rows with 10, 255 and with 999, -7 both expect 64.
    int value;               // sent to onValueChange
};

// The row with id 999 lies beyond the board's 32 LEDs, and its notice is expected all the same.
// Queries notify too, not just setters. Both loops of the test below walk this table, first
// without a client and then with one.
const NoticeCase kNotices[] = {
        {"1", i32s({10, 255}), "entery setRgbColor  RgbLedsService : 63",
         "entery setRgbColor  RgbLedsService : 66 +++++++++++++++++", 64},
        {"1", i32s({999, -7}), "entery setRgbColor  RgbLedsService : 63",
         "entery setRgbColor  RgbLedsService : 66 +++++++++++++++++", 64},
        {"2", i32s({3, 5}), "entery setRgbBrightness  RgbLedsService : 81",
         "entery setRgbBrightness  RgbLedsService : 84 f+++++++++++++++++", 82},
        {"6", i32s({10}), "entery getRgbColor  RgbLedsService : 100",
         "entery getRgbColor  RgbLedsService : 103 +++++++++++++", 101},
        {"5", i32s({3}), "entery getRgbBrightness  RgbLedsService : 120",
         "entery getRgbBrightness  RgbLedsService : 123  +++++++", 124},
};

// Exact log lines (not prefixes): the "with" line is a prefix of the "without" one.
size_t exactLogCount(const Board& board, const std::string& message) {
    size_t n = 0;
    for (const std::string& line : board.log(message)) {
        // The length test has to come first: for a shorter line the unsigned subtraction would
        // wrap to a huge position and compare() would throw std::out_of_range.
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            ++n;
        }
    }
    return n;
}

TEST_F(LedCallback, NoticesCarryFixedValuesOnlyToARegisteredClient) {
    for (const NoticeCase& c : kNotices) {
        size_t before = exactLogCount(board(), c.without);
        call(board(), c.code, c.args);
        EXPECT_EQ(exactLogCount(board(), c.without), before + 1) << c.without;
    }
    Watcher watcher(board(), mDir, "a");
    ASSERT_TRUE(watcher.waitRegistered());
    EXPECT_EQ(exactLogCount(board(), "entery registerRgbLedsCallbacks  RgbLedsService : 191"), 1u);
    EXPECT_EQ(logCount(board(), "already exist"), 0u);

    std::vector<std::string> expected = {"watching"};
    for (const NoticeCase& c : kNotices) {
        size_t before = exactLogCount(board(), c.withClient);
        call(board(), c.code, c.args);
        EXPECT_EQ(exactLogCount(board(), c.withClient), before + 1) << c.withClient;
        expected.push_back("onValueChange " + std::to_string(c.value));
        // The other operations in between send nothing.
        call(board(), "4");
        call(board(), "7", i32s({1, 2, 3, 4, 5, 6}));
        call(board(), "8", i32s({1, 1, 2, 3}));
        call(board(), "3", {"s16", "/vendor/etc/leds/none.xml"});
    }
    // Even when the node cannot be opened.
    ASSERT_EQ(board().ctl({"sim", "leds", "unplug", "set_color"}).exitCode, 0);
    call(board(), "1", i32s({1, 1}));
    expected.push_back("onValueChange 64");
    EXPECT_TRUE(watcher.waitForLines(expected.size()));
    EXPECT_EQ(watcher.lines(), expected);
}

TEST_F(LedCallback, ASecondRegistrationReplacesTheFirst) {
    Watcher first(board(), mDir, "first");
    ASSERT_TRUE(first.waitRegistered());
    call(board(), "1", i32s({1, 1}));
    ASSERT_TRUE(first.waitForLines(2));
    Watcher second(board(), mDir, "second");
    ASSERT_TRUE(second.waitRegistered());
    // The tool says what it does to the first client, and what the values it prints mean.
    EXPECT_EQ(second.errLines(),
              (std::vector<std::string>{
                      "qvhwctl: led watch: the LED service keeps one callback: this one replaces "
                      "the one registered now (the app that registered it hears nothing until it "
                      "registers again)",
                      "qvhwctl: led watch: notice values: 64 setRgbColor (set-color), 82 "
                      "setRgbBrightness (set-brightness), 101 getRgbColor (get-color), 124 "
                      "getRgbBrightness (get-brightness); the other operations send none"}));
    EXPECT_EQ(logCount(board(), "registerRgbLedsCallbacks  already exist : 189"), 1u);
    EXPECT_EQ(logCount(board(), "entery registerRgbLedsCallbacks  RgbLedsService : 191"), 2u);
    call(board(), "2", i32s({1, 1}));
    ASSERT_TRUE(second.waitForLines(2));
    EXPECT_EQ(second.lines(), (std::vector<std::string>{"watching", "onValueChange 82"}));
    // A notice to the first client would have been sent before the second one's.
    EXPECT_FALSE(first.waitForLines(3, 300));
    EXPECT_EQ(first.lines(), (std::vector<std::string>{"watching", "onValueChange 64"}));
}

TEST_F(LedCallback, NullArgumentsAreRefusedAndLeaveTheRegistration) {
    Watcher watcher(board(), mDir, "a");
    ASSERT_TRUE(watcher.waitRegistered());
    const std::pair<const char*, std::vector<std::string>> nulls[] = {
            {"9", {"null"}},              // the callback binder
            {"3", i32s({-1})},            // the effect path
            {"8", i32s({-1, 255, 100})},  // the id list
    };
    size_t mark = traceMark(board());
    for (const auto& [code, args] : nulls) {
        SCOPED_TRACE(code);
        Result result = call(board(), code, args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<uint32_t> words = replyWords(result.out);
        ASSERT_FALSE(words.empty()) << result.out;
        EXPECT_EQ(words[0], kExNullPointer) << result.out;
    }
    EXPECT_EQ(ledRecords(board(), mark), std::vector<std::string>{});
    EXPECT_EQ(logCount(board(), "RgbLedsService : 191"), 1u);
    call(board(), "1", i32s({1, 1}));
    EXPECT_TRUE(watcher.waitForLines(2));
    EXPECT_EQ(watcher.lines(), (std::vector<std::string>{"watching", "onValueChange 64"}));
}

TEST_F(LedCallback, ADeadClientsFailingNoticeIsIgnored) {
    Watcher gone(board(), mDir, "gone");
    ASSERT_TRUE(gone.waitRegistered());
    gone.kill(SIGKILL);
    // Its proxy stays registered: the notice is attempted and its failure not reported.
    Result result = call(board(), "1", i32s({10, 255}));
    EXPECT_EQ(replyWords(result.out), (std::vector<uint32_t>{0, 1})) << result.out;
    EXPECT_EQ(exactLogCount(board(), "entery setRgbColor  RgbLedsService : 63"), 1u);
    result = call(board(), "6", i32s({10}));
    EXPECT_EQ(replyWords(result.out), (std::vector<uint32_t>{0, 255})) << result.out;
    Watcher next(board(), mDir, "next");
    ASSERT_TRUE(next.waitRegistered());
    EXPECT_EQ(logCount(board(), "already exist : 189"), 1u);
    call(board(), "2", i32s({10, 1}));
    EXPECT_TRUE(next.waitForLines(2));
    EXPECT_EQ(next.lines(), (std::vector<std::string>{"watching", "onValueChange 82"}));
}

// ---------------------------------------------------------------------------------------
// qvhwctl led

struct VerbCase {
    std::vector<std::string> args;  // after "led"
    int exitCode;
    // The complete standard output. It is empty for rows with exit code 2, whose complaint does
    // not go to this stream.
    const char* out;
    std::vector<std::string> records;
};

// Rows run in order on one board: the reads see what the rows before them set.
TEST_F(LedVerbs, EachVerbCallsItsOperation) {
    const VerbCase cases[] = {
            {{"set-color", "10", "0xff"}, 0, "result: true\n", {w("set_color", "a ff")}},
            {{"set-brightness", "10", "100"}, 0, "result: true\n", {w("set_brightness", "a 64")}},
            {{"get-color", "10"},
             0,
             "color: 0xff (255)\n",
             {w("get_color", "a"), r("get_color", "ff\\n")}},
            {{"get-brightness", "10"},
             0,
             "brightness: 0x64 (100)\n",
             {w("get_brightness", "a"), r("get_brightness", "64\\n")}},
            {{"set-list", "1,2", "0x00ff00", "7"},
             0,
             "result: true\n",
             {w("set_color", "1 ff00"), w("set_brightness", "1 7"), w("set_color", "2 ff00"),
              w("set_brightness", "2 7")}},
            {{"set-list", "", "1", "1"}, 3, "result: false\n", {}},
            {{"standby", "1", "2", "0xff", "100", "-5", "300"},
             0,
             "result: 1\n",
             {w("standby_effect", "1 2 ff 64 -5 12c")}},
            // What the driver refuses (no LED 99, a brightness above its 255, a colour
            // above 24 bits) answers false (0), and a list's last refused brightness too.
            {{"set-color", "99", "0xff"}, 3, "result: false\n", {refused("set_color", "63 ff")}},
            {{"set-brightness", "0", "300"},
             3,
             "result: false\n",
             {refused("set_brightness", "0 12c")}},
            {{"set-color", "0", "0x1ffffff"},
             3,
             "result: false\n",
             {refused("set_color", "0 1ffffff")}},
            {{"set-list", "1,99", "0xff", "7"},
             3,
             "result: false\n",
             {w("set_color", "1 ff"), w("set_brightness", "1 7"), refused("set_color", "63 ff"),
              refused("set_brightness", "63 7")}},
            {{"standby", "99", "2", "0xff", "100", "-5", "300"},
             3,
             "result: 0\n",
             {refused("standby_effect", "63 2 ff 64 -5 12c")}},
            // An id the driver refuses is not read back: the node would still show the LED
            // selected before (10, whose colour is 0xff), not LED 99's.
            {{"get-color", "99"}, 0, "color: 0x0 (0)\n", {refused("get_color", "63")}},
            {{"get-brightness", "99"},
             0,
             "brightness: 0x0 (0)\n",
             {refused("get_brightness", "63")}},
            {{"load", "/vendor/etc/leds/none.xml"}, 3, "result: 0\n", {}},
            {{"stop"}, 0, "result: 1\n", {w("xml_effect_trans_state", "2")}},
            {{"set-color", "10", "0x100000000"}, 2, "", {}},
            {{"get-color"}, 2, "", {}},
    };
    for (const VerbCase& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        std::vector<std::string> argv = {"led"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        size_t mark = traceMark(board());
        Result result = board().ctl(argv);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(ledRecords(board(), mark), c.records);
    }
}

// The failure answers: a node the service cannot open makes the setters answer false
// and the effect operations 0, which the verbs print and exit 3 on.
TEST_F(LedVerbs, AFailedNodeWriteExitsThree) {
    const struct {
        const char* node;
        std::vector<std::string> args;  // after "led"
        const char* out;
    } cases[] = {
            {"set_color", {"set-color", "10", "255"}, "result: false\n"},
            {"set_brightness", {"set-brightness", "10", "255"}, "result: false\n"},
            {"standby_effect", {"standby", "1", "2", "3", "4", "5", "6"}, "result: 0\n"},
            {"xml_effect_trans_state", {"stop"}, "result: 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ASSERT_EQ(board().ctl({"sim", "leds", "unplug", c.node}).exitCode, 0);
        std::vector<std::string> argv = {"led"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result result = board().ctl(argv);
        EXPECT_EQ(result.exitCode, 3) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(board().ctl({"sim", "leds", "plug", c.node}).exitCode, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Concurrency

// Several clients at once: the trace never shows another text inside a query exchange or
// inside an effect transfer, and every query answers for its own id.
TEST(LedConcurrency, OverlappingOperationsNeverInterleave) {
    constexpr int kLeds = 8;
    std::string effect = R"(<effect loop="2" interval="50" duration="300">)";
    for (int i = 0; i < kLeds; ++i) {
        effect += "<led id=\"" + std::to_string(i) + "\"><eff s=\"1\">ff00" + std::to_string(i) +
                  "0</eff></led>";
    }
    effect += "</effect>";
    BoardRecipe recipe = ledBoard();
    recipe.files["vendor/etc/leds/t/eight.xml"] = effect;
    Board board(recipe);
    ASSERT_TRUE(board.start({kService}));
    auto colorOf = [](int id) { return 0x010101 * (id + 1); };
    for (int id = 0; id < kLeds; ++id) call(board, "1", i32s({id, colorOf(id)}));
    size_t mark = traceMark(board);

    constexpr int kClients = 6, kRounds = 12;
    std::vector<std::string> failures[kClients];
    // Every call must have been answered: one that failed or was killed for its time
    // (its transaction may still run in the daemon after the trace was read) is named
    // here instead of showing up as a record too few below.
    auto checked = [&](int t, const std::string& code, const std::vector<std::string>& args) {
        Result res = call(board, code, args);
        if (res.exitCode != 0) {
            failures[t].push_back("call " + code + ": exit " + std::to_string(res.exitCode) + ": " +
                                  res.out + res.err);
        }
        return res;
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                int id = (t + k) % kLeds;
                if (t % 3 == 0) {
                    Result res = checked(t, "6", i32s({id}));
                    std::vector<uint32_t> words = replyWords(res.out);
                    if (words != std::vector<uint32_t>{0, static_cast<uint32_t>(colorOf(id))}) {
                        failures[t].push_back("get " + std::to_string(id) + ": " + res.out +
                                              res.err);
                    }
                } else if (t % 3 == 1) {
                    checked(t, "3", {"s16", "/vendor/etc/leds/t/eight.xml"});
                } else {
                    checked(t, "1", i32s({id, colorOf(id)}));
                    if (replyWords(checked(t, "5", i32s({id})).out).size() != 2) {
                        failures[t].push_back("get-brightness " + std::to_string(id) +
                                              ": no reply");
                    }
                }
            }
        });
    }
    for (std::thread& c : clients) c.join();
    for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});

    std::vector<std::string> records = ledRecords(board, mark);
    size_t transfers = 0, queries = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& rec = records[i];
        for (const char* node : {"get_color", "get_brightness"}) {
            if (rec.rfind(std::string("write ") + node + " ", 0) == 0) {
                ++queries;
                ASSERT_LT(i + 1, records.size());
                EXPECT_EQ(records[i + 1].rfind(std::string("read ") + node + " ", 0), 0u)
                        << "query at " << i << " broken by " << records[i + 1];
            }
        }
        if (rec == w("xml_effect_trans_state", "1")) {
            ++transfers;
            ASSERT_LE(i + 4 + kLeds + 1, records.size());
            for (size_t j = i + 1; j < i + 4 + kLeds; ++j) {
                EXPECT_EQ(records[j].rfind("write xml_effect_trans_", 0), 0u)
                        << "transfer at " << i << " broken by " << records[j];
            }
            EXPECT_EQ(records[i + 4 + kLeds], w("xml_effect_trans_state", "0"));
        }
    }
    EXPECT_EQ(transfers, static_cast<size_t>(2 * kRounds));
    EXPECT_EQ(queries, static_cast<size_t>(4 * kRounds));
    EXPECT_TRUE(board.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace qvhw
