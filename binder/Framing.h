// The one transaction framing of the daemon's binder interfaces: the server stubs'
// onTransact and the callback proxies' one-way call. See README.md.
#pragma once

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace com {
namespace qv {
namespace framing {

// Typed readers of an operation's arguments. The platform reports a null string, a vector
// with a negative length and a null binder as UNEXPECTED_NULL.
inline android::status_t readArg(const android::Parcel& in, int32_t* value) {
    return in.readInt32(value);
}
inline android::status_t readArg(const android::Parcel& in, int64_t* value) {
    return in.readInt64(value);
}
inline android::status_t readArg(const android::Parcel& in, android::String16* value) {
    return in.readString16(value);
}
inline android::status_t readArg(const android::Parcel& in, std::vector<android::String16>* value) {
    return in.readString16Vector(value);
}
inline android::status_t readArg(const android::Parcel& in, std::vector<int32_t>* value) {
    return in.readInt32Vector(value);
}
// A callback argument: a non-null binder turned into the callback interface; a binder that
// does not give one fails the transaction with UNKNOWN_ERROR.
template <typename Callback>
android::status_t readArg(const android::Parcel& in, android::sp<Callback>* value) {
    android::sp<android::IBinder> binder;
    android::status_t err = in.readStrongBinder(&binder);
    if (err != android::OK) return err;
    *value = Callback::asInterface(binder);
    return *value == nullptr ? android::UNKNOWN_ERROR : android::OK;
}

// Typed writers of an operation's results.
inline android::status_t writeResult(android::Parcel* out, bool value) {
    return out->writeBool(value);
}
inline android::status_t writeResult(android::Parcel* out, int32_t value) {
    return out->writeInt32(value);
}
inline android::status_t writeResult(android::Parcel* out,
                                     const std::vector<android::String16>& value) {
    return out->writeString16Vector(value);
}

namespace detail {

// An operation's parameter: a pointer is a result, anything else an argument.
template <typename T>
struct Param {
    using Value = std::decay_t<T>;
    static constexpr bool kResult = false;
};
template <typename T>
struct Param<T*> {
    using Value = T;
    static constexpr bool kResult = true;
};

// The return value of the interface definition is the last result parameter, and the
// reply carries it before the other results.
template <typename... A>
constexpr size_t returnIndex() {
    constexpr bool results[] = {Param<A>::kResult..., false};
    size_t index = sizeof...(A);
    for (size_t i = 0; i < sizeof...(A); ++i) {
        if (results[i]) index = i;
    }
    return index;
}

template <bool kResult, typename T>
android::status_t readIfArg(const android::Parcel& in, T* value) {
    if constexpr (kResult) {
        return android::OK;
    } else {
        return readArg(in, value);
    }
}

template <bool kWrite, typename T>
android::status_t writeIf(android::Parcel* out, const T& value) {
    if constexpr (kWrite) {
        return writeResult(out, value);
    } else {
        return android::OK;
    }
}

template <bool kResult, typename T>
decltype(auto) pass(T& value) {
    if constexpr (kResult) {
        return &value;
    } else {
        return (value);
    }
}

// Reads the arguments, calls the operation, writes its status and, for a success status
// only, its results.
template <typename Stub, typename I, typename... A, size_t... N>
android::status_t callOperation(Stub* self, android::binder::Status (I::*op)(A...),
                                const android::Parcel& data, android::Parcel* reply,
                                std::index_sequence<N...>) {
    std::tuple<typename Param<A>::Value...> values;
    android::status_t err = android::OK;
    ((err = err == android::OK ? readIfArg<Param<A>::kResult>(data, &std::get<N>(values)) : err),
     ...);
    if (err != android::OK) return err;

    android::binder::Status status = (self->*op)(pass<Param<A>::kResult>(std::get<N>(values))...);
    err = status.writeToParcel(reply);
    if (err != android::OK) return err;
    if (!status.isOk()) return android::OK;

    constexpr size_t kReturn = returnIndex<A...>();
    if constexpr (kReturn < sizeof...(A)) {
        err = writeResult(reply, std::get<kReturn>(values));
    }
    ((err = err == android::OK
                    ? writeIf<(Param<A>::kResult && N != kReturn)>(reply, std::get<N>(values))
                    : err),
     ...);
    return err;
}

template <typename Stub, typename I, typename... A>
android::status_t callOperation(Stub* self, android::binder::Status (I::*op)(A...),
                                const android::Parcel& data, android::Parcel* reply) {
    return callOperation(self, op, data, reply, std::index_sequence_for<A...>{});
}

}  // namespace detail

// The body of every server stub's onTransact. `ops` are the interface's operations in code
// order (the first has FIRST_CALL_TRANSACTION); `base` answers every other code, normally
// by BBinder::onTransact with the same arguments (a lambda, as that member is protected).
// A wrong interface token gives BAD_TYPE with nothing written; a reader's failure ends the
// call with its status; UNEXPECTED_NULL from anywhere becomes the EX_NULL_POINTER reply.
template <typename Stub, typename Base, typename... Ops>
android::status_t onTransact(Stub* self, uint32_t code, const android::Parcel& data,
                             android::Parcel* reply, Base&& base, Ops... ops) {
    constexpr uint32_t kFirst = android::IBinder::FIRST_CALL_TRANSACTION;
    android::status_t err = android::OK;
    if (code < kFirst || code - kFirst >= sizeof...(Ops)) {
        err = base();
    } else if (!data.checkInterface(self)) {
        err = android::BAD_TYPE;
    } else {
        const uint32_t index = code - kFirst;
        uint32_t i = 0;
        ((i++ == index ? (void)(err = detail::callOperation(self, ops, data, reply)) : (void)0),
         ...);
    }
    if (err == android::UNEXPECTED_NULL) {
        err = android::binder::Status::fromExceptionCode(android::binder::Status::EX_NULL_POINTER)
                      .writeToParcel(reply);
    }
    return err;
}

// The callback proxies' operations: the interface token, the int32 arguments in order and
// a one-way transaction to `remote`; the first failing step becomes the status. The reply
// is never read.
template <typename... V>
android::binder::Status callOneWay(android::IBinder* remote, const android::String16& descriptor,
                                   uint32_t code, V... values) {
    android::Parcel data;
    android::Parcel reply;
    android::status_t err = data.writeInterfaceToken(descriptor);
    ((err = err == android::OK ? data.writeInt32(values) : err), ...);
    if (err == android::OK)
        err = remote->transact(code, data, &reply, android::IBinder::FLAG_ONEWAY);
    android::binder::Status status;
    status.setFromStatusT(err);
    return status;
}

// The callback interfaces' asInterface: the local object when the binder lives in this
// process and implements `descriptor`, otherwise a new proxy.
template <typename I, typename Proxy>
android::sp<I> asInterface(const android::sp<android::IBinder>& binder,
                           const android::String16& descriptor) {
    if (binder == nullptr) return nullptr;
    android::sp<android::IInterface> local = binder->queryLocalInterface(descriptor);
    if (local != nullptr) return static_cast<I*>(local.get());
    return new Proxy(binder);
}

}  // namespace framing
}  // namespace qv
}  // namespace com
