# Torbin: walks of DMI objects through dpiagent, Torbin and Kavel against the
# yardsticks of agent_bench (a DPI subagent, an AgentX subagent of snmpd, the
# table inside the SNMP process), cost per object over sizes, resident memory.
if(TARGET Torbin AND TARGET Kavel AND TARGET dpiagent AND TARGET dpitestsub AND ZEL_BENCH)
  zel_bench(torbin_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/torbin_bench.cpp
            ${CMAKE_SOURCE_DIR}/agent/tests/agent_harness.cpp ${CMAKE_SOURCE_DIR}/kavel/tests/kavel_harness.cpp
            LIBS zel_bytes zel_protocol)
  if(TARGET torbin_bench)
    target_include_directories(torbin_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(torbin_bench PRIVATE TORBIN_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    add_dependencies(torbin_bench Torbin Kavel dpiagent dpitestsub agent_table_agent)
  endif()
endif()
