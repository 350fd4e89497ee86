// binder::Status: the exception header of AIDL replies.
#include <binder/Status.h>

namespace android {
namespace binder {

// Carries the outcome of a call as an exception code, an error code and an optional message, and
// moves it through a Parcel. The factories and setters keep the codes consistent: mErrorCode holds
// the service's own number for EX_SERVICE_SPECIFIC and a status_t for EX_TRANSACTION_FAILED.
// writeToParcel puts the fields ahead of the reply's values, and readFromParcel takes them back in
// the same order. A status that cannot be read turns into a transaction failure.
Status Status::ok() {
    return Status();
}

Status Status::fromStatusT(status_t status) {
    Status ret;
    ret.setFromStatusT(status);
    return ret;
}

Status Status::fromExceptionCode(int32_t exceptionCode) {
    // A transaction failure always carries a failing code, so that writeToParcel never
    // answers OK for an empty reply.
    if (exceptionCode == EX_TRANSACTION_FAILED) return Status(exceptionCode, FAILED_TRANSACTION);
    return Status(exceptionCode, OK);
}

Status Status::fromExceptionCode(int32_t exceptionCode, const String8& message) {
    if (exceptionCode == EX_TRANSACTION_FAILED) {
        return Status(exceptionCode, FAILED_TRANSACTION, message);
    }
    return Status(exceptionCode, OK, message);
}

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
    return fromExceptionCode(exceptionCode, String8(message));
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode) {
    return Status(EX_SERVICE_SPECIFIC, serviceSpecificErrorCode);
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode, const String8& message) {
    return Status(EX_SERVICE_SPECIFIC, serviceSpecificErrorCode, message);
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode, const char* message) {
    return fromServiceSpecificError(serviceSpecificErrorCode, String8(message));
}

Status::Status(int32_t exceptionCode, int32_t errorCode)
    : mException(exceptionCode), mErrorCode(errorCode) {}

Status::Status(int32_t exceptionCode, int32_t errorCode, const String8& message)
    : mException(exceptionCode), mErrorCode(errorCode) {
    setMessage(message);
}

// mMessage is owned by one Status, so the text is copied into a new String8; a null message stays
// null.
Status::Status(const Status& status)
    : mException(status.mException), mErrorCode(status.mErrorCode) {
    if (status.mMessage != nullptr) setMessage(*status.mMessage);
}

Status& Status::operator=(const Status& status) {
    if (this != &status) {
        mException = status.mException;
        mErrorCode = status.mErrorCode;
        if (status.mMessage != nullptr) {
            setMessage(*status.mMessage);
        } else {
            // Without this, a message from the earlier value would survive next to the new codes.
            mMessage.reset();
        }
    }
    return *this;
}

// The reference stays usable only until the message is next changed or this Status is destroyed.
// With no message it refers to a shared empty string that is never freed, so it also holds during
// process exit.
const String8& Status::exceptionMessage() const {
    static const String8* const kEmpty = new String8();
    return mMessage != nullptr ? *mMessage : *kEmpty;
}

// An empty message is stored as null, so null is the one form of "no message". An existing String8
// is reused.
void Status::setMessage(const String8& message) {
    if (message.isEmpty()) {
        mMessage.reset();
    } else if (mMessage != nullptr) {
        mMessage->setTo(message);
    } else {
        mMessage = std::make_unique<String8>(message);
    }
}

namespace {

// Skips a block whose int32 size counts the size field itself. A size that is negative
// or larger than the data left is UNKNOWN_ERROR, as the platform answers a crafted one.
status_t skipHeader(const Parcel& parcel) {
    // Both values are taken before the size is read, because the size covers its own four bytes.
    // With start 4, 20 bytes available and size 12, the position ends at 16.
    const size_t start = parcel.dataPosition();
    const size_t avail = parcel.dataAvail();
    int32_t size;
    status_t status = parcel.readInt32(&size);
    if (status != OK) return status;
    if (size < 0 || size_t(size) > avail) return UNKNOWN_ERROR;
    parcel.setDataPosition(start + size_t(size));
    return OK;
}

}  // namespace

// The returned status_t tells only whether the header could be read: a remote exception that was
// read properly also returns OK, and the caller finds it in mException. Read failures are both
// returned and stored.
status_t Status::readFromParcel(const Parcel& parcel) {
    status_t status = parcel.readInt32(&mException);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }

