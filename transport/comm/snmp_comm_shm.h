// Shared-memory domain of the handle layer: connections over the message queues
// and segments of transport/ipc.
//
// Every process owns a queue; a client connects to a server's public queue with a
// connect request and gets a connect accept; afterwards each side sends data and
// close requests to the other's queue, keyed by the peer's handle.
//
//   requested --accept--> connected --close request arrives--> peer closed
//       |                     |                                   |
//       +------ close --------+------------- close ---------------+--> closed
//
// Control messages (little-endian; type one byte at offset 4, bytes 5..7 zero;
// the first word is the destination handle and the queue key):
//   1 connect request  36  NO_HANDLE | sender's handle @8 | pid @12 | queue desc + 0 @16
//   2 connect accept   36  requester's handle | sender's handle @8 | pid @12 | desc @16
//   3 close request     8  peer's handle
//   4 data             28  peer's handle | segment descriptor @8
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/unique_fd.h"
#include "transport/comm/snmp_comm.h"
#include "transport/ipc/snmp_mp_msg.h"

inline constexpr std::uint8_t SHM_CONNECT_REQUEST = 1;
inline constexpr std::uint8_t SHM_CONNECT_ACCEPT = 2;
inline constexpr std::uint8_t SHM_CLOSE_REQUEST = 3;
inline constexpr std::uint8_t SHM_DATA = 4;
inline constexpr int SHM_CONNECT_MSG_SIZE = 36;
inline constexpr int SHM_CLOSE_MSG_SIZE = 8;
inline constexpr int SHM_DATA_MSG_SIZE = 28;
inline constexpr int SHM_MAX_DATA = 8196;
inline constexpr int SHM_CONNECT_TIMEOUT_MS = 150000;

// Connection data of a shared-memory handle.
struct snmp_comm_shm_data {
    snmp_mp_msg_queue own;            // a connection's is its owner's queue
    std::uint32_t own_reserved = 0;
    snmp_mp_msg_queue peer;
    std::uint32_t peer_reserved = 0;
    std::uint32_t peer_handle = SNMP_COMM_NO_HANDLE;
    std::uint32_t peer_pid = 0;
    std::atomic<std::uint32_t> flags{0};   // bit 0: connected (read by a sending thread)
    unique_fd peer_watch;                  // pidfd of the peer: readable once it has ended

    snmp_comm_shm_data() = default;
    snmp_comm_shm_data(const snmp_comm_shm_data& o)
        : own(o.own), own_reserved(o.own_reserved), peer(o.peer), peer_reserved(o.peer_reserved),
          peer_handle(o.peer_handle), peer_pid(o.peer_pid), flags(o.flags.load()) {}
    snmp_comm_shm_data& operator=(const snmp_comm_shm_data&) = delete;
};
inline constexpr std::uint32_t SHM_FLAG_CONNECTED = 0x01;

int create_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle);
int connect_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle);
int close_snmp_communication_handle_shm(comm_addr_elem* elem);
int send_snmp_communication_data_shm(comm_addr_elem* elem, const unsigned char* data, int length);
int await_snmp_communication_data_shm(snmp_comm_handle* handle, int timeout, unsigned char* buffer,
                                      int* length);

// The descriptors a wait on every handle (handle 0) adds for the shared-memory
// domain: the bell of each queue this process owns, with its queue-owning handle.
struct snmp_comm_shm_wait {
    int fd;
    snmp_comm_handle handle;
};
void snmp_comm_shm_wait_list(std::vector<snmp_comm_shm_wait>& out);

// How long a connect waits for its accept (150 s). For tests; a value <= 0 restores it.
void snmp_comm_shm_set_connect_timeout_ms(int ms);
