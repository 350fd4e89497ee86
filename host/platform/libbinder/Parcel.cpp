// Parcel: typed, bounds-checked reads and writes in the API 28 layout.
#include <binder/Parcel.h>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Status.h>

#include "FlatBinder.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace android {

using hostbinder::FlatBinderObject;

namespace {

// The strict-mode bit that every interface token carries on the platform.
constexpr int32_t STRICT_MODE_PENALTY_GATHER = 1 << 22;

// Adds three, then clears the two low bits: 5 becomes 8, 8 stays 8 and 0 stays 0. The sum would
// wrap for lengths near the top of size_t, so reserve and readInplace compare the length with
// INT32_MAX before they call this.
constexpr size_t pad4(size_t len) {
    return (len + 3) & ~size_t(3);
}

}  // namespace

Parcel::Parcel() = default;

// Closes just the descriptors the parcel owns. One written with takeOwnership false stays open and
// remains the caller's to close.
Parcel::~Parcel() {
    closeFds();
}

const uint8_t* Parcel::data() const {
    return mData.data();
}
size_t Parcel::dataSize() const {
    return mData.size();
}
size_t Parcel::dataAvail() const {
    // The position may lie past the end, because setDataPosition does not compare it with the
    // size. The unsigned subtraction would then wrap to a huge count, so the answer is 0.
    return mDataPos < mData.size() ? mData.size() - mDataPos : 0;
}
size_t Parcel::dataPosition() const {
    return mDataPos;
}
size_t Parcel::dataCapacity() const {
    return mData.capacity();
}

status_t Parcel::setDataSize(size_t size) {
    if (size > INT32_MAX) return BAD_VALUE;
    mData.resize(size);
    // A shrink pulls the position back to the new end; growing leaves it where it was.
    if (mDataPos > size) mDataPos = size;
    return OK;
}

// Reads and writes share one position, and const methods move it too, so reading a const Parcel
// still advances it. To read back what was just written, set the position to 0 first.
void Parcel::setDataPosition(size_t pos) const {
    // Reads past the end fail on their own; keep the position representable.
    mDataPos = pos > INT32_MAX ? INT32_MAX : pos;
}

status_t Parcel::setDataCapacity(size_t size) {
    if (size > INT32_MAX) return BAD_VALUE;
    // Capacity only grows here. The size and position stay as they are, but pointers into the old
    // buffer go stale when the storage moves.
    if (size > mData.capacity()) mData.reserve(size);
    return OK;
}

// Replaces the bytes and drops the object records, whose offsets describe the old buffer. Raw
// bytes bring no records with them, so a non-null binder or a descriptor inside them is later
// refused with BAD_TYPE.
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > INT32_MAX) return BAD_VALUE;
    // Must come before the clear: closeFds finds the owned descriptors through mObjects.
    closeFds();
    mObjects.clear();
    mData.assign(buffer, buffer + len);
    mDataPos = 0;
    mError = OK;
    return OK;
}

// Copies a byte range to the current position, together with the records of the objects that lie
// wholly inside it. An object cut by either edge leaves its bytes but no record, so it cannot be
// read back as an object.
status_t Parcel::appendFrom(const Parcel* parcel, size_t start, size_t len) {
    // Compares by subtraction so that start + len cannot overflow. With 40 bytes, start 32 and len
    // 12, 12 exceeds the 8 left and the call is refused.
    if (start > parcel->mData.size() || len > parcel->mData.size() - start) return BAD_VALUE;
    if (len == 0) return OK;  // nothing to copy; reserve(0) has no buffer to answer
    const size_t base = mDataPos;
    uint8_t* dst = reserve(len);
    if (dst == nullptr) return NO_MEMORY;
    memcpy(dst, parcel->mData.data() + start, len);
    // Unpadded: the caller copies whole values.
    mDataPos = base + len;
    // Trims reserve's padding when it is the tail of the data. From base 8 with len 5, reserve
    // grows the data to 16, the position becomes 13, and pad4(13) is 16, so the size drops to 13.
    // Data reaching further is left alone.
    if (mData.size() > mDataPos && mData.size() == pad4(mDataPos)) mData.resize(mDataPos);
    for (const Object& obj : parcel->mObjects) {
        if (obj.offset < start || obj.offset + sizeof(FlatBinderObject) > start + len) continue;
        Object copy = obj;
        // Moves the offset by the same distance as the bytes: start 8, base 100 and an object at
        // 24 give 116. objectAt looks for exactly this offset.
        copy.offset = base + (obj.offset - start);
        if (obj.fd >= 0) {
            // The copy gets its own descriptor, so either parcel can be destroyed first without
            // closing the other's.
            copy.fd = fcntl(obj.fd, F_DUPFD_CLOEXEC, 0);
            copy.ownsFd = true;
            if (copy.fd < 0) return -errno;
        }
        mObjects.push_back(copy);
    }
    return OK;
}

