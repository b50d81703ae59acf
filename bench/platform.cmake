# Cross-process post with one descriptor and its answer: the message-queue layer
# against the raw AF_UNIX datagram ping-pong (SCM_RIGHTS) it rests on.
zel_bench(platform_msgqueue_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_msgqueue_bench.cpp LIBS zel_platform)
