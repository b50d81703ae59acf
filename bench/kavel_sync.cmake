# Acknowledged sets per second through Kavel with 1, 8 and 32 client processes,
# synced (grouped commits) and with SyncWrites 0, against SQLite WAL with
# synchronous=FULL and as many writer threads.
find_package(SQLite3 QUIET)
if(TARGET Kavel AND TARGET lumora AND SQLite3_FOUND)
  zel_bench(kavel_sync_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_sync_bench.cpp
            LIBS lumora zel_platform zel_slbase SQLite::SQLite3 Threads::Threads)
  if(TARGET kavel_sync_bench)
    add_dependencies(kavel_sync_bench Kavel)
    target_include_directories(kavel_sync_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(kavel_sync_bench PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>")
  endif()
endif()
