// The texts of qvhwctl's service verbs: reply parcels as `service call` prints them, and
// the names of failed transactions' statuses.
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ServiceOutput.h"

namespace {

using android::Parcel;

std::string resultFor(const std::vector<uint8_t>& bytes) {
    Parcel reply;
    reply.setData(bytes.data(), bytes.size());
    return qvhwctl::resultLine(reply);
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

TEST(ServiceOutput, ReplyParcelsPrintAsTheServiceTool) {
    const std::string pad(27, ' ');  // three missing words of the last line
    struct Case {
        std::vector<uint8_t> bytes;
        std::string expected;
    };
    const Case cases[] = {
            {{}, "Result: Parcel(NULL)\n"},
            {words({0}), "Result: Parcel(00000000    '....')\n"},
            {words({0, 1}), "Result: Parcel(00000000 00000001   '........')\n"},
            {words({0, 1, 0x41424344}),
             "Result: Parcel(00000000 00000001 41424344  '........DCBA')\n"},
            // Status EX_NONE, then String16 "hi": length, units, terminator and padding.
            {words({0, 2, 0x00690068, 0}),
             "Result: Parcel(00000000 00000002 00690068 00000000 '........h.i.....')\n"},
            {words({0, 1, 2, 3, 4}),
             "Result: Parcel(\n"
             "  0x00000000: 00000000 00000001 00000002 00000003 '................'\n"
             "  0x00000010: 00000004" +
                     pad + " '....            ')\n"},
            {words({0xffffffff, 0x7e7e2020, 0, 0, 0x64636261, 0, 0, 0}),
             "Result: Parcel(\n"
             "  0x00000000: ffffffff 7e7e2020 00000000 00000000 '....  ~~........'\n"
             "  0x00000010: 64636261 00000000 00000000 00000000 'abcd............')\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(resultFor(c.bytes), c.expected);
}

TEST(ServiceOutput, ParcelInErrorPrintsTheError) {
    Parcel reply;
    reply.setError(android::BAD_VALUE);
    EXPECT_EQ(qvhwctl::resultLine(reply),
              "Result: Parcel(Error: 0xffffffffffffffea \"Invalid argument\")\n");
}

TEST(ServiceOutput, StatusNames) {
    const std::pair<android::status_t, const char*> cases[] = {
            {android::PERMISSION_DENIED, "-1 (PERMISSION_DENIED)"},
            {android::DEAD_OBJECT, "-32 (DEAD_OBJECT)"},
            {android::UNKNOWN_TRANSACTION, "-74 (UNKNOWN_TRANSACTION)"},
            {android::BAD_VALUE, "-22 (BAD_VALUE)"},
            {android::NOT_ENOUGH_DATA, "-61 (NOT_ENOUGH_DATA)"},
            {android::UNKNOWN_ERROR, "-2147483648 (UNKNOWN_ERROR)"},
            {android::BAD_TYPE, "-2147483647 (BAD_TYPE)"},
            {android::FAILED_TRANSACTION, "-2147483646 (FAILED_TRANSACTION)"},
            {android::UNEXPECTED_NULL, "-2147483640 (UNEXPECTED_NULL)"},
            {android::NO_MEMORY, "-12 (NO_MEMORY)"},
            {android::INVALID_OPERATION, "-38 (INVALID_OPERATION)"},
            {android::NAME_NOT_FOUND, "-2 (NAME_NOT_FOUND)"},
            {-5, "-5 (unknown status)"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(qvhwctl::statusName(status), text);
}

// A failed reply status is named with the same status names, never with strerror().
TEST(ServiceOutput, ReplyStatusesAreNamed) {
    using android::binder::Status;
    const std::pair<Status, const char*> cases[] = {
            {Status::fromStatusT(android::FAILED_TRANSACTION),
             "transaction failed: -2147483646 (FAILED_TRANSACTION)"},
            {Status::fromStatusT(android::UNKNOWN_ERROR),
             "transaction failed: -2147483648 (UNKNOWN_ERROR)"},
            {Status::fromServiceSpecificError(4, "no such LED"),
             "service-specific error 4: no such LED"},
            {Status::fromExceptionCode(Status::EX_SECURITY, "not for apps"),
             "exception -1 (EX_SECURITY): not for apps"},
            {Status::fromExceptionCode(-77), "exception -77 (unknown exception)"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(qvhwctl::describeStatus(status), text);
}

}  // namespace
