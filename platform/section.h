// Sections: shared memory objects (memfd) and views of them (mmap).
//
// A section is a descriptor; handing it to another process means attaching it
// to a message. sec_create makes the size final (sealed against shrinking and
// growing), so a process that maps a section it received cannot be made to
// fault by its sender cutting the object short. Every view is checked against
// the object's real size (fstat): a view never extends past the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/unique_fd.h"

inline constexpr unsigned SEC_READ = 1;
inline constexpr unsigned SEC_WRITE = 2;
// Refuse (OS_E_ACCESS) an object whose size is not sealed against shrinking:
// use this for sections that came from another process.
inline constexpr unsigned SEC_FIXED_SIZE = 4;

// A mapped view; unmapped when it goes away.
class sec_view {
public:
    sec_view() noexcept = default;
    ~sec_view();
    sec_view(const sec_view&) = delete;
    sec_view& operator=(const sec_view&) = delete;
    sec_view(sec_view&& o) noexcept;
    sec_view& operator=(sec_view&& o) noexcept;

    bool valid() const noexcept { return data_ != nullptr; }
    std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<std::uint8_t> bytes() const noexcept { return {data_, size_}; }

private:
    friend int sec_map(int fd, std::size_t offset, std::size_t length, unsigned flags, sec_view& out);
    friend void sec_unmap(sec_view& v);
    std::uint8_t* data_ = nullptr;   // first byte the caller asked for
    std::size_t size_ = 0;
    void* base_ = nullptr;           // page-aligned start of the mapping
    std::size_t map_len_ = 0;
};

// Creates a zero-filled section of `size` bytes (at least 1), size sealed.
int sec_create(std::size_t size, unique_fd& out);

// The object's size from fstat.
int sec_size(int fd, std::size_t& out);

// True when the object's size cannot change (F_SEAL_SHRINK and F_SEAL_GROW set).
bool sec_size_is_fixed(int fd);

// Maps [offset, offset + length) of the object; length 0 means to its end.
// OS_E_INVALID when the range does not lie inside the object (size from
// fstat) or flags lack SEC_READ/SEC_WRITE.
int sec_map(int fd, std::size_t offset, std::size_t length, unsigned flags, sec_view& out);

void sec_unmap(sec_view& v);
