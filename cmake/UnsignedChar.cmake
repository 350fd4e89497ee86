# The daemon's modules and their unit tests once more, compiled with -funsigned-char.
#
# `char` is unsigned on the board's CPU (arm64) and signed on the PC. Byte parsers that
# hold bytes in `char` behave differently on the two, and the arm64 stage
# (`./qvhw test --arch arm64`) is slow; this copy makes the fastest stage meet the same
# class of fault. Each copy TARGET_uchar has the original's sources, compile settings and
# link options, links the copies of the modules in place of the modules, and registers its
# tests as uchar.<name>. The host platform layer and the test peers are not copied: on the
# board they are the platform's own.
#
# QVHW_UNSIGNED_CHAR_TESTS: on by default where char is signed and the build is the plain
# gcc one (the sanitizer stages already run every test).
set(qvhw_uchar_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND QVHW_SANITIZE STREQUAL ""
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|i.86" AND NOT CMAKE_CROSSCOMPILING)
    set(qvhw_uchar_default ON)
endif()
option(QVHW_UNSIGNED_CHAR_TESTS "build and test the modules with -funsigned-char too"
       ${qvhw_uchar_default})

# Every target that has a copy, so that links and $<TARGET_FILE:...> references go to the
# copy.
set(QVHW_UCHAR_COPIED "" CACHE INTERNAL "")

function(qvhw_uchar_remap out value)
    set(result "")
    foreach(item IN LISTS value)
        foreach(name IN LISTS QVHW_UCHAR_COPIED)
            if(item STREQUAL name)
                set(item ${name}_uchar)
            endif()
            string(REPLACE "$<TARGET_FILE:${name}>" "$<TARGET_FILE:${name}_uchar>" item
                           "${item}")
        endforeach()
        list(APPEND result "${item}")
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

# qvhw_uchar_copy(TARGET [TESTS] [PREFIX p]): the copy of a static library or executable;
# TESTS also registers the copy's gtest cases (label unit).
function(qvhw_uchar_copy target)
    cmake_parse_arguments(U "TESTS" "PREFIX" "" ${ARGN})
    get_target_property(type ${target} TYPE)
    get_target_property(srcdir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(files "")
    foreach(s IN LISTS sources)
        if(IS_ABSOLUTE "${s}")
            list(APPEND files "${s}")
        else()
            list(APPEND files "${srcdir}/${s}")
        endif()
    endforeach()
    set(copy ${target}_uchar)
    if(type STREQUAL "STATIC_LIBRARY")
        add_library(${copy} STATIC ${files})
    elseif(type STREQUAL "EXECUTABLE")
        add_executable(${copy} ${files})
    else()
        message(FATAL_ERROR "qvhw_uchar_copy: ${target} is a ${type}")
    endif()
    foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS
                 LINK_LIBRARIES INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_LIBRARIES
                 INTERFACE_COMPILE_DEFINITIONS RUNTIME_OUTPUT_DIRECTORY)
        get_target_property(value ${target} ${prop})
        if(value)
            qvhw_uchar_remap(value "${value}")
            set_property(TARGET ${copy} PROPERTY ${prop} "${value}")
        endif()
    endforeach()
    get_target_property(deps ${target} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
        qvhw_uchar_remap(deps "${deps}")
        add_dependencies(${copy} ${deps})
    endif()
    target_compile_options(${copy} PRIVATE -funsigned-char)
    set(QVHW_UCHAR_COPIED ${QVHW_UCHAR_COPIED} ${target} CACHE INTERNAL "")
    if(U_TESTS)
        gtest_discover_tests(${copy} TEST_PREFIX "uchar.${U_PREFIX}"
                             TEST_LIST ${copy}_TESTS PROPERTIES LABELS unit)
    endif()
endfunction()

if(QVHW_UNSIGNED_CHAR_TESTS AND BUILD_TESTING)
    include(GoogleTest)
    # Libraries and helper programs in link order (a copy links the copies made before it).
    foreach(lib qvhw_ifaces qvhw_hardwareinfo qvhw_rgbleds qvhw_shell qvhw_radiokey
                qvhw_zigbee qvhwd_startup qvhwd_test_serve_helper)
        qvhw_uchar_copy(${lib})
    endforeach()
    foreach(test qvhw_ifaces_test qvhw_hardwareinfo_test qvhw_rgbleds_test qvhw_shell_test
                 qvhw_radiokey_test qvhwd_startup_test)
        qvhw_uchar_copy(${test} TESTS)
    endforeach()
    qvhw_uchar_copy(zigbee_unit_test TESTS PREFIX zigbee.)
    qvhw_uchar_copy(zigbee_probe_test TESTS PREFIX zigbee.)
endif()
