# The platform's own headers and libraries as the host build sees them.
#
# Debian's android-libutils-dev is the platform's libutils. Its include folder also
# holds other platform headers (binder, cutils, log) that our host layer replaces, so
# only the folders we really take from it are exposed, through symlinks in the build
# tree; our own host/platform/include comes first.
set(QVHW_ANDROID_INCLUDE /usr/include/android)
set(QVHW_ANDROID_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
set(QVHW_PLATFORM_SHIM ${CMAKE_BINARY_DIR}/platform-include)
file(MAKE_DIRECTORY ${QVHW_PLATFORM_SHIM})
foreach(dir utils android-base system)
    if(NOT EXISTS ${QVHW_ANDROID_INCLUDE}/${dir})
        message(FATAL_ERROR "${QVHW_ANDROID_INCLUDE}/${dir} missing: run ./qvhw setup")
    endif()
    file(CREATE_LINK ${QVHW_ANDROID_INCLUDE}/${dir} ${QVHW_PLATFORM_SHIM}/${dir} SYMBOLIC)
endforeach()

add_library(android_utils SHARED IMPORTED GLOBAL)
set_target_properties(android_utils PROPERTIES
    IMPORTED_LOCATION ${QVHW_ANDROID_LIBDIR}/libutils.so)
# Debian's libutils was built without RTTI-relevant flags of its own; its headers need
# nothing but the include path.
target_include_directories(android_utils SYSTEM INTERFACE ${QVHW_PLATFORM_SHIM})
set_target_properties(android_utils PROPERTIES
    INTERFACE_LINK_OPTIONS "-Wl,-rpath,${QVHW_ANDROID_LIBDIR}")

# Under ThreadSanitizer every program that links libutils also gets the stand-ins that
# show the tool the order its reference counts give (host/testing/TsanRefBase.cpp). They
# are object files, not a library, so that the program's definitions always come first.
if(QVHW_SANITIZE STREQUAL "thread")
    add_library(qvhw_tsan_refbase OBJECT ${CMAKE_SOURCE_DIR}/host/testing/TsanRefBase.cpp)
    target_compile_options(qvhw_tsan_refbase PRIVATE ${QVHW_WARNINGS})
    set_target_properties(qvhw_tsan_refbase PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(android_utils INTERFACE $<TARGET_OBJECTS:qvhw_tsan_refbase> ${CMAKE_DL_LIBS})
endif()
