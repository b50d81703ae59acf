// The DPI port query: an SNMP version 1 GetRequest for dpiPortForTCP.0 (RFC 1592,
// 1.3.6.1.4.1.2.2.1.1.<selector>.0) and the reading of the agent's answer.
// The bytes only; getDPI_agent_port (snmp_dpi.h) sends and receives them.
#pragma once

#include <cstddef>

// Size of the buffer the request is built in.
inline constexpr std::size_t DPI_PORT_QUERY_BUFFER_SIZE = 144;
// Longest community the request can carry: the message length is one BER byte.
inline constexpr std::size_t DPI_PORT_QUERY_MAX_COMMUNITY = 92;

// Builds the GetRequest into `out` (`size` bytes); returns its length (community
// length + 37) or -1 when the community is missing or longer than 92 bytes, the
// selector is not 0 or 1, or the request does not fit.
int buildDPI_port_query(unsigned char* out, std::size_t size, const char* community, int selector);

// Reads the port from the end of a reply: the 13 bytes of the queried name must
// stand just before an INTEGER of 1, 2 or 3 content bytes that ends the reply.
// Returns the port, or -1 (a NULL or exception value, anything else, or a number
// that is no TCP port).
int readDPI_port_reply(const unsigned char* reply, std::size_t length, int selector);
