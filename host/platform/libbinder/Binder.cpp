// IBinder, BBinder (local objects), BpRefBase and IInterface.
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include <sys/random.h>
#include <time.h>

namespace android {

namespace {

// The interface of the result receiver that a shell command request carries.
constexpr const char* kResultReceiverDescriptor = "com.android.internal.os.IResultReceiver";

}  // namespace

IBinder::IBinder() : RefBase() {}
IBinder::~IBinder() {}

// The base class answers as an object that knows no interface and is neither local nor remote.
// BBinder overrides localBinder and BpBinder overrides remoteBinder, so a caller tells the two
// kinds apart by which of them returns non-null.
sp<IInterface> IBinder::queryLocalInterface(const String16&) {
    return nullptr;
}
bool IBinder::checkSubclass(const void*) const {
    return false;
}
BBinder* IBinder::localBinder() {
    return nullptr;
}
BpBinder* IBinder::remoteBinder() {
    return nullptr;
}

BBinder::BBinder() {}
BBinder::~BBinder() {}

// The string is static because a reference to it is returned and must outlive the call. A class
// that keeps this default answers INTERFACE_TRANSACTION with an empty name.
const String16& BBinder::getInterfaceDescriptor() const {
    static const String16 empty;
    return empty;
}

bool BBinder::isBinderAlive() const {
    return true;
}
status_t BBinder::pingBinder() {
    return NO_ERROR;
}
status_t BBinder::dump(int, const Vector<String16>&) {
    return NO_ERROR;
}

// Rewinds data so that the handler reads from the first byte, whatever position the writer left,
// and rewinds reply afterwards so that the caller does too. Ping is answered here and never
// reaches onTransact. A null reply is accepted: the ping then succeeds and writes nothing.
status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    data.setDataPosition(0);
    status_t err = NO_ERROR;
    switch (code) {
        case PING_TRANSACTION:
            if (reply != nullptr) reply->writeInt32(pingBinder());
            break;
        default:
            err = onTransact(code, data, reply, flags);
            break;
    }
    if (reply != nullptr) reply->setDataPosition(0);
    return err;
}

// Death notices exist for objects in other processes. A local object shares its process with the
// caller, so the recipient is refused and not kept.
status_t BBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() {
    return this;
}

// Handles the codes common to local objects. A code not listed here ends as UNKNOWN_TRANSACTION,
// which tells the caller that the object does not implement it.
status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            if (reply == nullptr) return BAD_VALUE;
            reply->writeString16(getInterfaceDescriptor());
            return NO_ERROR;
        case DUMP_TRANSACTION: {
            const int fd = data.readFileDescriptor();
            const int32_t argc = data.readInt32();
            Vector<String16> args;
            // The count comes from the sender, so the loop also ends when the data runs out: a
            // count of 1000 followed by two strings gives two arguments. A negative count gives
            // none.
            for (int32_t i = 0; i < argc && data.dataAvail() > 0; i++) {
                String16 arg;
                if (data.readString16(&arg) != OK) break;
                args.add(arg);
            }
            return dump(fd, args);
        }
        case SHELL_COMMAND_TRANSACTION: {
            // No shell commands here: as on the platform the request succeeds and the
            // caller's result receiver, when it sent one, hears INVALID_OPERATION.
            for (int i = 0; i < 3; i++) data.readFileDescriptor();  // in, out, err
            const int32_t argc = data.readInt32();
            // The arguments are read only to move the position past them, because the two binders
            // that follow can be reached no other way.
            for (int32_t i = 0; i < argc && data.dataAvail() > 0; i++) {
                String16 arg;
                if (data.readString16(&arg) != OK) break;
            }
            data.readStrongBinder();  // the shell callback, unused
            sp<IBinder> receiver = data.readStrongBinder();
            if (receiver != nullptr) {
                Parcel result;
                result.writeInterfaceToken(String16(kResultReceiverDescriptor));
                result.writeInt32(INVALID_OPERATION);
                // One-way: a receiver that never reads cannot hold this thread.
                receiver->transact(FIRST_CALL_TRANSACTION, result, nullptr, FLAG_ONEWAY);
            }
            return NO_ERROR;
        }
        case SYSPROPS_TRANSACTION:
            return NO_ERROR;
        default:
            return UNKNOWN_TRANSACTION;
    }
}

// Zero means that no id has been given yet, so the id is made on first use and zero is never
// returned. The loop draws again if the random bytes happen to be zero.
uint64_t BBinder::objectId() {
    uint64_t id = mObjectId.load();
    if (id != 0) return id;
    uint64_t fresh = 0;
    while (fresh == 0) {
        if (getrandom(&fresh, sizeof(fresh), 0) != sizeof(fresh)) {
            // No entropy source: still unique within this process.
            static std::atomic<uint64_t> counter{0};
            // The seconds go into the upper 32 bits and the counter into the lower ones: second 5
            // with counter 1 gives 0x500000001.
            fresh = (uint64_t(time(nullptr)) << 32) ^ ++counter;
        }
    }
    // Two threads may both have seen zero. The first exchange wins; the other fails and loads the
    // winner's value into id, so both return the same number.
    if (mObjectId.compare_exchange_strong(id, fresh)) return fresh;
    return id;
}

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}
BpRefBase::~BpRefBase() {}

IInterface::IInterface() : RefBase() {}
IInterface::~IInterface() {}

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    // Checked first, so a null interface becomes a null binder and is not dereferenced. The cast
    // below is needed because onAsBinder is not a const method.
    if (iface == nullptr) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    if (iface == nullptr) return nullptr;
    return iface->onAsBinder();
}

}  // namespace android
