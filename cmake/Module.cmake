# The daemon's modules (binder/, hardwareinfo/, rgbleds/, shell/, radiokey/, zigbee/,
# daemon/): each a static library that qvhwd and the tests link, its tests in tests/.
#
# qvhw_module(NAME SOURCES file... [LINKS lib...])
#   The module's library NAME. Its users include its headers from the tree's root
#   ("rgbleds/LedNodes.h") and get LINKS with it; our warnings are errors in its sources.
#   The module's tests/ folder comes in when testing is on.
#
# qvhw_module_test(NAME SOURCES file... [LINKS lib...] [LABELS label...] [PREFIX p]
#                  [PEERS MACRO program...] [SERVICE_MANAGER])
#   A gtest program of the module's tests. Each case is a ctest test named
#   PREFIX<Suite>.<case> with every label in LABELS (cmake/Labels.cmake). PEERS are pairs:
#   the compile definition MACRO holds the path of a program (qvhw_test_peer) that the
#   tests start, and that program is built first. SERVICE_MANAGER builds the host's
#   service manager first, for tests that start a private instance (TestInstance.h).
#
# qvhw_test_peer(NAME SOURCES file... [LINKS lib...])
#   A program that a test runs as a process of its own, built beside the test's build
#   files rather than among the tree's programs in bin/.
include(GoogleTest)

function(qvhw_module name)
    cmake_parse_arguments(M "" "" "SOURCES;LINKS" ${ARGN})
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_LINKS})
    target_compile_options(${name} PRIVATE ${QVHW_WARNINGS})
    if(BUILD_TESTING)
        add_subdirectory(tests)
    endif()
endfunction()

function(qvhw_test_peer name)
    cmake_parse_arguments(P "" "" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${P_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    target_link_libraries(${name} PRIVATE ${P_LINKS})
    target_compile_options(${name} PRIVATE ${QVHW_WARNINGS})
endfunction()

function(qvhw_module_test name)
    cmake_parse_arguments(T "SERVICE_MANAGER" "PREFIX" "SOURCES;LINKS;LABELS;PEERS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LINKS})
    target_compile_options(${name} PRIVATE ${QVHW_WARNINGS})
    list(LENGTH T_PEERS count)
    math(EXPR odd "${count} % 2")
    if(odd)
        message(FATAL_ERROR "qvhw_module_test(${name}): PEERS wants MACRO program pairs")
    endif()
    while(T_PEERS)
        list(POP_FRONT T_PEERS macro peer)
        target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${peer}>")
        add_dependencies(${name} ${peer})
    endwhile()
    # The service manager binary comes with the host platform layer.
    if(T_SERVICE_MANAGER AND TARGET servicemanager)
        add_dependencies(${name} servicemanager)
    endif()
    if(T_PREFIX)
        gtest_discover_tests(${name} TEST_PREFIX ${T_PREFIX})
    else()
        gtest_discover_tests(${name})
    endif()
    qvhw_discovered_labels(${name} ${T_LABELS})
endfunction()
