# Shared-memory transport and extagent: DPI GET round trips over shared memory
# against loopback TCP; with dpiagent, snmpwalk of the example extension agent
# through extagent against the same agent in an AgentX subagent of snmpd.
zel_bench(extagent_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/extagent_bench.cpp LIBS zel_dpi)
if(TARGET extagent_bench)
  target_include_directories(extagent_bench PRIVATE ${CMAKE_SOURCE_DIR})
  if(TARGET dpiagent AND TARGET extagent)
    add_executable(ext_agentx_host ${CMAKE_CURRENT_LIST_DIR}/ext_agentx_host.cpp)
    target_include_directories(ext_agentx_host PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(ext_agentx_host PRIVATE ${NETSNMPAGENT_LIB} ${NETSNMP_LIB} ${CMAKE_DL_LIBS})
    set_target_properties(ext_agentx_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    target_sources(extagent_bench PRIVATE ${CMAKE_SOURCE_DIR}/agent/tests/agent_harness.cpp)
    target_link_libraries(extagent_bench PRIVATE zel_platform)
    target_compile_definitions(extagent_bench PRIVATE EXTAGENT_BENCH_WALK=1
      EXTAGENT_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      EXTAGENT_BENCH_HOSTINFO="${CMAKE_BINARY_DIR}/lib/libzel_hostinfo_ext.so")
    add_dependencies(extagent_bench dpiagent extagent ext_agentx_host zel_hostinfo_ext)
  endif()
endif()
