# Shared-memory transport: DPI GET round trips over shared memory against loopback TCP.
zel_bench(extagent_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/extagent_bench.cpp LIBS zel_dpi)
if(TARGET extagent_bench)
  target_include_directories(extagent_bench PRIVATE ${CMAKE_SOURCE_DIR})
endif()
