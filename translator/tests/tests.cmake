# Torbin's tests: the map and its arcs as tables (no processes), then the
# program against a scripted DPI agent and a real Kavel.
if(NOT ZEL_TESTS)
  return()
endif()
zel_test(tb_map_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tb_map_test.cpp LIBS zel_torbin_map)
