// Message-queue layer of the shared-memory domain.
//
// A queue is three named objects plus a bell:
//   <queue>/QueueMutex        a process-shared robust mutex guarding the mapping
//   <queue>/QueueSemaphore    a process-shared semaphore counting queued entries (max 256)
//   <queue>/QueueFileMapping  the 16,396-byte queue mapping laid out below
//   <queue>/QueueBell         a FIFO the owner polls; every send writes one byte
// Queue names: "snmp_msg/public/<index>" and "snmp_msg/private/<owner>/<sequence>".
// The parts are joined with "." for shm_open ("/snmp_msg.public.1.QueueMutex"); the
// environment variable ZEL_SHM_NAMESPACE, when set, goes in front of every name
// ("/<ns>.snmp_msg...") so that independent stacks (tests) share no object.
//
// Queue mapping (all fields little-endian):
//   0   u32  entry count
//   4   i32  first entry of the chain (-1: empty)
//   8   i32  last entry (-1: empty)
//   12  256 entries of 64 bytes:
//         0 i32 next (-1: none)   4 i32 previous (-1: none)
//         8 u32 key (0: free)     12 u32 data length (<= 48)   16 data[48]
// Entries are chained in arrival order. The data of every entry is the 12-byte
// envelope: sender's process id, the handle of the message body, the body's size.
// The body itself is an object of its own ("snmp_msg/<pid>/<handle>/MessageBody"),
// which the receiver opens once and unlinks.
//
// Invariants, held whenever the mutex is free: the chain from `first` visits
// exactly `count` entries, each with a non-zero key, linked both ways, ending at
// `last`; every other entry is all zero; the semaphore's count equals `count`.
// A holder that dies leaves the mutex abandoned: the next locker repairs the chain
// from the entries (see queue_repair) and the semaphore count before going on.
//
// Results: 0 or the layer's codes -101..-122 (texts in snmp_comm_error_text).
// Trace lines at debug bit 16, error lines at bit 1, in the transport's formats.
// One thread per process uses the layer at a time, except that one thread may
// send to a peer's queue while another receives from its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bytes.h"

inline constexpr std::size_t SNMP_MP_QUEUE_ENTRIES = 256;
inline constexpr std::size_t SNMP_MP_ENTRY_SIZE = 64;
inline constexpr std::size_t SNMP_MP_ENTRY_DATA = 48;
inline constexpr std::size_t SNMP_MP_HEADER_SIZE = 12;
inline constexpr std::size_t SNMP_MP_QUEUE_MAP_SIZE =
    SNMP_MP_HEADER_SIZE + SNMP_MP_QUEUE_ENTRIES * SNMP_MP_ENTRY_SIZE;  // 16396
inline constexpr std::size_t SNMP_MP_ENVELOPE_SIZE = 12;
inline constexpr int SNMP_MP_SEMAPHORE_MAX = 256;
inline constexpr int SNMP_MP_NAME_SLOTS = 25;
inline constexpr std::size_t SNMP_MP_QUEUE_DESC_SIZE = 16;

// Result codes of the layer (texts in the transport's table).
enum snmp_mp_result : int {
    SNMP_MP_OK = 0,
    SNMP_MP_UNKNOWN_ERROR = -101,
    SNMP_MP_MEMORY_ERROR = -103,
    SNMP_MP_NOT_INITIALIZED = -117,
    SNMP_MP_OUT_OF_RESOURCES = -120,
};

// Step results of a receive (before the public operations map them).
inline constexpr int SNMP_MP_RECV_TIMEOUT = -4;
inline constexpr int SNMP_MP_RECV_ABANDONED = -5;

// The objects of one opened queue in this process.
struct snmp_mp_queue_ref;

// Queue descriptor (16 bytes on the wire: owner id, owner pid, index, reference).
// The reference is meaningful only inside the process that holds it; on the wire it
// carries a number that identifies it locally and that peers ignore.
struct snmp_mp_msg_queue {
    std::uint32_t owner_id = 0;    // 0 for a public queue
    std::uint32_t owner_pid = 0;
    std::int32_t index = 0;        // public index, or the private name's sequence
    std::shared_ptr<snmp_mp_queue_ref> ref;
};

