# Another client's gets while a large MIF installs, against the same gets with no
# install.
if(TARGET Kavel AND TARGET lumora AND TARGET dmi)
  zel_bench(kavel_install_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_install_bench.cpp
            LIBS lumora zel_platform zel_slbase)
  if(TARGET kavel_install_bench)
    add_dependencies(kavel_install_bench Kavel dmi)
    target_include_directories(kavel_install_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(kavel_install_bench PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
                               DMI_PROGRAM="$<TARGET_FILE:dmi>")
  endif()
endif()
