// The service layer's one allocator (service, database and compiler).
//
// Every block carries a 16-byte header in front of what the caller gets:
//   word 0  tag "QXTL" (the bytes Q X T L in memory)
//   word 1  allocator handle (unused on Linux, 0)
//   word 2  block size in bytes, header included
//   word 3  padding, so that the caller's address stays 16-byte aligned
// The block is zero-filled on allocation and zero-filled again on release, so a
// stale pointer reads zeros rather than old secrets. sl_free ignores a pointer
// whose header lacks the tag (a block not made here, or one already released).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t SL_ALLOC_TAG = 0x4C545851u;  // "QXTL" little-endian
inline constexpr std::size_t SL_ALLOC_HEADER = 16;

// Returns a zero-filled, 16-byte aligned block of at least `size` bytes, or
// nullptr when memory is short or the size overflows.
void* sl_alloc(std::size_t size);

// Releases a block made by sl_alloc; nullptr and untagged pointers are ignored.
void sl_free(void* block);

// The usable size of a block made by sl_alloc (0 for an untagged pointer).
std::size_t sl_block_size(const void* block);
