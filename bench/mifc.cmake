# Compiling and committing a large MIF against SQLite importing the same rows.
find_package(SQLite3 QUIET)
if(SQLite3_FOUND)
  zel_bench(bench_mifc_install SOURCES ${CMAKE_CURRENT_LIST_DIR}/mifc_install_bench.cpp
            LIBS zel_mifc SQLite::SQLite3)
else()
  message(STATUS "libsqlite3 not found: bench_mifc_install not built")
endif()
