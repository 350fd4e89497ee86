// Parcel: the typed data of one transaction, in the platform's API 28 layout.
//
// Every read is bounds-checked and answers what the platform's Parcel answers for the
// same bytes: a number past the end NOT_ENOUGH_DATA; a String16 that cannot be read for
// any reason, and a vector with a negative count, UNEXPECTED_NULL (the nullable readers
// give null for any negative length); a vector larger than the data the status of the
// first element that cannot be read; a byte vector larger than the data and any bad
// String8 BAD_VALUE; a missing binder object BAD_TYPE. Nothing is allocated for more
// elements than the data left can hold.
#pragma once

#include <binder/IInterface.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include <stdint.h>
#include <memory>
#include <string>
#include <vector>

namespace android {

class IBinder;
class IPCThreadState;
struct HostParcelAccess;

class Parcel {
  public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;

    status_t setDataSize(size_t size);
    void setDataPosition(size_t pos) const;
    status_t setDataCapacity(size_t size);

    // Raw bytes only: binder objects and file descriptors cannot be set this way.
    status_t setData(const uint8_t* buffer, size_t len);
    status_t appendFrom(const Parcel* parcel, size_t start, size_t len);

    void freeData();

    // Objects (binders, file descriptors) carried in the data.
    size_t objectsCount() const;

    status_t errorCheck() const;
    void setError(status_t err);

    // Strict-mode policy word, then the descriptor.
    status_t writeInterfaceToken(const String16& interface);
    bool enforceInterface(const String16& interface, IPCThreadState* threadState = nullptr) const;
    bool checkInterface(IBinder*) const;

    status_t write(const void* data, size_t len);
    void* writeInplace(size_t len);
    status_t writeUnpadded(const void* data, size_t len);
    status_t writeInt32(int32_t val);
    status_t writeUint32(uint32_t val);
    status_t writeInt64(int64_t val);
    status_t writeUint64(uint64_t val);
    status_t writeFloat(float val);
    status_t writeDouble(double val);
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    status_t writeString16(const std::unique_ptr<String16>& str);
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeStrongBinder(const sp<IBinder>& val);
    status_t writeInt32Array(size_t len, const int32_t* val);
    status_t writeByteArray(size_t len, const uint8_t* val);
    status_t writeBool(bool val);
    status_t writeChar(char16_t val);
    status_t writeByte(int8_t val);

    status_t writeByteVector(const std::vector<int8_t>& val);
    status_t writeByteVector(const std::vector<uint8_t>& val);
    status_t writeInt32Vector(const std::vector<int32_t>& val);
    status_t writeInt32Vector(const std::unique_ptr<std::vector<int32_t>>& val);
    status_t writeInt64Vector(const std::vector<int64_t>& val);
    status_t writeInt64Vector(const std::unique_ptr<std::vector<int64_t>>& val);
    status_t writeBoolVector(const std::vector<bool>& val);
    status_t writeBoolVector(const std::unique_ptr<std::vector<bool>>& val);
    status_t writeString16Vector(const std::vector<String16>& val);
    status_t writeString16Vector(
            const std::unique_ptr<std::vector<std::unique_ptr<String16>>>& val);
    status_t writeStrongBinderVector(const std::vector<sp<IBinder>>& val);

    // The file descriptor is duplicated when the parcel is sent; |takeOwnership| closes
    // |fd| with the parcel.
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    status_t writeDupFileDescriptor(int fd);

    // EX_NONE as a reply header.
    status_t writeNoException();

    status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    status_t readInt32(int32_t* pArg) const;
    uint32_t readUint32() const;
    status_t readUint32(uint32_t* pArg) const;
    int64_t readInt64() const;
    status_t readInt64(int64_t* pArg) const;
    uint64_t readUint64() const;
    status_t readUint64(uint64_t* pArg) const;
    float readFloat() const;
    status_t readFloat(float* pArg) const;
    double readDouble() const;
    status_t readDouble(double* pArg) const;
    bool readBool() const;
    status_t readBool(bool* pArg) const;
    char16_t readChar() const;
    status_t readChar(char16_t* pArg) const;
    int8_t readByte() const;
    status_t readByte(int8_t* pArg) const;

