// Parcel vectors: an int32 count (-1 for null), then the elements; counts are checked
// against the data left before anything is allocated.
#include <binder/Parcel.h>

#include "FlatBinder.h"

namespace android {

using hostbinder::FlatBinderObject;

namespace {

// Writes the count, then calls writeOne for each element in order and stops at the first error.
// Nothing written before the error is taken back here.
template <typename V, typename F>
status_t writeVector(Parcel* p, const V& val, F writeOne) {
    // The count goes out as an int32; a larger size would wrap, possibly to the -1 that means
    // null.
    if (val.size() > INT32_MAX) return BAD_VALUE;
    status_t err = p->writeInt32(int32_t(val.size()));
    for (auto it = val.begin(); err == OK && it != val.end(); ++it) err = writeOne(*it);
    return err;
}

}  // namespace

// The bytes go out as one block, not element by element; int8_t and uint8_t have the same size, so
// the cast keeps them as they are.
status_t Parcel::writeByteVector(const std::vector<int8_t>& val) {
    return writeByteArray(val.size(), reinterpret_cast<const uint8_t*>(val.data()));
}
status_t Parcel::writeByteVector(const std::vector<uint8_t>& val) {
    return writeByteArray(val.size(), val.data());
}
status_t Parcel::writeInt32Vector(const std::vector<int32_t>& val) {
    return writeVector(this, val, [this](int32_t v) { return writeInt32(v); });
}
// Null writes -1 and an empty vector writes 0, so a reader can tell the two apart.
status_t Parcel::writeInt32Vector(const std::unique_ptr<std::vector<int32_t>>& val) {
    return val ? writeInt32Vector(*val) : writeInt32(-1);
}
status_t Parcel::writeInt64Vector(const std::vector<int64_t>& val) {
    return writeVector(this, val, [this](int64_t v) { return writeInt64(v); });
}
status_t Parcel::writeInt64Vector(const std::unique_ptr<std::vector<int64_t>>& val) {
    return val ? writeInt64Vector(*val) : writeInt32(-1);
}
status_t Parcel::writeBoolVector(const std::vector<bool>& val) {
    return writeVector(this, val, [this](bool v) { return writeBool(v); });
}
status_t Parcel::writeBoolVector(const std::unique_ptr<std::vector<bool>>& val) {
    return val ? writeBoolVector(*val) : writeInt32(-1);
}
status_t Parcel::writeString16Vector(const std::vector<String16>& val) {
    return writeVector(this, val, [this](const String16& v) { return writeString16(v); });
}
// Two levels can be null here: the vector, written as -1, and each string, left to the
// writeString16 overload for pointers.
status_t Parcel::writeString16Vector(
        const std::unique_ptr<std::vector<std::unique_ptr<String16>>>& val) {
    if (!val) return writeInt32(-1);
    return writeVector(this, *val,
                       [this](const std::unique_ptr<String16>& v) { return writeString16(v); });
}
status_t Parcel::writeStrongBinderVector(const std::vector<sp<IBinder>>& val) {
    return writeVector(this, val, [this](const sp<IBinder>& v) { return writeStrongBinder(v); });
}

// minElementSize is the least one element takes in the parcel and must not be 0. With 12 bytes
// left after the count and a minimum of 4, a count of 3 passes and 4 gives BAD_VALUE.
status_t Parcel::readLength(int32_t* count, size_t minElementSize) const {
    const size_t start = mDataPos;
    status_t err = readInt32(count);
    if (err != OK) return err;
    // The position stays after the count here, so a null vector is consumed and the next read
    // starts behind it; a bad count below puts the position back.
    if (*count == -1) return UNEXPECTED_NULL;
    // Dividing avoids the overflow that count times minElementSize could have, and the sign test
    // must come before the cast.
    if (*count < 0 || size_t(*count) > dataAvail() / minElementSize) {
        mDataPos = start;
        return BAD_VALUE;
    }
    return OK;
}

namespace {

// Reads |count| elements after the length; a failed element fails the vector.
template <typename T, typename F>
status_t readElements(int32_t count, std::vector<T>* out, F readOne) {
    // Elements gather in a local vector, so *out keeps its old content if one fails. The read
    // position is not put back.
    std::vector<T> result;
    // The count must have passed readLength: a negative one would become a huge size_t here.
    result.reserve(size_t(count));
    for (int32_t i = 0; i < count; i++) {
        // Reading into a separate variable also works for vector<bool>, which has no bool elements
        // to point to.
        T v{};
        status_t err = readOne(&v);
        if (err != OK) return err;
        result.push_back(std::move(v));
    }
    *out = std::move(result);
    return OK;
}

// A nullable vector: the null count gives an empty pointer, anything else what `read`
// gives for the plain vector.
template <typename T, typename F>
status_t readNullable(std::unique_ptr<std::vector<T>>* val, F read) {
    auto v = std::make_unique<std::vector<T>>();
    status_t err = read(v.get());
    // An UNEXPECTED_NULL from anywhere in read counts as a null vector, even if an element reader
    // returned it.
    if (err == UNEXPECTED_NULL) {
        val->reset();
        return OK;
    }
    if (err == OK) *val = std::move(v);
    return err;
}

}  // namespace

status_t Parcel::readByteVector(std::vector<uint8_t>* val) const {
    int32_t count;
    status_t err = readLength(&count, 1);
    if (err != OK) return err;
    // The pointer leads into the parcel's own data, so the bytes are copied out to val.
    const void* p = readInplace(size_t(count));
    if (p == nullptr) return NOT_ENOUGH_DATA;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    val->assign(b, b + count);
    return OK;
}

status_t Parcel::readByteVector(std::vector<int8_t>* val) const {
    std::vector<uint8_t> bytes;
    status_t err = readByteVector(&bytes);
    // Converts each value, so byte 0xFF becomes -1; val is changed only on success.
    if (err == OK) val->assign(bytes.begin(), bytes.end());
    return err;
}

status_t Parcel::readInt32Vector(std::vector<int32_t>* val) const {
    int32_t count;
    status_t err = readLength(&count, sizeof(int32_t));
    if (err != OK) return err;
    return readElements(count, val, [this](int32_t* v) { return readInt32(v); });
}

status_t Parcel::readInt32Vector(std::unique_ptr<std::vector<int32_t>>* val) const {
    return readNullable(val, [this](std::vector<int32_t>* v) { return readInt32Vector(v); });
}

status_t Parcel::readInt64Vector(std::vector<int64_t>* val) const {
    int32_t count;
    status_t err = readLength(&count, sizeof(int64_t));
    if (err != OK) return err;
    return readElements(count, val, [this](int64_t* v) { return readInt64(v); });
}

status_t Parcel::readInt64Vector(std::unique_ptr<std::vector<int64_t>>* val) const {
    return readNullable(val, [this](std::vector<int64_t>* v) { return readInt64Vector(v); });
}

status_t Parcel::readBoolVector(std::vector<bool>* val) const {
    int32_t count;
    // A bool takes a whole int32 in the parcel, so the minimum is 4 bytes, not 1.
    status_t err = readLength(&count, sizeof(int32_t));
    if (err != OK) return err;
    return readElements(count, val, [this](bool* b) { return readBool(b); });
}

status_t Parcel::readBoolVector(std::unique_ptr<std::vector<bool>>* val) const {
    return readNullable(val, [this](std::vector<bool>* v) { return readBoolVector(v); });
}

status_t Parcel::readString16Vector(std::vector<String16>* val) const {
    int32_t count;
    // Strings vary in length; the minimum is the 4 bytes of a string's own length field.
    status_t err = readLength(&count, sizeof(int32_t));
    if (err != OK) return err;
    return readElements(count, val, [this](String16* v) { return readString16(v); });
}

status_t Parcel::readString16Vector(
        std::unique_ptr<std::vector<std::unique_ptr<String16>>>* val) const {
    int32_t count;
    status_t err = readLength(&count, sizeof(int32_t));
    // Null is judged on the count alone, so an element's status is not taken for a null vector, as
    // it would be through readNullable.
    if (err == UNEXPECTED_NULL) {
        val->reset();
        return OK;
    }
    if (err != OK) return err;
    auto v = std::make_unique<std::vector<std::unique_ptr<String16>>>();
    err = readElements(count, v.get(),
                       [this](std::unique_ptr<String16>* s) { return readString16(s); });
    if (err == OK) *val = std::move(v);
    return err;
}

status_t Parcel::readStrongBinderVector(std::vector<sp<IBinder>>* val) const {
    int32_t count;
    // Each binder is taken to fill at least one FlatBinderObject, so that size limits the count.
    status_t err = readLength(&count, sizeof(FlatBinderObject));
    if (err != OK) return err;
    return readElements(count, val, [this](sp<IBinder>* b) { return readStrongBinder(b); });
}

}  // namespace android
