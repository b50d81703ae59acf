# A CMD_LIST_COMPONENT round trip through Lumora against the platform's raw
# cross-process request with one descriptor (starts its own Kavel).
if(TARGET Kavel AND TARGET lumora)
  zel_bench(lumora_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumora_roundtrip_bench.cpp
            LIBS lumora zel_platform zel_slbase)
  if(TARGET lumora_bench)
    add_dependencies(lumora_bench Kavel)
    target_include_directories(lumora_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(lumora_bench PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
                               LUMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endif()
