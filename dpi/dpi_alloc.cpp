// The library's block allocator: zero-filled blocks, with a small per-thread cache
// of released blocks in four size classes (the inline fast paths are in
// dpi_internal.h).
//
// Invariant: a cached block is never in use; it goes back to the C heap when the
// cache of its class is full or its thread ends. A block may be released on another
// thread than the one that made it (a parsed tree may change threads); it then
// joins that thread's cache.
//
// Under AddressSanitizer every block comes straight from calloc at its exact size,
// so that a read one byte past a string or value is still caught.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dpi/dpi_internal.h"

#ifndef ZEL_DPI_EXACT_BLOCKS

namespace zel::dpi {

// Plain data, so that reaching it costs no initialisation check; the reaper gives
// the cached blocks back when the thread ends.
constinit thread_local BlockCache t_block_cache{};

namespace {

constexpr std::size_t CLASS_SIZES[BLOCK_CLASSES] = {32, 64, 128, 256};

struct Reaper {
    bool armed = false;
    ~Reaper() {
        for (int c = 0; c < BLOCK_CLASSES; ++c) {
            while (void* head = t_block_cache.head[c]) {
                std::memcpy(&t_block_cache.head[c], head, sizeof(void*));
                std::free(head);
            }
            t_block_cache.count[c] = 0;
        }
    }
};

thread_local Reaper t_reaper;

}  // namespace

void* zalloc_slow(std::size_t n) {
    if (n > SIZE_MAX - BLOCK_HEADER) return nullptr;
    const std::size_t total = n + BLOCK_HEADER;
    const int c = block_class(total);
    unsigned char* block = static_cast<unsigned char*>(std::calloc(1, c >= 0 ? CLASS_SIZES[c] : total));
    if (!block) return nullptr;
    block[0] = c >= 0 ? static_cast<std::uint8_t>(c) : BLOCK_LARGE;
    return block + BLOCK_HEADER;
}

void zfree_slow(void* p) {
    unsigned char* block = static_cast<unsigned char*>(p) - BLOCK_HEADER;
    const unsigned c = block[0];
    BlockCache& k = t_block_cache;
    if (c < BLOCK_CLASSES && k.count[c] < BLOCK_CACHE_LIMIT) {
        t_reaper.armed = true;   // the first cached block of the thread registers the reaper
        std::memcpy(block, &k.head[c], sizeof(void*));
        k.head[c] = block;
        ++k.count[c];
        return;
    }
    std::free(block);
}

}  // namespace zel::dpi

#endif
