// Subagent transport: one handle-based interface to TCP, UDP and (later) the
// shared-memory message queues.
//
// A caller fills an address record, asks for a handle, then sends, awaits and
// closes by handle number. All state is process-wide and unguarded: handles are
// made and closed by one thread; after that one thread may wait on a connection
// while another sends on it.
//
// Calling order for a TCP client:
//   init_snmp_comm(SNMP_COMM_DOMAIN_TCP);
//   snmp_comm_addr a; init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
//   a.remote_host = "localhost"; a.remote_port = 4700;   // host byte order
//   a.flags |= SNMP_COMM_FLAG_FRAMED;                      // 2-byte length framing
//   snmp_comm_handle h; connect_snmp_communication_handle(&a, &h);
//   send_snmp_communication_data(h, buf, len);
//   unsigned char* p = nullptr; int n = 0;                 // library buffer
//   await_snmp_communication_data(&h, 5, &p, &n);          // 3 = data
//   close_snmp_communication_handle(h);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// ---- Domains (may be or-ed together for init_snmp_comm) ----
inline constexpr int SNMP_COMM_DOMAIN_TCP = 1;
inline constexpr int SNMP_COMM_DOMAIN_UDP = 2;
inline constexpr int SNMP_COMM_DOMAIN_SHM = 4;

// ---- Handles: top 8 bits the class, low 24 bits a sequence number ----
using snmp_comm_handle = std::uint32_t;

inline constexpr snmp_comm_handle SNMP_COMM_NO_HANDLE = 0x0F000000u;
inline constexpr snmp_comm_handle SNMP_COMM_ANY_IP_HANDLE = 0;  // await only

inline constexpr std::uint32_t SNMP_COMM_CLASS_MASK = 0xFF000000u;
inline constexpr std::uint32_t SNMP_COMM_SEQ_MASK = 0x00FFFFFFu;
inline constexpr std::uint32_t SNMP_COMM_CLASS_TCP_LISTEN = 0x01000000u;
inline constexpr std::uint32_t SNMP_COMM_CLASS_TCP_CONN = 0x02000000u;
inline constexpr std::uint32_t SNMP_COMM_CLASS_UDP = 0x03000000u;
inline constexpr std::uint32_t SNMP_COMM_CLASS_SHM = 0x30000000u;
inline constexpr std::uint32_t SNMP_COMM_SHM_LISTEN_BIT = 0x01000000u;
inline constexpr std::uint32_t SNMP_COMM_CLASS_SHM_LISTEN = 0x31000000u;  // await only

constexpr std::uint32_t snmp_comm_handle_class(snmp_comm_handle h) noexcept {
    return h & SNMP_COMM_CLASS_MASK;
}

// ---- Address record flags ----
inline constexpr std::uint32_t SNMP_COMM_FLAG_FRAMED = 0x01;       // TCP: 2-byte BE length in front
inline constexpr std::uint32_t SNMP_COMM_FLAG_QUEUE_OWNER = 0x08;  // shm handle owning its queue
inline constexpr std::uint32_t SNMP_COMM_FLAG_REUSEADDR = 0x10;    // SO_REUSEADDR on a listener

// ---- Debug flag mask (set_snmp_comm_debug) ----
inline constexpr int SNMP_COMM_DEBUG_ERROR = 1;  // error lines, failed system calls, "Connection closed"
inline constexpr int SNMP_COMM_DEBUG_INFO = 2;   // ports bound, connections accepted, queues created
inline constexpr int SNMP_COMM_DEBUG_TRACE = 4;  // request and result trace of the public operations
inline constexpr int SNMP_COMM_DEBUG_IPC = 16;   // message-queue and segment layers

// ---- Await event codes (positive results) ----
inline constexpr int SNMP_COMM_EVENT_ACCEPTED = 1;  // handle = the new connection
inline constexpr int SNMP_COMM_EVENT_CLOSED = 2;    // handle = the connection the peer closed
inline constexpr int SNMP_COMM_EVENT_DATA = 3;      // handle = where the data came from

// Size of the library's own receive buffers (used when await gets no buffer).
inline constexpr int SNMP_COMM_RECV_BUFFER_SIZE = 8192;

// ---- Result codes: 0 success, negative failure ----
enum snmp_comm_result : int {
    SNMP_COMM_OK = 0,
    SNMP_COMM_UNDEFINED_ERROR = -1,
    SNMP_COMM_DOMAIN_NOT_SUPPORTED = -2,
    SNMP_COMM_DOMAIN_UNKNOWN = -3,
    SNMP_COMM_NO_PORT_AVAILABLE = -4,
    SNMP_COMM_NO_CONNECTION = -5,
    SNMP_COMM_EOF = -6,
    SNMP_COMM_IO_ERROR = -7,
    SNMP_COMM_INVALID_HANDLE = -8,
    SNMP_COMM_TIMEOUT = -9,
    SNMP_COMM_INVALID_TIMEOUT = -10,
    SNMP_COMM_PACKET_TOO_LARGE = -11,
    SNMP_COMM_NO_DESTINATION = -12,
    SNMP_COMM_MORE_DATA = -13,
    SNMP_COMM_INVALID_LENGTH = -14,
    SNMP_COMM_NOT_INITIALIZED = -15,
    SNMP_COMM_OUT_OF_HANDLES = -16,
    SNMP_COMM_ADDRESS_IN_USE = -17,
    SNMP_COMM_OUT_OF_MEMORY = -18,
    SNMP_COMM_RECEIVE_IN_PROGRESS = -19,
    SNMP_COMM_HANDLE_EXISTS = -20,
    SNMP_COMM_INVALID_ARGUMENT = -21,
};

