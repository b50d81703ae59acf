# zel_sllist: the confirm-buffer writer and the list and description commands,
# linked into the service (zel_servicelayer) and reused by the value commands.
add_library(zel_sllist STATIC ${CMAKE_CURRENT_LIST_DIR}/answer/sl_confirm.cpp ${CMAKE_CURRENT_LIST_DIR}/commands/sl_list.cpp)
target_include_directories(zel_sllist PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zel_sllist PUBLIC zel_base zel_protocol zel_mifdb zel_platform)

zel_test(confirm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/confirm_test.cpp LIBS zel_sllist)
zel_test(list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/list_test.cpp LIBS zel_sllist)
