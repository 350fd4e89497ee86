// Parcel layout (value -> bytes), malformed input, Status headers and the print format.
#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ParcelDump.h>
#include <binder/Status.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

using namespace android;
using android::binder::Status;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the buffer from its start up to dataSize(), wherever the read position stands, so it can
// be called right after writing.
Bytes bytesOf(const Parcel& p) {
    return Bytes(p.data(), p.data() + p.dataSize());
}

// Each byte becomes two digits and a space, which with the terminator fills the four chars of
// |buf|. The last byte has its space too, so an expected text must end in one: the int32 8 gives
// "08 00 00 00 ".
std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        snprintf(buf, sizeof(buf), "%02x ", v);
        s += buf;
    }
    return s;
}

// One value checked in both directions: |write| must produce exactly |bytes|, and |readBack| must
// then consume all of them.
struct LayoutCase {
    const char* name;
    std::function<void(Parcel*)> write;
    Bytes bytes;
    // Reads the value back and says whether it is what was written.
    std::function<bool(const Parcel&)> readBack;
};

// A null binder still takes a full 24-byte record. The first eight bytes also open a local
// binder's record, and the malformed cases cut this one to 20 bytes to get a truncated binder.
const Bytes kNullBinder = {0x85, 0x2a, 0x62, 0x73, 0x7f, 0x01, 0, 0, 0, 0, 0, 0,
                           0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0};

