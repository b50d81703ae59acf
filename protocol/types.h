// Data types of attribute values, as command blocks, answers and the database
// carry them, and the size a value of each type occupies.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"

enum dmi_type : std::uint32_t {
    DMI_COUNTER = 1,
    DMI_COUNTER64 = 2,
    DMI_GAUGE = 3,
    DMI_INTEGER = 5,
    DMI_INTEGER64 = 6,
    DMI_OCTETSTRING = 7,
    DMI_DISPLAYSTRING = 8,
    DMI_DATE = 11,
};

inline constexpr std::uint32_t DMI_DATE_BYTES = 28;

// Attribute access, as the attribute record of a listing gives it.
enum dmi_access : std::uint32_t {
    DMI_ACCESS_READ_ONLY = 1,
    DMI_ACCESS_READ_WRITE = 2,
    DMI_ACCESS_WRITE_ONLY = 3,
    DMI_ACCESS_UNSUPPORTED = 4,
    DMI_ACCESS_UNKNOWN = 5,
};

constexpr bool dmi_type_is_string(std::uint32_t t) { return t == DMI_OCTETSTRING || t == DMI_DISPLAYSTRING; }

// Bytes of a value of a fixed-size type: 4, 8 or 28; 0 for the string types
// and for codes that are no type.
constexpr std::uint32_t dmi_type_fixed_size(std::uint32_t t) {
    switch (t) {
    case DMI_COUNTER: case DMI_GAUGE: case DMI_INTEGER: return 4;
    case DMI_COUNTER64: case DMI_INTEGER64: return 8;
    case DMI_DATE: return DMI_DATE_BYTES;
    default: return 0;
    }
}

// Size of a value of type `t` that starts at `off` of `b`: the type's size, or
// for the string types the counted string's length plus 4. nullopt when the
// value does not lie inside `b` or `t` is no type.
inline std::optional<std::uint32_t> dmi_value_size_at(std::uint32_t t, zel::bytes_view b, std::uint64_t off) {
    std::uint64_t size = dmi_type_fixed_size(t);
    if (dmi_type_is_string(t)) {
        auto len = zel::get_le32(b, off);
        if (!len) return std::nullopt;
        size = std::uint64_t{*len} + 4;
    }
    if (size == 0 || size > 0xFFFFFFFFu || !zel::fits(b.size(), off, size)) return std::nullopt;
    return static_cast<std::uint32_t>(size);
}
