# Process tests of the value, row and instrumentation commands: the real Kavel
# with the example instrumentation library and a slow test library.
if(NOT ZEL_TESTS)
  return()
endif()
add_library(instr_slow_ci MODULE ${CMAKE_CURRENT_LIST_DIR}/instr_slow_ci.c)
target_include_directories(instr_slow_ci PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(instr_slow_ci PROPERTIES C_VISIBILITY_PRESET hidden)
target_link_libraries(instr_slow_ci PRIVATE Threads::Threads)

add_executable(values_process_test
  ${CMAKE_CURRENT_LIST_DIR}/kavel_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kavel_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values_process_test.cpp)
target_link_libraries(values_process_test PRIVATE zel_platform zel_mifdb zel_slbase GTest::gtest GTest::gtest_main)
set_target_properties(values_process_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(values_process_test Kavel dmi zel_sysinfo_ci instr_slow_ci)
target_compile_definitions(values_process_test PRIVATE
  KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
  DMI_PROGRAM="$<TARGET_FILE:dmi>"
  SYSINFO_LIBRARY="$<TARGET_FILE:zel_sysinfo_ci>"
  SLOW_LIBRARY="$<TARGET_FILE:instr_slow_ci>")
gtest_discover_tests(values_process_test DISCOVERY_MODE PRE_TEST
  PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240)

zel_test(instr_owner_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/instr_owner_test.cpp LIBS zel_servicelayer)
