# Framed (and plain) TCP receive of the subagent transport, fed through a socketpair.
zel_fuzz(transport_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_frame_fuzz.cpp LIBS zel_transport)
# A hostile peer of a shared-memory queue: scribbled mappings and raw control messages.
zel_fuzz(ipc_queue_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_queue_fuzz.cpp LIBS zel_transport)
