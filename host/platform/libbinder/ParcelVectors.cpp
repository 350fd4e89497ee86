// Parcel vectors: an int32 count (-1 for null), then the elements. Nothing is reserved
// for elements the data left cannot hold, so a crafted count costs no memory.
#include <binder/Parcel.h>

#include "FlatBinder.h"

#include <algorithm>

namespace android {

using hostbinder::FlatBinderObject;

namespace {

template <typename V, typename F>
status_t writeVector(Parcel* p, const V& val, F writeOne) {
    if (val.size() > INT32_MAX) return BAD_VALUE;
    status_t err = p->writeInt32(int32_t(val.size()));
    for (auto it = val.begin(); err == OK && it != val.end(); ++it) err = writeOne(*it);
    return err;
}

}  // namespace

status_t Parcel::writeByteVector(const std::vector<int8_t>& val) {
    return writeByteArray(val.size(), reinterpret_cast<const uint8_t*>(val.data()));
}
status_t Parcel::writeByteVector(const std::vector<uint8_t>& val) {
    return writeByteArray(val.size(), val.data());
}
status_t Parcel::writeInt32Vector(const std::vector<int32_t>& val) {
    return writeVector(this, val, [this](int32_t v) { return writeInt32(v); });
}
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
status_t Parcel::writeString16Vector(
        const std::unique_ptr<std::vector<std::unique_ptr<String16>>>& val) {
    if (!val) return writeInt32(-1);
    return writeVector(this, *val,
                       [this](const std::unique_ptr<String16>& v) { return writeString16(v); });
}
status_t Parcel::writeStrongBinderVector(const std::vector<sp<IBinder>>& val) {
    return writeVector(this, val, [this](const sp<IBinder>& v) { return writeStrongBinder(v); });
}

status_t Parcel::readLength(int32_t* count) const {
    status_t err = readInt32(count);
    if (err != OK) return err;
    // Every negative count, not only the marker -1, is a null vector.
    return *count < 0 ? UNEXPECTED_NULL : OK;
}

namespace {

// Reads |count| elements after the length; the first element that fails fails the
// vector with its own status. A count larger than the data therefore answers what
// reading past the end answers for that element type, as on the platform, where the
// vector is sized to the count first; here room is reserved only for the elements the
// data left can hold.
template <typename T, typename F>
status_t readElements(const Parcel& p, int32_t count, size_t minElementSize, std::vector<T>* out,
                      F readOne) {
    std::vector<T> result;
    result.reserve(std::min(size_t(count), p.dataAvail() / minElementSize));
    for (int32_t i = 0; i < count; i++) {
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
    if (err == UNEXPECTED_NULL) {
        val->reset();
        return OK;
    }
    if (err == OK) *val = std::move(v);
    return err;
}

}  // namespace

status_t Parcel::readByteVector(std::vector<uint8_t>* val) const {
    const size_t start = mDataPos;
    int32_t count;
    status_t err = readLength(&count);
    if (err != OK) return err;
    // More bytes than are left, or too few left for the padding: BAD_VALUE.
    const void* p = size_t(count) <= dataAvail() ? readInplace(size_t(count)) : nullptr;
    if (p == nullptr) {
        mDataPos = start;
        return BAD_VALUE;
    }
    const uint8_t* b = static_cast<const uint8_t*>(p);
    val->assign(b, b + count);
    return OK;
}

status_t Parcel::readByteVector(std::vector<int8_t>* val) const {
    std::vector<uint8_t> bytes;
    status_t err = readByteVector(&bytes);
    if (err == OK) val->assign(bytes.begin(), bytes.end());
    return err;
}

status_t Parcel::readInt32Vector(std::vector<int32_t>* val) const {
    int32_t count;
    status_t err = readLength(&count);
    if (err != OK) return err;
    return readElements(*this, count, sizeof(int32_t), val,
                        [this](int32_t* v) { return readInt32(v); });
}

status_t Parcel::readInt32Vector(std::unique_ptr<std::vector<int32_t>>* val) const {
    return readNullable(val, [this](std::vector<int32_t>* v) { return readInt32Vector(v); });
}

status_t Parcel::readInt64Vector(std::vector<int64_t>* val) const {
    int32_t count;
    status_t err = readLength(&count);
    if (err != OK) return err;
    return readElements(*this, count, sizeof(int64_t), val,
                        [this](int64_t* v) { return readInt64(v); });
}

status_t Parcel::readInt64Vector(std::unique_ptr<std::vector<int64_t>>* val) const {
    return readNullable(val, [this](std::vector<int64_t>* v) { return readInt64Vector(v); });
}

status_t Parcel::readBoolVector(std::vector<bool>* val) const {
    int32_t count;
    status_t err = readLength(&count);
    if (err != OK) return err;
    return readElements(*this, count, sizeof(int32_t), val,
                        [this](bool* b) { return readBool(b); });
}

status_t Parcel::readBoolVector(std::unique_ptr<std::vector<bool>>* val) const {
    return readNullable(val, [this](std::vector<bool>* v) { return readBoolVector(v); });
}

status_t Parcel::readString16Vector(std::vector<String16>* val) const {
    int32_t count;
    status_t err = readLength(&count);
    if (err != OK) return err;
    return readElements(*this, count, sizeof(int32_t), val,
                        [this](String16* v) { return readString16(v); });
}

status_t Parcel::readString16Vector(
        std::unique_ptr<std::vector<std::unique_ptr<String16>>>* val) const {
    int32_t count;
    status_t err = readLength(&count);
    if (err == UNEXPECTED_NULL) {
        val->reset();
        return OK;
    }
    if (err != OK) return err;
    auto v = std::make_unique<std::vector<std::unique_ptr<String16>>>();
    err = readElements(*this, count, sizeof(int32_t), v.get(),
                       [this](std::unique_ptr<String16>* s) { return readString16(s); });
    if (err == OK) *val = std::move(v);
    return err;
}

status_t Parcel::readStrongBinderVector(std::vector<sp<IBinder>>* val) const {
    int32_t count;
    status_t err = readLength(&count);
    if (err != OK) return err;
    return readElements(*this, count, sizeof(FlatBinderObject), val,
                        [this](sp<IBinder>* b) { return readStrongBinder(b); });
}

}  // namespace android
