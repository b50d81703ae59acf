#include "base/sl_alloc.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

struct Header {
    std::uint32_t tag;
    std::uint32_t handle;
    std::uint32_t size;  // whole block, header included
    std::uint32_t pad;
};
static_assert(sizeof(Header) == SL_ALLOC_HEADER);

Header* header_of(const void* block) {
    // The header is always written by sl_alloc; reading it through memcpy keeps a
    // foreign pointer from being dereferenced as a Header before the tag matches.
    return reinterpret_cast<Header*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(block)) - SL_ALLOC_HEADER);
}

bool tagged(const void* block) {
    if (block == nullptr) return false;
    std::uint32_t tag;
    std::memcpy(&tag, static_cast<const unsigned char*>(block) - SL_ALLOC_HEADER, sizeof tag);
    return tag == SL_ALLOC_TAG;
}

}  // namespace

void* sl_alloc(std::size_t size) {
    // Round the payload up to the alignment; the total must fit the 32-bit size word.
    constexpr std::size_t kMax = 0xFFFFFFFFu - 2 * SL_ALLOC_HEADER;
    if (size > kMax) return nullptr;
    std::size_t total = SL_ALLOC_HEADER + ((size + 15) & ~std::size_t{15});
    if (total == SL_ALLOC_HEADER) total += 16;  // a zero-size request still gets a block of its own
    // Where malloc's blocks are aligned for max_align_t anyway (16 bytes on
    // x86-64), plain malloc gives the same alignment without aligned_alloc's
    // slower path.
    void* raw;
    if constexpr (alignof(std::max_align_t) >= 16) raw = std::malloc(total);
    else raw = std::aligned_alloc(16, total);
    if (raw == nullptr) return nullptr;
    std::memset(raw, 0, total);
    Header h{SL_ALLOC_TAG, 0, static_cast<std::uint32_t>(total), 0};
    std::memcpy(raw, &h, sizeof h);
    return static_cast<unsigned char*>(raw) + SL_ALLOC_HEADER;
}

void sl_free(void* block) {
    if (!tagged(block)) return;
    Header* h = header_of(block);
    std::size_t total = h->size;
    // Wiping the whole block also clears the tag, so a second release is ignored.
    std::memset(static_cast<void*>(h), 0, total);
    std::free(h);
}

std::size_t sl_block_size(const void* block) {
    if (!tagged(block)) return 0;
    return header_of(block)->size - SL_ALLOC_HEADER;
}
