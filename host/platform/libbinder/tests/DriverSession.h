// One process's session with the kernel's binder driver, spoken by hand with the public
// protocol header: what the driver tests need of it and no more (one thread, one mapping,
// every wait bounded by poll).
#pragma once

#include <linux/android/binder.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvhwtest {

// The platform's binder mapping: 1 MB less two pages.
constexpr size_t kDriverMapSize = 1024 * 1024 - 8 * 1024;

// A transaction as a receiver sees it, its bytes copied out of the mapping.
struct DriverTransaction {
    uint32_t code = 0;
    uint32_t flags = 0;
    pid_t senderPid = 0;
    uid_t senderEuid = 0;
    std::vector<uint8_t> data;
    std::vector<binder_size_t> offsets;
    binder_uintptr_t buffer = 0;  // in the mapping, for BC_FREE_BUFFER
    // The handle of the first flat object in the data (a proxy received), or -1.
    int64_t firstHandle() const;
};

// What a call came back with: "OK", "DEAD_OBJECT", "FAILED_TRANSACTION" (the platform's
// names for BR_REPLY or BR_TRANSACTION_COMPLETE, BR_DEAD_REPLY and BR_FAILED_REPLY), or
// "TIMEOUT" / "ERROR ..." when the driver said nothing in time or refused the command.
struct DriverReply {
    std::string status;
    DriverTransaction reply;
};

class DriverSession {
  public:
    DriverSession() = default;
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Opens /dev/binder and maps |mapSize| bytes of it read-only; "" or what failed.
    std::string open(size_t mapSize = kDriverMapSize);
    int fd() const { return mFd; }

    // Makes this thread a looper (BC_ENTER_LOOPER): only such a thread is given the
    // process's own work, death notices among it.
    bool enterLooper();
    bool becomeContextManager();

    // A transaction to |handle|; |objects| are offsets of flat objects in |data|. A two-way
    // call waits up to |timeoutMs| for its reply, a one-way one for BR_TRANSACTION_COMPLETE.
    DriverReply call(uint32_t handle, uint32_t code, const std::vector<uint8_t>& data,
                     const std::vector<binder_size_t>& objects = {}, uint32_t flags = 0,
                     int timeoutMs = 10000);

    // Waits up to |timeoutMs| for one incoming transaction.
    bool receive(DriverTransaction* out, int timeoutMs);
    bool reply(const std::vector<uint8_t>& data, const std::vector<binder_size_t>& objects = {});
    bool freeBuffer(binder_uintptr_t buffer);

    bool acquire(uint32_t handle);  // BC_INCREFS + BC_ACQUIRE: a strong reference kept
    bool requestDeathNotification(uint32_t handle, binder_uintptr_t cookie);
    // Waits up to |timeoutMs| for BR_DEAD_BINDER; its cookie, or 0.
    binder_uintptr_t waitForDeath(int timeoutMs);
    // The death notices received so far (each acknowledged with BC_DEAD_BINDER_DONE).
    const std::vector<binder_uintptr_t>& deaths() const { return mDeaths; }
    // The local nodes (their ptr) the driver said no other process holds strongly any
    // more (BR_RELEASE), in the order said.
    const std::vector<binder_uintptr_t>& released() const { return mReleased; }
    bool release(uint32_t handle);  // BC_RELEASE + BC_DECREFS: the references of acquire()

    bool write(const std::vector<uint8_t>& commands);

  private:
    // One BINDER_WRITE_READ read after up to |timeoutMs| of poll; handles the reference
    // commands and death notices itself and hands every other command to |onCommand|,
    // which returns true once the caller has what it waited for.
    enum class Read { Done, More, Timeout, Error };
    Read readOnce(int timeoutMs, const std::function<bool(uint32_t, const uint8_t*)>& onCommand);
    DriverTransaction copyOut(const binder_transaction_data& tr) const;

    int mFd = -1;
    void* mMap = nullptr;
    size_t mMapSize = 0;
    std::vector<binder_uintptr_t> mDeaths;
    std::vector<binder_uintptr_t> mReleased;
    std::vector<DriverTransaction> mQueued;  // transactions read while waiting for a reply
};

// Appends |value|'s bytes to |out|.
template <typename T>
void appendRaw(std::vector<uint8_t>* out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof(T));
}

// A flat object for a local node (|ptr|, |cookie|) or a handle, appended to |data|; its
// offset is added to |objects|.
void appendLocalObject(std::vector<uint8_t>* data, std::vector<binder_size_t>* objects,
                       binder_uintptr_t ptr, binder_uintptr_t cookie);
void appendHandleObject(std::vector<uint8_t>* data, std::vector<binder_size_t>* objects,
                        uint32_t handle);

}  // namespace qvhwtest
