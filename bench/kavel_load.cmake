# The service under load: 64 client processes x 4 commands in flight through
# Lumora against the same load from one client (see kavel_load_bench.cpp).
if(TARGET Kavel AND TARGET lumora)
  zel_bench(kavel_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_load_bench.cpp LIBS zel_platform)
  if(TARGET kavel_load_bench)
    if(NOT TARGET lumora_load_client)
      add_executable(lumora_load_client ${CMAKE_SOURCE_DIR}/lumora/tests/lumora_load_client.cpp)
      target_link_libraries(lumora_load_client PRIVATE lumora zel_platform)
      target_include_directories(lumora_load_client PRIVATE ${CMAKE_SOURCE_DIR})
      set_target_properties(lumora_load_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    endif()
    add_dependencies(kavel_load_bench Kavel lumora_load_client)
    target_include_directories(kavel_load_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(kavel_load_bench PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
                               LOAD_CLIENT_PROGRAM="$<TARGET_FILE:lumora_load_client>"
                               LOAD_TARGET_MIF="${CMAKE_SOURCE_DIR}/lumora/tests/load_target.mif")
  endif()
endif()
