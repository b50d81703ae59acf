# Process tests of Kavel: each starts the real program on a temporary DMI
# directory and talks to it through a minimal client. The window endpoint of
# the service is one name per machine, so these tests never run in parallel
# with each other (or with other tests that take the same lock).
if(NOT ZEL_TESTS)
  return()
endif()
add_executable(kavel_process_test
  ${CMAKE_CURRENT_LIST_DIR}/kavel_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kavel_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kavel_process_test.cpp)
target_link_libraries(kavel_process_test PRIVATE zel_platform zel_mifdb zel_slbase
                      GTest::gtest GTest::gtest_main)
set_target_properties(kavel_process_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(kavel_process_test Kavel)
target_compile_definitions(kavel_process_test PRIVATE
  KAVEL_PROGRAM="$<TARGET_FILE:Kavel>" KAVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(kavel_process_test DISCOVERY_MODE PRE_TEST
  PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240)

zel_test(kavel_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_unit_test.cpp LIBS zel_servicelayer)
zel_test(dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp LIBS zel_servicelayer)

# The layers of the service, the protocol and the base include one another one
# way only: no files include each other in a circle.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME kavel_no_include_circle
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/include_cycles.py
                   --root ${CMAKE_SOURCE_DIR} kavel protocol base)
endif()
zel_test(commit_group_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/commit_group_test.cpp LIBS zel_servicelayer)

# The service killed while several clients set values: every acknowledged set stays.
if(ZEL_TESTS)
  add_executable(kill_process_test
    ${CMAKE_CURRENT_LIST_DIR}/kavel_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kavel_harness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kill_process_test.cpp)
  target_link_libraries(kill_process_test PRIVATE zel_platform zel_mifdb zel_slbase GTest::gtest GTest::gtest_main)
  set_target_properties(kill_process_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(kill_process_test Kavel)
  target_compile_definitions(kill_process_test PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>")
  gtest_discover_tests(kill_process_test DISCOVERY_MODE PRE_TEST
    PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240)
endif()
