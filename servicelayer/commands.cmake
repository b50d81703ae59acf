# zel_sllist: the list and description commands and the confirm-buffer writer,
# linked into the service (zel_servicelayer) and reused by the value commands.
set(ZEL_SLLIST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sl_confirm.cpp)
# The listing needs the database implementation, not just its header.
if(EXISTS ${CMAKE_SOURCE_DIR}/mifdb/db_model.cpp)
  list(APPEND ZEL_SLLIST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sl_list.cpp)
  set(ZEL_SLLIST_HAS_LIST ON)
endif()
add_library(zel_sllist STATIC ${ZEL_SLLIST_SOURCES})
target_include_directories(zel_sllist PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zel_sllist PUBLIC zel_slbase)
if(ZEL_SLLIST_HAS_LIST)
  target_link_libraries(zel_sllist PUBLIC zel_mifdb)
endif()

zel_test(confirm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/confirm_test.cpp LIBS zel_sllist)
if(ZEL_SLLIST_HAS_LIST)
  zel_test(list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/list_test.cpp LIBS zel_sllist)
endif()
