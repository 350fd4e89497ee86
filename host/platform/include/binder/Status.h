// binder::Status: the exception header that AIDL methods return and carry in replies.
#pragma once

#include <binder/Parcel.h>
#include <utils/String8.h>

#include <stdint.h>
#include <memory>
#include <sstream>

namespace android {
namespace binder {

class Status final {
  public:
    enum Exception {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_SERVICE_SPECIFIC = -8,
        EX_PARCELABLE = -9,
        // Written by the Java side in front of replies; skipped when read.
        EX_HAS_REPLY_HEADER = -128,
        // Not written to parcels: the transaction itself failed with a status code.
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok();
    // EX_TRANSACTION_FAILED with |status|, or ok() for OK.
    static Status fromStatusT(status_t status);
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const String8& message);
    static Status fromExceptionCode(int32_t exceptionCode, const char* message);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode,
                                           const String8& message);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode, const char* message);

    Status() = default;
    ~Status() = default;
    Status(Status&& status) = default;
    Status(const Status& status);
    Status& operator=(Status&& status) = default;
    Status& operator=(const Status& status);

    status_t readFromParcel(const Parcel& parcel);
    // A transaction failure writes nothing and answers its status code.
    status_t writeToParcel(Parcel* parcel) const;

    void setException(int32_t ex, const String8& message);
    void setServiceSpecificError(int32_t errorCode, const String8& message);
    void setFromStatusT(status_t status);

    int32_t exceptionCode() const { return mException; }
    const String8& exceptionMessage() const;
    status_t transactionError() const {
        return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK;
    }
    int32_t serviceSpecificErrorCode() const {
        return mException == EX_SERVICE_SPECIFIC ? mErrorCode : 0;
    }

    bool isOk() const { return mException == EX_NONE; }

    // "No error", or "Status(EX): 'MESSAGE'" ("Status(EX): 'CODE: MESSAGE'" with a code).
    String8 toString8() const;

  private:
    Status(int32_t exceptionCode, int32_t errorCode);
    Status(int32_t exceptionCode, int32_t errorCode, const String8& message);

    void setMessage(const String8& message);

    int32_t mException = EX_NONE;
    int32_t mErrorCode = 0;
    // Made only for a status with a message: the usual one, ok(), then costs no string.
    std::unique_ptr<String8> mMessage;
};

std::stringstream& operator<<(std::stringstream& stream, const Status& s);

}  // namespace binder
}  // namespace android