    const char* readCString() const;
    String8 readString8() const;
    status_t readString8(String8* pArg) const;
    String16 readString16() const;
    status_t readString16(String16* pArg) const;
    status_t readString16(std::unique_ptr<String16>* pArg) const;
    const char16_t* readString16Inplace(size_t* outLen) const;

    sp<IBinder> readStrongBinder() const;
    status_t readStrongBinder(sp<IBinder>* val) const;
    status_t readNullableStrongBinder(sp<IBinder>* val) const;
    // Converted with interface_cast; an empty result is UNKNOWN_ERROR.
    template <typename T>
    status_t readStrongBinder(sp<T>* val) const;
    template <typename T>
    status_t readNullableStrongBinder(sp<T>* val) const;
    status_t readStrongBinderVector(std::vector<sp<IBinder>>* val) const;

    status_t readByteVector(std::vector<int8_t>* val) const;
    status_t readByteVector(std::vector<uint8_t>* val) const;
    status_t readInt32Vector(std::vector<int32_t>* val) const;
    status_t readInt32Vector(std::unique_ptr<std::vector<int32_t>>* val) const;
    status_t readInt64Vector(std::vector<int64_t>* val) const;
    status_t readInt64Vector(std::unique_ptr<std::vector<int64_t>>* val) const;
    status_t readBoolVector(std::vector<bool>* val) const;
    status_t readBoolVector(std::unique_ptr<std::vector<bool>>* val) const;
    status_t readString16Vector(std::vector<String16>* val) const;
    status_t readString16Vector(std::unique_ptr<std::vector<std::unique_ptr<String16>>>* val) const;

    // The parcel keeps ownership of the descriptor; -1 when the next value is not one.
    int readFileDescriptor() const;

    // The exception code of a reply header (EX_NONE, 0, when there is none).
    int32_t readExceptionCode() const;

  private:
    friend struct HostParcelAccess;

    // One binder object or file descriptor at |offset| in the data.
    struct Object {
        size_t offset;
        sp<IBinder> binder;  // null for a null binder or a file descriptor
        int fd = -1;
        bool ownsFd = false;
    };

    // Room for |len| more bytes at the position; the position moves past them.
    uint8_t* reserve(size_t len);
    status_t writeFlat(uint32_t type, uint32_t flags, uint64_t word, uint64_t cookie);
    const Object* objectAt(size_t offset) const;
    // The element count of a vector: UNEXPECTED_NULL for any negative count.
    status_t readLength(int32_t* count) const;
    status_t readString16Raw(const char16_t** str, size_t* len) const;
    template <typename T>
    status_t readAligned(T* out) const;
    template <typename T>
    status_t writeAligned(T val);
    void closeFds();

    std::vector<uint8_t> mData;
    mutable size_t mDataPos = 0;
    status_t mError = NO_ERROR;
    std::vector<Object> mObjects;
};

template <typename T>
status_t Parcel::readStrongBinder(sp<T>* val) const {
    sp<IBinder> tmp;
    status_t ret = readStrongBinder(&tmp);
    if (ret == OK) {
        *val = interface_cast<T>(tmp);
        if (val->get() == nullptr) return UNKNOWN_ERROR;
    }
    return ret;
}

template <typename T>
status_t Parcel::readNullableStrongBinder(sp<T>* val) const {
    sp<IBinder> tmp;
    status_t ret = readNullableStrongBinder(&tmp);
    if (ret == OK) {
        *val = interface_cast<T>(tmp);
        if (val->get() == nullptr && tmp.get() != nullptr) ret = UNKNOWN_ERROR;
    }
    return ret;
}

}  // namespace android