// Built once, on the first call, and shared from then on. Numbers are little-endian, so -2 is fe
// ff ff ff. Where a reader fills a variable, most cases start it with a value other than the
// expected one, so a reader that answers OK without storing anything fails.
const std::vector<LayoutCase>& layoutCases() {
    static const std::vector<LayoutCase> cases = {
            {"int32",
             [](Parcel* p) { p->writeInt32(-2); },
             {0xfe, 0xff, 0xff, 0xff},
             [](const Parcel& p) { return p.readInt32() == -2; }},
            {"bool true",
             [](Parcel* p) { p->writeBool(true); },
             {1, 0, 0, 0},
             [](const Parcel& p) { return p.readBool(); }},
            {"bool false",
             [](Parcel* p) { p->writeBool(false); },
             {0, 0, 0, 0},
             [](const Parcel& p) {
                 bool b = true;
                 return p.readBool(&b) == OK && !b;
             }},
            {"int64",
             [](Parcel* p) { p->writeInt64(0x0102030405060708); },
             {8, 7, 6, 5, 4, 3, 2, 1},
             [](const Parcel& p) { return p.readInt64() == 0x0102030405060708; }},
            {"float",
             [](Parcel* p) { p->writeFloat(1.0f); },
             {0, 0, 0x80, 0x3f},
             [](const Parcel& p) { return p.readFloat() == 1.0f; }},
            {"double",
             [](Parcel* p) { p->writeDouble(1.0); },
             {0, 0, 0, 0, 0, 0, 0xf0, 0x3f},
             [](const Parcel& p) { return p.readDouble() == 1.0; }},
            {"String16 even length, padded",
             [](Parcel* p) { p->writeString16(String16("ab")); },
             {2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0},
             [](const Parcel& p) { return p.readString16() == String16("ab"); }},
            {"String16 odd length, no padding",
             [](Parcel* p) { p->writeString16(String16("abc")); },
             {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0},
             [](const Parcel& p) { return p.readString16() == String16("abc"); }},
            {"String16 empty",
             [](Parcel* p) { p->writeString16(String16("")); },
             {0, 0, 0, 0, 0, 0, 0, 0},
             [](const Parcel& p) {
                 // An empty string is not a null one: it takes eight bytes, a zero length and then
                 // a two-byte terminator padded to four.
                 String16 s("x");
                 return p.readString16(&s) == OK && s.size() == 0;
             }},
            {"String16 null",
             [](Parcel* p) { p->writeString16(std::unique_ptr<String16>()); },
             {0xff, 0xff, 0xff, 0xff},
             [](const Parcel& p) {
                 // Null is the length -1 alone, with no terminator after it, and the reader has to
                 // clear the pointer that was set here.
                 std::unique_ptr<String16> s(new String16("x"));
                 return p.readString16(&s) == OK && !s;
             }},
            {"int32 vector",
             [](Parcel* p) {
                 p->writeInt32Vector({1, -1});
             },
             {2, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
             [](const Parcel& p) {
                 // Four bytes of count come first, then four for each element: 4 + 2 * 4 = 12.
                 std::vector<int32_t> v;
                 return p.readInt32Vector(&v) == OK && v == std::vector<int32_t>{1, -1};
             }},
            {"int32 vector null",
             [](Parcel* p) { p->writeInt32Vector(std::unique_ptr<std::vector<int32_t>>()); },
             {0xff, 0xff, 0xff, 0xff},
             [](const Parcel& p) {
                 // As with strings, a count of -1 stands for null and nothing follows it; the
                 // vector allocated here must be gone afterwards.
                 auto v = std::make_unique<std::vector<int32_t>>();
                 return p.readInt32Vector(&v) == OK && !v;
             }},
            {"String16 vector",
             [](Parcel* p) {
                 p->writeString16Vector({String16("a"), String16("")});
             },
             {2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
             [](const Parcel& p) {
                 // Each element is a complete String16 with its own length, terminator and
                 // padding: 4 bytes of count, 8 for "a" and 8 for the empty string make 20.
                 std::vector<String16> v;
                 return p.readString16Vector(&v) == OK && v.size() == 2 && v[0] == String16("a") &&
                        v[1].size() == 0;
             }},
            {"interface token",
             [](Parcel* p) { p->writeInterfaceToken(String16("ab")); },
             {0, 0, 0x40, 0, 2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0},
             [](const Parcel& p) { return p.enforceInterface(String16("ab")); }},
            {"null binder", [](Parcel* p) { p->writeStrongBinder(nullptr); }, kNullBinder,
             [](const Parcel& p) {
                 // Starts as a real object, so that only a reader that stores the null passes.
                 sp<IBinder> b = new BBinder();
                 return p.readNullableStrongBinder(&b) == OK && b == nullptr;
             }},
            {"status ok",
             [](Parcel* p) { Status::ok().writeToParcel(p); },
             {0, 0, 0, 0},
             [](const Parcel& p) {
                 // Starts as a failure, since a fresh Status would be OK already and would hide a
                 // reader that changes nothing.
                 Status s = Status::fromExceptionCode(Status::EX_SECURITY);
                 return s.readFromParcel(p) == OK && s.isOk();
             }},
            {"status exception with message",
             [](Parcel* p) {
                 Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "x").writeToParcel(p);
             },
             {0xfd, 0xff, 0xff, 0xff, 1, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0},
             [](const Parcel& p) {
                 // The 16 bytes are the code -3, the message as a String16 (8 bytes) and a zero
                 // stack trace size.
                 Status s;
                 return s.readFromParcel(p) == OK &&
                        s.exceptionCode() == Status::EX_ILLEGAL_ARGUMENT &&
                        s.exceptionMessage() == String8("x");
             }},
            {"status service specific",
             [](Parcel* p) { Status::fromServiceSpecificError(5).writeToParcel(p); },
             {0xf8, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0},
             [](const Parcel& p) {
                 // The code -8 is followed by an empty message (8 bytes), a zero stack trace size
                 // and only then the service's own number, 5, so the reader must step over both to
                 // reach it.
                 Status s;
                 return s.readFromParcel(p) == OK && s.serviceSpecificErrorCode() == 5;
             }},
    };
    return cases;
}

// The bytes are compared as hex text so that a mismatch prints legibly. Writing leaves the
// position at the end, hence the rewind before reading. The last check catches a reader that
// returns the right value but leaves padding behind, which would shift whatever is read next.
TEST(ParcelLayout, ValuesHaveThePlatformBytesAndReadBack) {
    for (const LayoutCase& c : layoutCases()) {
        Parcel p;
        c.write(&p);
        EXPECT_EQ(hex(bytesOf(p)), hex(c.bytes)) << c.name;
        p.setDataPosition(0);
        EXPECT_TRUE(c.readBack(p)) << c.name;
        EXPECT_EQ(p.dataAvail(), 0u) << c.name << ": read stopped short or ran past";
    }
}

// Writing a binder adds 24 bytes and also registers them as an object, which is what lets the
// reader accept them. Only the first eight bytes are compared, the part shared with a null binder.
// Reading in the same process must give back the very same object, not a proxy for it.
TEST(ParcelLayout, LocalBinderIsAnObjectThatReadsBackAsItself) {
    sp<IBinder> local = new BBinder();
    Parcel p;
    p.writeStrongBinder(local);
    ASSERT_EQ(p.dataSize(), 24u);
    EXPECT_EQ(p.objectsCount(), 1u);
    EXPECT_EQ(Bytes(p.data(), p.data() + 8), Bytes(kNullBinder.begin(), kNullBinder.begin() + 8));
    p.setDataPosition(0);
    sp<IBinder> back;
    ASSERT_EQ(p.readStrongBinder(&back), OK);
    EXPECT_EQ(back, local);
}

// The arguments are an offset and a length in bytes. The source holds eight bytes, so (4, 4)
// copies just the second int32, 8, while (4, 8) would end at byte 12 and is refused.
TEST(ParcelLayout, AppendFromCopiesARangeAndAnEmptyRangeIsNoError) {
    Parcel source;
    source.writeInt32(7);
    source.writeInt32(8);
    Parcel target;
    EXPECT_EQ(target.appendFrom(&source, 0, 0), OK) << "an empty range on an empty parcel";
    EXPECT_EQ(target.dataSize(), 0u);
    ASSERT_EQ(target.appendFrom(&source, 4, 4), OK);
    EXPECT_EQ(hex(bytesOf(target)), "08 00 00 00 ");
    EXPECT_EQ(target.appendFrom(&source, 4, 8), BAD_VALUE) << "past the source's end";
}

// A transaction failure is answered through the return value, not through the reply, so a caller
// must pass on what writeToParcel() returns; the parcel stays empty.
TEST(Status, TransactionFailureWritesNothingAndAnswersItsCode) {
    Parcel p;
    EXPECT_EQ(Status::fromStatusT(DEAD_OBJECT).writeToParcel(&p), DEAD_OBJECT);
    EXPECT_EQ(p.dataSize(), 0u);
    // Even without a code of its own, a transaction failure never reads as success.
    EXPECT_NE(Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED).writeToParcel(&p), OK);
}

