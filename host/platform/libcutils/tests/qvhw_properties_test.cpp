// Tests of the property store's rules, through the C API and the host-only store API.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "PropertyTestUtil.h"
#include "qvhw/PropertyStore.h"

namespace {

// Checks the property store's rules in two ways. The parameterised tests go through the C property
// calls, once with QVHW_DEVICE naming an instance folder and once without it; the fixture settles
// the variable first and then resets that store's run. The PropertyStore tests leave the variable
// alone and work on stores opened on folders of their own, mainly with build.prop files. The C
// tests read values through one helper, which also checks that the length returned matches the
// text in the buffer.
std::string get(const char* key, const char* def = nullptr) {
    char buf[PROPERTY_VALUE_MAX];
    int len = property_get(key, buf, def);
    EXPECT_EQ(len, static_cast<int>(strlen(buf)));
    return buf;
}

// Every rule holds for an instance's store and for the process's own store alike.
class Properties : public ::testing::TestWithParam<bool> {
  protected:
    // The variable is settled before current() is asked for the store, so the reset reaches the
    // same store that the test body then uses. A failed ASSERT here makes gtest skip the body.
    void SetUp() override {
        if (GetParam()) {
            setenv("QVHW_DEVICE", mInstance.dir().c_str(), 1);
        } else {
            unsetenv("QVHW_DEVICE");
        }
        std::string error;
        ASSERT_TRUE(qvhw::PropertyStore::current().resetRun(&error)) << error;
    }
    // The variable belongs to the whole process: left set, it would send a later test's property
    // calls to this test's folder.
    void TearDown() override { unsetenv("QVHW_DEVICE"); }

