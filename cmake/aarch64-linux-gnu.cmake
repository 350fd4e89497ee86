# Toolchain for the board's CPU: Debian's arm64 cross compiler, the arm64 multiarch packages
# of the libraries, and qemu's user-mode emulator to run the built tests on the PC.
#
# `./qvhw test --arch arm64` uses it; by hand:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake packages come from the multiarch folders
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu) of the one root; programs
# (aidl, pkg-config) are the PC's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see the arm64 .pc files only, never the PC's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# QVHW_ARM64_ROOT (optional): a folder laid out like the root that holds arm64 files the
# multiarch packages cannot install beside the PC's. Debian's arm64 libbacktrace (under
# libutils) needs /usr/lib/p7zip/7z.so, whose package is not multiarch, so
# `./qvhw test --arch arm64` unpacks the arm64 one there. Every program then names that
# 7z.so itself (NEEDED and run path): the loader takes it before libbacktrace asks for
# it, in any sandbox that sees the build tree and whatever environment it has.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QVHW_ARM64_ROOT)
set(QVHW_ARM64_ROOT "" CACHE PATH "folder with arm64 files outside multiarch")
if(QVHW_ARM64_ROOT)
    set(p7zip ${QVHW_ARM64_ROOT}/usr/lib/p7zip)
    set(CMAKE_EXE_LINKER_FLAGS_INIT
        "-L${p7zip} -Wl,--push-state,--no-as-needed -l:7z.so -Wl,--pop-state -Wl,-rpath,${p7zip} -Wl,-rpath-link,${p7zip}")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${p7zip}")
endif()

# ctest and gtest_discover_tests run every arm64 binary through qemu (aarch64-run beside
# this file, which also lets arm64 programs start arm64 programs). The arm64 loader and
# libraries are those of the multiarch packages (/lib/ld-linux-aarch64.so.1,
# /lib/aarch64-linux-gnu).
find_program(QVHW_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/aarch64-run)