void Parcel::freeData() {
    closeFds();
    mObjects.clear();
    mData.clear();
    // clear() alone would keep the capacity; this asks the container to give the memory back as
    // well.
    mData.shrink_to_fit();
    mDataPos = 0;
    mError = OK;
}

size_t Parcel::objectsCount() const {
    return mObjects.size();
}

status_t Parcel::errorCheck() const {
    return mError;
}
void Parcel::setError(status_t err) {
    mError = err;
}

void Parcel::closeFds() {
    for (Object& obj : mObjects) {
        if (obj.ownsFd && obj.fd >= 0) close(obj.fd);
        // Forgetting the number makes a second call harmless. Closing it twice could hit an
        // unrelated file that had since been given the same number.
        obj.fd = -1;
    }
}

// ---- writing ----

uint8_t* Parcel::reserve(size_t len) {
    // The length test runs first so that pad4 cannot wrap. Refusal is a null pointer, with the
    // data and position untouched.
    if (len > INT32_MAX || mDataPos > INT32_MAX - pad4(len)) return nullptr;
    const size_t padded = pad4(len);
    const size_t end = mDataPos + padded;
    // Grows only when the write passes the end, so writing at an earlier position overwrites in
    // place. Growth may move the buffer, which is why the pointer is taken afterwards.
    if (end > mData.size()) mData.resize(end);
    uint8_t* p = mData.data() + mDataPos;
    // Padding is always zero, so equal values give equal bytes.
    if (padded > len) memset(p + len, 0, padded - len);
    mDataPos = end;
    return p;
}

// The bytes are copied rather than stored through a cast pointer, because the position has no
// alignment guarantee for T: 64-bit values follow 32-bit ones with no gap, and an unpadded write
// can leave it odd.
template <typename T>
status_t Parcel::writeAligned(T val) {
    uint8_t* p = reserve(sizeof(T));
    if (p == nullptr) return NO_MEMORY;
    memcpy(p, &val, sizeof(T));
    return OK;
}

// Advances by the padded length: 6 bytes move the position by 8, and the last two are zero.
status_t Parcel::write(const void* data, size_t len) {
    uint8_t* p = reserve(len);
    if (p == nullptr) return BAD_VALUE;
    if (len > 0) memcpy(p, data, len);
    return OK;
}

// The caller fills len bytes through the pointer; the padding is already zero. Use it before the
// next write, which may move the buffer, and expect null when the length is refused.
void* Parcel::writeInplace(size_t len) {
    return reserve(len);
}

// Writes normally, then moves the position back over the padding so the next write continues
// directly after the data. Five bytes into an empty parcel leave both position and size at 5, not
// 8.
status_t Parcel::writeUnpadded(const void* data, size_t len) {
    const size_t start = mDataPos;
    status_t err = write(data, len);
    if (err != OK) return err;
    mDataPos = start + len;
    if (mData.size() > mDataPos && mData.size() == pad4(mDataPos)) mData.resize(mDataPos);
    return OK;
}