    // gtest builds a new fixture for each test, so each gets its own folder. The Local runs build
    // one too but do not point the variable at it.
    TempInstance mInstance;
};

// Bool() gives false, then true, so each test runs as for example
// Store/Properties.ReadOnlyIsSetOnce/Local and again as .../Instance.
INSTANTIATE_TEST_SUITE_P(Store, Properties, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Instance" : "Local"; });

TEST_P(Properties, GetAnswersValueOrDefault) {
    ASSERT_EQ(property_set("vendor.set", "value"), 0);
    ASSERT_EQ(property_set("vendor.empty", ""), 0);
    const std::string longDefault(200, 'd');
    struct Case {
        const char* key;
        const char* def;
        std::string expected;
    };
    // The 200-byte default comes back cut to 91 bytes, which with the NUL fill the 92-byte buffer.
    // A null default reads as "", and an invalid name gives the default just as an unset one does.
    const Case cases[] = {
            {"vendor.set", "def", "value"},
            {"vendor.unset", "false", "false"},
            {"vendor.unset", nullptr, ""},
            {"vendor.empty", "def", "def"},  // an empty value reads as unset, as on the board
            {"vendor.unset", longDefault.c_str(), std::string(91, 'd')},
            {"bad..name", "def", "def"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.key, c.def), c.expected) << c.key;
}

TEST_P(Properties, ValuesOf92BytesOrMoreAreRefused) {
    const std::string v91(91, 'a'), v92(92, 'b');
    EXPECT_EQ(property_set("vendor.len", v91.c_str()), 0);
    EXPECT_EQ(get("vendor.len"), v91);
    EXPECT_EQ(property_set("vendor.len", v92.c_str()), -1);
    // The refused write leaves the earlier value whole; it is neither cleared nor replaced by the
    // first 91 bytes of the new one.
    EXPECT_EQ(get("vendor.len"), v91);
    EXPECT_EQ(property_set("persist.vendor.len", v92.c_str()), -1);
    EXPECT_EQ(property_set("ro.vendor.len", v92.c_str()), -1);
    // A refused ro. write leaves the name unset, so the default is what comes back.
    EXPECT_EQ(get("ro.vendor.len", "unset"), "unset");
}

TEST_P(Properties, NamesFollowThePlatformRule) {
    // Dots may neither lead, trail nor follow each other, and 255 bytes is the longest name: the
    // last two rows sit on either side of that limit.
    const std::pair<std::string, bool> cases[] = {
            {"vendor.boot.led_effect", true},
            {"a-b_c@d:e.F9", true},
            {"", false},
            {".leading", false},
            {"trailing.", false},
            {"dou..ble", false},
            {"sl/ash", false},
            {"..", false},
            {"sp ace", false},
            {std::string(255, 'n'), true},
            {std::string(256, 'n'), false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(property_set(name.c_str(), "1"), valid ? 0 : -1) << name;
        // A refused name must also read as unset, which shows that the failed set stored nothing
        // under it.
        EXPECT_EQ(get(name.c_str(), "unset"), valid ? "1" : "unset") << name;
    }
    // Tested outside the table because a std::string cannot be built from a null pointer.
    EXPECT_EQ(property_set(nullptr, "1"), -1);
}

TEST_P(Properties, ReadOnlyIsSetOnce) {
    EXPECT_EQ(property_set("ro.vendor.zigbee.info", "first"), 0);
    EXPECT_EQ(property_set("ro.vendor.zigbee.info", "second"), -1);
    EXPECT_EQ(get("ro.vendor.zigbee.info"), "first");
    // The same two writes to a name without the ro. prefix both succeed, so the refusal above
    // comes from the prefix and not from the repeated write.
    EXPECT_EQ(property_set("vendor.rw", "1"), 0);
    EXPECT_EQ(property_set("vendor.rw", "2"), 0);
    EXPECT_EQ(get("vendor.rw"), "2");
}

TEST_P(Properties, TypedReaders) {
    struct Case {
        const char* value;
        int8_t asBool;    // default 7 when neither
        int32_t asInt32;  // default -5 when not a number in range
        int64_t asInt64;
    };
    // The defaults 7 and -5 are results that no row's text yields, so a default is told apart from
    // a parsed value. "433" is a number but no boolean, and "TRUE" fails because case counts.
    // 4294967296 is 2^32, too large for int32 but fine for int64, while the twenty nines overflow
    // both. Trailing text, as in "12abc", spoils the whole number.
    const Case cases[] = {
            {"true", 1, -5, -5},
            {"on", 1, -5, -5},
            {"0", 0, 0, 0},
            {"no", 0, -5, -5},
            {"TRUE", 7, -5, -5},
            {"433", 7, 433, 433},
            {"0x10", 7, 16, 16},
            {"-12", 7, -12, -12},
            {"12abc", 7, -5, -5},
            {"4294967296", 7, -5, 4294967296LL},
            {"99999999999999999999", 7, -5, -5},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(property_set("vendor.typed", c.value), 0);
        EXPECT_EQ(property_get_bool("vendor.typed", 7), c.asBool) << c.value;
        EXPECT_EQ(property_get_int32("vendor.typed", -5), c.asInt32) << c.value;
        EXPECT_EQ(property_get_int64("vendor.typed", -5), c.asInt64) << c.value;
    }
}

// The names are set out of order on purpose. Comparing the whole list also shows that the reset in
// SetUp left no other property behind.
TEST_P(Properties, ListIsSortedByName) {
    ASSERT_EQ(property_set("vendor.b", "2"), 0);
    ASSERT_EQ(property_set("vendor.a", "1"), 0);
    ASSERT_EQ(property_set("persist.vendor.listed", "p"), 0);
    std::vector<std::string> seen;
    property_list(
            [](const char* k, const char* v, void* cookie) {
                // A lambda that captures nothing converts to the plain function pointer a C
                // callback needs, so the vector has to travel through the cookie.
                static_cast<std::vector<std::string>*>(cookie)->push_back(std::string(k) + "=" + v);
            },
            &seen);
    std::vector<std::string> expected = {"persist.vendor.listed=p", "vendor.a=1", "vendor.b=2"};
    EXPECT_EQ(seen, expected);
}

// A new run of the instance forgets the last run's values but keeps persist.*, and a
// persisted value wins over build.prop's.
TEST(PropertyStore, PersistOutlivesANewRun) {
    TempInstance instance;
    qvhw::PropertyStore store(instance.dir());
    std::string error;
    ASSERT_TRUE(store.resetRun(&error)) << error;
    ASSERT_TRUE(store.set("persist.radiokey.frequence", "315"));
    ASSERT_TRUE(store.set("vendor.run", "1"));
    ASSERT_TRUE(store.set("ro.vendor.once", "1"));
    struct stat st;
    // A persisted property is a file under persist/ that bears the property's name.
    EXPECT_EQ(stat((instance.dir() + "/persist/persist.radiokey.frequence").c_str(), &st), 0);

    std::string prop = instance.write("build.prop",
                                      "persist.radiokey.frequence=433\n"
                                      "persist.vendor.fresh=a\n"
                                      "ro.vendor.once=2\n");
    // A second store object on the same folder plays the next run.
    qvhw::PropertyStore next(instance.dir());
    ASSERT_TRUE(next.resetRun(&error)) << error;
    ASSERT_TRUE(next.loadBuildProp(prop, &error)) << error;
    std::string value;
    EXPECT_FALSE(next.get("vendor.run", &value));
    EXPECT_TRUE(next.get("ro.vendor.once", &value));
    // The last run's "1" is gone, so this ro. name is free again and build.prop's 2 can be set.
    EXPECT_EQ(value, "2");
    EXPECT_TRUE(next.get("persist.radiokey.frequence", &value));
    // 315 was stored through set() in the first run, and the 433 in build.prop does not replace
    // it.
    EXPECT_EQ(value, "315");
    EXPECT_TRUE(next.get("persist.vendor.fresh", &value));
    EXPECT_EQ(value, "a");

    // build.prop's persist.* value is only this run's: the run after forgets it.
    ASSERT_TRUE(next.resetRun(&error)) << error;
    EXPECT_FALSE(next.get("persist.vendor.fresh", &value));
    EXPECT_TRUE(next.get("persist.radiokey.frequence", &value));
}

TEST(PropertyStore, BuildPropLines) {
    struct Case {
        std::string text;
        std::string error;  // "" when the file loads
        std::map<std::string, std::string> expected;
    };
    // Spaces around the name and the value are dropped, but those inside a value stay. Only the
    // first '=' divides a line, so "vendor.eq=a=b" gives "a=b". A repeated ro. name keeps its
    // first value without an error. Blank lines count towards the line number, hence ":3:" after
    // two of them. The NUL is added as a separate string because a literal holding one would be
    // cut there on conversion.
    const Case cases[] = {
            {"# board\n\nro.vendor.hardwareinfo_index=3\n  vendor.x = spaced value \n"
             "vendor.empty=\nvendor.eq=a=b\n",
             "",
             {{"ro.vendor.hardwareinfo_index", "3"},
              {"vendor.x", "spaced value"},
              {"vendor.empty", ""},
              {"vendor.eq", "a=b"}}},
            {"ro.a=1\nro.a=2\n", "", {{"ro.a", "1"}}},
            {"vendor.ok=1\nnot a property\n", ":2: expected name=value", {}},
            {"=value\n", ":1: invalid property name \"\"", {}},
            {"bad/name=1\n", ":1: invalid property name \"bad/name\"", {}},
            {"\n\nvendor.long=" + std::string(92, 'v') + "\n",
             ":3: value of vendor.long is longer than 91 bytes",
             {}},
            // Found by the build.prop fuzz target: a NUL in a value used to pass the
            // line checks and be refused only while storing, after earlier lines were set.
            {"vendor.first=1\nvendor.nul=a" + std::string(1, '\0') + "b\n",
             ":2: value of vendor.nul holds a NUL byte",
             {}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that list() shows only what this case's file set.
        TempInstance instance;
        std::string path = instance.write("build.prop", c.text);
        qvhw::PropertyStore store(instance.dir());
        std::string error;
        bool ok = store.loadBuildProp(path, &error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            // rfind from position 0 finds only a match at the very start, so this checks a prefix:
            // the file's path, then for example ":2: expected name=value".
            EXPECT_EQ(error.rfind(path + c.error, 0), 0u) << error;
        }
        // A malformed file sets nothing at all.
        EXPECT_EQ(store.list(), c.expected) << c.text;
    }
    std::string error;
    EXPECT_FALSE(qvhw::PropertyStore("/nonexistent").loadBuildProp("/nonexistent/b.prop", &error));
    // A file that cannot be read is reported by its path with no line number.
    EXPECT_EQ(error.rfind("/nonexistent/b.prop: ", 0), 0u) << error;
}

}  // namespace
