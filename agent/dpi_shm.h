// The shared-memory side of dpiagent (-shm): subagents connect to public queue 1 of
// the shared-memory transport instead of the TCP listener.
//
// Each shared-memory connection is handed to the DPI side as one end of a stream
// socket pair, so the DPI side serves it exactly like a TCP subagent (framing,
// limits, states); this part only carries whole packets between the queue and the
// pair's other end. Everything runs on the agent's one loop thread.
//
//   accept on queue 1 ──> pair made, one end adopted ──> packets both ways
//        ──> close request / subagent ended ──> our end closed (the DPI side sees EOF)
//        ──> DPI side closed its end ──> close request sent, connection closed
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

namespace dpiagent {

// Makes public queue 1; false (with a log line) when it cannot.
bool dpi_shm_start();
// Adds the queue's descriptors and our ends of the pairs to the read set.
void dpi_shm_fds(int& maxfd, netsnmp_large_fd_set* readable);
// Serves what is ready: new connections, packets both ways, closes.
void dpi_shm_serve(netsnmp_large_fd_set* readable);
// Closes every connection and the queue.
void dpi_shm_stop();

}  // namespace dpiagent
