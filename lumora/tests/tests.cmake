# Lumora's tests. The service's window endpoint is one name per machine, so
# every test here takes the lock of the service's own process tests and never
# runs in parallel with them.
if(NOT ZEL_TESTS)
  return()
endif()

# Against a scripted stand-in of the service (the test program run again).
add_executable(lumora_channel_test ${CMAKE_CURRENT_LIST_DIR}/lumora_channel_test.cpp)
target_link_libraries(lumora_channel_test PRIVATE lumora zel_platform zel_slbase GTest::gtest)
target_include_directories(lumora_channel_test PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(lumora_channel_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(lumora_channel_test DISCOVERY_MODE PRE_TEST
  PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 120)

# Against the real Kavel (the dmi tool's online commands too).
if(NOT TARGET Kavel)
  return()
endif()
# One client of a load (the load tests start many; bench/kavel_load_bench too).
if(NOT TARGET lumora_load_client)
  add_executable(lumora_load_client ${CMAKE_CURRENT_LIST_DIR}/lumora_load_client.cpp)
  target_link_libraries(lumora_load_client PRIVATE lumora zel_platform)
  target_include_directories(lumora_load_client PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(lumora_load_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
add_executable(lumora_kavel_test ${CMAKE_CURRENT_LIST_DIR}/lumora_kavel_test.cpp)
target_link_libraries(lumora_kavel_test PRIVATE lumora zel_platform zel_mifdb zel_slbase GTest::gtest GTest::gtest_main)
target_include_directories(lumora_kavel_test PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(lumora_kavel_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(lumora_kavel_test Kavel dmi lumora_load_client)
target_compile_definitions(lumora_kavel_test PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
                           DMI_PROGRAM="$<TARGET_FILE:dmi>" LUMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           LOAD_CLIENT_PROGRAM="$<TARGET_FILE:lumora_load_client>")
gtest_discover_tests(lumora_kavel_test DISCOVERY_MODE PRE_TEST
  PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240)
