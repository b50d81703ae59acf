# Torbin's tests: the map and its arcs as tables (no processes), then the
# program against a scripted DPI agent and a real Kavel.
if(NOT ZEL_TESTS)
  return()
endif()
zel_test(tb_map_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tb_map_test.cpp LIBS zel_torbin_readers)
if(TARGET zel_torbin)
  zel_test(tb_event_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tb_event_test.cpp LIBS zel_torbin_readers)
endif()

# Torbin against a scripted DPI agent and a real Kavel. The service's process
# tests share one lock; these take it too.
if(TARGET Kavel)
  # A component interface that sends one event, or serves one group and prints its requests.
  add_executable(tb_ci_event ${CMAKE_CURRENT_LIST_DIR}/tb_ci_event.cpp)
  target_link_libraries(tb_ci_event PRIVATE zel_ci_client)
  set_target_properties(tb_ci_event PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_executable(tb_agent_test ${CMAKE_CURRENT_LIST_DIR}/tb_agent_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tb_peer.cpp
                 ${CMAKE_SOURCE_DIR}/dpi/tests/fake_agent.cpp ${CMAKE_SOURCE_DIR}/kavel/tests/kavel_harness.cpp)
  target_link_libraries(tb_agent_test PRIVATE zel_dpi_packet zel_protocol GTest::gtest GTest::gtest_main)
  target_include_directories(tb_agent_test PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(tb_agent_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR "env;ZEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  add_dependencies(tb_agent_test Kavel dmi Torbin tb_ci_event)
  target_compile_definitions(tb_agent_test PRIVATE ZEL_VERSION="${PROJECT_VERSION}")
  gtest_discover_tests(tb_agent_test DISCOVERY_MODE PRE_TEST PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240)
endif()

# The whole stack with dpiagent and net-snmp's tools (snmp, snmptrapd).
if(TARGET Kavel AND TARGET dpiagent)

  add_executable(tb_snmp_test ${CMAKE_CURRENT_LIST_DIR}/tb_snmp_test.cpp ${CMAKE_SOURCE_DIR}/agent/tests/agent_harness.cpp
                 ${CMAKE_SOURCE_DIR}/kavel/tests/kavel_harness.cpp ${CMAKE_CURRENT_LIST_DIR}/tb_peer.cpp
                 ${CMAKE_SOURCE_DIR}/dpi/tests/fake_agent.cpp)
  target_link_libraries(tb_snmp_test PRIVATE zel_dpi_packet zel_protocol GTest::gtest GTest::gtest_main)
  target_include_directories(tb_snmp_test PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(tb_snmp_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR "env;ZEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  add_dependencies(tb_snmp_test Kavel dmi Torbin dpiagent tb_ci_event)
  gtest_discover_tests(tb_snmp_test DISCOVERY_MODE PRE_TEST PROPERTIES RESOURCE_LOCK kavel_window TIMEOUT 240)
endif()

# The MIB module passes smilint at level 4 with nothing to say (smilint's exit
# status does not tell errors).
find_program(SMILINT smilint)
if(SMILINT AND ZEL_TESTS)
  add_test(NAME zel_dmi_mib_smilint
           COMMAND sh -c "out=$(SMIPATH='${CMAKE_SOURCE_DIR}/mibs' '${SMILINT}' -l 4 '${CMAKE_SOURCE_DIR}/mibs/ZEL-DMI-MIB.txt' 2>&1); echo \"$out\"; test -z \"$out\"")
endif()
