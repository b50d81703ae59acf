// Helpers shared by the packet writer and the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dpi/dpi_packet.h"

namespace zel::dpi {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_DPI_EXACT_BLOCKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZEL_DPI_EXACT_BLOCKS 1
#endif

// Every heap block of the library is zero-filled and released with zfree, never
// with free(): outside AddressSanitizer builds a header precedes each block
// (see dpi_alloc.cpp). The cache hits are inline because parsing and var-bind
// chains make and release many tiny blocks.
#ifdef ZEL_DPI_EXACT_BLOCKS
inline void* zalloc(std::size_t n) { return std::calloc(1, n ? n : 1); }
inline void zfree(void* p) { std::free(p); }
#else
inline constexpr std::size_t BLOCK_HEADER = 16;
inline constexpr int BLOCK_CLASSES = 4;             // 32, 64, 128, 256 bytes, header included
inline constexpr std::uint8_t BLOCK_LARGE = 0xFF;   // from the C heap, never cached
inline constexpr int BLOCK_CACHE_LIMIT = 64;        // blocks kept per class and thread

struct BlockCache {
    void* head[BLOCK_CLASSES];   // singly linked through each block's first word
    int count[BLOCK_CLASSES];
};
extern constinit thread_local BlockCache t_block_cache;

void* zalloc_slow(std::size_t n);
void zfree_slow(void* p);

inline int block_class(std::size_t total) {
    return total <= 32 ? 0 : total <= 64 ? 1 : total <= 128 ? 2 : total <= 256 ? 3 : -1;
}

inline void* zalloc(std::size_t n) {
    if (n <= 256 - BLOCK_HEADER) {
        const int c = block_class(n + BLOCK_HEADER);
        BlockCache& k = t_block_cache;
        if (void* head = k.head[c]) {
            unsigned char* block = static_cast<unsigned char*>(head);
            std::memcpy(&k.head[c], block, sizeof(void*));
            --k.count[c];
            block[0] = static_cast<std::uint8_t>(c);
            std::memset(block + BLOCK_HEADER, 0, n);
            return block + BLOCK_HEADER;
        }
    }
    return zalloc_slow(n);
}

inline void zfree(void* p) {
    if (!p) return;
    unsigned char* block = static_cast<unsigned char*>(p) - BLOCK_HEADER;
    const unsigned c = block[0];
    BlockCache& k = t_block_cache;
    if (c < BLOCK_CLASSES && k.count[c] > 0 && k.count[c] < BLOCK_CACHE_LIMIT) {
        std::memcpy(block, &k.head[c], sizeof(void*));
        k.head[c] = block;
        ++k.count[c];
        return;
    }
    zfree_slow(p);
}
#endif

template <class T>
inline T* znew() { return static_cast<T*>(zalloc(sizeof(T))); }

inline char* dup_text(std::string_view s) {
    char* p = static_cast<char*>(zalloc(s.size() + 1));
    if (p && !s.empty()) std::memcpy(p, s.data(), s.size());
    return p;
}

// object_id = group followed by instance, one trailing dot removed.
inline char* join_object_id(std::string_view group, std::string_view instance) {
    std::size_t n = group.size() + instance.size();
    char* p = static_cast<char*>(zalloc(n + 1));
    if (!p) return nullptr;
    if (!group.empty()) std::memcpy(p, group.data(), group.size());
    if (!instance.empty()) std::memcpy(p + group.size(), instance.data(), instance.size());
    if (n > 0 && p[n - 1] == '.') p[n - 1] = '\0';
    return p;
}

// One of the eighteen value types the library makes and writes.
inline bool known_value_type(int t) {
    switch (t) {
    case 2: case 3: case 4: case 5: case 9: case 10: case 11: case 13: case 14:
    case 15: case 16: case 17: case 129: case 133: case 134: case 135: case 136: case 140:
        return true;
    default:
        return false;
    }
}

// Whether `len` is an allowed value_length for type `t` when writing.
inline bool value_length_fits(int t, std::size_t len) {
    switch (t) {
    case DPI_TYPE_OCTET_STRING: case DPI_TYPE_DISPLAY_STRING: case DPI_TYPE_BIT_STRING:
    case DPI_TYPE_OPAQUE:
        return true;
    case DPI_TYPE_OBJECT_ID:
        return len != 0;
    case DPI_TYPE_NULL: case DPI_TYPE_NO_SUCH_OBJECT: case DPI_TYPE_NO_SUCH_INSTANCE:
    case DPI_TYPE_END_OF_MIB_VIEW:
        return len <= 4;
    case DPI_TYPE_NSAP_ADDRESS:
        return len == 1 || (len >= 4 && len <= 21);
    case DPI_TYPE_COUNTER64:
        return len == 8;
    case DPI_TYPE_IP_ADDRESS: case DPI_TYPE_INTEGER32: case DPI_TYPE_IP_ADDRESS_V1:
    case DPI_TYPE_COUNTER32: case DPI_TYPE_GAUGE32: case DPI_TYPE_TIME_TICKS:
    case DPI_TYPE_UNSIGNED32:
        return len == 4;
    default:
        return false;
    }
}

// The five 32-bit integer types that travel big-endian and live in host order.
inline bool integer32_type(int t) { return (t & 0x80) && t != DPI_TYPE_IP_ADDRESS_V1; }

// Types a packet in version 2 carries in its header community.
inline bool has_community(int type) {
    return type == DPI_GET || type == DPI_GETNEXT || type == DPI_SET || type == DPI_COMMIT ||
           type == DPI_UNDO;
}

}  // namespace zel::dpi
