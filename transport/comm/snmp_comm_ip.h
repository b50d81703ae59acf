// IP transport (TCP and UDP domains), called by the handle layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/comm/snmp_comm.h"

int snmp_comm_init_ip();
int create_snmp_communication_handle_ip(const snmp_comm_addr* addr, snmp_comm_handle* handle);
int connect_snmp_communication_handle_ip(const snmp_comm_addr* addr, snmp_comm_handle* handle);
int close_snmp_communication_handle_ip(snmp_comm_addr* addr);
int send_snmp_communication_data_ip(snmp_comm_addr* addr, const unsigned char* data, int length);
int await_snmp_communication_data_ip(snmp_comm_handle* handle, int timeout, unsigned char* buffer,
                                     int* length);

// The machine's host name (read once), as a fresh copy; nullopt if it cannot be read.
std::optional<std::string> get_local_host_address();
// The machine's primary IPv4 address in network byte order (resolved once; 0 if unknown).
std::uint32_t snmp_comm_primary_address();
// A host name or dotted address to an IPv4 address in network byte order.
std::optional<std::uint32_t> snmp_comm_resolve_host(const std::string& host);

// Files an already connected stream socket (a socketpair end, for one) as a TCP
// connection handle with the given flags (SNMP_COMM_FLAG_FRAMED); from then on the
// handle owns the socket. For feeding the receive paths from inside the process.
int snmp_comm_adopt_tcp_socket(int fd, std::uint32_t flags, snmp_comm_handle* handle);
