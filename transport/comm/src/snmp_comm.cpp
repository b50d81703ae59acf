// The handle layer: start-up, address records, and the public operations that
// dispatch by domain (create, connect) or by handle class (close, send, await).
#include "transport/comm/snmp_comm.h"

#include <unistd.h>

#include <cstddef>
#include <iterator>

#include "transport/comm/snmp_comm_ip.h"
#include "transport/comm/snmp_comm_list.h"
#include "transport/comm/snmp_comm_log.h"
#include "transport/comm/snmp_comm_shm.h"

namespace {

// Gives callers one interface over the IP and shared-memory transports and turns their results
// into codes and trace lines. A caller first runs init_snmp_comm, then fills a record with
// init_snmp_comm_addr, and create or connect turns that record into a handle. Later calls need
// just the handle, because its class bits name the transport and the list that holds its element.
// The started domains, the lists, the debug mask and the fallback receive buffers sit in the one
// state object behind snmp_comm_globals().
constexpr const char* MOD = SNMP_COMM_MOD_COMM;

// The texts are string literals, so the pointers snmp_comm_error_text hands out stay valid for the
// life of the program and must not be freed.
struct error_text_entry {
    int code;
    const char* text;
};

// Searched in order; the first matching code wins.
constexpr error_text_entry k_error_texts[] = {
    {0, "No Error"},
    {-1, "Undefined Error"},
    {-2, "Domain Not Supported"},
    {-3, "Domain Unknown"},
    {-4, "No Port Available"},
    {-5, "No Connection Established"},
    {-6, "EOF reached"},
    {-7, "I/O error detected"},
    {-8, "Invalid Handle"},
    {-9, "Timeout occured"},
    {-10, "Invalid Timeout value"},
    {-11, "Packet Too Large"},
    {-12, "No Destination Specified"},
    {-13, "More Data To Receive"},
    {-14, "Invalid Length Specified"},
    {-15, "Not Initialized"},
    {-16, "Out Of Handles"},
    {-17, "Address Already In Use"},
    {-18, "Out Of Memory"},
    {-19, "Receive Still In Progress"},
    {-20, "Handle Already Exists"},
    {-21, "Invalid Argument"},
    // message-queue layer
    {-101, "Unknown Error"},
    {-102, "Unrecoverable Error (PANIC)"},
    {-103, "Memory Error"},
    {-104, "Error Receiving Msg"},
    {-105, "Error Sending Msg"},
    {-106, "Received Msg Truncated"},
    {-107, "Msg Queue Deleted"},
    {-108, "Invalid Type Detected"},
    {-109, "Type Not Found"},
    {-110, "Invalid Handle"},
    {-111, "Handle Not Found"},
    {-112, "Header Not Found"},
    {-113, "Timeout Occured"},
    {-114, "Communication Error"},
    {-115, "Error From Base"},
    {-116, "Invalid Domain"},
    {-117, "Not Initialized"},
    {-118, "Create Error"},
    {-119, "Truncated"},
    {-120, "Out Of Resources"},
    {-121, "Invalid Argument"},
    {-122, "Packet Too Large"},
    // shared segment layer
    {-151, "unknown error"},
    {-152, "NULL init string"},
    {-153, "shm already init with other init string"},
    {-154, "could not allocate memory for shm admin"},
    {-155, "could not create other admin resources"},
    {-156, "could not access resources for shm admin"},
    {-157, "the maximium number of shared memory allocations have already been made"},
    {-158, "shm was not initialized prior to use"},
    {-159, "requested shared memroy size is out of range"},
};

// One shared bit is enough: a value combining two domains passes when either is started, so the
// callers' switch statements still need a default case.
bool domain_started(int domain) {
    const snmp_comm_state& st = snmp_comm_globals();
    return st.started && (st.domains & domain) != 0;
}

// Listeners count as IP here although they cannot send, which is why send tests the classes one by
// one instead of calling this.
bool is_ip_class(std::uint32_t cls) {
    return cls == SNMP_COMM_CLASS_TCP_LISTEN || cls == SNMP_COMM_CLASS_TCP_CONN ||
           cls == SNMP_COMM_CLASS_UDP;
}

}  // namespace

// A code without an entry, such as -50, falls through to "Unknown Error", which differs from the
// text "Undefined Error" of -1.
const char* snmp_comm_error_text(int code) {
    for (const error_text_entry& e : k_error_texts)
        if (e.code == code) return e.text;
    return "Unknown Error";
}

