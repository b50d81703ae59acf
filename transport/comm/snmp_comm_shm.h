// Shared-memory domain of the handle layer. The message-queue layer it runs on is
// not part of this build yet: creating a queue fails the way a failed queue creation
// does (-1), and every operation on a handle that is not in the shared-memory list
// gives its documented code (-8).
#pragma once

#include <cstdint>

#include "transport/comm/snmp_comm.h"

// Connection data of a shared-memory handle. The queue descriptors join these
// fields together with the message-queue layer.
struct snmp_comm_shm_data {
    std::uint32_t peer_handle = SNMP_COMM_NO_HANDLE;
    std::uint32_t peer_pid = 0;
    std::uint32_t flags = 0;  // bit 0: connected
};

int create_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle);
int connect_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle);
int close_snmp_communication_handle_shm(comm_addr_elem* elem);
int send_snmp_communication_data_shm(comm_addr_elem* elem, const unsigned char* data, int length);
int await_snmp_communication_data_shm(snmp_comm_handle* handle, int timeout, unsigned char* buffer,
                                      int* length);
