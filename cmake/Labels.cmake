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

# qvhw_discovered_labels(TARGET label... [NOT_ON_ARM64 test...]) also gives the tests
# named in NOT_ON_ARM64 (each a test name or the start of one, as ctest lists it) the
# label no-arm64, which the arm64 stage leaves out: say beside each why it cannot run
# there. [TEST_LIST NAME] labels the tests of one gtest_discover_tests(... TEST_LIST NAME)
# of a target discovered more than once (default TARGET_TESTS).
function(qvhw_discovered_labels target)
    cmake_parse_arguments(L "" "TEST_LIST" "NOT_ON_ARM64" ${ARGN})
    set(labels ${L_UNPARSED_ARGUMENTS})
    if(L_TEST_LIST)
        set(list ${L_TEST_LIST})
    else()
        set(list ${target}_TESTS)
    endif()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake)
    set(env "")
    if(QVHW_SANITIZE STREQUAL "thread")
        set(env " ENVIRONMENT \"TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${QVHW_TSAN_SUPPRESSIONS}\"")
    endif()
    set(excluded "")
    if(L_NOT_ON_ARM64)
        list(JOIN L_NOT_ON_ARM64 "|" names)
        string(REPLACE "." "[.]" names "${names}")
        string(CONCAT excluded "  foreach(test IN LISTS ${target}_TESTS)\n"
                     "    if(test MATCHES \"^(${names})\")\n"
                     "      set_tests_properties(\${test} PROPERTIES LABELS \"${labels};no-arm64\")\n"
                     "    endif()\n"
                     "  endforeach()\n")
    endif()
    file(WRITE ${file} "if(${list})\n"
         "  set_tests_properties(\${${list}} PROPERTIES LABELS \"${labels}\"${env})\n"
         "${excluded}"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
