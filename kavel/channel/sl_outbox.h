// What the service sends to client processes, and the outbox that keeps it
// when a client's queue is full.
//
// A client's queue (its Lumora thread's socket) holds 10 messages; a client
// with many commands in flight, or an install with many compiler messages,
// gets more than that before its thread reads. Nothing of it may be lost, and
// no other client may wait for a slow one, so a post never waits:
//
//   post --> outbox of (pid, thread) empty? --yes--> sent at once ----------> done
//                 | no, or the queue was full
//                 v
//            queued in order behind what waits (descriptors duplicated, texts
//            kept as text), and the outbox thread wakes
//                 |
//   outbox thread: one connected socket per waiting client, polled writable;
//   sends what fits whenever the client has read
//                 |
//                 +-- everything sent --------------------------------------> done
//                 +-- nothing went out for the stuck bound (OUTBOX_STUCK_MS
//                     unless the service sets another), or more than
//                     OUTBOX_MAX_BYTES wait --> stuck: event-log line, the
//                     client is disconnected (the stuck handler), what waits is
//                     dropped and only a 1026 stays, sent once the client reads
//                     again (so its library hears that its calls are over)
//
// A client that has gone (its queue no longer exists) drops its messages, as
// posts to it always did. The outbox takes no service lock: the worker may
// hold that lock for long, and the outbox thread must keep sending meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr int OUTBOX_STUCK_MS = 10000;
inline constexpr std::size_t OUTBOX_MAX_BYTES = 64u << 20;

// Called on the outbox thread, without any lock, for a client found stuck.
using outbox_stuck_fn = void (*)(std::uint32_t pid);

// Starts the outbox thread (false when it cannot be started) and stops it;
// what waits is dropped at the stop. `stuck_ms`: how long a client may leave
// its queue full (at least 100).
bool outbox_start(outbox_stuck_fn stuck, int stuck_ms = OUTBOX_STUCK_MS);
void outbox_stop();

// Posts (message, 0, lparam) to thread `tid` of client `pid`, with descriptor
// `fd` attached when it is not -1. True when sent or queued; false when the
// client's queue does not exist (a client that has gone) or the client is
// being disconnected.
bool outbox_post(std::uint32_t pid, std::uint32_t tid, std::uint32_t message, std::uint32_t lparam, int fd = -1);

// Sends `text` in a new 1033 section (NUL-terminated after the call header).
bool outbox_post_text(std::uint32_t pid, std::uint32_t tid, std::string_view text);

// The client connected (again): whatever an earlier connection of the
// process left is dropped, a pending 1026 too.
void outbox_client_connected(std::uint32_t pid);
// The client disconnected: what waits for it is dropped (a 1026 of a stuck
// client stays).
void outbox_client_gone(std::uint32_t pid);

// Messages waiting for `pid` (for tests and the status line).
std::size_t outbox_waiting(std::uint32_t pid);
