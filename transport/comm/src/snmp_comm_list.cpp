// Handle lists: ordered insertion, cached lookup, removal.
#include "transport/comm/snmp_comm_list.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "transport/comm/snmp_comm_log.h"

namespace {
// Keeps the communication elements of the process in one linked list per handle class, sorted by
// handle, around a single state object that also holds a sequence counter and a one-element lookup
// cache. An element starts with its class bits as handle; adding it completes the handle with the
// sequence number and passes ownership to the list. Lookup fills the cache, so removal and
// clearing must drop a cached pointer before the element behind it is freed. None of these
// functions takes a lock.
constinit snmp_comm_state g_state{};
}

snmp_comm_state& snmp_comm_globals() noexcept { return g_state; }

comm_addr_list* snmp_comm_list_for_class(std::uint32_t cls) noexcept {
    switch (cls) {
        case SNMP_COMM_CLASS_TCP_LISTEN: return snmp_comm_list(SNMP_COMM_LIST_TCP_LISTEN);
        case SNMP_COMM_CLASS_TCP_CONN: return snmp_comm_list(SNMP_COMM_LIST_TCP_CONN);
        case SNMP_COMM_CLASS_UDP: return snmp_comm_list(SNMP_COMM_LIST_UDP);
        case SNMP_COMM_CLASS_SHM: return snmp_comm_list(SNMP_COMM_LIST_SHM);
        default: return nullptr;
    }
}

comm_addr_elem* new_comm_addr_elem(snmp_comm_addr addr, std::uint32_t cls,
                                   snmp_comm_shm_data_ptr shm) {
    auto* elem = new (std::nothrow) comm_addr_elem;
    if (elem == nullptr) {
        SNMP_COMM_ERROR(SNMP_COMM_MOD_LIST, "new_comm_addr_elem", SNMP_COMM_OUT_OF_MEMORY);
        return nullptr;
    }
    elem->owner_pid = static_cast<std::uint32_t>(getpid());
    elem->owner_tid = static_cast<std::uint64_t>(syscall(SYS_gettid));
    elem->owner_pid2 = elem->owner_pid;
    elem->handle = cls;  // add_comm_addr_elem adds the sequence number
    elem->addr = std::move(addr);
    elem->shm = std::move(shm);
    return elem;
}

void free_comm_addr_elem(comm_addr_elem* elem) noexcept { delete elem; }

// On success the list owns the element. With a null argument nothing is linked and the caller
// still has to free the element.
snmp_comm_handle add_comm_addr_elem(comm_addr_list* list, comm_addr_elem* elem) noexcept {
    if (list == nullptr || elem == nullptr) return SNMP_COMM_NO_HANDLE;
    snmp_comm_state& st = snmp_comm_globals();
    elem->handle += st.sequence;
    // The counter restarts at 0 once it would reach the class bits, so adding it to a handle
    // cannot change the class.
    if (((++st.sequence) & SNMP_COMM_CLASS_MASK) != 0) st.sequence = 0;

    // Link behind every element whose handle is <= the new one.
    comm_addr_elem* prev = nullptr;
    comm_addr_elem* cur = list->first;
    while (cur != nullptr && cur->handle <= elem->handle) {
        prev = cur;
        cur = cur->next;
    }
    elem->next = cur;
    if (prev == nullptr)
        list->first = elem;
    else
        prev->next = elem;
    if (cur == nullptr) list->last = elem;
    ++list->count;
    return elem->handle;
}

comm_addr_elem* find_comm_addr_elem(comm_addr_list* list, snmp_comm_handle handle) noexcept {
    snmp_comm_state& st = snmp_comm_globals();
    comm_addr_elem* cached = st.cache.load(std::memory_order_relaxed);
    // A hit is answered without looking at `list`, which is why the cache must not outlive the
    // element it points to.
    if (cached != nullptr && cached->handle == handle) return cached;
    st.cache.store(nullptr, std::memory_order_relaxed);
    if (list == nullptr) return nullptr;
    for (comm_addr_elem* e = list->first; e != nullptr; e = e->next) {
        if (e->handle == handle) {
            st.cache.store(e, std::memory_order_relaxed);
            return e;
        }
    }
    return nullptr;
}

// Returns 0 whether or not the handle was found, so the result does not tell the two cases apart.
int remove_comm_addr_elem(comm_addr_list* list, snmp_comm_handle handle) noexcept {
    if (list == nullptr) return 0;
    comm_addr_elem* prev = nullptr;
    comm_addr_elem* cur = list->first;
    while (cur != nullptr && cur->handle != handle) {
        prev = cur;
        cur = cur->next;
    }
    if (cur == nullptr) return 0;
    snmp_comm_state& st = snmp_comm_globals();
    comm_addr_elem* expected = cur;
    // Clears the cache if it holds the element about to be freed and leaves another cached element
    // in place. A mismatch overwrites `expected`, hence the copy of `cur`.
    st.cache.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
    if (prev == nullptr)
        list->first = cur->next;
    else
        prev->next = cur->next;
    // Removing the tail makes its predecessor the tail, or null if it was the sole element.
    if (list->last == cur) list->last = prev;
    --list->count;
    free_comm_addr_elem(cur);
    return 0;
}

void snmp_comm_clear_lists() noexcept {
    snmp_comm_state& st = snmp_comm_globals();
    st.cache.store(nullptr, std::memory_order_relaxed);
    for (comm_addr_list& list : st.lists) {
        comm_addr_elem* e = list.first;
        while (e != nullptr) {
            // The link has to be read before the element holding it is freed.
            comm_addr_elem* next = e->next;
            free_comm_addr_elem(e);
            e = next;
        }
        list = comm_addr_list{};
    }
}