status_t Parcel::writeInt32(int32_t val) {
    return writeAligned(val);
}
status_t Parcel::writeUint32(uint32_t val) {
    return writeAligned(val);
}
status_t Parcel::writeInt64(int64_t val) {
    return writeAligned(val);
}
status_t Parcel::writeUint64(uint64_t val) {
    return writeAligned(val);
}
status_t Parcel::writeFloat(float val) {
    return writeAligned(val);
}
status_t Parcel::writeDouble(double val) {
    return writeAligned(val);
}
status_t Parcel::writeBool(bool val) {
    return writeInt32(val ? 1 : 0);
}
status_t Parcel::writeChar(char16_t val) {
    return writeInt32(int32_t(val));
}
// A single byte takes a whole 32-bit word and is sign-extended, so -1 is stored as 0xffffffff.
// writeByteArray packs its bytes instead.
status_t Parcel::writeByte(int8_t val) {
    return writeInt32(int32_t(val));
}

// No length is stored; the terminator is the only end mark. "abc" takes 4 bytes and "abcd" takes
// 8.
status_t Parcel::writeCString(const char* str) {
    return write(str, strlen(str) + 1);
}

// The stored length leaves out the terminator, though the terminator is written. An empty string
// is the length word alone, and readString8 relies on that by returning at once for length 0.
status_t Parcel::writeString8(const String8& str) {
    status_t err = writeInt32(int32_t(str.bytes()));
    if (err == OK && str.bytes() > 0) err = write(str.string(), str.bytes() + 1);
    return err;
}

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.string(), str.size());
}

status_t Parcel::writeString16(const std::unique_ptr<String16>& str) {
    if (!str) return writeInt32(-1);
    return writeString16(*str);
}

// Stores the count of 16-bit units, the units and a terminator. "ab" takes 4 bytes plus 6 padded
// to 8. Unlike String8, an empty string still has its terminator, so it takes 8 bytes, and a null
// pointer becomes -1.
status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    // Keeps the byte count within INT32_MAX: the largest length let through, 1073741822, needs
    // 2147483646 bytes with its terminator.
    if (len >= INT32_MAX / 2) return BAD_VALUE;
    status_t err = writeInt32(int32_t(len));
    if (err != OK) return err;
    const size_t bytes = len * sizeof(char16_t);
    uint8_t* p = reserve(bytes + sizeof(char16_t));
    if (p == nullptr) return NO_MEMORY;
    memcpy(p, str, bytes);
    memset(p + bytes, 0, sizeof(char16_t));
    return OK;
}

// Writes the policy word, then the interface name; enforceInterface reads them in the same order.
status_t Parcel::writeInterfaceToken(const String16& interface) {
    status_t err =
            writeInt32(IPCThreadState::self()->getStrictModePolicy() | STRICT_MODE_PENALTY_GATHER);
    if (err != OK) return err;
    return writeString16(interface);
}

status_t Parcel::writeFlat(uint32_t type, uint32_t flags, uint64_t word, uint64_t cookie) {
    FlatBinderObject flat{type, flags, word, cookie};
    return write(&flat, sizeof(flat));
}

// A binder is stored twice: as a flat object in the bytes, and as a record at the same offset that
// holds the reference. Readers return the record's reference and use the bytes only to check the
// type. A null binder has zero word and cookie and no record.
status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    if (val == nullptr) {
        return writeFlat(hostbinder::BINDER_TYPE_BINDER, hostbinder::FLAT_BINDER_FLAGS, 0, 0);
    }
    Object obj;
    // Taken before writeFlat moves the position; the record must name the object's first byte.
    obj.offset = mDataPos;
    obj.binder = val;
    status_t err;
    if (BBinder* local = val->localBinder()) {
        err = writeFlat(hostbinder::BINDER_TYPE_BINDER, hostbinder::FLAT_BINDER_FLAGS,
                        local->objectId(), 0);
    } else if (BpBinder* proxy = val->remoteBinder()) {
        // Going through uint32_t stops sign extension, so a handle of -1 would become 0xffffffff
        // and not fill the upper half of the word.
        err = writeFlat(hostbinder::BINDER_TYPE_HANDLE, hostbinder::FLAT_BINDER_FLAGS,
                        uint64_t(uint32_t(proxy->handle())), 0);
    } else {
        return BAD_TYPE;
    }
    if (err == OK) mObjects.push_back(obj);
    return err;
}

