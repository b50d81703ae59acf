# Framed (and plain) TCP receive of the subagent transport, fed through a socketpair.
zel_fuzz(transport_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_frame_fuzz.cpp LIBS zel_transport)
