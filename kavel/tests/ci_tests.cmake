# Process tests of component interfaces, installs, indications and hostile
# clients. Each test process takes private abstract socket names when it can
# (a network namespace of its own, from kavel_harness.cpp) and holds the
# window lock in any case.
if(NOT ZEL_TESTS)
  return()
endif()
foreach(t ci_process_test install_process_test hostile_process_test access_process_test)
  if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    continue()
  endif()
  add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp ${CMAKE_CURRENT_LIST_DIR}/kavel_harness.cpp)
  target_link_libraries(${t} PRIVATE zel_ci_client zel_platform zel_slbase GTest::gtest GTest::gtest_main)
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${t} Kavel dmi ci_sensor)
  target_compile_definitions(${t} PRIVATE
    KAVEL_PROGRAM="$<TARGET_FILE:Kavel>" DMI_PROGRAM="$<TARGET_FILE:dmi>"
    CI_SENSOR_PROGRAM="$<TARGET_FILE:ci_sensor>" KAVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST
    PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 300)
endforeach()

# The install test reads the database file afterwards, as a tool does.
if(TARGET install_process_test)
  target_link_libraries(install_process_test PRIVATE zel_mifdb)
endif()

zel_test(ci_open_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ci_open_test.cpp LIBS zel_servicelayer)
