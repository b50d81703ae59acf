# The MIF database against SQLite: keyed and scalar reads, creating 100,000 cells.
find_package(SQLite3 QUIET)
if(SQLite3_FOUND)
  zel_bench(bench_mifdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/mifdb_bench.cpp LIBS zel_mifdb SQLite::SQLite3)
else()
  message(STATUS "SQLite (libsqlite3-dev) not found: bench_mifdb not built")
endif()
