// Segment layer of the shared-memory domain: one object per send, carrying its data.
//
// A segment is the object "snmp_shm/<pid>/<handle>/SharedSegment" (joined for
// shm_open like the queue objects). Its owner creates and fills it, gives it to the
// peer and closes its own view; the peer takes it over once (snmp_mp_obtain_shm
// checks the kernel's owner of the object, copies it and unlinks the name) and
// deletes it when it has read it.
//
// Segment descriptor on the wire (20 bytes, little-endian): identifier, size,
// handle, view (an address in the owner process; always 0 here), owner process id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

inline constexpr std::size_t SNMP_MP_SHM_DESC_SIZE = 20;
// A peer's segment larger than this is refused (-159) instead of being copied.
inline constexpr std::uint32_t SNMP_MP_SHM_MAX_TAKEN = 65536;

enum snmp_mp_shm_result : int {
    SNMP_MP_SHM_OK = 0,
    SNMP_MP_SHM_ERROR = -151,
    SNMP_MP_SHM_NO_ADMIN_MEMORY = -154,
    SNMP_MP_SHM_NOT_INITIALIZED = -158,
    SNMP_MP_SHM_SIZE_OUT_OF_RANGE = -159,
};

struct snmp_mp_shm {
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    std::uint32_t handle = 0xFFFFFFFFu;   // names the object together with owner_pid
    void* view = nullptr;                 // this process's view
    std::uint32_t owner_pid = 0;
    int fd = -1;                          // this process's descriptor of the object
    bool private_copy = false;            // view is a copy taken from a peer's segment
};

bool snmp_mp_put_shm_desc(zel::bytes_mut b, std::size_t off, const snmp_mp_shm& s);
bool snmp_mp_get_shm_desc(zel::bytes_view b, std::size_t off, snmp_mp_shm& s);

int snmp_mp_init_shm();
// Makes a segment of `size` bytes and maps it: 0, -158, -151.
int snmp_mp_create_shm(std::uint32_t id, std::uint32_t size, snmp_mp_shm* s);
// Makes a segment holding `size` bytes of `data`, written through its descriptor
// without mapping it (what a send needs: no view, no page faults). 0, -158, -151.
int snmp_mp_create_shm_with(std::uint32_t id, const void* data, std::uint32_t size, snmp_mp_shm* s);
// Copies the first `size` bytes (at most) of the segment into `buffer`, taking a
// peer's segment over first as snmp_mp_obtain_shm does: the bytes copied, or -1.
long snmp_mp_read_shm(snmp_mp_shm* s, void* buffer, std::size_t size);
// The segment's view; a peer's segment is taken over first. nullptr on failure.
void* snmp_mp_obtain_shm(snmp_mp_shm* s);
// Unmaps and closes; an own segment's name is removed too. 0 or -151.
int snmp_mp_delete_shm(snmp_mp_shm* s);
// Hands the segment to process `pid` (its user becomes the object's owner when
// this process runs as root). Writes the trace line; 0.
int snmp_mp_give_shm(snmp_mp_shm* s, std::uint32_t pid);
int snmp_mp_release_shm(snmp_mp_shm* s, bool other_process);
// Closes this process's view and descriptor of an own segment; the name stays for
// the peer.
void snmp_mp_close_shm_view(snmp_mp_shm* s);
