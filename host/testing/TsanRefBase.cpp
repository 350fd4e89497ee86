// Under ThreadSanitizer: makes the ordering of Debian's libutils reference counts visible.
//
// libutils is not built with the tool, so it cannot see that the atomic decrement of
// RefBase's counts orders every earlier holder's use of an object before the last
// holder's delete; without help it reports each object freed on another thread than the
// one that used it last. This file, linked into every program of the ThreadSanitizer build
// only, stands in front of the library's own functions (a program's definitions come first
// in the dynamic linker's search) and tells the tool what the atomics do:
//   - each decStrong and decWeak is a release on the object's (or its counts') address;
//   - onLastStrongRef and onLastWeakRef, which the library calls on the last release just
//     before it deletes the object, are the matching acquire.
// It then calls the library's own function. A use that no reference covers (a raw pointer
// kept past the last release) still has no order with the delete and is reported.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The library's definition of `mangled` (the next one after this program's).
void* next(const char* mangled) {
    void* f = dlsym(RTLD_NEXT, mangled);
    if (f == nullptr) {
        fprintf(stderr, "tsan refbase: %s not found in libutils: %s\n", mangled, dlerror());
        abort();
    }
    return f;
}

// Member functions as the ABI calls them: `this` first.
using MemberFn = void (*)(const void* self, const void* id);
using GetterFn = void* (*)(const void* self);

}  // namespace

#define QVHW_REAL(type, mangled)                                     \
    ([] {                                                            \
        static const type f = reinterpret_cast<type>(next(mangled)); \
        return f;                                                    \
    }())

// void android::RefBase::decStrong(const void* id) const
extern "C" void qvhw_tsan_decStrong(const void* self,
                                    const void* id) __asm__("_ZNK7android7RefBase9decStrongEPKv");
extern "C" void qvhw_tsan_decStrong(const void* self, const void* id) {
    __tsan_release(const_cast<void*>(self));
    QVHW_REAL(MemberFn, "_ZNK7android7RefBase9decStrongEPKv")(self, id);
}

// void android::RefBase::weakref_type::decWeak(const void* id)
extern "C" void qvhw_tsan_decWeak(const void* self, const void* id) __asm__(
        "_ZN7android7RefBase12weakref_type7decWeakEPKv");
extern "C" void qvhw_tsan_decWeak(const void* self, const void* id) {
    __tsan_release(const_cast<void*>(self));
    QVHW_REAL(MemberFn, "_ZN7android7RefBase12weakref_type7decWeakEPKv")(self, id);
}

// void android::RefBase::onLastStrongRef(const void* id): virtual; objects that do not
// override it reach this one through their vtable, the others through their override's
// call of the base (the platform's classes never skip it).
extern "C" void qvhw_tsan_onLastStrongRef(const void* self, const void* id) __asm__(
        "_ZN7android7RefBase15onLastStrongRefEPKv");
extern "C" void qvhw_tsan_onLastStrongRef(const void* self, const void* id) {
    __tsan_acquire(const_cast<void*>(self));
    QVHW_REAL(MemberFn, "_ZN7android7RefBase15onLastStrongRefEPKv")(self, id);
}

// void android::RefBase::onLastWeakRef(const void* id): the last weak release of an
// object that lives as long as weak references do; acquires both counts' releases.
extern "C" void qvhw_tsan_onLastWeakRef(const void* self, const void* id) __asm__(
        "_ZN7android7RefBase13onLastWeakRefEPKv");
extern "C" void qvhw_tsan_onLastWeakRef(const void* self, const void* id) {
    void* refs = QVHW_REAL(GetterFn, "_ZNK7android7RefBase11getWeakRefsEv")(self);
    __tsan_acquire(refs);
    __tsan_acquire(const_cast<void*>(self));
    QVHW_REAL(MemberFn, "_ZN7android7RefBase13onLastWeakRefEPKv")(self, id);
}
