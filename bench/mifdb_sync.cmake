# What durable acknowledgements cost: sets and installs with and without syncs,
# against SQLite doing the same with synchronous=FULL and OFF.
find_package(SQLite3 QUIET)
if(SQLite3_FOUND AND TARGET zel_mifc)
  zel_bench(bench_mifdb_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/mifdb_sync_bench.cpp LIBS zel_mifc zel_mifdb SQLite::SQLite3)
endif()
