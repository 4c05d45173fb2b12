if(PEXA_DEV_OVERRIDES)
  set(PEXA_DEV_OVERRIDES_BOOL true)
else()
  set(PEXA_DEV_OVERRIDES_BOOL false)
endif()

# Every test runs under this launcher, which gives it a temporary home folder of its own.
set(PEXA_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/own-home.sh)

# pexa_add_test(NAME <name> COMMAND <program> <args>...): add_test under the launcher. A target named as
# the program must be given as $<TARGET_FILE:...>.
function(pexa_add_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${PEXA_TEST_LAUNCHER} ${T_COMMAND})
endfunction()

# pexa_test(<name> SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
function(pexa_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT PEXA_BUILD_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             PEXA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PEXA_TEST_LAUNCHER})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# pexa_benchmark(<name> SOURCES ... LIBS ...): run on demand, never by CTest.
function(pexa_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT PEXA_BUILD_BENCHMARKS OR NOT B_SOURCES)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE PEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             PEXA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# pexa_module(<name> [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...] [SANITIZABLE]):
# a static library pexa_<name> from every .cpp under the calling folder except tests/ and bench/,
# public headers included as "<module>/<file>.hpp" from the parent folder, the tests in tests/ as
# pexa_<name>_tests and the benchmarks in bench/ as bench_<name>_<file>. PRIVATE_DEPS are linked but their
# headers stay out of the module's users (V8).
# With PEXA_SANITIZE only SANITIZABLE modules (those that never load V8) are built.
function(pexa_module name)
  cmake_parse_arguments(M "SANITIZABLE" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(PEXA_SANITIZE AND NOT M_SANITIZABLE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz)/")
  if(srcs)
    add_library(pexa_${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(pexa_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  get_filename_component(parent ${dir} DIRECTORY)
  target_include_directories(pexa_${name} ${scope} ${parent} ${CMAKE_BINARY_DIR}/generated)
  # Sibling modules that are not built (not written yet, or left out of a sanitizer build) are skipped.
  set(deps "")
  foreach(d ${M_DEPS})
    if(d MATCHES "^pexa_" AND NOT TARGET ${d})
      continue()
    endif()
    list(APPEND deps ${d})
  endforeach()
  target_link_libraries(pexa_${name} ${scope} ${deps})
  if(M_PRIVATE_DEPS)
    target_link_libraries(pexa_${name} PRIVATE ${M_PRIVATE_DEPS})
  endif()
  if(PEXA_SANITIZE)
    target_compile_options(pexa_${name} ${scope} -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(pexa_${name} ${scope} -fsanitize=address,undefined)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(tests)
    pexa_test(pexa_${name}_tests SOURCES ${tests} LIBS pexa_${name} ${M_TEST_DEPS})
  endif()
  if(NOT PEXA_SANITIZE)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    foreach(b ${benches})
      get_filename_component(bname ${b} NAME_WE)
      pexa_benchmark(bench_${name}_${bname} SOURCES ${b} LIBS pexa_${name} ${M_TEST_DEPS})
    endforeach()
  endif()
endfunction()

# pexa_fuzz_target(<name> SOURCES ... [LIBS ...] CORPUS <dir>):
# SOURCES define `LLVMFuzzerTestOneInput` (and may define `LLVMFuzzerInitialize`). With tests on, the
# committed corpus in <dir> is replayed by CTest as fuzz_corpus_<name> through fuzz_<name>_replay, built
# with the build's own compiler (and sanitizers in a sanitizer build). With PEXA_FUZZ (clang) it also
# makes the libFuzzer program build/fuzz/fuzz_<name> for runs on demand. A target whose LIBS are not part
# of this build (a sanitizer build leaves out everything that loads V8) is skipped.
function(pexa_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "pexa_fuzz_target(${name}): SOURCES and CORPUS are required")
  endif()
  foreach(l ${F_LIBS})
    if(l MATCHES "^pexa_" AND NOT TARGET ${l})
      return()
    endif()
  endforeach()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "pexa_fuzz_target(${name}): no corpus folder ${corpus}")
  endif()
  if(PEXA_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
  if(PEXA_BUILD_TESTS)
    add_executable(fuzz_${name}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    set_target_properties(fuzz_${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(fuzz_${name}_replay PRIVATE ${F_LIBS})
    pexa_add_test(NAME fuzz_corpus_${name} COMMAND $<TARGET_FILE:fuzz_${name}_replay> ${corpus})
    set_tests_properties(fuzz_corpus_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