    if (mException == EX_HAS_REPLY_HEADER) {
        status = skipHeader(parcel);
        if (status != OK) {
            setFromStatusT(status);
            return status;
        }
        // A reply header comes only before a successful reply, so the block below finishes the
        // work, leaving the parcel at the first reply value.
        mException = EX_NONE;
    }

    if (mException == EX_NONE) {
        mErrorCode = OK;
        mMessage.reset();
        return OK;
    }

    String16 message;
    status = parcel.readString16(&message);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    setMessage(String8(message));

    // The remote stack trace, never used by native code.
    int32_t traceSize;
    status = parcel.readInt32(&traceSize);
    // Unlike in skipHeader, this size does not count its own field, so it is compared with what is
    // left after reading it. The 0 that writeToParcel sends skips nothing.
    if (status == OK && (traceSize < 0 || size_t(traceSize) > parcel.dataAvail())) {
        status = UNKNOWN_ERROR;
    }
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    parcel.setDataPosition(parcel.dataPosition() + size_t(traceSize));

    // Clears the code of an earlier use of this object; only the branches below give it another
    // value.
    mErrorCode = OK;
    if (mException == EX_SERVICE_SPECIFIC) {
        status = parcel.readInt32(&mErrorCode);
    } else if (mException == EX_PARCELABLE) {
        // The parcelable's content is skipped and not kept; only the exception code and message
        // remain.
        status = skipHeader(parcel);
    } else if (mException == EX_TRANSACTION_FAILED) {
        // Never written by a well-behaved peer; keep the status consistent.
        mErrorCode = FAILED_TRANSACTION;
    }
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    return OK;
}

// A transaction failure is not written at all: its error code is returned, for the transport to
// report. Success takes a single int32, while other exceptions add message, trace size and, if
// service-specific, the error code. This order must match readFromParcel.
status_t Status::writeToParcel(Parcel* parcel) const {
    if (mException == EX_TRANSACTION_FAILED) return mErrorCode;

    status_t status = parcel->writeInt32(mException);
    if (status != OK || mException == EX_NONE) return status;
    status = parcel->writeString16(String16(exceptionMessage()));
    if (status != OK) return status;
    // An empty remote stack trace.
    status = parcel->writeInt32(0);
    if (status != OK) return status;
    if (mException == EX_SERVICE_SPECIFIC) status = parcel->writeInt32(mErrorCode);
    return status;
}

void Status::setException(int32_t ex, const String8& message) {
    mException = ex;
    mErrorCode = ex == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : OK;
    setMessage(message);
}

void Status::setServiceSpecificError(int32_t errorCode, const String8& message) {
    setException(EX_SERVICE_SPECIFIC, message);
    // Must follow setException, which has just set mErrorCode to OK.
    mErrorCode = errorCode;
}

// OK gives EX_NONE, so passing on a successful status_t does not create an error. Any earlier
// message is dropped.
void Status::setFromStatusT(status_t status) {
    mException = (status == OK) ? EX_NONE : EX_TRANSACTION_FAILED;
    mErrorCode = status;
    mMessage.reset();
}

String8 Status::toString8() const {
    String8 ret;
    if (mException == EX_NONE) {
        ret.append("No error");
    } else {
        ret.appendFormat("Status(%d): '", mException);
        // Only for these two exceptions does mErrorCode add anything: service error 7 with message
        // "busy" prints '7: busy' after the exception code.
        if (mException == EX_SERVICE_SPECIFIC || mException == EX_TRANSACTION_FAILED) {
            ret.appendFormat("%d: ", mErrorCode);
        }
        ret.append(exceptionMessage());
        ret.append("'");
    }
    return ret;
}

std::stringstream& operator<<(std::stringstream& stream, const Status& s) {
    stream << s.toString8().string();
    return stream;
}

}  // namespace binder
}  // namespace android