// Writes / reads the 16-byte descriptor at `off`; false when it does not fit.
bool snmp_mp_put_queue_desc(zel::bytes_mut b, std::size_t off, const snmp_mp_msg_queue& q);
bool snmp_mp_get_queue_desc(zel::bytes_view b, std::size_t off, snmp_mp_msg_queue& q);

int snmp_mp_init_msg();
// Creates queue `index` (0: a new private queue of this process) and fills `q`.
int snmp_mp_create_msg_queue(int index, snmp_mp_msg_queue* q);
// Opens public queue `index`, or (index 0) the private queue `q` describes.
int snmp_mp_obtain_msg_queue(int index, snmp_mp_msg_queue* q);
// Closes this process's view of the queue; the owner also removes its objects and
// the bodies of entries nobody collected.
int snmp_mp_delete_msg_queue(snmp_mp_msg_queue* q);
// Queues `msg` (keyed by its first little-endian word) on `dest`.
int snmp_mp_send_msg(const snmp_mp_msg_queue* dest, const unsigned char* msg, int size);
// Takes the first entry (any key) of the own queue `q`. timeout_ms -1: no limit.
// *size: buffer size on entry, message size on return.
int snmp_mp_recv_msg(const snmp_mp_msg_queue* q, int timeout_ms, unsigned char* buffer, int* size);
// Takes the first entry keyed `key`.
int snmp_mp_recv_msg_for_type(const snmp_mp_msg_queue* q, std::uint32_t key, int timeout_ms,
                              unsigned char* buffer, int* size);
// A receive (key 0: any) that also gives the kernel-checked process id of the sender
// (the owner of the body matched it). Logs like the two above.
int snmp_mp_recv_msg_from(const snmp_mp_msg_queue* q, std::uint32_t key, int timeout_ms,
                          unsigned char* buffer, int* size, std::uint32_t* sender_pid);
// The descriptor that becomes readable when the own queue `q` may hold entries
// (for poll), or -1 when `q` is not a queue this process owns.
int snmp_mp_queue_wait_fd(const snmp_mp_msg_queue* q);

// Descriptors of bodies already read. Their last close frees the object, which costs
// as much as opening it; the next receive closes them, while the peer works on what
// this process sent in between. At most 16 wait; more are closed at once.
void snmp_mp_defer_close(int fd);
void snmp_mp_close_deferred();

// This process's id, read once (and again in a child after fork).
std::uint32_t snmp_mp_own_pid();

// ---- Names ----
std::string snmp_mp_public_queue_name(int index);
std::string snmp_mp_private_queue_name(std::uint32_t owner, int sequence);
// The shm_open name of a queue's object: "/" [ns "."] parts joined with ".".
std::string snmp_mp_object_name(const std::string& queue_name, const char* object);
// Finds or takes the owner's slot and gives the next private name; -120 when all
// 25 slots belong to other owners.
int get_private_queue_name(std::uint32_t owner, std::string* name, int* sequence);

// ---- Bodies handed over "by handle" (shared by the segment layer) ----
// A body is the object "/[ns.]<kind>.<pid>.<handle>.<part>"; the receiver opens it
// once, checks that the kernel's owner of the object is the claimed process's user
// (or its own user, when the claimed process runs as root and handed it over), and
// unlinks it.
enum class snmp_mp_body_kind { message, segment };
std::string snmp_mp_body_name(snmp_mp_body_kind kind, std::uint32_t pid, std::uint32_t handle);
// A fresh handle number for a body of this process (never 0 or 0xFFFFFFFF).
std::uint32_t snmp_mp_next_body_handle();
// The mode and group given to every object this process creates.
struct snmp_mp_access {
    unsigned mode;      // 0600, or 0660 with a configured group
    long gid;           // -1: leave the group
};
snmp_mp_access snmp_mp_object_access();
// Removes bodies left behind by processes of this user that no longer run, and
// private queues whose owner is gone.
void snmp_mp_sweep_orphan_bodies();
// Opens a body of another process for reading after the owner checks: the
// descriptor, or -8 (the process is gone), -9 (it cannot be opened or belongs to
// somebody else). The name is unlinked in every case where it could be opened.
int snmp_mp_take_body(snmp_mp_body_kind kind, std::uint32_t pid, std::uint32_t handle,
                      std::size_t min_size, int* fd_out);
