// The 24-byte object record that stands for a binder or a file descriptor in parcel data.
#pragma once

#include <binder/IBinder.h>

#include <stdint.h>

namespace android {
namespace hostbinder {

// The platform's large-object type codes ("sb*", "sh*", "fd*").
constexpr uint32_t BINDER_TYPE_BINDER = B_PACK_CHARS('s', 'b', '*', 0x85);
constexpr uint32_t BINDER_TYPE_HANDLE = B_PACK_CHARS('s', 'h', '*', 0x85);
constexpr uint32_t BINDER_TYPE_FD = B_PACK_CHARS('f', 'd', '*', 0x85);
// Lowest scheduling priority mask, and file descriptors accepted.
constexpr uint32_t FLAT_BINDER_FLAGS = 0x7f | 0x100;

// |word| is the object's id for a local object, the handle for a proxy, the descriptor
// number for a file descriptor. No address of this process ever goes into a parcel.
struct FlatBinderObject {
    uint32_t type;
    uint32_t flags;
    uint64_t word;
    uint64_t cookie;
};
static_assert(sizeof(FlatBinderObject) == 24, "flat_binder_object is 24 bytes");

}  // namespace hostbinder
}  // namespace android
