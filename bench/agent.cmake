# dpiagent: walks through dpiagent and a DPI subagent against an AgentX subagent
# of snmpd and the table served inside the SNMP process (agent_table_agent).
if(TARGET dpiagent AND TARGET dpitestsub AND ZEL_BENCH)
  add_executable(agent_table_agent ${CMAKE_CURRENT_LIST_DIR}/agent_table_agent.cpp)
  target_link_libraries(agent_table_agent PRIVATE ${NETSNMPAGENT_LIB} ${NETSNMP_LIB})
  set_target_properties(agent_table_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  zel_bench(agent_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp
            ${CMAKE_SOURCE_DIR}/agent/tests/agent_harness.cpp LIBS zel_bytes)
  if(TARGET agent_bench)
    target_include_directories(agent_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(agent_bench PRIVATE AGENT_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    add_dependencies(agent_bench dpiagent dpitestsub agent_table_agent)
  endif()
endif()
