# One command through the service's channel (call section, dispatch, a worker
# step, completion) against the bare cross-process round trip it rests on.
if(TARGET Kavel)
  zel_bench(kavel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_bench.cpp
            ${CMAKE_SOURCE_DIR}/kavel/tests/kavel_client.cpp
            LIBS zel_platform zel_slbase)
  if(TARGET kavel_bench)
    add_dependencies(kavel_bench Kavel)
    target_compile_definitions(kavel_bench PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
                               KAVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endif()
