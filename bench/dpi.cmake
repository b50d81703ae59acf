# DPI packets against net-snmp's encoding of the equivalent SNMP PDUs.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(NETSNMP QUIET IMPORTED_TARGET netsnmp)
endif()
if(TARGET PkgConfig::NETSNMP)
  zel_bench(dpi_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dpi_bench.cpp
            LIBS zel_dpi_packet PkgConfig::NETSNMP)
else()
  message(STATUS "net-snmp (libsnmp-dev) not found: dpi_bench not built")
endif()
