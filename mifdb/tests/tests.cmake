zel_test(mifdb_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pf_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/model_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/robust_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/dmi_db_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/index_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/open_checked_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/compact_test.cpp
  LIBS zel_mifdb)

# A 20,000-row table installed with dmi and read back through the running Kavel.
# Kavel and dmi are defined in other folders; the names resolve when the build
# is generated.
if(NOT ZEL_TESTS)
  return()
endif()
add_executable(mifdb_large_table_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/large_table_test.cpp
               ${CMAKE_SOURCE_DIR}/kavel/tests/kavel_harness.cpp)
target_link_libraries(mifdb_large_table_test PRIVATE zel_platform zel_slbase GTest::gtest)
target_include_directories(mifdb_large_table_test PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(mifdb_large_table_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(mifdb_large_table_test Kavel dmi)
target_compile_definitions(mifdb_large_table_test PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
                           DMI_PROGRAM="$<TARGET_FILE:dmi>")
gtest_discover_tests(mifdb_large_table_test DISCOVERY_MODE PRE_TEST
  PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240)
