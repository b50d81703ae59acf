// Counted strings: a 32-bit little-endian length followed by that many bytes, no
// terminator. The form of every text in sldb.dmi and in command, answer and event
// blocks. These helpers read and write them inside a bounds-checked span.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.h"

// The text of the counted string at `off`, or nullopt when its length word or its
// bytes do not lie inside `b`.
inline std::optional<std::string_view> cs_read(zel::bytes_view b, std::size_t off) {
    auto len = zel::get_le32(b, off);
    if (!len || !zel::fits(b.size(), off + 4, *len)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(b.data() + off + 4), *len);
}

// Bytes a counted string of `text` occupies.
constexpr std::size_t cs_size(std::string_view text) { return 4 + text.size(); }

// Writes `text` as a counted string at `off`; false (nothing written) when it does
// not fit or is longer than a 32-bit length can say.
inline bool cs_write(zel::bytes_mut b, std::size_t off, std::string_view text) {
    if (text.size() > 0xFFFFFFFFu || !zel::fits(b.size(), off, cs_size(text))) return false;
    zel::put_le32(b, off, static_cast<std::uint32_t>(text.size()));
    zel::put_bytes(b, off + 4, zel::as_bytes(text));
    return true;
}
