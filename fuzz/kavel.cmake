# Kavel's layers in process, on a database made from the example MIFs.
if(TARGET zel_servicelayer)
  # Command blocks through dispatch's checks and the worker's steps.
  zel_fuzz(kavel_dispatch_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_dispatch_fuzz.cpp LIBS zel_servicelayer)
  # Messages and call sections through the channel, as clients send them.
  zel_fuzz(kavel_channel_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_channel_fuzz.cpp LIBS zel_servicelayer)
  foreach(t kavel_dispatch_fuzz kavel_channel_fuzz)
    if(TARGET ${t})
      target_compile_definitions(${t} PRIVATE ZEL_FUZZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    endif()
  endforeach()
endif()
