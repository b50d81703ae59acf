/*
 * Creates shared memory objects whose size is sealed and maps windows of them into the process. A
 * descriptor from sec_create, or one that came from elsewhere, goes to sec_map, which compares the
 * wanted range with the size fstat reports before it calls mmap. The resulting sec_view owns its
 * mapping and gives it up through sec_unmap, whether by an explicit call, by destruction or by
 * being overwritten.
 */
#include "platform/section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/os_error.h"

namespace {
int sys_fail(const char* what, int err) {
    return os_fail(err == ENOMEM ? OS_E_NO_MEMORY : OS_E_SYSTEM,
                   std::string(what) + ": " + std::strerror(err), err);
}
}  // namespace

sec_view::~sec_view() { sec_unmap(*this); }

sec_view::sec_view(sec_view&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      base_(std::exchange(o.base_, nullptr)), map_len_(std::exchange(o.map_len_, 0)) {}

sec_view& sec_view::operator=(sec_view&& o) noexcept {
    // Without this test a self-move would unmap the view and then copy the cleared fields back.
    if (this != &o) {
        sec_unmap(*this);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        base_ = std::exchange(o.base_, nullptr);
        map_len_ = std::exchange(o.map_len_, 0);
    }
    return *this;
}

int sec_create(std::size_t size, unique_fd& out) {
    // ftruncate takes a signed off_t, so a size above INT64_MAX would turn negative in the cast.
    if (size == 0 || size > static_cast<std::size_t>(INT64_MAX))
        return os_fail(OS_E_INVALID, "section size must be at least 1 byte");
    unique_fd fd(::memfd_create("zel-section", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return sys_fail("memfd_create", errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return sys_fail("ftruncate", errno);
    // The size is final: a receiver that maps the section must never see it
    // shrink under its view (that would fault on access).
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return sys_fail("F_ADD_SEALS", errno);
    out = std::move(fd);
    return OS_OK;
}

int sec_size(int fd, std::size_t& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_fail("fstat", errno);
    if (st.st_size < 0) return os_fail(OS_E_INVALID, "object has no size");
    out = static_cast<std::size_t>(st.st_size);
    return OS_OK;
}

bool sec_size_is_fixed(int fd) {
    // A descriptor that does not support seals gives -1 here, which counts as not fixed.
    int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_SHRINK) && (seals & F_SEAL_GROW);
}

int sec_map(int fd, std::size_t offset, std::size_t length, unsigned flags, sec_view& out) {
    if ((flags & (SEC_READ | SEC_WRITE)) == 0 || (flags & ~(SEC_READ | SEC_WRITE | SEC_FIXED_SIZE)))
        return os_fail(OS_E_INVALID, "section view needs SEC_READ and/or SEC_WRITE");
    if ((flags & SEC_FIXED_SIZE) && !sec_size_is_fixed(fd))
        return os_fail(OS_E_ACCESS, "section size is not sealed");
    std::size_t size = 0;
    if (int rc = sec_size(fd, size); rc != OS_OK) return rc;
    if (offset > size) return os_fail(OS_E_INVALID, "view offset past the end of the section");
    if (length == 0) length = size - offset;
    // offset <= size is settled above, so the subtraction cannot wrap, whereas offset + length
    // could. An offset equal to the size leaves 0 bytes and is refused.
    if (length == 0 || length > size - offset)
        return os_fail(OS_E_INVALID, "view of " + std::to_string(length) + " bytes at " +
                                         std::to_string(offset) + " exceeds section of " +
                                         std::to_string(size) + " bytes");
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 and length 100 map 1004
    // bytes from 4096, and data_ points 904 bytes in.
    const std::size_t base_off = offset - offset % page;
    const std::size_t lead = offset - base_off;
    int prot = ((flags & SEC_READ) ? PROT_READ : 0) | ((flags & SEC_WRITE) ? PROT_WRITE : 0);
    void* base = ::mmap(nullptr, lead + length, prot, MAP_SHARED, fd, static_cast<off_t>(base_off));
    if (base == MAP_FAILED) return sys_fail("mmap", errno);
    // The old view goes only once the new mapping stands, so a failed call leaves `out` as it was.
    sec_unmap(out);
    out.base_ = base;
    out.map_len_ = lead + length;
    out.data_ = static_cast<std::uint8_t*>(base) + lead;
    out.size_ = length;
    return OS_OK;
}

void sec_unmap(sec_view& v) {
    if (v.base_) ::munmap(v.base_, v.map_len_);
    // Cleared fields make a second call, or the destructor after it, do nothing.
    v.base_ = nullptr;
    v.map_len_ = 0;
    v.data_ = nullptr;
    v.size_ = 0;
}