// ---- Address record ----
// The caller owns its record; every handle keeps its own copy. Strings empty = none.
// Ports and local_addr are given in host byte order; a handle's copy holds them in
// network byte order. A destination is named by remote_host (with remote_port);
// remote_addr is filled from it.
struct snmp_comm_addr {
    int domain = 0;
    std::string local_host_name;              // machine's host name once an IP handle exists
    std::uint32_t local_host_addr = 0xFFFFFFFFu;  // machine's primary IPv4 address
    // IP fields
    std::string local_service;                // getservbyname name for the local port
    std::uint16_t local_port = 0;             // 0 = any free port
    std::string local_host;                   // name or dotted address to bind to
    std::uint32_t local_addr = 0;             // used when local_host is empty; 0 = any
    std::uint16_t remote_port = 0xFFFF;       // 0xFFFF = no destination
    std::string remote_host;                  // destination name or dotted address
    std::uint32_t remote_addr = 0;            // filled from remote_host
    int socket = -1;
    // Shared-memory fields (the Windows record overlays them on the IP ones)
    int local_queue_index = 0;                // 0 = private queue, else a public queue
    int remote_queue_index = 0;               // public queue to connect to
    // Both
    snmp_comm_handle parent = SNMP_COMM_NO_HANDLE;  // listener of an accepted connection
    std::uint32_t flags = 0;                  // SNMP_COMM_FLAG_*
};

// Connection data of a shared-memory handle (defined by the shared-memory transport).
struct snmp_comm_shm_data;
struct snmp_comm_shm_data_deleter {
    void operator()(snmp_comm_shm_data* d) const noexcept;
};
using snmp_comm_shm_data_ptr = std::unique_ptr<snmp_comm_shm_data, snmp_comm_shm_data_deleter>;

// One element of a handle list (lists stay in ascending handle order).
struct comm_addr_elem {
    snmp_comm_handle handle = SNMP_COMM_NO_HANDLE;
    std::uint32_t owner_pid = 0;   // owner stamp: recorded, not consulted
    std::uint64_t owner_tid = 0;
    std::uint32_t owner_pid2 = 0;
    snmp_comm_addr addr;           // the handle's own copy
    snmp_comm_shm_data_ptr shm;    // shared-memory handles only
    comm_addr_elem* next = nullptr;
};

// ---- The handle API ----
// Starts the library for the domains in the mask. Returns 0; repeated calls are harmless.
int init_snmp_comm(int domain_mask);
// Sets the debug flag mask (SNMP_COMM_DEBUG_*); 0 at start.
void set_snmp_comm_debug(int mask);
// Prepares an address record for a domain: -15 if the domain is not started,
// -2 for an unknown domain. Flag bit 4 is left as the caller set it.
int init_snmp_comm_addr(int domain, snmp_comm_addr* addr);
// Passive side: TCP listener, UDP endpoint, or shared-memory queue owner.
int create_snmp_communication_handle(const snmp_comm_addr* addr, snmp_comm_handle* handle);
// Active side: TCP connection, UDP endpoint with a default destination, or (domain 4)
// replaces the queue-owning handle in *handle by a connection to remote_queue_index.
int connect_snmp_communication_handle(const snmp_comm_addr* addr, snmp_comm_handle* handle);
// Closes and forgets a handle; a valid class not in its list gives 0.
int close_snmp_communication_handle(snmp_comm_handle handle);
// Sends one message. On framed TCP `data` starts with its own 2-byte big-endian
// length, and that length plus 2 bytes is sent.
int send_snmp_communication_data(snmp_comm_handle handle, const unsigned char* data, int length);
// Waits for one event. timeout in seconds: -1 no limit, 0 poll, >0 that long.
// *handle: 0 waits on every IP handle; on return the handle of the event.
// *data == nullptr: the library's 8192-byte buffer is used and stored in *data.
// *length: buffer size on entry, bytes received on return.
// Returns 1 accepted, 2 peer closed, 3 data, or a negative result code
// (-11: frame larger than the buffer; the buffer holds its first part).
int await_snmp_communication_data(snmp_comm_handle* handle, int timeout, unsigned char** data,
                                  int* length);
// The list element of a handle (classes 0x01, 0x02, 0x03, 0x30), or nullptr.
comm_addr_elem* get_snmp_comm_addr_elem(snmp_comm_handle handle);
// The text of a result code; "Unknown Error" for a code not in the table.
const char* snmp_comm_error_text(int code);
