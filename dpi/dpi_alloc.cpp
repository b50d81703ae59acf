// The library's block allocator: zero-filled blocks, with a small per-thread cache
// of recently released blocks in four size classes, because parsing and var-bind
// chains allocate many tiny blocks (one per record, string and value) and release
// them soon after.
//
// Invariant: a cached block is never in use; it goes back to the C heap when the
// cache is full or its thread ends. A block may be released on another thread than
// the one that made it (a parsed tree may change threads); it then joins that
// thread's cache.
//
// Under AddressSanitizer every block comes straight from calloc at its exact size,
// so that a read one byte past a string or value is still caught.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dpi/dpi_internal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_DPI_EXACT_BLOCKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZEL_DPI_EXACT_BLOCKS 1
#endif

namespace zel::dpi {

#ifdef ZEL_DPI_EXACT_BLOCKS

void* zalloc(std::size_t n) { return std::calloc(1, n ? n : 1); }
void zfree(void* p) { std::free(p); }

#else

namespace {

// Each block carries a 16-byte header (keeping the caller's block 16-byte aligned)
// whose first byte names its size class; LARGE blocks bypass the cache.
constexpr std::size_t HEADER = 16;
constexpr std::size_t CLASS_SIZES[] = {32, 64, 128, 256};   // header included
constexpr int CLASSES = 4;
constexpr std::uint8_t LARGE = 0xFF;
constexpr int CACHE_LIMIT = 64;   // blocks kept per class and thread

struct FreeBlock {
    FreeBlock* next;
};

// Plain data, so that reaching it costs no per-call initialisation check; the
// reaper below gives the cached blocks back when the thread ends.
struct Cache {
    FreeBlock* head[CLASSES];
    int count[CLASSES];
};

thread_local Cache t_cache;

struct Reaper {
    bool armed = false;
    ~Reaper() {
        for (int c = 0; c < CLASSES; ++c)
            while (FreeBlock* f = t_cache.head[c]) {
                t_cache.head[c] = f->next;
                std::free(f);
            }
        for (int& n : t_cache.count) n = 0;
    }
};

thread_local Reaper t_reaper;

int class_of(std::size_t total) {
    for (int c = 0; c < CLASSES; ++c)
        if (total <= CLASS_SIZES[c]) return c;
    return -1;
}

}  // namespace

void* zalloc(std::size_t n) {
    if (n > SIZE_MAX - HEADER) return nullptr;
    const std::size_t total = n + HEADER;
    const int c = class_of(total);
    unsigned char* block = nullptr;
    if (c >= 0 && t_cache.head[c]) {
        FreeBlock* f = t_cache.head[c];
        t_cache.head[c] = f->next;
        --t_cache.count[c];
        block = reinterpret_cast<unsigned char*>(f);
        std::memset(block + HEADER, 0, n);
    } else {
        block = static_cast<unsigned char*>(
            std::calloc(1, c >= 0 ? CLASS_SIZES[c] : total));
        if (!block) return nullptr;
    }
    block[0] = c >= 0 ? static_cast<std::uint8_t>(c) : LARGE;
    return block + HEADER;
}

void zfree(void* p) {
    if (!p) return;
    unsigned char* block = static_cast<unsigned char*>(p) - HEADER;
    const std::uint8_t c = block[0];
    if (c != LARGE && c < CLASSES && t_cache.count[c] < CACHE_LIMIT) {
        if (t_cache.count[c] == 0) t_reaper.armed = true;   // registers the reaper once
        FreeBlock* f = reinterpret_cast<FreeBlock*>(block);
        f->next = t_cache.head[c];
        t_cache.head[c] = f;
        ++t_cache.count[c];
        return;
    }
    std::free(block);
}

#endif

}  // namespace zel::dpi