// Ownership passes to the parcel only when this returns OK, since the record is added last. After
// an error the caller still has to close the descriptor.
status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0) return BAD_VALUE;
    Object obj;
    obj.offset = mDataPos;
    obj.fd = fd;
    obj.ownsFd = takeOwnership;
    status_t err = writeFlat(hostbinder::BINDER_TYPE_FD, hostbinder::FLAT_BINDER_FLAGS,
                             uint64_t(uint32_t(fd)), takeOwnership ? 1 : 0);
    if (err == OK) mObjects.push_back(obj);
    return err;
}

status_t Parcel::writeDupFileDescriptor(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -errno;
    status_t err = writeFileDescriptor(copy, true);
    // The failed write took no ownership, so the duplicate would leak without this.
    if (err != OK) close(copy);
    return err;
}

// A null pointer writes -1 whatever len says, which keeps a null array distinct from an empty one
// with count 0.
status_t Parcel::writeInt32Array(size_t len, const int32_t* val) {
    if (val == nullptr) return writeInt32(-1);
    // Bounds the byte count as well as the element count: at most 536870911 elements, or
    // 2147483644 bytes.
    if (len > INT32_MAX / sizeof(int32_t)) return BAD_VALUE;
    status_t err = writeInt32(int32_t(len));
    if (err == OK) err = write(val, len * sizeof(int32_t));
    return err;
}

status_t Parcel::writeByteArray(size_t len, const uint8_t* val) {
    if (val == nullptr) return writeInt32(-1);
    if (len > INT32_MAX) return BAD_VALUE;
    status_t err = writeInt32(int32_t(len));
    if (err == OK) err = write(val, len);
    return err;
}

status_t Parcel::writeNoException() {
    return binder::Status::ok().writeToParcel(this);
}

// ---- reading ----

template <typename T>
status_t Parcel::readAligned(T* out) const {
    // The first test keeps the subtraction from wrapping when the position is past the end. On
    // failure neither the position nor the output changes.
    if (mDataPos > mData.size() || sizeof(T) > mData.size() - mDataPos) return NOT_ENOUGH_DATA;
    memcpy(out, mData.data() + mDataPos, sizeof(T));
    mDataPos += sizeof(T);
    return OK;
}

status_t Parcel::read(void* outData, size_t len) const {
    const void* p = readInplace(len);
    // readInplace gives null for both causes, so the length is tested again to choose the status.
    if (p == nullptr) return len > INT32_MAX ? BAD_VALUE : NOT_ENOUGH_DATA;
    memcpy(outData, p, len);
    return OK;
}

// The padding must be present too: asking for 5 bytes with 6 left fails, because 8 are needed. The
// pointer leads into the parcel's buffer and lasts only until that buffer changes.
const void* Parcel::readInplace(size_t len) const {
    if (len > INT32_MAX || mDataPos > mData.size()) return nullptr;
    const size_t padded = pad4(len);
    if (padded > mData.size() - mDataPos) return nullptr;
    const void* p = mData.data() + mDataPos;
    mDataPos += padded;
    return p;
}

// Defines two forms of each reader. The value form drops the status and returns zero on failure,
// so a caller that must tell a stored zero from missing data needs the pointer form.
#define QVHW_PARCEL_READER(NAME, TYPE)        \
    TYPE Parcel::NAME() const {               \
        TYPE v{};                             \
        NAME(&v);                             \
        return v;                             \
    }                                         \
    status_t Parcel::NAME(TYPE* pArg) const { \
        return readAligned(pArg);             \
    }