// May be called again to add domains: the bits accumulate, and the lists, pid and existing handles
// are left alone after the first call. Bits in the mask that belong to no known domain are
// ignored, and the result is still SNMP_COMM_OK.
int init_snmp_comm(int domain_mask) {
    snmp_comm_state& st = snmp_comm_globals();
    if (!st.started) {
        snmp_comm_clear_lists();
        st.pid = static_cast<std::uint32_t>(getpid());
        st.started = true;
    }
    const int ip = SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP;
    // The socket layer itself starts on first use (snmp_comm_init_ip).
    if ((domain_mask & ip) != 0 && (st.domains & ip) == 0) st.domains |= ip;
    if ((domain_mask & SNMP_COMM_DOMAIN_SHM) != 0) st.domains |= SNMP_COMM_DOMAIN_SHM;
    return SNMP_COMM_OK;
}

// Relaxed order is enough because the mask publishes no other data; a thread that sees the new
// value a little late merely logs a few lines more or fewer. It works before init_snmp_comm too.
void set_snmp_comm_debug(int mask) {
    snmp_comm_globals().debug.store(mask, std::memory_order_relaxed);
}

// Writes the defaults that the transports later test as "not set", so it must run before the
// caller fills in its own values. The domain must have been started. With an unsupported domain
// the common fields are still written, but the error code is returned.
int init_snmp_comm_addr(int domain, snmp_comm_addr* addr) {
    if (!domain_started(domain)) {
        SNMP_COMM_ERROR(MOD, "init_snmp_comm_addr", SNMP_COMM_NOT_INITIALIZED);
        return SNMP_COMM_NOT_INITIALIZED;
    }
    if (addr == nullptr) {
        SNMP_COMM_ERROR(MOD, "init_snmp_comm_addr", SNMP_COMM_INVALID_ARGUMENT);
        return SNMP_COMM_INVALID_ARGUMENT;
    }
    int rc = SNMP_COMM_OK;
    addr->local_host_name.clear();
    // Placeholder until make_ip_handle stores the machine's primary address in its copy; accepted
    // and adopted connections keep this value.
    addr->local_host_addr = 0xFFFFFFFFu;
    addr->domain = domain;
    switch (domain) {
        case SNMP_COMM_DOMAIN_TCP:
        case SNMP_COMM_DOMAIN_UDP:
            // Port 0 asks bind() for a free port, and address 0 below means every local interface.
            addr->local_port = 0;
            addr->local_service.clear();
            addr->local_host.clear();
            addr->local_addr = 0;
            addr->remote_host.clear();
            addr->remote_addr = 0;
            // 0xFFFF marks a missing destination: a UDP send refuses it, and create or connect
            // refuses a named remote host whose port still has this value.
            addr->remote_port = 0xFFFF;
            break;
        case SNMP_COMM_DOMAIN_SHM:
            addr->local_queue_index = 0;
            addr->remote_queue_index = 0;
            break;
        default:
            SNMP_COMM_ERROR(MOD, "init_snmp_comm_addr", SNMP_COMM_DOMAIN_NOT_SUPPORTED);
            rc = SNMP_COMM_DOMAIN_NOT_SUPPORTED;
            break;
    }
    // Stays this way for handles the program makes itself; accept_connection overwrites it with
    // the listener's handle.
    addr->parent = SNMP_COMM_NO_HANDLE;
    // The old flags are masked rather than replaced, so bits 0 to 3 go and the rest survive: 0x13
    // becomes 0x10.
    addr->flags &= ~0x0Fu;  // bit 4 (address reuse) stays as the caller set it
    return rc;
}

// Makes the passive side: for TCP a listener, for UDP a bound endpoint. The pointers are tested
// before the domain because the domain is read from the record. The record itself is const, so a
// port chosen by the system is found in the handle's element and not in the caller's copy.
int create_snmp_communication_handle(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    if (addr == nullptr || handle == nullptr) {
        SNMP_COMM_ERROR(MOD, "create_snmp_communication_handle", SNMP_COMM_INVALID_ARGUMENT);
        return SNMP_COMM_INVALID_ARGUMENT;
    }
    if (!domain_started(addr->domain)) {
        SNMP_COMM_ERROR(MOD, "create_snmp_communication_handle", SNMP_COMM_NOT_INITIALIZED);
        return SNMP_COMM_NOT_INITIALIZED;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "create_snmp_communication_handle() request for domain %x\n", addr->domain);
    int rc;
    switch (addr->domain) {
        case SNMP_COMM_DOMAIN_TCP:
        case SNMP_COMM_DOMAIN_UDP: rc = create_snmp_communication_handle_ip(addr, handle); break;
        case SNMP_COMM_DOMAIN_SHM: rc = create_snmp_communication_handle_shm(addr, handle); break;
        // Reached by a value that combines domain bits, since domain_started accepts it when one
        // of them is started but no single case matches it.
        default:
            SNMP_COMM_ERROR(MOD, "create_snmp_communication_handle", SNMP_COMM_INVALID_HANDLE);
            rc = SNMP_COMM_INVALID_HANDLE;
            break;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "create_snmp_communication_handle() done with result %d\n", rc);
    return rc;
}

