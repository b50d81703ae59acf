# Project-wide compile settings and small helpers used by every folder.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(ZEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZEL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Everything is built with coverage so that the fuzzers see into the libraries.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# zel_test(NAME SOURCES ... LIBS ...): one GoogleTest executable, its cases
# discovered into ctest. Tests run with their own folder as working directory.
function(zel_test name)
  if(NOT ZEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Tests find the source tree and the programs through the environment. The
  # variables are set by running each test under env(1): a list-valued
  # ENVIRONMENT property would be split on its way through test discovery.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;ZEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

# zel_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target, only with ZEL_FUZZ.
function(zel_fuzz name)
  if(NOT ZEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# zel_bench(NAME SOURCES ... LIBS ...): a Google Benchmark executable in build/bench.
function(zel_bench name)
  if(NOT ZEL_BENCH)
    return()
  endif()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: ${name} not built")
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
