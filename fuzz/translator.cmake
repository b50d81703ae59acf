# Torbin's readers of outside input: the map file and event blocks.
if(TARGET zel_torbin_readers)
  zel_fuzz(tb_map_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tb_map_fuzz.cpp LIBS zel_torbin_readers)
  zel_fuzz(tb_event_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tb_event_fuzz.cpp LIBS zel_torbin_readers)
endif()
