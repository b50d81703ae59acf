// Small helpers for writing expected DPI byte vectors in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "dpi/dpi_packet.h"

namespace dpitest {

using Bytes = std::vector<unsigned char>;

// Builds a body or a whole packet field by field, big-endian.
struct Wire {
    Bytes b;
    Wire& u8(unsigned v) { b.push_back(static_cast<unsigned char>(v)); return *this; }
    Wire& be16(unsigned v) { u8(v >> 8); return u8(v & 0xFF); }
    Wire& be32(std::uint32_t v) { be16(v >> 16); return be16(v & 0xFFFF); }
    Wire& text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return u8(0); }
    Wire& raw(std::initializer_list<unsigned> v) { for (unsigned x : v) u8(x); return *this; }
    Wire& raw(const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
};

// A whole version 2 packet: length, 2, 2, 0, id, type, then `rest`.
inline Bytes v2_packet(std::uint16_t id, std::uint8_t type, const Bytes& rest) {
    Wire w;
    w.be16(static_cast<unsigned>(rest.size() + 6)).raw({2, 2, 0}).be16(id).u8(type).raw(rest);
    return w.b;
}
// A whole version 1 packet: length, 2, 1, release, type, then `rest`.
inline Bytes v1_packet(std::uint8_t release, std::uint8_t type, const Bytes& rest) {
    Wire w;
    w.be16(static_cast<unsigned>(rest.size() + 4)).raw({2, 1, release}).u8(type).raw(rest);
    return w.b;
}

inline Bytes made(const unsigned char* p) {
    return p ? Bytes(p, p + DPI_PACKET_LEN(p)) : Bytes{};
}
inline std::uint16_t id_of(const Bytes& b) {
    return b.size() >= 7 ? static_cast<std::uint16_t>(b[5] << 8 | b[6]) : 0;
}

}  // namespace dpitest