QVHW_PARCEL_READER(readInt32, int32_t)
QVHW_PARCEL_READER(readUint32, uint32_t)
QVHW_PARCEL_READER(readInt64, int64_t)
QVHW_PARCEL_READER(readUint64, uint64_t)
QVHW_PARCEL_READER(readFloat, float)
QVHW_PARCEL_READER(readDouble, double)
#undef QVHW_PARCEL_READER

bool Parcel::readBool() const {
    return readInt32() != 0;
}
status_t Parcel::readBool(bool* pArg) const {
    int32_t v;
    status_t err = readInt32(&v);
    // Any non-zero word counts as true, and the output is left alone when the read fails.
    if (err == OK) *pArg = v != 0;
    return err;
}
char16_t Parcel::readChar() const {
    return char16_t(readInt32());
}
status_t Parcel::readChar(char16_t* pArg) const {
    int32_t v;
    status_t err = readInt32(&v);
    if (err == OK) *pArg = char16_t(v);
    return err;
}
// Keeps the low 8 bits of the word: 0x141 reads as 0x41.
int8_t Parcel::readByte() const {
    return int8_t(readInt32());
}
status_t Parcel::readByte(int8_t* pArg) const {
    int32_t v;
    status_t err = readInt32(&v);
    if (err == OK) *pArg = int8_t(v);
    return err;
}

// Returns a pointer into the buffer. With no terminator in the remaining bytes, the result is null
// and the position does not move.
const char* Parcel::readCString() const {
    if (mDataPos >= mData.size()) return nullptr;
    const char* start = reinterpret_cast<const char*>(mData.data() + mDataPos);
    const size_t avail = mData.size() - mDataPos;
    const void* nul = memchr(start, 0, avail);
    if (nul == nullptr) return nullptr;
    const size_t len = static_cast<const char*>(nul) - start;
    if (pad4(len + 1) > avail) {
        // The terminator is there but not the padding: take what is left.
        mDataPos = mData.size();
    } else {
        mDataPos += pad4(len + 1);
    }
    return start;
}

String8 Parcel::readString8() const {
    String8 s;
    readString8(&s);
    return s;
}

status_t Parcel::readString8(String8* pArg) const {
    const size_t start = mDataPos;
    int32_t size;
    status_t err = readInt32(&size);
    if (err != OK) return err;
    if (size == 0) {
        *pArg = String8();
        return OK;
    }
    // Every other failure, the null marker among them, is BAD_VALUE: the platform's
    // String8 has no null.
    const char* str = nullptr;
    // Adding one for the terminator must stay within the INT32_MAX limit of readInplace.
    if (size > 0 && size < INT32_MAX) {
        str = static_cast<const char*>(readInplace(size_t(size) + 1));
    }
    // The terminator is checked where the length says it is, so zeros inside the string are
    // accepted. Failure rewinds to the length word.
    if (str == nullptr || str[size] != 0) {
        mDataPos = start;
        return BAD_VALUE;
    }
    pArg->setTo(str, size_t(size));
    return OK;
}

status_t Parcel::readString16Raw(const char16_t** str, size_t* len) const {
    // A string that cannot be read for any reason (no length, the null marker or another
    // negative length, more characters than the data holds) answers UNEXPECTED_NULL: the
    // platform's reader tells none of them apart from a null. Its place for the
    // terminator must be in the data, but API 28's reader does not look at what is there
    // (a later security fix does), so neither does this one: a crafted request gets the
    // answer the board gives it.
    const size_t start = mDataPos;
    *str = nullptr;
    *len = 0;
    int32_t size;
    if (readInt32(&size) != OK) return UNEXPECTED_NULL;
    if (size == -1) return UNEXPECTED_NULL;
    const uint8_t* p = nullptr;
    if (size >= 0 && size < INT32_MAX / 2) {
        p = static_cast<const uint8_t*>(readInplace((size_t(size) + 1) * sizeof(char16_t)));
    }
    if (p == nullptr) {
        mDataPos = start;
        return UNEXPECTED_NULL;
    }
    *str = reinterpret_cast<const char16_t*>(p);
    *len = size_t(size);
    return OK;
}

