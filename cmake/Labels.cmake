# Test labels for gtest_discover_tests.
#
# gtest_discover_tests(... PROPERTIES LABELS "unit;tsan") flattens the list, so only the
# first label survives. qvhw_discovered_labels(TARGET label...) gives every discovered
# test of TARGET all the labels instead, and under ThreadSanitizer the suppressions for
# Debian's uninstrumented libutils (tsan.supp).
# The build folder's copy, which test programs running as other users can read even when
# the checkout is closed to them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/tsan.supp ${CMAKE_BINARY_DIR}/tsan.supp COPYONLY)
set(QVHW_TSAN_SUPPRESSIONS ${CMAKE_BINARY_DIR}/tsan.supp CACHE INTERNAL "")

function(qvhw_discovered_labels target)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    set(env "")
    if(QVHW_SANITIZE STREQUAL "thread")
        set(env " ENVIRONMENT \"TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${QVHW_TSAN_SUPPRESSIONS}\"")
    endif()
    file(WRITE ${file} "if(${target}_TESTS)\n"
         "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\"${env})\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