// Makes the active side and may block: a TCP connect runs to its end before this returns, and a
// shared-memory connect waits for the peer's accept. For UDP it does the same work as create.
int connect_snmp_communication_handle(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    if (addr == nullptr || handle == nullptr) {
        SNMP_COMM_ERROR(MOD, "connect_snmp_communication_handle", SNMP_COMM_INVALID_ARGUMENT);
        return SNMP_COMM_INVALID_ARGUMENT;
    }
    if (!domain_started(addr->domain)) {
        SNMP_COMM_ERROR(MOD, "connect_snmp_communication_handle", SNMP_COMM_NOT_INITIALIZED);
        return SNMP_COMM_NOT_INITIALIZED;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "connect_snmp_communication_handle() request for domain %x\n", addr->domain);
    int rc;
    switch (addr->domain) {
        case SNMP_COMM_DOMAIN_TCP:
        case SNMP_COMM_DOMAIN_UDP: rc = connect_snmp_communication_handle_ip(addr, handle); break;
        case SNMP_COMM_DOMAIN_SHM: rc = connect_snmp_communication_handle_shm(addr, handle); break;
        default:
            SNMP_COMM_ERROR(MOD, "connect_snmp_communication_handle", SNMP_COMM_INVALID_HANDLE);
            rc = SNMP_COMM_INVALID_HANDLE;
            break;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "connect_snmp_communication_handle() done with result %d\n", rc);
    return rc;
}

// Closes the transport side first and then drops the element. A handle of a valid class that is
// not in its list gives SNMP_COMM_OK, so a second close of the same handle reports success.
int close_snmp_communication_handle(snmp_comm_handle handle) {
    if (!snmp_comm_globals().started) {
        SNMP_COMM_ERROR(MOD, "close_snmp_communication_handle", SNMP_COMM_NOT_INITIALIZED);
        return SNMP_COMM_NOT_INITIALIZED;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "close_snmp_communication_handle() request for handle %x\n", handle);
    const std::uint32_t cls = snmp_comm_handle_class(handle);
    int rc = SNMP_COMM_OK;
    if (is_ip_class(cls) || cls == SNMP_COMM_CLASS_SHM) {
        comm_addr_list* list = snmp_comm_list_for_class(cls);
        if (comm_addr_elem* elem = find_comm_addr_elem(list, handle); elem != nullptr) {
            // The transport's result is kept for the caller, but the element is removed below even
            // when that result is an error.
            rc = is_ip_class(cls) ? close_snmp_communication_handle_ip(&elem->addr)
                                  : close_snmp_communication_handle_shm(elem);
            // Frees elem, so the transport close has to come first and elem must not be touched
            // after this line.
            remove_comm_addr_elem(list, handle);
        }
    } else {
        SNMP_COMM_ERROR(MOD, "close_snmp_communication_handle", SNMP_COMM_INVALID_HANDLE);
        rc = SNMP_COMM_INVALID_HANDLE;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "close_snmp_communication_handle() done with result %d\n", rc);
    return rc;
}

