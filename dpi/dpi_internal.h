// Helpers shared by the packet writer and the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dpi/dpi_packet.h"

namespace zel::dpi {

// Every heap block of the library is zero-filled and released with zfree, never
// with free(): the allocator keeps a header in front of each block.
void* zalloc(std::size_t n);
void zfree(void* p);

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
