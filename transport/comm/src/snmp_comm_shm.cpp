// Shared-memory domain of the handle layer. Until the message-queue layer is part
// of the build, no queue can be made: create reports the failed queue creation,
// and the other operations meet no handle in the shared-memory list.
#include "transport/comm/snmp_comm_shm.h"

#include "transport/comm/snmp_comm_list.h"
#include "transport/comm/snmp_comm_log.h"

namespace {
constexpr const char* MOD = SNMP_COMM_MOD_SHM;
}

void snmp_comm_shm_data_deleter::operator()(snmp_comm_shm_data* d) const noexcept { delete d; }

int create_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    if (addr->domain != SNMP_COMM_DOMAIN_SHM) {
        SNMP_COMM_ERROR(MOD, "create_snmp_communication_handle_shm", SNMP_COMM_DOMAIN_UNKNOWN);
        return SNMP_COMM_DOMAIN_UNKNOWN;
    }
    SNMP_COMM_ERROR(MOD, "create_snmp_communication_handle_shm", SNMP_COMM_UNDEFINED_ERROR);
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "create_snmp_communication_handle_shm() error: unable to create message "
                    "queue for index %d\n",
                    addr->local_queue_index);
    return SNMP_COMM_UNDEFINED_ERROR;
}

int connect_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    if (addr->domain != SNMP_COMM_DOMAIN_SHM) return SNMP_COMM_DOMAIN_UNKNOWN;
    comm_addr_elem* owner = find_comm_addr_elem(snmp_comm_list(SNMP_COMM_LIST_SHM), *handle);
    if (owner == nullptr || (owner->addr.flags & SNMP_COMM_FLAG_QUEUE_OWNER) == 0) {
        SNMP_COMM_ERROR(MOD, "connect_snmp_communication_handle_shm", SNMP_COMM_INVALID_HANDLE);
        return SNMP_COMM_INVALID_HANDLE;
    }
    // Unreachable while no queue can be created.
    SNMP_COMM_ERROR(MOD, "connect_snmp_communication_handle_shm", SNMP_COMM_UNDEFINED_ERROR);
    return SNMP_COMM_UNDEFINED_ERROR;
}

int close_snmp_communication_handle_shm(comm_addr_elem* elem) {
    if (elem == nullptr) {
        SNMP_COMM_ERROR(MOD, "close_snmp_communication_handle_shm", SNMP_COMM_INVALID_ARGUMENT);
        return SNMP_COMM_INVALID_ARGUMENT;
    }
    if (elem->addr.domain != SNMP_COMM_DOMAIN_SHM) {
        SNMP_COMM_ERROR(MOD, "close_snmp_communication_handle_shm", SNMP_COMM_DOMAIN_NOT_SUPPORTED);
        return SNMP_COMM_DOMAIN_NOT_SUPPORTED;
    }
    return SNMP_COMM_OK;
}

int send_snmp_communication_data_shm(comm_addr_elem* elem, const unsigned char*, int) {
    if (elem == nullptr) {
        SNMP_COMM_ERROR(MOD, "send_snmp_communication_data_shm", SNMP_COMM_INVALID_HANDLE);
        return SNMP_COMM_INVALID_HANDLE;
    }
    SNMP_COMM_ERROR(MOD, "send_snmp_communication_data_shm", SNMP_COMM_UNDEFINED_ERROR);
    return SNMP_COMM_UNDEFINED_ERROR;
}

int await_snmp_communication_data_shm(snmp_comm_handle* handle, int, unsigned char*, int* length) {
    *length = 0;
    comm_addr_elem* elem = find_comm_addr_elem(snmp_comm_list(SNMP_COMM_LIST_SHM),
                                               *handle & ~SNMP_COMM_SHM_LISTEN_BIT);
    if (elem == nullptr) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_INVALID_HANDLE);
        return SNMP_COMM_INVALID_HANDLE;
    }
    SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_UNDEFINED_ERROR);
    return SNMP_COMM_UNDEFINED_ERROR;
}
