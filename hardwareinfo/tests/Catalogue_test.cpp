// Board identity and catalogue: the property rules, which catalogue elements are
// applied and how their values are stored, the skip rules and the dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "hardwareinfo/HardwareInfo.h"

using namespace com::qv::hardwareInfo;
using namespace hwtest;

namespace {

// Runs the start-up step in forked children against fixture properties and a fixture catalogue,
// then checks the module's global state and log. initWith lays out the files, forks, runs
// initHardwareInfo and returns identity(), a one-line rendering of the globals, as the child's
// answer; the parametrised suites compare that text exactly and look for log lines in order. The
// skip rules go through afterInit instead, which keeps the start-up lines out of the log. Since
// the state lives in process globals, it has to be read inside the child, and the parent sees it
// only as text.
const char kCatalogue[] = "/vendor/etc/hardwareInfo.xml";

// The board identity and every peripheral the board has, as one line.
std::string identity() {
    // Fields the start-up did not fill appear here as the text "null" and numbers as -1, so a
    // value left unset is told apart from one set to something else.
    std::string s = "index=" + std::to_string(hardwareIndex) +
                    " overlay=" + std::to_string(overlayId) + " product=" + product +
                    " ids=" + xmlOverlayIds + " hw=" + xmlHwVersion;
    // Follows the order of peripheralTable, not that of the catalogue, so expected strings must
    // list types in table order, for example wifi before bt and codec before lcd.
    for (const PeripheralInfo& record : peripheralTable) {
        if (!isNullName(record.peripheralName)) {
            // The brackets make leading and trailing blanks visible: the codec value of
            // UnusableHwSkipped is expected untrimmed, as codec=[  c1 c2 ].
            s += std::string(" ") + record.typeName + "=[" + record.peripheralName + "]";
        }
    }
    return s;
}

// The files are written before the fork, and layOut clears what an earlier case left, so passing
// no files really means a board without a catalogue.
Outcome initWith(const Props& props, const Files& files) {
    layOut(files);
    return inChild(props, [] {
        // Runs inside the captured body, so its log lines are part of the outcome. identity() must
        // come after it in the same child, because the globals it fills vanish when the child
        // exits.
        initHardwareInfo();
        return identity();
    });
}

// A case without a catalogue. The identity is compared as a whole, while the lines need only occur
// in the given order, so other start-up lines may come between them.
struct PropertyCase {
    const char* name;
    Props props;
    std::string identity;
    std::vector<std::string> lines;  // in this order
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of the
// case type. Without it a failure message would show the raw bytes of the struct instead of the
// case name.
void PrintTo(const PropertyCase& c, std::ostream* os) {
    *os << c.name;
}

class PropertyRules : public testing::TestWithParam<PropertyCase> {};

TEST_P(PropertyRules, IndexAndOverlayId) {
    const PropertyCase& c = GetParam();
    // No catalogue exists here, so product, ids and hw keep their initial "null" and the two
    // numbers come from the properties alone.
    Outcome o = initWith(c.props, {});
    EXPECT_EQ(o.answer, c.identity) << o.text();
    EXPECT_TRUE(o.inOrder(c.lines)) << o.text();
}

// Starts with a blank because it is appended to "overlay=N". The first part of each expected text
// is wrapped in std::string, since two C strings cannot be joined with +.
const char kNone[] = " product=null ids=null hw=null";

// The log order matters in two cases. With no index, the parse line still reports overlay 3 and
// the id is dropped to -1 afterwards; with overlay 9, the id is already -1 when the parse line is
// written. An index of "abc" counts as 0, not as unset. In "storageId-7_FindIdOK_overlay-4-OK" the
// second label differs, so storage 7 is kept and the overlay stays -1. The case names become test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
        Catalogue, PropertyRules,
        testing::Values(
                PropertyCase{"IndexUnsetDropsOverlay",
                             {{"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-3-OK"}},
                             std::string("index=-1 overlay=-1") + kNone,
                             {"I parse index prop,index:-1",
                              "E not find index by ro.vendor.hardwareinfo_index,let index -1",
                              "I parse dtbo st prop,get storage_id:1,overlay_id:3",
                              "I index is -1, let overlay_id as -1,maybe no support hardware fw"}},
                PropertyCase{"OverlayNineMeansNone",
                             {{"ro.vendor.hardwareinfo_index", "1"},
                              {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-9-OK"}},
                             std::string("index=1 overlay=-1") + kNone,
                             {"I overlay_id==0 || overlay_id==9,mean no overlay,change as -1",
                              "I parse dtbo st prop,get storage_id:1,overlay_id:-1"}},
                PropertyCase{"OverlayZeroMeansNone",
                             {{"ro.vendor.hardwareinfo_index", "1"},
                              {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-0-OK"}},
                             std::string("index=1 overlay=-1") + kNone,
                             {"I overlay_id==0 || overlay_id==9,mean no overlay,change as -1"}},
                PropertyCase{"OverlayThree",
                             {{"ro.vendor.hardwareinfo_index", "1"},
                              {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-3-OK"}},
                             std::string("index=1 overlay=3") + kNone,
                             {"I parse index prop,index:1",
                              "I parse dtbo st prop,get storage_id:1,overlay_id:3"}},
                PropertyCase{"IndexWithoutDigitsReadsZero",
                             {{"ro.vendor.hardwareinfo_index", "abc"}},
                             std::string("index=0 overlay=-1") + kNone,
                             {"I parse index prop,index:0",
                              "I parse dtbo st prop,get storage_id:-1,overlay_id:-1"}},
                PropertyCase{"OtherFormKeepsWhatTheScanReached",
                             {{"ro.vendor.hardwareinfo_index", "2"},
                              {"ro.boot.dtbo_overlay_st", "storageId-7_FindIdOK_overlay-4-OK"}},
                             std::string("index=2 overlay=-1") + kNone,
                             {"I parse dtbo st prop,get storage_id:7,overlay_id:-1"}},
                PropertyCase{"HugeOverlayNumberIsDefined",
                             {{"ro.vendor.hardwareinfo_index", "2"},
                              {"ro.boot.dtbo_overlay_st",
                               "storageId- 4_FindIdOK_overlayId-99999999999999999999-OK"}},
                             std::string("index=2 overlay=-1") + kNone,
                             {"I parse dtbo st prop,get storage_id:4,overlay_id:-1"}}),
        [](const auto& info) { return info.param.name; });

// A case with a catalogue. Like the property cases it pins the whole identity, which also proves
// that no further peripheral was filled: a name taken from a skipped element would show up as an
// extra type=[name].
struct CatalogueCase {
    const char* name;
    Props props;
    std::string xml;
    std::string identity;
    std::vector<std::string> lines;     // in this order
    // Guards against a rule that runs when it should not, which the ordered list cannot show
    // because it tolerates extra lines. A case that leaves it out checks nothing here.
    std::vector<std::string> absent{};  // lines that must not appear
};

void PrintTo(const CatalogueCase& c, std::ostream* os) {
    *os << c.name;
}

class CatalogueSelection : public testing::TestWithParam<CatalogueCase> {};

// The identity shows what was stored and the lines show why. Both are needed, because a rejected
// element and an element that was never looked at leave the same table behind.
TEST_P(CatalogueSelection, TableAndIdentity) {
    const CatalogueCase& c = GetParam();
    Files files;
    // An empty text means that no file is written at all, which leads to "No such file or
    // directory". A file that exists but has no root element is a separate case with its own
    // message.
    if (!c.xml.empty()) files[kCatalogue] = c.xml;
    Outcome o = initWith(c.props, files);
    EXPECT_EQ(o.answer, c.identity) << o.text();
    EXPECT_TRUE(o.inOrder(c.lines)) << o.text();
    // The comparison is on the whole line with its priority letter, so an entry must be spelled
    // exactly as it would be logged; a fragment would never be found and the check would pass
    // without testing anything.
    for (const std::string& line : c.absent) EXPECT_FALSE(o.has(line)) << line << "\n" << o.text();
}

// Nine bytes over the 31-byte product field. The stored value is expected to be the first 31
// bytes, while the log line is expected to quote all 40.
const std::string kLong40(40, 'p');
// Three bytes over the 127-byte name field; the stored name keeps 127 and the error line quotes
// all 130.
const std::string kLong130(130, 'n');
// 30 ASCII bytes then a two-byte character that would straddle the 31-byte limit.
const std::string kUtf8Straddle = std::string(30, 'u') + "\xc3\xa9" + "z";

// In the first case elements one and three have the board's index 1: the third replaces wifi, ids
// and hw, but bt keeps b1 because the third does not name it. An overlay id missing from the list
// is logged as an error, yet the names are still applied. The out-of-range indexes 4294967295 and
// -4294967297 both wrap to -1 in 32 bits, so a plain narrowing would wrongly select them on a
// board without an index. For the straddling text, 30 + 2 bytes exceed 31, so the cut falls at 30.
INSTANTIATE_TEST_SUITE_P(
        Catalogue, CatalogueSelection,
        testing::Values(
                CatalogueCase{
                        "LaterElementOverwritesEarlier",
                        boardProps(),
                        R"(<hardware product="qv1">
  <hardwre_info index="1" overlay_id="5" hw_version="v1">
    <hw Peripheral="wifi">w1</hw><hw Peripheral="bt">b1</hw>
  </hardwre_info>
  <hardwre_info index="2" overlay_id="5" hw_version="v2"><hw Peripheral="emmc">e2</hw></hardwre_info>
  <hardwre_info index="1" overlay_id="5,6" hw_version="v3"><hw Peripheral="wifi">w3</hw></hardwre_info>
</hardware>)",
                        "index=1 overlay=5 product=qv1 ids=5,6 hw=v3 wifi=[w3] bt=[b1]",
                        {"I isMatchoverlayId:1",
                         "I index(1) element is found,overlay_id=5,read xml overlay id=5,read xml "
                         "hw_version=v1",
                         "I isMatchoverlayId:1",
                         "I index(1) element is found,overlay_id=5,read xml overlay id=5,6,read "
                         "xml hw_version=v3"}},
                CatalogueCase{
                        "IndexUnsetSelectsMinusOne",
                        {},
                        R"(<x product="p"><hardwre_info index="-1" overlay_id="1" hw_version="h"><hw Peripheral="tp">t1</hw></hardwre_info></x>)",
                        "index=-1 overlay=-1 product=p ids=1 hw=h tp=[t1]",
                        {"I index(-1) element is found,overlay_id=-1,read xml overlay id=1,"
                         "read xml hw_version=h"},
                        {"I isMatchoverlayId:0", "I isMatchoverlayId:1"}},
                CatalogueCase{
                        "OverlayFoundInList",
                        boardProps(),
                        R"(<x><hardwre_info index="1" overlay_id="1,2 *5" hw_version="h"/></x>)",
                        "index=1 overlay=5 product=null ids=1,2 *5 hw=h",
                        {"I isMatchoverlayId:1"}},
                CatalogueCase{
                        "OverlayMissingStillApplies",
                        {{"ro.vendor.hardwareinfo_index", "1"},
                         {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-7-OK"}},
                        R"(<x><hardwre_info index="1" overlay_id="1,2 *5" hw_version="h"><hw Peripheral="bt">b</hw></hardwre_info></x>)",
                        "index=1 overlay=7 product=null ids=1,2 *5 hw=h bt=[b]",
                        {"I isMatchoverlayId:0",
                         "E ERR:index=1 is found,but  overlay id is not include, 7 in board,read "
                         "1,2 *5"}},
                CatalogueCase{
                        "UnusableHwSkipped",
                        boardProps(),
                        R"(<x><hardwre_info index="1" overlay_id="5" hw_version="h">
<hw Peripheral="WIFI">w1</hw><hw Peripheral="gpu">g1</hw><hw Peripheral="wifi"></hw><hw>c</hw>
<hw Peripheral="codec">  c1 c2 </hw><hw Peripheral="lcd">a&amp;b-1</hw><other Peripheral="bt">b</other>
</hardwre_info></x>)",
                        "index=1 overlay=5 product=null ids=5 hw=h codec=[  c1 c2 ] lcd=[a&b-1]",
                        {"E ERR:(WIFI:w1)init err", "E ERR:(gpu:g1)init err",
                         "E ERR:(wifi:(null))init err", "E ERR:((null):c)init err"}},
                CatalogueCase{
                        "IndexReadLikeAtoiOtherNamesIgnored",
                        boardProps(),
                        R"(<x product="p"><hardwre_info index=" 01x" overlay_id="5"><hw Peripheral="bt">b</hw></hardwre_info><hardware_info index="1"><hw Peripheral="wifi">w</hw></hardware_info><hardwre_info index="2"><hw Peripheral="wifi">w</hw></hardwre_info></x>)",
                        "index=1 overlay=5 product=p ids=5 hw=null bt=[b]",
                        {}},
                CatalogueCase{
                        "IndexOutOfRangeSkipped",
                        {},
                        R"(<x><hardwre_info index="4294967295" overlay_id="1"><hw Peripheral="tp">t1</hw></hardwre_info><hardwre_info index="-4294967297"><hw Peripheral="bt">b</hw></hardwre_info></x>)",
                        "index=-1 overlay=-1 product=null ids=null hw=null",
                        {"E ERR:hardwre_info element index 4294967295 out of range, skipped",
                         "E ERR:hardwre_info element index -4294967297 out of range, skipped"}},
                CatalogueCase{
                        "MissingAttributes",
                        boardProps(),
                        R"(<x><hardwre_info overlay_id="5"><hw Peripheral="bt">skipped</hw></hardwre_info>
<hardwre_info index="1"><hw Peripheral="wifi">w</hw></hardwre_info></x>)",
                        "index=1 overlay=5 product=null ids=null hw=null wifi=[w]",
                        {"E ERR:hardwre_info element without index, skipped",
                         "I isMatchoverlayId:0",
                         "E ERR:index=1 is found,but  overlay id is not include, 5 in "
                         "board,read null",
                         "I index(1) element is found,overlay_id=5,read xml overlay id=null,"
                         "read xml hw_version=null"}},
                CatalogueCase{"LongValuesAreCut",
                              boardProps(),
                              "<x product=\"" + kLong40 +
                                      "\"><hardwre_info index=\"1\" overlay_id=\"5\" "
                                      "hw_version=\"v\"><hw Peripheral=\"tp\">" +
                                      kLong130 + "</hw></hardwre_info></x>",
                              "index=1 overlay=5 product=" + kLong40.substr(0, 31) +
                                      " ids=5 hw=v tp=[" + kLong130.substr(0, 127) + "]",
                              {"E ERR:product value of 40 bytes is longer than its 31-byte field, "
                               "cut to 31: " +
                                       kLong40,
                               "E ERR:tp value of 130 bytes is longer than its 127-byte field, "
                               "cut to 127: " +
                                       kLong130}},
                CatalogueCase{
                        "CutKeepsWholeUtf8Characters",
                        boardProps(),
                        "<x product=\"" + kUtf8Straddle + "\"/>",
                        "index=1 overlay=5 product=" + std::string(30, 'u') + " ids=null hw=null",
                        {}},
                CatalogueCase{"NoRootElement",
                              boardProps(),
                              "<!-- only a comment -->",
                              "index=1 overlay=5 product=null ids=null hw=null",
                              {"E Error opening xml file:/vendor/etc/hardwareInfo.xml,err:no root "
                               "element"}},
                CatalogueCase{"MissingFile",
                              boardProps(),
                              "",
                              "index=1 overlay=5 product=null ids=null hw=null",
                              {"E Error opening xml file:/vendor/etc/hardwareInfo.xml,err:No such "
                               "file or directory"}},
                CatalogueCase{
                        "MalformedFileKeepsNull",
                        boardProps(),
                        R"(<x product="p"><hardwre_info index="1"><hw Peripheral="bt">b</hw></x>)",
                        "index=1 overlay=5 product=null ids=null hw=null",
                        {"E Error opening xml file:/vendor/etc/hardwareInfo.xml,err:Success"}}),
        [](const auto& info) { return info.param.name; });

// Pins the complete dump, including the eleven peripherals in table order with "null" for those
// the catalogue does not name. Adding or moving a table entry means changing this list.
TEST(Catalogue, DumpListsTableThenIdentity) {
    // keyboard_ic is written before wifi on purpose, so a dump that followed the catalogue's order
    // would fail. The ids "4,5" differ from the board's 5, which keeps the two overlay lines of
    // the dump distinguishable.
    Outcome o = initWith(
            boardProps(),
            {{kCatalogue,
              R"(<x product="qv1"><hardwre_info index="1" overlay_id="4,5" hw_version="V2"><hw Peripheral="keyboard_ic">k*9</hw><hw Peripheral="wifi">w1</hw></hardwre_info></x>)"}});
    // The result includes both marker lines, which is why the expected list begins and ends with
    // them.
    std::vector<std::string> dump =
            o.between("I >>>hardware info Dump Begin", "I <<<hardware info Dump End");
    std::vector<std::string> expected = {"I >>>hardware info Dump Begin",
                                         "I wifi:w1",
                                         "I codec:null",
                                         "I tp:null",
                                         "I internal_camera:null",
                                         "I usb_camera:null",
                                         "I bt:null",
                                         "I lcd:null",
                                         "I switch:null",
                                         "I emmc:null",
                                         "I led_ic:null",
                                         "I keyboard_ic:k*9",
                                         "I hw overLayId:5",
                                         "I read xml overLayId:4,5",
                                         "I read xml hwVersion:V2",
                                         "I index:1",
                                         "I product:qv1",
                                         "I <<<hardware info Dump End"};
    EXPECT_EQ(dump, expected) << o.text();
    // The comparison above stops at the end marker; this one shows that the start-up logs nothing
    // of its own after it.
    EXPECT_EQ(o.log.back(), "I <<<hardware info Dump End") << "the dump ends the start-up";
}

// A case for isSkipHw after start-up. The properties act in two places: the index and overlay
// decide the board's overlay id during start-up, and the skip switches decide the answer.
struct SkipCase {
    const char* name;
    Props props;
    bool skip;
    std::string line;  // the only line isSkipHw logs ("" for none)
};

void PrintTo(const SkipCase& c, std::ostream* os) {
    *os << c.name;
}

class SkipRules : public testing::TestWithParam<SkipCase> {};

// Exact spelling matters here: "TRUE" and "1" are expected to leave the match switched on, with no
// line logged.
TEST_P(SkipRules, OnlyExactTrueSkips) {
    const SkipCase& c = GetParam();
    layOut({});
    // Start-up runs before the capture begins, so the log holds only what isSkipHw writes and can
    // be compared as a whole.
    Outcome o = afterInit(c.props, [] { return boolText(isSkipHw()); });
    EXPECT_EQ(o.answer, boolText(c.skip));
    // An empty list is a real expectation: a case without a line fails if anything is logged.
    std::vector<std::string> expected;
    if (!c.line.empty()) expected.push_back(c.line);
    EXPECT_EQ(o.log, expected) << o.text();
}

// Takes the properties by value, so the caller's map is unchanged. An existing key gets the new
// value and a new key is added.
Props with(Props props, const std::string& key, const std::string& value) {
    props[key] = value;
    return props;
}

// The no_hwid switch skips only when the board has no overlay id. With overlay 5 and index 1 it
// has no effect. The same overlay 5 without an index is dropped to -1 and does skip, and so does
// overlay 9, which start-up also turns into -1. These cases therefore depend on the property rules
// tested above.
INSTANTIATE_TEST_SUITE_P(
        Catalogue, SkipRules,
        testing::Values(
                SkipCase{"SkipTrue", with(boardProps(), "ro.vendor.ota_skip_hw_info", "true"), true,
                         "I skip  hw match,beacause ro.vendor.ota_skip_hw_info=true"},
                SkipCase{"SkipUpperCase", with(boardProps(), "ro.vendor.ota_skip_hw_info", "TRUE"),
                         false, ""},
                SkipCase{"SkipOne", with(boardProps(), "ro.vendor.ota_skip_hw_info", "1"), false,
                         ""},
                SkipCase{"NoHwIdWithOverlay",
                         with(boardProps(), "ro.vendor.ota_skip_hw_info_no_hwid", "true"), false,
                         ""},
                SkipCase{"NoHwIdFromIndexRule",
                         {{"ro.vendor.ota_skip_hw_info_no_hwid", "true"},
                          {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-5-OK"}},
                         true,
                         "I skip  hw match,beacause not find overlay id(hw id)"},
                SkipCase{"NoHwIdFromNineRule",
                         {{"ro.vendor.ota_skip_hw_info_no_hwid", "true"},
                          {"ro.vendor.hardwareinfo_index", "1"},
                          {"ro.boot.dtbo_overlay_st", "storageId-1_FindIdOK_overlayId-9-OK"}},
                         true,
                         "I skip  hw match,beacause not find overlay id(hw id)"}),
        [](const auto& info) { return info.param.name; });

}  // namespace