TEST(Status, Accessors) {
    Status s;
    s.setFromStatusT(UNKNOWN_TRANSACTION);
    EXPECT_FALSE(s.isOk());
    EXPECT_EQ(s.exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(s.transactionError(), UNKNOWN_TRANSACTION);
    // Setting OK on a status that already failed must clear the failure, not keep the first error.
    s.setFromStatusT(OK);
    EXPECT_TRUE(s.isOk());

    // The number in brackets is the exception code. A status with a second number, the service's
    // own or the transaction error, prints it before the message, so BAD_VALUE without a message
    // ends in '-22: '.
    struct {
        Status status;
        const char* text;
    } cases[] = {
            {Status::ok(), "No error"},
            {Status::fromExceptionCode(Status::EX_NULL_POINTER, "boom"), "Status(-4): 'boom'"},
            {Status::fromServiceSpecificError(3, "m"), "Status(-8): '3: m'"},
            {Status::fromStatusT(BAD_VALUE), "Status(-129): '-22: '"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.status.toString8().string(), c.text);
}

// One malformed input: the bytes, the reader, and the status the platform's Parcel of
// API 28 answers for them, with the reason it gives that status.
struct MalformedCase {
    // Printed when the case fails, together with |why|; neither affects the outcome.
    const char* name;
    Bytes bytes;
    // Must return the status of the read itself; the value read is thrown away.
    std::function<status_t(const Parcel&)> read;
    status_t expected;
    const char* why;
};

// This wrapper and those below fit the readers to the one signature that MalformedCase::read
// takes, each with a fresh output variable.
status_t readS8(const Parcel& p) {
    String8 s;
    return p.readString8(&s);
}
status_t readS16(const Parcel& p) {
    String16 s;
    return p.readString16(&s);
}
// The string starts non-null, so a reader that answers OK but leaves it in place is caught. That
// turns into UNKNOWN_ERROR, a status that no nullable case expects.
status_t readNullableS16(const Parcel& p) {
    std::unique_ptr<String16> s(new String16("x"));
    status_t err = p.readString16(&s);
    // A nullable reader's OK for a negative length must come with a null.
    return err == OK && s ? UNKNOWN_ERROR : err;
}
status_t readI32Vec(const Parcel& p) {
    std::vector<int32_t> v;
    return p.readInt32Vector(&v);
}
// Starts with an allocated vector for the same reason as readNullableS16(): OK only counts if the
// pointer was cleared.
status_t readNullableI32Vec(const Parcel& p) {
    auto v = std::make_unique<std::vector<int32_t>>();
    status_t err = p.readInt32Vector(&v);
    return err == OK && v ? UNKNOWN_ERROR : err;
}
status_t readI64Vec(const Parcel& p) {
    std::vector<int64_t> v;
    return p.readInt64Vector(&v);
}
status_t readBoolVec(const Parcel& p) {
    std::vector<bool> v;
    return p.readBoolVector(&v);
}
status_t readByteVec(const Parcel& p) {
    std::vector<uint8_t> v;
    return p.readByteVector(&v);
}
status_t readS16Vec(const Parcel& p) {
    std::vector<String16> v;
    return p.readString16Vector(&v);
}
// Here the elements are nullable as well as the vector, but only the vector's own pointer is
// checked.
status_t readNullableS16Vec(const Parcel& p) {
    auto v = std::make_unique<std::vector<std::unique_ptr<String16>>>();
    status_t err = p.readString16Vector(&v);
    return err == OK && v ? UNKNOWN_ERROR : err;
}
// Differs from readNullableBinder() in its treatment of a null: the same 24 bytes that the
// nullable reader takes are UNEXPECTED_NULL here.
status_t readBinder(const Parcel& p) {
    sp<IBinder> b;
    return p.readStrongBinder(&b);
}
status_t readNullableBinder(const Parcel& p) {
    sp<IBinder> b;
    return p.readNullableStrongBinder(&b);
}
status_t readBinderVec(const Parcel& p) {
    std::vector<sp<IBinder>> v;
    return p.readStrongBinderVector(&v);
}
// Returns whether the status could be parsed, not the failure it carries: a well-formed exception
// also gives OK.
status_t readStatus(const Parcel& p) {
    Status s;
    return s.readFromParcel(p);
}

TEST(ParcelMalformed, EveryReaderAnswersThePlatformsStatus) {
    const Bytes binderNoObject = {0x85, 0x2a, 0x68, 0x73, 0x7f, 0x01, 0, 0, 1, 0, 0, 0,
                                  0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0};
    // Why the platform answers as it does, in the words of its own readers.
    const char* aligned = "a fixed-size read past the end is NOT_ENOUGH_DATA";
    const char* s16 =
            "readString16 answers UNEXPECTED_NULL whenever readString16Inplace "
            "gives no string, whatever the reason";
    const char* nullableS16 =
            "the nullable readString16 fails only when the length itself "
            "is missing, takes any negative length as null, and otherwise "
            "is readString16";
    const char* s8 =
            "readString8 answers BAD_VALUE for a negative or too large length and for "
            "too few bytes";
    const char* negative = "a typed vector read answers UNEXPECTED_NULL for any negative count";
    const char* nullableVec = "a nullable vector read takes any negative count as null";
    const char* larger =
            "a typed vector is sized to its count and read element by element; "
            "the first element that fails gives the vector's status";
    const char* bytes =
            "a byte vector longer than the data left, or without room for its "
            "padding, is BAD_VALUE";
    const char* header =
            "Status answers UNKNOWN_ERROR for a reply header, stack trace or "
            "parcelable blob whose size is negative or larger than the data left "
            "(the platform's security fix for crafted replies)";
    const char* object =
            "readObject finds no object (too few bytes, or none written there), "
            "so the binder read is BAD_TYPE";
    const std::vector<MalformedCase> cases = {
            {"int32 truncated",
             {1, 2, 3},
             [](const Parcel& p) {
                 int32_t v;
                 return p.readInt32(&v);
             },
             NOT_ENOUGH_DATA,
             aligned},
            {"int64 truncated",
             {1, 2, 3, 4},
             [](const Parcel& p) {
                 int64_t v;
                 return p.readInt64(&v);
             },
             NOT_ENOUGH_DATA,
             aligned},
            {"double on empty",
             {},
             [](const Parcel& p) {
                 double v;
                 return p.readDouble(&v);
             },
             NOT_ENOUGH_DATA,
             aligned},

            {"String16 length truncated", {1, 0}, readS16, UNEXPECTED_NULL, s16},
            {"String16 units truncated",
             {5, 0, 0, 0, 'a', 0, 'b', 0},
             readS16,
             UNEXPECTED_NULL,
             s16},
            {"String16 odd byte count", {1, 0, 0, 0, 'a', 0, 0}, readS16, UNEXPECTED_NULL, s16},
            {"String16 length without data", {0xe8, 3, 0, 0}, readS16, UNEXPECTED_NULL, s16},
            {"String16 null", {0xff, 0xff, 0xff, 0xff}, readS16, UNEXPECTED_NULL, s16},
            {"String16 length below -1", {0xfe, 0xff, 0xff, 0xff}, readS16, UNEXPECTED_NULL, s16},
            {"String16 length INT32_MAX",
             {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0},
             readS16,
             UNEXPECTED_NULL,
             s16},
            {"String16 length whose byte count overflows",
             {0, 0, 0, 0x40, 0, 0, 0, 0},
             readS16,
             UNEXPECTED_NULL,
             s16},

            {"nullable String16 null", {0xff, 0xff, 0xff, 0xff}, readNullableS16, OK, nullableS16},
            {"nullable String16 length below -1",
             {0xfb, 0xff, 0xff, 0xff},
             readNullableS16,
             OK,
             nullableS16},
            {"nullable String16 length truncated",
             {1, 0},
             readNullableS16,
             NOT_ENOUGH_DATA,
             nullableS16},
            {"nullable String16 units truncated",
             {5, 0, 0, 0, 'a', 0},
             readNullableS16,
             UNEXPECTED_NULL,
             nullableS16},

            {"String8 null", {0xff, 0xff, 0xff, 0xff}, readS8, BAD_VALUE, s8},
            {"String8 length below -1", {0xfe, 0xff, 0xff, 0xff}, readS8, BAD_VALUE, s8},
            {"String8 bytes truncated", {4, 0, 0, 0, 'a', 'b'}, readS8, BAD_VALUE, s8},
            {"String8 length truncated", {4, 0}, readS8, NOT_ENOUGH_DATA, aligned},

            {"int32 vector null", {0xff, 0xff, 0xff, 0xff}, readI32Vec, UNEXPECTED_NULL, negative},
            {"int32 vector count below -1",
             {0xfb, 0xff, 0xff, 0xff},
             readI32Vec,
             UNEXPECTED_NULL,
             negative},
            {"int32 vector count truncated", {3, 0}, readI32Vec, NOT_ENOUGH_DATA, aligned},
            {"int32 vector count INT32_MAX",
             {0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0},
             readI32Vec,
             NOT_ENOUGH_DATA,
             larger},
            {"int32 vector more than the data",
             {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
             readI32Vec,
             NOT_ENOUGH_DATA,
             larger},
            {"nullable int32 vector count below -1",
             {0xfb, 0xff, 0xff, 0xff},
             readNullableI32Vec,
             OK,
             nullableVec},
            {"nullable int32 vector more than the data",
             {2, 0, 0, 0, 1, 0, 0, 0},
             readNullableI32Vec,
             NOT_ENOUGH_DATA,
             larger},
            {"int64 vector more than the data",
             {1, 0, 0, 0, 1, 0, 0, 0},
             readI64Vec,
             NOT_ENOUGH_DATA,
             larger},
            {"bool vector count below -1",
             {0xfe, 0xff, 0xff, 0xff},
             readBoolVec,
             UNEXPECTED_NULL,
             negative},
            {"bool vector more than the data",
             {2, 0, 0, 0, 1, 0, 0, 0},
             readBoolVec,
             NOT_ENOUGH_DATA,
             larger},

            {"byte vector null", {0xff, 0xff, 0xff, 0xff}, readByteVec, UNEXPECTED_NULL, negative},
            {"byte vector count below -1",
             {0xfe, 0xff, 0xff, 0xff},
             readByteVec,
             UNEXPECTED_NULL,
             negative},
            {"byte vector more than the data",
             {5, 0, 0, 0, 1, 2, 3, 4},
             readByteVec,
             BAD_VALUE,
             bytes},
            {"byte vector without its padding",
             {3, 0, 0, 0, 1, 2, 3},
             readByteVec,
             BAD_VALUE,
             bytes},

            {"String16 vector null",
             {0xff, 0xff, 0xff, 0xff},
             readS16Vec,
             UNEXPECTED_NULL,
             negative},
            {"String16 vector count below -1",
             {0x80, 0, 0, 0x80},
             readS16Vec,
             UNEXPECTED_NULL,
             negative},
            {"String16 vector null element",
             {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
             readS16Vec,
             UNEXPECTED_NULL,
             s16},
            {"String16 vector element truncated",
             {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
             readS16Vec,
             UNEXPECTED_NULL,
             s16},
            {"String16 vector more than the data",
             {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0},
             readS16Vec,
             UNEXPECTED_NULL,
             larger},
            {"nullable String16 vector count below -1",
             {0xfe, 0xff, 0xff, 0xff},
             readNullableS16Vec,
             OK,
             nullableVec},

            {"binder null, non-nullable", kNullBinder, readBinder, UNEXPECTED_NULL,
             "readStrongBinder turns a null into UNEXPECTED_NULL"},
            {"binder truncated", Bytes(kNullBinder.begin(), kNullBinder.begin() + 20), readBinder,
             BAD_TYPE, object},
            {"nullable binder truncated", Bytes(kNullBinder.begin(), kNullBinder.begin() + 20),
             readNullableBinder, BAD_TYPE, object},
            {"binder bytes that were never an object", binderNoObject, readBinder, BAD_TYPE,
             object},
            {"binder vector more than the data", {2, 0, 0, 0}, readBinderVec, BAD_TYPE, larger},

            {"status message truncated",
             {0xfd, 0xff, 0xff, 0xff, 3, 0, 0, 0},
             readStatus,
             UNEXPECTED_NULL,
             "Status reads the message with readString16"},
            {"status stack trace larger than the data",
             {0xfd, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
             readStatus,
             UNKNOWN_ERROR,
             header},
            {"status reply header larger than the data",
             {0x80, 0xff, 0xff, 0xff, 0, 1, 0, 0},
             readStatus,
             UNKNOWN_ERROR,
             header},
            {"status reply header negative",
             {0x80, 0xff, 0xff, 0xff, 0xfc, 0xff, 0xff, 0xff},
             readStatus,
             UNKNOWN_ERROR,
             header},
            {"status parcelable blob larger than the data",
             {0xf7, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0},
             readStatus,
             UNKNOWN_ERROR,
             header},
    };
    for (const MalformedCase& c : cases) {
        Parcel p;
        p.setData(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.read(p), c.expected) << c.name << ": " << c.why;
        EXPECT_LE(p.dataPosition(), p.dataSize()) << c.name;
    }
}

// The second case has a full record's worth of bytes, but they are neither registered as an object
// nor a descriptor, so length alone must not be enough.
TEST(ParcelMalformed, FileDescriptorThatIsNotThereIsBadType) {
    struct {
        const char* name;
        Bytes bytes;
    } cases[] = {{"empty", {}}, {"null binder bytes", kNullBinder}};
    for (const auto& c : cases) {
        Parcel p;
        p.setData(c.bytes.data(), c.bytes.size());
        // The descriptor and the error share one int; error codes are negative and so cannot be
        // mistaken for a descriptor.
        EXPECT_EQ(p.readFileDescriptor(), int(BAD_TYPE)) << c.name;
    }
}

// The prefix case catches a comparison that stops at the shorter name. The policy case writes the
// bytes 0, 0, 0x40, 0, the same first word as a real token, and then ends, so the missing name has
// to be noticed.
TEST(ParcelMalformed, InterfaceTokenMismatchOrTruncationIsRefused) {
    const String16 descriptor("qvhw.ITest");
    struct {
        const char* name;
        std::function<void(Parcel*)> write;
    } cases[] = {
            {"other descriptor",
             [](Parcel* p) { p->writeInterfaceToken(String16("qvhw.IOther")); }},
            {"prefix only", [](Parcel* p) { p->writeInterfaceToken(String16("qvhw.I")); }},
            {"policy only", [](Parcel* p) { p->writeInt32(0x400000); }},
            {"nothing", [](Parcel*) {}},
    };
    for (const auto& c : cases) {
        Parcel p;
        c.write(&p);
        // The writers leave the position at the end; without the rewind every case would be
        // refused for lack of data and the names would never be compared.
        p.setDataPosition(0);
        EXPECT_FALSE(p.enforceInterface(descriptor)) << c.name;
    }
}

// API 28's readString16Inplace reads the place of the terminator but not its value, so
// a token or a string whose terminator is not zero reads as the characters before it.
TEST(ParcelMalformed, AStringWithoutItsTerminatorReadsAsOnTheBoard) {
    const String16 descriptor("qvhw.ITest");
    Parcel p;
    p.writeInterfaceToken(descriptor);
    p.writeString16(String16("ab"));
    std::vector<uint8_t> bytes(p.data(), p.data() + p.dataSize());
    // The token's terminator follows the policy, the length and ten characters; the
    // string's follows its length and two.
    const size_t tokenEnd = 4 + 4 + descriptor.size() * 2;
    const size_t stringEnd = tokenEnd + 4 + 4 + 2 * 2;
    for (size_t at : {tokenEnd, stringEnd}) {
        ASSERT_EQ(bytes[at], 0);
        bytes[at] = 'X';
        bytes[at + 1] = 0x7f;
    }
    Parcel crafted;
    crafted.setData(bytes.data(), bytes.size());
    EXPECT_TRUE(crafted.enforceInterface(descriptor));
    String16 s;
    EXPECT_EQ(crafted.readString16(&s), OK);
    EXPECT_EQ(s, String16("ab"));
    EXPECT_EQ(crafted.dataAvail(), 0u);
}

// Records the one-way call a shell command request sends to its result receiver.
class ResultReceiver : public BBinder {
  public:
    // These start with values the test does not expect, so a receiver that was never called fails
    // the checks.
    uint32_t code = 0;
    uint32_t flags = 0;
    bool tokenMatched = false;
    int32_t result = 0;

  protected:
    // Keeps only the latest call. The token comes first in the parcel, so enforceInterface() has
    // to run before readInt32(), or the result would be taken from the token's bytes.
    status_t onTransact(uint32_t c, const Parcel& data, Parcel*, uint32_t f) override {
        code = c;
        flags = f;
        tokenMatched = data.enforceInterface(String16("com.android.internal.os.IResultReceiver"));
        result = data.readInt32();
        return OK;
    }
};

// Uses a plain BBinder, so the base class's own handling answers. The parcel must be filled in the
// order it is read: three descriptors, the argument count, the arguments, the shell callback, and
// last the result receiver.
TEST(BBinderBase, ShellCommandSucceedsAndTellsTheReceiverItIsUnsupported) {
    sp<BBinder> target = new BBinder();
    sp<ResultReceiver> receiver = new ResultReceiver();
    Parcel data;
    for (int fd : {0, 1, 2}) data.writeFileDescriptor(fd);  // in, out, err
    // Must equal the number of strings written next; otherwise the two binders behind them would
    // be read from the wrong place.
    data.writeInt32(2);
    data.writeString16(String16("help"));
    data.writeString16(String16("-a"));
    data.writeStrongBinder(nullptr);  // no shell callback
    data.writeStrongBinder(receiver);
    Parcel reply;
    // OK only says that the request was handled. That the command is unsupported reaches the
    // receiver separately, as INVALID_OPERATION.
    EXPECT_EQ(target->transact(IBinder::SHELL_COMMAND_TRANSACTION, data, &reply), OK);
    // Checked without waiting: the receiver lives in this process, so its onTransact() has already
    // run when transact() returns, although the call is flagged one-way.
    EXPECT_EQ(receiver->code, uint32_t(IBinder::FIRST_CALL_TRANSACTION));
    EXPECT_EQ(receiver->flags, uint32_t(IBinder::FLAG_ONEWAY));
    EXPECT_TRUE(receiver->tokenMatched);
    EXPECT_EQ(receiver->result, INVALID_OPERATION);

    // Without a receiver, or with nothing at all, the request still succeeds.
    Parcel empty;
    EXPECT_EQ(target->transact(IBinder::SHELL_COMMAND_TRANSACTION, empty, &reply), OK);
}

// Words are printed as little-endian 32-bit numbers, so 'a' 'b' 'c' 'd' shows as 64636261, while
// the text column keeps byte order and shows 0 and 1 as dots. Sixteen bytes still fit on one line;
// twenty switch to lines that begin with an offset, the last one padded to keep the columns
// aligned.
TEST(ParcelDump, PrintsLikeThePlatform) {
    struct {
        const char* name;
        Bytes bytes;
        const char* text;
    } cases[] = {
            {"empty", {}, "Parcel(NULL)"},
            {"one word", {0, 0, 0, 0}, "Parcel(00000000    '....')"},
            {"two words", {0, 0, 0, 0, 1, 0, 0, 0}, "Parcel(00000000 00000001   '........')"},
            {"sixteen bytes", Bytes(16, 'A'),
             "Parcel(41414141 41414141 41414141 41414141 'AAAAAAAAAAAAAAAA')"},
            {"two lines",
             {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
              'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't'},
             "Parcel(\n"
             "  0x00000000: 64636261 68676665 6c6b6a69 706f6e6d 'abcdefghijklmnop'\n"
             "  0x00000010: 74737271                            'qrst            ')"},
    };
    for (const auto& c : cases) {
        Parcel p;
        p.setData(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(hostbinder::parcelToString(p), c.text) << c.name;
    }
    Parcel failed;
    // A parcel with an error prints that error in place of its data. BAD_VALUE is -22, which
    // sign-extended to 64 bits is 0xffffffffffffffea.
    failed.setError(BAD_VALUE);
    EXPECT_EQ(hostbinder::parcelToString(failed),
              "Parcel(Error: 0xffffffffffffffea \"Invalid argument\")");
}

}  // namespace

namespace {

// Without an instance nothing waits: the service manager is a dead proxy.
TEST(NoInstance, ServiceManagerCallsFailAtOnce) {
    // Has to come before the service manager is asked for. The variable is not restored, so
    // whatever runs later in this process has no instance either.
    unsetenv("QVHW_DEVICE");
    sp<IServiceManager> sm = defaultServiceManager();
    // The caller still gets an object to call, so code that uses the service manager needs no null
    // check for this situation; the failure shows in the calls.
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->checkService(String16("anything")), nullptr);
    // Of the three calls only this one returns a status. The null and the empty list around it
    // look the same as from a running manager with no services.
    EXPECT_EQ(sm->addService(String16("mine"), new BBinder()), DEAD_OBJECT);
    EXPECT_EQ(sm->listServices().size(), 0u);
}

}  // namespace
