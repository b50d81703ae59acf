# The registry file as the programs read and write their settings.
zel_fuzz(platform_registry_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_registry_file_fuzz.cpp LIBS zel_platform)
# The service's status file as dmi and Lumora read it, written back by the service's writer.
zel_fuzz(platform_status_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_status_fuzz.cpp LIBS zel_platform)
