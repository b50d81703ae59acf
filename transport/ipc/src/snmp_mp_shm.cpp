// Segments over shm_open objects (see snmp_mp_shm.h).
#include "transport/ipc/snmp_mp_shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "transport/comm/snmp_comm_log.h"
#include "transport/ipc/snmp_mp_msg.h"

namespace {

// Shares blocks of memory between processes as POSIX shared memory objects whose name is built
// from the owner's pid and a handle. The owner creates a segment and writes its descriptor into a
// message; the receiver parses that into its own snmp_mp_shm and then obtains or reads the
// contents. The owner's view is a shared mapping of the object, while a receiver gets a private
// copy. Opening a segment by name also uses the name up, so it can be taken over once. Close drops
// the local mapping and descriptor but leaves the name for the peer; delete also removes a name
// the process still owns.
constexpr const char* MOD = SNMP_COMM_MOD_MP_SHM;

bool g_started = false;

std::uint32_t own_pid() { return snmp_mp_own_pid(); }

// mmap rejects a length of 0, so an empty segment is mapped with length 1. Every munmap here must
// go through the same function so that both lengths agree.
std::size_t map_size(std::uint32_t size) { return std::max<std::size_t>(size, 1); }

// Writes through this view land in the object itself, which is how a peer that reads it later sees
// them. Failure is turned into null, so callers need not know MAP_FAILED.
void* map_shared(int fd, std::uint32_t size) {
    void* p = ::mmap(nullptr, map_size(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int fail_map(const snmp_mp_shm* s) {
    SNMP_COMM_ERROR(MOD, "snmp_mp_obtain_shm", SNMP_MP_SHM_ERROR);
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "MapViewOfFile for index=%d rc=%d\n", static_cast<int>(s->id), errno);
    return SNMP_MP_SHM_ERROR;
}

// Copies a peer's segment into a private view: the peer keeps no way to change or
// cut the pages under the reader.
void* take_copy(snmp_mp_shm* s) {
    // Checked before the body is taken, so a descriptor with an excessive size costs neither a
    // mapping nor the takeover.
    if (s->size > SNMP_MP_SHM_MAX_TAKEN) {
        SNMP_COMM_ERROR(MOD, "snmp_mp_obtain_shm", SNMP_MP_SHM_SIZE_OUT_OF_RANGE);
        return nullptr;
    }
    int fd = -1;
    if (snmp_mp_take_body(snmp_mp_body_kind::segment, s->owner_pid, s->handle, s->size, &fd) != 0) {
        fail_map(s);
        return nullptr;
    }
    void* p = ::mmap(nullptr, map_size(s->size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool ok = p != MAP_FAILED;
    std::size_t done = 0;
    while (ok && done < s->size) {
        ssize_t n = ::pread(fd, static_cast<char*>(p) + done, s->size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 means the object ends before the size named in the descriptor. That counts
        // as failure, so a partly filled copy is never handed out.
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) {
        if (p != MAP_FAILED) ::munmap(p, map_size(s->size));
        fail_map(s);
        return nullptr;
    }
    s->private_copy = true;
    return p;
}

}  // namespace

bool snmp_mp_put_shm_desc(zel::bytes_mut b, std::size_t off, const snmp_mp_shm& s) {
    // The fields lie at offsets 0, 4, 8, 12 and 16, each four bytes in little-endian order, so the
    // last one ends at 20. Nothing is written when they don't fit.
    if (!zel::fits(b.size(), off, SNMP_MP_SHM_DESC_SIZE)) return false;
    zel::put_le32(b, off, s.id);
    zel::put_le32(b, off + 4, s.size);
    zel::put_le32(b, off + 8, s.handle);
    zel::put_le32(b, off + 12, 0);   // an address means nothing to the peer
    zel::put_le32(b, off + 16, s.owner_pid);
    return true;
}

// The bounds check comes first because the reads below dereference their results unchecked. On
// success s is replaced whole, so it must not still hold a view or descriptor; on failure it is
// left as it was.
bool snmp_mp_get_shm_desc(zel::bytes_view b, std::size_t off, snmp_mp_shm& s) {
    if (!zel::fits(b.size(), off, SNMP_MP_SHM_DESC_SIZE)) return false;
    s = snmp_mp_shm{};
    s.id = *zel::get_le32(b, off);
    s.size = *zel::get_le32(b, off + 4);
    s.handle = *zel::get_le32(b, off + 8);
    s.owner_pid = *zel::get_le32(b, off + 16);
    return true;
}

int snmp_mp_init_shm() {
    g_started = true;
    return SNMP_MP_SHM_OK;
}

namespace {

// Creates a fresh segment object of this process and sizes it: by `data` written
// through the descriptor, or (no data) by ftruncate. The descriptor stays in `s`.
int new_segment(std::uint32_t id, std::uint32_t size, const void* data, snmp_mp_shm* s) {
    // An explicit snmp_mp_init_shm call is optional, as the first creation does it on demand.
    if (!g_started && snmp_mp_init_shm() != SNMP_MP_SHM_OK) return SNMP_MP_SHM_NOT_INITIALIZED;
    *s = snmp_mp_shm{};
    s->id = id;
    s->size = size;
    s->owner_pid = own_pid();
    s->handle = snmp_mp_next_body_handle();
    const std::string name = snmp_mp_body_name(snmp_mp_body_kind::segment, s->owner_pid, s->handle);
    // O_EXCL makes an existing object of the same name an error instead of reusing its contents.
    // Mode 0600 limits opening to the owning user, which is why snmp_mp_give_shm may have to
    // change the owner.
    s->fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = s->fd >= 0;
    // A new object has length 0, and touching a mapping beyond its end raises SIGBUS, so it must
    // be sized before it is mapped.
    if (ok && data == nullptr) ok = ::ftruncate(s->fd, static_cast<off_t>(map_size(size))) == 0;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; ok && data != nullptr && done < size;) {
        // write may accept only part of the data: if 4096 of 5000 bytes go through, the next round
        // writes the remaining 904 from p + 4096.
        const ssize_t n = ::write(s->fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    if (ok) return SNMP_MP_SHM_OK;
    // Saved first, since the logging and clean-up calls below may change errno.
    const int err = errno;
    SNMP_COMM_ERROR(MOD, "snmp_mp_create_shm", SNMP_MP_SHM_ERROR);
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "CreateFileMapping for index=%d rc=%d\n", static_cast<int>(id), err);
    if (s->fd >= 0) {
        ::close(s->fd);
        ::shm_unlink(name.c_str());
    }
    *s = snmp_mp_shm{};
    return SNMP_MP_SHM_ERROR;
}

}  // namespace

// Creates a zero-filled segment and maps it at once. If mapping fails, the object just made is
// closed and unlinked, so the caller has nothing to clean up.
int snmp_mp_create_shm(std::uint32_t id, std::uint32_t size, snmp_mp_shm* s) {
    if (const int rc = new_segment(id, size, nullptr, s); rc != SNMP_MP_SHM_OK) return rc;
    if (snmp_mp_obtain_shm(s) == nullptr) {
        SNMP_COMM_ERROR(MOD, "snmp_mp_create_shm", SNMP_MP_SHM_ERROR);
        ::close(s->fd);
        ::shm_unlink(snmp_mp_body_name(snmp_mp_body_kind::segment, s->owner_pid, s->handle).c_str());
        *s = snmp_mp_shm{};
        return SNMP_MP_SHM_ERROR;
    }
    return SNMP_MP_SHM_OK;
}

// Leaves the segment unmapped with its descriptor open. Null data would make new_segment choose
// ftruncate, so it is swapped for a one-byte dummy; pass null only with size 0.
int snmp_mp_create_shm_with(std::uint32_t id, const void* data, std::uint32_t size, snmp_mp_shm* s) {
    static const unsigned char none = 0;
    return new_segment(id, size, data != nullptr ? data : &none, s);
}

// Copies at most the smaller of both sizes and returns that count: a 100-byte buffer and a 40-byte
// segment give 40. With a view the call can be repeated; without one it takes the segment over and
// removes its name, so a second read fails.
long snmp_mp_read_shm(snmp_mp_shm* s, void* buffer, std::size_t size) {
    const std::size_t want = std::min<std::size_t>(size, s->size);
    if (s->view) {
        std::memcpy(buffer, s->view, want);
        return static_cast<long>(want);
    }
    int fd = -1;
    if (s->owner_pid != own_pid()) {
        if (snmp_mp_take_body(snmp_mp_body_kind::segment, s->owner_pid, s->handle, s->size, &fd) != 0) {
            fail_map(s);
            return -1;
        }
        s->private_copy = true;   // taken over: the name is gone
    } else {
        const std::string name = snmp_mp_body_name(snmp_mp_body_kind::segment, s->owner_pid, s->handle);
        fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0) return -1;
        ::shm_unlink(name.c_str());
    }
    std::size_t done = 0;
    while (done < want) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, want - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    snmp_mp_defer_close(fd);
    // A short read gives -1, though the buffer may already hold some of the bytes.
    return done == want ? static_cast<long>(want) : -1;
}

void* snmp_mp_obtain_shm(snmp_mp_shm* s) {
    if (s == nullptr) return nullptr;
    if (s->view != nullptr) return s->view;
    if (s->owner_pid != own_pid()) {
        s->view = take_copy(s);
        return s->view;
    }
    // Right after creation the descriptor is still open, so the name is left in place for the
    // peer. Only after snmp_mp_close_shm_view must the owner reopen by name, which then takes the
    // segment back.
    if (s->fd < 0) {
        const std::string name = snmp_mp_body_name(snmp_mp_body_kind::segment, s->owner_pid, s->handle);
        s->fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
        struct stat st{};
        // The length is compared with the mapped size, because pages past the end of the object
        // could be mapped but not touched.
        if (s->fd < 0 || ::fstat(s->fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < map_size(s->size)) {
            fail_map(s);
            return nullptr;
        }
        ::shm_unlink(name.c_str());   // taken over: nobody else opens it again
    }
    s->view = map_shared(s->fd, s->size);
    if (s->view == nullptr) fail_map(s);
    return s->view;
}

// Id, size, handle and owner stay set, so the segment can still be described to a peer or obtained
// again.
void snmp_mp_close_shm_view(snmp_mp_shm* s) {
    if (s->view) ::munmap(s->view, map_size(s->size));
    if (s->fd >= 0) ::close(s->fd);
    s->view = nullptr;
    s->fd = -1;
}

// A failed unmap is reported in the result, but the remaining clean-up still runs.
int snmp_mp_delete_shm(snmp_mp_shm* s) {
    if (s == nullptr) return SNMP_MP_SHM_ERROR;
    int rc = SNMP_MP_SHM_OK;
    if (s->view && ::munmap(s->view, map_size(s->size)) != 0) {
        SNMP_COMM_ERROR(MOD, "snmp_mp_delete_shm", SNMP_MP_SHM_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "UnmapViewOfFile error for id=%d rc=%d\n", static_cast<int>(s->id), errno);
        rc = SNMP_MP_SHM_ERROR;
    }
    if (s->fd >= 0) ::close(s->fd);
    // An own segment that nobody took over: its name goes as well.
    if (s->owner_pid == own_pid() && s->handle != 0xFFFFFFFFu && !s->private_copy)
        ::shm_unlink(snmp_mp_body_name(snmp_mp_body_kind::segment, s->owner_pid, s->handle).c_str());
    // The cleared fields make a second delete harmless: no view to unmap, no descriptor to close,
    // and a handle value that skips the unlink.
    s->id = 0xFFFFFFFFu;
    s->size = 0;
    s->handle = 0xFFFFFFFFu;
    s->view = nullptr;
    s->fd = -1;
    s->private_copy = false;
    return rc;
}

int snmp_mp_give_shm(snmp_mp_shm* s, std::uint32_t pid) {
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "snmp_mp_give_shm: shm_id=%d, pid=%lu\n", static_cast<int>(s->handle),
                    static_cast<unsigned long>(pid));
    // Only root can pass ownership on, and fchown needs the descriptor, so call this before
    // snmp_mp_close_shm_view. Other cases return OK with nothing changed.
    if (::geteuid() != 0 || s->fd < 0 || pid == own_pid()) return SNMP_MP_SHM_OK;
    struct stat st{};
    const std::string proc = "/proc/" + std::to_string(pid);
    // The owner of /proc/<pid> gives the receiver's user. A root receiver needs no change, and a
    // failed fchown is only logged.
    if (::stat(proc.c_str(), &st) == 0 && st.st_uid != 0 && ::fchown(s->fd, st.st_uid, static_cast<gid_t>(-1)) != 0)
        snmp_comm_log_syscall("snmp_mp_give_shm(), fchown()");
    return SNMP_MP_SHM_OK;
}

// Releases nothing: view and descriptor last until snmp_mp_close_shm_view or snmp_mp_delete_shm.
int snmp_mp_release_shm(snmp_mp_shm*, bool) { return SNMP_MP_SHM_OK; }
