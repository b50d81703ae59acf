// Handle lists and the library's process-wide state.
//
// One list per class (TCP listening, TCP connection, UDP, shared memory). Each
// list is singly linked and kept in ascending handle order; it owns its elements.
// A one-entry cache remembers the element found last; removing that element
// clears it. The sequence counter is shared by every class and runs 0..0xFFFFFF.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/comm/snmp_comm.h"

struct comm_addr_list {
    comm_addr_elem* first = nullptr;
    comm_addr_elem* last = nullptr;
    int count = 0;
};

enum snmp_comm_list_id : int {
    SNMP_COMM_LIST_TCP_LISTEN = 0,
    SNMP_COMM_LIST_TCP_CONN = 1,
    SNMP_COMM_LIST_UDP = 2,
    SNMP_COMM_LIST_SHM = 3,
    SNMP_COMM_LIST_COUNT = 4,
};

struct snmp_comm_state {
    bool started = false;
    int domains = 0;           // initialised domains (bit mask)
    std::uint32_t pid = 0;     // process id recorded at start-up
    comm_addr_list lists[SNMP_COMM_LIST_COUNT];
    std::uint32_t sequence = 0;
    // Read and written by a waiting thread and a sending thread at once (same
    // handle), so the pointer itself is atomic.
    std::atomic<comm_addr_elem*> cache{nullptr};
    std::atomic<int> debug{0};
    alignas(16) unsigned char ip_buffer[SNMP_COMM_RECV_BUFFER_SIZE];
    alignas(16) unsigned char shm_buffer[SNMP_COMM_RECV_BUFFER_SIZE];
};

snmp_comm_state& snmp_comm_globals() noexcept;

// The list of a handle class (0x01, 0x02, 0x03, 0x30000000), or nullptr.
comm_addr_list* snmp_comm_list_for_class(std::uint32_t cls) noexcept;
inline comm_addr_list* snmp_comm_list(snmp_comm_list_id id) noexcept {
    return &snmp_comm_globals().lists[id];
}

// Allocates an element holding the address copy, class value and connection data;
// logs -18 and returns nullptr when memory runs out.
comm_addr_elem* new_comm_addr_elem(snmp_comm_addr addr, std::uint32_t cls,
                                   snmp_comm_shm_data_ptr shm);
// Frees an element that is in no list.
void free_comm_addr_elem(comm_addr_elem* elem) noexcept;
// Numbers the element (class value + counter), links it in order, returns the
// handle; SNMP_COMM_NO_HANDLE without element.
snmp_comm_handle add_comm_addr_elem(comm_addr_list* list, comm_addr_elem* elem) noexcept;
// Cache first, then the named list.
comm_addr_elem* find_comm_addr_elem(comm_addr_list* list, snmp_comm_handle handle) noexcept;
// Unlinks and frees; 0 also when the handle is absent.
int remove_comm_addr_elem(comm_addr_list* list, snmp_comm_handle handle) noexcept;
// Frees every element of every list (first start-up).
void snmp_comm_clear_lists() noexcept;
