# Framed request/response over loopback TCP: the handle API against raw sockets.
zel_bench(transport_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_framed_bench.cpp LIBS zel_transport)
