# Lumora's tests run against the real Kavel. The service's window endpoint is
# one name per machine, so they share the lock of the service's own process
# tests and never run in parallel with them.
if(NOT ZEL_TESTS OR NOT TARGET Kavel)
  return()
endif()
add_executable(lumora_kavel_test ${CMAKE_CURRENT_LIST_DIR}/lumora_kavel_test.cpp)
target_link_libraries(lumora_kavel_test PRIVATE lumora zel_platform zel_mifdb zel_slbase GTest::gtest GTest::gtest_main)
target_include_directories(lumora_kavel_test PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(lumora_kavel_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(lumora_kavel_test Kavel)
gtest_discover_tests(lumora_kavel_test DISCOVERY_MODE PRE_TEST
  PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240
             ENVIRONMENT "ZEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