const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    const char16_t* str;
    if (readString16Raw(&str, outLen) != OK) return nullptr;
    return str;
}

String16 Parcel::readString16() const {
    String16 s;
    readString16(&s);
    return s;
}

status_t Parcel::readString16(String16* pArg) const {
    const char16_t* str;
    size_t len;
    status_t err = readString16Raw(&str, &len);
    if (err != OK) {
        *pArg = String16();
        return err;
    }
    pArg->setTo(str, len);
    return OK;
}

status_t Parcel::readString16(std::unique_ptr<String16>* pArg) const {
    pArg->reset();
    const size_t start = mDataPos;
    int32_t size;
    status_t err = readInt32(&size);
    if (err != OK) return err;
    // Any negative length is a null here, not only the marker -1.
    if (size < 0) return OK;
    // Goes back so that readString16Raw can read the length again itself.
    mDataPos = start;
    const char16_t* str;
    size_t len;
    err = readString16Raw(&str, &len);
    if (err == OK) pArg->reset(new String16(str, len));
    return err;
}

// Matches the exact start offset, so an object is found only when the position stood on its first
// byte.
const Parcel::Object* Parcel::objectAt(size_t offset) const {
    for (const Object& obj : mObjects) {
        if (obj.offset == offset) return &obj;
    }
    return nullptr;
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* val) const {
    const size_t start = mDataPos;
    FlatBinderObject flat;
    // Too few bytes for an object are no object at all.
    if (read(&flat, sizeof(flat)) != OK) return BAD_TYPE;
    // Tested before the record lookup, because writeStrongBinder adds no record for null.
    if (flat.type == hostbinder::BINDER_TYPE_BINDER && flat.word == 0 && flat.cookie == 0) {
        val->clear();
        return OK;
    }
    const Object* obj = objectAt(start);
    if ((flat.type != hostbinder::BINDER_TYPE_BINDER &&
         flat.type != hostbinder::BINDER_TYPE_HANDLE) ||
        obj == nullptr || obj->binder == nullptr) {
        // Bytes that look like an object but were never written as one.
        mDataPos = start;
        return BAD_TYPE;
    }
    *val = obj->binder;
    return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* val) const {
    status_t err = readNullableStrongBinder(val);
    if (err == OK && val->get() == nullptr) err = UNEXPECTED_NULL;
    return err;
}

// A null binder and a failed read both come back as null here; the status forms keep them apart.
sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> val;
    readNullableStrongBinder(&val);
    return val;
}

// Returns the number held in the record, not the one in the bytes, which differ after appendFrom
// has duplicated it. The descriptor is not handed over: a caller that needs it longer than an
// owning parcel lives must duplicate it.
int Parcel::readFileDescriptor() const {
    const size_t start = mDataPos;
    FlatBinderObject flat;
    if (read(&flat, sizeof(flat)) != OK) return BAD_TYPE;
    const Object* obj = objectAt(start);
    if (flat.type != hostbinder::BINDER_TYPE_FD || obj == nullptr || obj->fd < 0) {
        mDataPos = start;
        return BAD_TYPE;
    }
    return obj->fd;
}

int32_t Parcel::readExceptionCode() const {
    binder::Status status;
    status.readFromParcel(*this);
    return status.exceptionCode();
}

bool Parcel::enforceInterface(const String16& interface, IPCThreadState*) const {
    int32_t policy;
    // The policy value is not compared; it is read to reach the name behind it.
    if (readInt32(&policy) != OK) return false;
    const char16_t* str;
    size_t len;
    if (readString16Raw(&str, &len) != OK) return false;
    // Equal lengths are checked first, which keeps memcmp inside both strings.
    return len == interface.size() && memcmp(str, interface.string(), len * sizeof(char16_t)) == 0;
}

bool Parcel::checkInterface(IBinder* binder) const {
    return enforceInterface(binder->getInterfaceDescriptor());
}

}  // namespace android
