# Fuzz targets: one LLVMFuzzerTestOneInput each.
#
# With clang (the sanitizer build) a target is a real libFuzzer binary; with gcc it is
# linked with a small deterministic driver. Either way CTest runs it for a bounded
# number of inputs (QVHW_FUZZ_RUNS), starting from the seed files in SEEDS when given.
set(QVHW_FUZZ_RUNS 20000 CACHE STRING "inputs per fuzz target in the test suite")

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND QVHW_SANITIZE STREQUAL "address")
    set(QVHW_LIBFUZZER ON)
    # Coverage for everything the targets reach, not only the target's own file.
    add_compile_options(-fsanitize=fuzzer-no-link)
else()
    set(QVHW_LIBFUZZER OFF)
endif()

# `./qvhw fuzz` finds the targets and their seed folders in this list ("NAME<TAB>SEEDS").
set(QVHW_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${QVHW_FUZZ_LIST} "")

# qvhw_add_fuzzer(NAME SOURCES file... [LIBS lib...] [SEEDS dir])
function(qvhw_add_fuzzer name)
    cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_compile_options(${name} PRIVATE ${QVHW_WARNINGS})
    set(seeds)
    if(F_SEEDS)
        set(seeds ${F_SEEDS})
    endif()
    if(QVHW_LIBFUZZER)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
        add_test(NAME fuzz.${name}
                 COMMAND sh -c "rm -rf '${corpus}' && mkdir -p '${corpus}' && exec \"$0\" -runs=${QVHW_FUZZ_RUNS} -seed=1 -max_len=4096 '${corpus}' ${seeds}"
                         $<TARGET_FILE:${name}>)
    else()
        target_link_libraries(${name} PRIVATE qvhw_fuzz_driver)
        add_test(NAME fuzz.${name} COMMAND ${name} ${QVHW_FUZZ_RUNS} ${seeds})
    endif()
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
    file(APPEND ${QVHW_FUZZ_LIST} "${name}\t${seeds}\n")
endfunction()
