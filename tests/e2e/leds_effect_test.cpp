// End-to-end tests of LED effect files on simulated boards: the effect transfer of
// fixture files as the LED driver's trace shows it, and the boot effect.
#include <cstdint>

#include "leds_helpers.h"

namespace qvhw {
namespace e2e {
namespace {

using namespace leds;

// ---------------------------------------------------------------------------------------
// Effect files and the boot effect

const std::string kOpen = R"(<effect loop="2" interval="50" duration="300">)";
// The smallest effect that plays: one LED with one step, sent as "1 ff0000 3". It is built from
// kOpen while the program starts, so kOpen must stay defined above it and the other fixtures.
const std::string kBasic = kOpen + R"(<led id="1"><eff s="3">ff0000</eff></led></effect>)";

// Builds the records expected of an accepted effect: state 1, the three values, the steps in file
// order, state 0. The interval and duration are fixed at kOpen's 50 and 300, so a fixture with
// other values needs its list written out, as the spaced_loop case does.
std::vector<std::string> transfer(const std::vector<std::string>& steps,
                                  const std::string& loop = "2") {
    std::vector<std::string> out = {
            w("xml_effect_trans_state", "1"), w("xml_effect_trans_vals", "loop " + loop),
            w("xml_effect_trans_vals", "interval 50"), w("xml_effect_trans_vals", "duration 300")};
    out.insert(out.end(), steps.begin(), steps.end());
    out.push_back(w("xml_effect_trans_state", "0"));
    return out;
}
// The bytes are the LED id, the text of the eff element and its s value, joined by single spaces.
std::string step(const std::string& bytes) {
    return w("xml_effect_trans_data", bytes);
}

// One effect file and what loading it must leave behind. The xml pointers refer to the constants
// below, which outlive the cases. A null xml leaves the file out, whereas "" creates an empty one.
struct EffectCase {
    const char* name;  // the file /vendor/etc/leds/t/NAME.xml
    const char* xml;   // nullptr: no such file
    // The complete LED records of the load in order, refused writes included. An empty list means
    // that nothing may reach the driver.
    std::vector<std::string> records;
    const char* log;  // a line the transfer logs, or nullptr
};

// Two steps on each of two LEDs, with s values 1 to 4, so a step sent out of order or with the
// wrong LED id shows at once.
const std::string kTwoLeds = kOpen +
                             R"(<led id="1"><eff s="1">ff0000</eff><eff s="2">00ff00</eff></led>)"
                             R"(<led id="2"><eff s="3">0000ff</eff><eff s="4">000000</eff></led>)"
                             "</effect>";
// The text " ab " between the two joining spaces gives "1  ab  3", with two spaces on each side.
const std::string kSpaces = kOpen + R"(<led id="1"><eff s="3"> ab </eff></led></effect>)";
// The references stand for single characters: &#x32; is 2, &#x66; is f and &#x30; is 0, so the
// first step reads "1 ff0000 2". The second shows that &amp; arrives as a plain &.
const std::string kEntities =
        kOpen + R"(<led id="1"><eff s="&#x32;">&#x66;f&#x30;000</eff><eff s="1">x&amp;y</eff>)"
                "</led></effect>";
// CDATA counts as text, and a comment ahead of the text does not hide it.
const std::string kCdata = kOpen + R"(<led id="1"><eff s="1"><![CDATA[00ff00]]></eff>)"
                                   R"(<eff s="2"><!-- note -->0000ff</eff></led></effect>)";
// Three elements give no step: e1 is empty, e2 holds an element instead of text, and the third has
// neither attributes nor text. Only the last is sent, which shows that a skipped one does not end
// the transfer.
const std::string kSkipped =
        kOpen + R"(<led id="1"><eff id="e1" s="1"/><eff id="e2" s="1"><b>ff</b></eff><eff/>)"
                R"(<eff s="1">ff</eff></led></effect>)";
// An empty led and one that holds only a line break: the values and both states are still sent,
// with no data between them.
const std::string kNoSteps = kOpen + R"(<led id="1"/><led id="2">
</led></effect>)";
// The root may have any name, and unknown attributes are passed over. The eff directly under the
// root and LED 3 inside the group are not sent, since only led elements directly under the root
// count; that leaves LED 4.
const std::string kIgnored = R"(<anything loop="2" interval="50" duration="300" x="1">)"
                             R"(<eff s="1">ff</eff><group><led id="3"><eff s="1">ff</eff></led>)"
                             R"(</group><note/><led id="4" colour="x"><other/>)"
                             R"(<eff s="1" extra="y">ff</eff></led></anything>)";
// The step under the led without an id is dropped, and the next led is still sent.
const std::string kNoLedId = kOpen + R"(<led><eff id="a" s="1">ff</eff></led>)"
                                     R"(<led id="2"><eff s="1">ff</eff></led></effect>)";
const std::string kNoS = kOpen + R"(<led id="1"><eff id="b">ff</eff><eff s="2">00ff00</eff>)"
                                 "</led></effect>";
// One of the three values is missing, so the effect is held back as a whole and the driver does
// not even see the opening state.
const std::string kNoInterval = R"(<effect loop="2" duration="300"><led id="1">)"
                                R"(<eff s="1">ff</eff></led></effect>)";
// The value " 2" after the joining space makes "loop  2" with two spaces.
const std::string kSpacedLoop = R"(<effect loop=" 2" interval="50" duration="300"/>)";

// Each case's file as the transfer sends it to the driver.
const EffectCase kEffectCases[] = {
        {"basic", kBasic.c_str(), transfer({step("1 ff0000 3")}), nullptr},
        {"two_leds", kTwoLeds.c_str(),
         transfer({step("1 ff0000 1"), step("1 00ff00 2"), step("2 0000ff 3"), step("2 000000 4")}),
         nullptr},
        // Whitespace is kept, so the driver sees (and refuses) the spaces.
        {"spaces", kSpaces.c_str(), transfer({refused("xml_effect_trans_data", "1  ab  3")}),
         nullptr},
        {"entities", kEntities.c_str(),
         transfer({step("1 ff0000 2"), refused("xml_effect_trans_data", "1 x&y 1")}), nullptr},
        {"cdata_and_comment", kCdata.c_str(), transfer({step("1 00ff00 1"), step("1 0000ff 2")}),
         nullptr},
        {"skipped", kSkipped.c_str(), transfer({step("1 ff 1")}), "eff id =e2 "},
        {"skipped_without_id", kSkipped.c_str(), transfer({step("1 ff 1")}), "eff id =(null) "},
        {"no_steps", kNoSteps.c_str(), transfer({}), nullptr},
        {"ignored_elements", kIgnored.c_str(), transfer({step("4 ff 1")}), nullptr},
        {"led_without_id", kNoLedId.c_str(), transfer({step("2 ff 1")}),
         "eff id =a skipped: no led id"},
        {"eff_without_s", kNoS.c_str(), transfer({step("1 00ff00 2")}),
         "eff id =b skipped: no s value"},
        // A value with a space reaches the driver as it is; the driver then refuses
        // the effect that lacks it.
        {"spaced_loop",
         kSpacedLoop.c_str(),
         {w("xml_effect_trans_state", "1"), refused("xml_effect_trans_vals", "loop  2"),
          w("xml_effect_trans_vals", "interval 50"), w("xml_effect_trans_vals", "duration 300"),
          refused("xml_effect_trans_state", "0")},
         "write file /sys/class/rgbled/xml_effect_trans_vals failed: Invalid argument (errno 22)"},
        // Refused whole, before the "1".
        {"no_interval", kNoInterval.c_str(), {}, "has no interval value, not sent"},
        {"missing", nullptr, {}, "Error opening xml file ."},
        {"malformed", R"(<effect loop="1"><led>)", {}, "Error opening xml file ."},
        {"empty", "", {}, "Error opening xml file ."},
        {"comment_only", "<!-- no effect -->", {}, "Error opening xml file ."},
};

// Tests on an LED board whose /vendor/etc/leds/t/ holds the file of each effect case.
class LedEffectFiles : public BoardTest<LedEffectFiles> {
  public:
    static BoardRecipe recipe() {
        BoardRecipe recipe = ledBoard();
        for (const EffectCase& c : kEffectCases) {
            if (c.xml != nullptr)
                recipe.files[std::string("vendor/etc/leds/t/") + c.name + ".xml"] = c.xml;
        }
        return recipe;
    }
    static std::vector<std::string> services() { return {kService}; }
};

TEST_F(LedEffectFiles, TheTransferSendsTheFileAsWritten) {
    for (const EffectCase& c : kEffectCases) {
        SCOPED_TRACE(c.name);
        size_t logged = c.log ? logCount(board(), c.log) : 0;
        size_t mark = traceMark(board());
        Result result =
                call(board(), "3", {"s16", std::string("/vendor/etc/leds/t/") + c.name + ".xml"});
        EXPECT_EQ(replyWords(result.out), (std::vector<uint32_t>{0, 0})) << result.out;
        EXPECT_EQ(ledRecords(board(), mark), c.records);
        if (c.log) {
            EXPECT_EQ(logCount(board(), c.log), logged + 1) << c.log;
        }
    }
}

TEST_F(LedEffectFiles, TheDriverPlaysTheEffectReceived) {
    call(board(), "3", {"s16", "/vendor/etc/leds/t/two_leds.xml"});
    std::string state = board().ctl({"sim", "leds"}).out;
    EXPECT_NE(state.find("effect playing loop 2 interval 50 duration 300 steps 4\n"
                         "step 1 ff0000 1\nstep 1 00ff00 2\nstep 2 0000ff 3\nstep 2 000000 4\n"),
              std::string::npos)
            << state;
    call(board(), "4");
    EXPECT_NE(board().ctl({"sim", "leds"}).out.find("effect stopped loop 2"), std::string::npos);
}

TEST_F(LedEffectFiles, AFailedStateWriteDoesNotStopTheTransfer) {
    ASSERT_EQ(board().ctl({"sim", "leds", "unplug", "xml_effect_trans_state"}).exitCode, 0);
    size_t mark = traceMark(board());
    call(board(), "3", {"s16", "/vendor/etc/leds/t/basic.xml"});
    // Without the "1" the driver refuses every text, but each one is still sent.
    EXPECT_EQ(ledRecords(board(), mark),
              (std::vector<std::string>{refused("xml_effect_trans_vals", "loop 2"),
                                        refused("xml_effect_trans_vals", "interval 50"),
                                        refused("xml_effect_trans_vals", "duration 300"),
                                        refused("xml_effect_trans_data", "1 ff0000 3")}));
    EXPECT_EQ(board().log("open file /sys/class/rgbled/xml_effect_trans_state failed!").size(), 2u);
}

struct NotAFileCase {
    const char* what;
    std::string path;
};

// A client names any path, and the shell user can make a FIFO where the daemon sees it.
// Whatever is not a regular file is refused at once like a missing file, and a FIFO
// without a writer holds nothing: twenty loads of it later, the other services still
// answer.
TEST_F(LedEffectFiles, APathThatIsNotARegularFileIsRefused) {
    const std::string fifo = shellFifo(board());
    ASSERT_FALSE(fifo.empty());
    auto load = [&](const std::string& path) { return loadAsShell(board(), path); };
    const NotAFileCase cases[] = {
            {"FIFO without a writer", fifo},
            {"directory", board().runDir() + "/binder"},
            {"device node", "/dev/null"},
            {"socket", board().runDir() + "/binder/servicemanager"},
    };
    for (const NotAFileCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t refusals = logCount(board(), "Error opening xml file .");
        const size_t mark = traceMark(board());
        Result result = load(c.path);
        ASSERT_EQ(result.exitCode, 3) << result.err;  // the service answered its failure
        EXPECT_EQ(result.out, "result: 0\n");
        EXPECT_EQ(logCount(board(), "Error opening xml file ."), refusals + 1);
        EXPECT_EQ(ledRecords(board(), mark), std::vector<std::string>{});
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(load(fifo).out, "result: 0\n") << "load " << i;
    Result hwinfo = board().ctl({"hwinfo"});
    EXPECT_EQ(hwinfo.exitCode, 0) << hwinfo.err;
    EXPECT_FALSE(hwinfo.out.empty());
    EXPECT_EQ(board().ctl({"led", "get-color", "1"}).exitCode, 0);
}

// One way of naming the boot effect. The path is expected in the log even when the file is
// missing, because it is logged whether or not the load succeeds.
struct BootCase {
    const char* what;
    std::string base;                // the board the fixture starts from
    std::vector<std::string> props;  // build.prop lines
    const char* path;                // logged by startBootXml
    bool transfer;                   // the boot transfer of kBasic is in the trace
};

TEST(LedBootEffect, PlaysTheFileNamedByThePropertyAtStart) {
    const char* kDefault = "/vendor/etc/leds/wave_fast.xml";
    const BootCase cases[] = {
            {"property",
             "demo",
             {"vendor.boot.led_effect=/vendor/etc/leds/t/boot.xml"},
             "/vendor/etc/leds/t/boot.xml",
             true},
            {"empty property: the default path",
             "demo",
             {"vendor.boot.led_effect="},
             kDefault,
             true},
            {"no property: the default path", "", {}, kDefault, true},
            {"missing file: start-up goes on",
             "demo",
             {"vendor.boot.led_effect=/vendor/etc/leds/t/none.xml"},
             "/vendor/etc/leds/t/none.xml",
             false},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.what);
        BoardRecipe recipe = ledBoard();
        recipe.base = c.base;
        recipe.props = c.props;
        recipe.files["vendor/etc/leds/t/boot.xml"] = kBasic;
        recipe.files["vendor/etc/leds/wave_fast.xml"] = kBasic;
        Board board(recipe);
        ASSERT_TRUE(board.start({kService}));
        EXPECT_EQ(ledRecords(board),
                  c.transfer ? transfer({step("1 ff0000 3")}) : std::vector<std::string>{});
        // The log daemon writes the lines a moment after the daemon sent them.
        EXPECT_TRUE(board.waitForLog(std::string("startBootXml:") + c.path));
        std::vector<std::string> log = board.log("rgbLedsService");
        ASSERT_GE(log.size(), 2u);
        EXPECT_NE(log[0].find("RgbLedsSevice begin"), std::string::npos) << log[0];
        EXPECT_NE(log[1].find(std::string("startBootXml:") + c.path), std::string::npos) << log[1];
        EXPECT_EQ(logCount(board, "Error opening xml file ."), c.transfer ? 0u : 1u);
        EXPECT_TRUE(board.stopCleanly());
    }
}

// The demo board as it is: its wave plays from start-up on.
TEST(LedBootEffect, TheDemoBoardPlaysItsWave) {
    // No ledBoard spec here: the point is the board's own property and wave file, not a fixture.
    Board board;
    ASSERT_TRUE(board.start({kService}));
    EXPECT_TRUE(board.waitForLog("startBootXml:/vendor/etc/leds/wave_fast.xml"));
    std::vector<std::string> records = ledRecords(board);
    ASSERT_FALSE(records.empty());
    // The first and last records frame a complete transfer, without tying the test to the steps in
    // the wave file.
    EXPECT_EQ(records.front(), w("xml_effect_trans_state", "1"));
    EXPECT_EQ(records.back(), w("xml_effect_trans_state", "0"));
    // rfind with position 0 tests for a prefix. The space after "write" matters: a record with a
    // longer event name such as "write-error" does not pass, so the driver must have accepted
    // every write.
    for (const std::string& record : records) EXPECT_EQ(record.rfind("write ", 0), 0u) << record;
    // Compares only the values, so the number of steps in the wave may change without touching
    // this test.
    EXPECT_NE(board.ctl({"sim", "leds"}).out.find("effect playing loop 0 interval 40 duration 0"),
              std::string::npos);
    EXPECT_TRUE(board.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace qvhw