// Looks the element up by class and hands it to the transport. A sender may run while another
// thread waits on the same handle; the shared lookup cache is atomic for that reason.
int send_snmp_communication_data(snmp_comm_handle handle, const unsigned char* data, int length) {
    if (!snmp_comm_globals().started) {
        SNMP_COMM_ERROR(MOD, "send_snmp_communication_data", SNMP_COMM_NOT_INITIALIZED);
        return SNMP_COMM_NOT_INITIALIZED;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "send_snmp_communication_data() request for handle %x\n", handle);
    const std::uint32_t cls = snmp_comm_handle_class(handle);
    int rc;
    if (cls == SNMP_COMM_CLASS_TCP_CONN || cls == SNMP_COMM_CLASS_UDP) {
        comm_addr_elem* elem = find_comm_addr_elem(snmp_comm_list_for_class(cls), handle);
        // An absent handle is passed on as nullptr, and the IP transport then logs and returns the
        // invalid-handle code.
        rc = send_snmp_communication_data_ip(elem != nullptr ? &elem->addr : nullptr, data, length);
    } else if (cls == SNMP_COMM_CLASS_SHM) {
        comm_addr_elem* elem = find_comm_addr_elem(snmp_comm_list_for_class(cls), handle);
        rc = send_snmp_communication_data_shm(elem, data, length);
    } else if (cls == SNMP_COMM_CLASS_TCP_LISTEN) {
        rc = SNMP_COMM_INVALID_HANDLE;  // nothing to send on a listener; not worth a line
    } else {
        SNMP_COMM_ERROR(MOD, "send_snmp_communication_data", SNMP_COMM_INVALID_HANDLE);
        rc = SNMP_COMM_INVALID_HANDLE;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "send_snmp_communication_data() done with result %d\n", rc);
    return rc;
}

// Uses its pointers both ways. On entry *handle says what to wait on and *length gives the room in
// *data; on success *handle names the handle that had the event and *length the bytes received. A
// timeout of -1 waits without limit and 0 just looks once.
int await_snmp_communication_data(snmp_comm_handle* handle, int timeout, unsigned char** data,
                                  int* length) {
    if (!snmp_comm_globals().started) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data", SNMP_COMM_NOT_INITIALIZED);
        return SNMP_COMM_NOT_INITIALIZED;
    }
    if (handle == nullptr || data == nullptr || length == nullptr) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data", SNMP_COMM_INVALID_ARGUMENT);
        return SNMP_COMM_INVALID_ARGUMENT;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "await_snmp_communication_data() request for handle %x (timeout=%d, data_p=%p)\n",
                    *handle, timeout, static_cast<void*>(*data));
    const std::uint32_t cls = snmp_comm_handle_class(*handle);
    // The any-handle value is compared by itself because it stands for the whole set and has no
    // class of its own in is_ip_class.
    const bool ip = *handle == SNMP_COMM_ANY_IP_HANDLE || is_ip_class(cls);
    const bool shm = cls == SNMP_COMM_CLASS_SHM || cls == SNMP_COMM_CLASS_SHM_LISTEN;
    int rc;
    if (timeout < -1) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data", SNMP_COMM_INVALID_TIMEOUT);
        rc = SNMP_COMM_INVALID_TIMEOUT;
    } else if (!ip && !shm) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data", SNMP_COMM_INVALID_HANDLE);
        rc = SNMP_COMM_INVALID_HANDLE;
    } else {
        // A null *data borrows a library buffer, one for IP and one for shared memory, and the
        // next borrowed wait of that kind overwrites it. *data is then no longer null, so a caller
        // reusing its variables must reset *length: after a 40-byte packet it would otherwise
        // offer 40 bytes of room.
        if (*data == nullptr) {
            snmp_comm_state& st = snmp_comm_globals();
            *data = ip ? st.ip_buffer : st.shm_buffer;
            *length = SNMP_COMM_RECV_BUFFER_SIZE;
        }
        if (*length < 0) {
            SNMP_COMM_ERROR(MOD, "await_snmp_communication_data", SNMP_COMM_INVALID_LENGTH);
            rc = SNMP_COMM_INVALID_LENGTH;
        } else if (ip) {
            rc = await_snmp_communication_data_ip(handle, timeout, *data, length);
        } else {
            rc = await_snmp_communication_data_shm(handle, timeout, *data, length);
        }
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                    "await_snmp_communication_data() done with result %d\n", rc);
    return rc;
}

// An unknown class is logged, while a valid class without that handle gives nullptr silently. The
// list keeps ownership of the element, so the pointer is good until the handle is closed.
comm_addr_elem* get_snmp_comm_addr_elem(snmp_comm_handle handle) {
    const std::uint32_t cls = snmp_comm_handle_class(handle);
    comm_addr_list* list = snmp_comm_list_for_class(cls);
    if (list == nullptr) {
        SNMP_COMM_ERROR(MOD, "get_snmp_comm_addr_elem", SNMP_COMM_INVALID_HANDLE);
        return nullptr;
    }
    return find_comm_addr_elem(list, handle);
}
