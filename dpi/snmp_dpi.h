// DPI 2.0 subagent library: the packets (dpi_packet.h) and the connection to a
// DPI-capable SNMP agent over the subagent transport (transport/comm/snmp_comm.h).
//
// Calling order: connect, then any mix of send and await, then disconnect. A packet
// returned by awaitDPI_packet lies in the one process-wide receive buffer: parse it
// before the next await. Only one thread may wait at a time; another may send on the
// same connection meanwhile. The connection table and the debug state are
// process-wide and unguarded.
#pragma once

#include <cstddef>

#include "dpi/dpi_packet.h"
#include "dpi/dpi_port_query.h"

inline constexpr int DPI_MAX_CONNECTIONS = 5;   // connection handles 0 to 4

// Result codes of the connection operations.
inline constexpr int DPI_OK = 0;
inline constexpr int DPI_FAILED = -1;            // transport did not start, no free slot, no packet
inline constexpr int DPI_NO_AGENT_PORT = -2;     // the port query gave no port
inline constexpr int DPI_TRANSPORT_ERROR = -5;   // connect, send or wait failed (agent closed too)
inline constexpr int DPI_BAD_HANDLE = -6;        // outside 0..4, free slot, or invalid in the transport
inline constexpr int DPI_TIMED_OUT = -7;         // no packet within the time-out

// Asks the agent on `host` (UDP port "SNMP_PORT", else 161) for its DPI TCP port
// with an SNMPv1 GetRequest for dpiPortForTCP.0: up to three attempts, each waiting
// setDPI_agent_port_timeout seconds (6 by default). Returns the port or -1.
// `selector` is 1 (a selector above 1 is refused); `community` at most 92 bytes.
int getDPI_agent_port(const char* host, const char* community, int selector);
// Seconds each port-query attempt waits for its reply (6 at start; a negative value
// restores 6). For tests and impatient tools.
void setDPI_agent_port_timeout(int seconds);

// Connects to the agent on `host` over framed TCP on the port the query gives.
// Returns a connection handle 0..4 or DPI_FAILED, DPI_NO_AGENT_PORT, DPI_TRANSPORT_ERROR.
int connectDPI_tcp(const char* host, const char* community);
// Connects over the shared-memory queues (the agent's public queue 1).
// Returns a connection handle or DPI_FAILED, DPI_TRANSPORT_ERROR.
int connectDPI_shm();
// Sends one made packet; `length` is its total length (DPI_PACKET_LEN).
int sendDPI_packet(int handle, const unsigned char* packet, std::size_t length);
// Waits for the next packet: timeout in seconds (-1 no limit, 0 only looks). On DPI_OK
// *packet points into the receive buffer and *length is its size; on failure
// *packet is nullptr and *length 0 (not touched for DPI_BAD_HANDLE).
int awaitDPI_packet(int handle, int timeout, unsigned char** packet, std::size_t* length);
// Closes the connection and frees its slot; a handle without a connection is ignored.
void disconnectDPI(int handle);
// Sets the debug level (0 at start) and prints the library banner when it changes;
// level 3 or more turns on every transport trace line at the next operation.
void setDPI_debug(int level);
