// The ring buffers: what each keeps within its size, and which entries a reader gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogBuffer.h"
#include "qvhw/LogWire.h"

namespace qvhw {
namespace logd {
namespace {

LogEntry entry(uint8_t lid, int32_t pid, uint32_t sec, const std::string& text) {
    LogEntry e;
    e.lid = lid;
    e.pid = pid;
    e.sec = sec;
    e.payload = std::string("\x04t\0", 3) + text + std::string(1, '\0');
    return e;
}

// The texts of what a reader after `after` with `s` gets, in order.
std::vector<std::string> read(const LogBuffer& b, uint64_t after, const Selection& s) {
    std::vector<std::string> out;
    for (const LogEntry* e = b.next(after, s); e != nullptr; e = b.next(e->seq, s)) {
        out.push_back(e->payload.substr(3, e->payload.size() - 4));
    }
    return out;
}

constexpr uint32_t kMain = 1u << logwire::kMain, kSystem = 1u << logwire::kSystem,
                   kCrash = 1u << logwire::kCrash;

TEST(LogBuffer, EachBufferKeepsItsNewestEntriesWithinItsSize) {
    const std::string text(100, 'x');
    const size_t cost = LogBuffer::cost(entry(logwire::kMain, 1, 0, text));
    LogBuffer b(cost * 4);
    ASSERT_TRUE(b.add(entry(logwire::kSystem, 1, 0, "kept")));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(b.add(entry(logwire::kMain, 1, 0, text + std::to_string(i % 10))));
    }
    EXPECT_LE(b.used(logwire::kMain), cost * 4);
    EXPECT_EQ(b.size(logwire::kMain), cost * 4);
    // Main let its oldest go; system, beside it, keeps its one entry.
    std::vector<std::string> main = read(b, 0, Selection{kMain});
    ASSERT_EQ(main.size(), 3u);
    EXPECT_EQ(main.back(), text + "9");
    EXPECT_EQ(read(b, 0, Selection{kSystem}), std::vector<std::string>{"kept"});
    // A buffer this board has not keeps nothing; a cleared one is empty.
    EXPECT_FALSE(b.add(entry(logwire::kEvents, 1, 0, "no")));
    b.clear(logwire::kMain);
    EXPECT_EQ(b.used(logwire::kMain), 0u);
    EXPECT_TRUE(read(b, 0, Selection{kMain}).empty());
    EXPECT_EQ(read(b, 0, Selection{kMain | kSystem}), std::vector<std::string>{"kept"});
}

TEST(LogBuffer, ReadersGetTheirSelectionInArrivalOrder) {
    LogBuffer b;
    b.add(entry(logwire::kMain, 7, 100, "a"));
    b.add(entry(logwire::kSystem, 8, 101, "b"));
    b.add(entry(logwire::kCrash, 7, 102, "c"));
    b.add(entry(logwire::kMain, 8, 103, "d"));
    b.add(entry(logwire::kSystem, 7, 104, "e"));
    struct Case {
        Selection selection;
        size_t tail;  // 0: all
        std::vector<std::string> texts;
    };
    const Case cases[] = {
            {{kMain | kSystem | kCrash}, 0, {"a", "b", "c", "d", "e"}},
            {{kMain}, 0, {"a", "d"}},
            {{kSystem | kCrash}, 0, {"b", "c", "e"}},
            {{kMain | kSystem | kCrash, 7}, 0, {"a", "c", "e"}},
            {{kMain | kSystem | kCrash, 0, 102}, 0, {"c", "d", "e"}},
            {{kMain | kSystem | kCrash, 0, 102, 1}, 0, {"d", "e"}},
            {{kMain | kSystem | kCrash}, 2, {"d", "e"}},
            {{kMain | kSystem}, 3, {"b", "d", "e"}},
            {{kMain | kSystem | kCrash, 7}, 2, {"c", "e"}},
            {{kMain}, 10, {"a", "d"}},
            {{kCrash, 8}, 0, {}},
    };
    for (const Case& c : cases) {
        const uint64_t after = c.tail > 0 ? b.tailStart(c.tail, c.selection) : 0;
        EXPECT_EQ(read(b, after, c.selection), c.texts)
                << "mask " << c.selection.lidMask << " pid " << c.selection.pid << " start "
                << c.selection.startSec << " tail " << c.tail;
    }
    // A reader that is past every entry waits: nothing until the next one comes.
    EXPECT_EQ(b.next(b.lastSeq(), Selection{kMain | kSystem | kCrash}), nullptr);
    b.add(entry(logwire::kMain, 7, 105, "f"));
    EXPECT_EQ(read(b, 5, Selection{kMain}), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace logd
}  // namespace qvhw
