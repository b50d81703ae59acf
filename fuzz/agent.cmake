# dpiagent: random DPI packet sequences into one subagent connection of the agent.
if(TARGET zel_dpiagent)
  zel_fuzz(agent_dpi_conn_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_dpi_conn_fuzz.cpp LIBS zel_dpiagent)
endif()
