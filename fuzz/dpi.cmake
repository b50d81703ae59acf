# DPI packet parser and DPI port-query reply reader.
zel_fuzz(dpi_parse_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dpi_parse_fuzz.cpp LIBS zel_dpi_packet)
zel_fuzz(dpi_port_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dpi_port_reply_fuzz.cpp LIBS zel_dpi_packet)
