# Attribute gets through Lumora against a D-Bus method call (sd-bus and a
# private dbus-daemon), and an instrumented get against a stored one.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ZEL_SYSTEMD QUIET IMPORTED_TARGET libsystemd)
endif()
if(TARGET Kavel AND TARGET lumora AND TARGET zel_sysinfo_ci AND ZEL_SYSTEMD_FOUND)
  zel_bench(kavel_values_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavel_values_bench.cpp
            LIBS lumora zel_platform zel_slbase PkgConfig::ZEL_SYSTEMD)
  if(TARGET kavel_values_bench)
    add_dependencies(kavel_values_bench Kavel zel_sysinfo_ci)
    target_include_directories(kavel_values_bench PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(kavel_values_bench PRIVATE KAVEL_PROGRAM="$<TARGET_FILE:Kavel>"
                               SYSINFO_LIBRARY="$<TARGET_FILE:zel_sysinfo_ci>")
  endif()
elseif(ZEL_BENCH)
  message(STATUS "libsystemd-dev or the example library missing: kavel_values_bench not built")
endif()
