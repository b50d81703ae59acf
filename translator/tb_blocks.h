// The command blocks the translator builds and the answers and event blocks it
// reads. The layouts are protocol/'s; this file adds the translator's builders
// and readers, and the data of component-interface events as the translator
// expects it (that data passes through the service unread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sl_string.h"
#include "platform/bytes.h"
#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/event.h"
#include "protocol/types.h"

namespace tb {

// Component-interface event data: a count of group entries of 16 bytes (a word
// not read, the offset of the group's class text, the number of rows, the
// offset of an array of row offsets). A row: group id, 8 bytes not read, the
// number of values, values of 16 bytes (a word not read, attribute id, type,
// value offset). Offsets count from the event block's start.
inline constexpr std::uint32_t EVG_SIZE = 16;
inline constexpr std::uint32_t EVG_CLASS = 4;
inline constexpr std::uint32_t EVG_ROWS = 8;
inline constexpr std::uint32_t EVG_ROW_ARRAY = 12;
inline constexpr std::uint32_t EVR_GROUP = 0;
inline constexpr std::uint32_t EVR_COUNT = 12;
inline constexpr std::uint32_t EVR_VALUES = 16;
inline constexpr std::uint32_t EVV_SIZE = 16;
inline constexpr std::uint32_t EVV_ATTRIBUTE = 4;
inline constexpr std::uint32_t EVV_TYPE = 8;
inline constexpr std::uint32_t EVV_VALUE = 12;

// Characters of a DMI date that travel as text.
inline constexpr std::uint32_t DATE_CHARS = 25;

// ---- Reading answers ----
// A value in a command's variable part: the raw bytes of a fixed-size type, or
// the bytes of a string (its count is written with it).
struct tb_value {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// The value of `type` at `off` of an answer: fixed sizes whole, strings without
// their count. Nothing when it does not lie inside or the type is unknown.
inline std::optional<tb_value> read_value(zel::bytes_view b, std::size_t off, std::uint32_t type) {
    tb_value v{type, {}};
    if (dmi_type_is_string(type)) {
        auto s = cs_read(b, off);
        if (!s) return std::nullopt;
        v.bytes.assign(s->begin(), s->end());
        return v;
    }
    std::uint32_t n = dmi_type_fixed_size(type);
    if (n == 0 || !zel::fits(b.size(), off, n)) return std::nullopt;
    v.bytes.assign(b.begin() + off, b.begin() + off + n);
    return v;
}

// Whether a text ends with `tail` (class texts, attribute and element names).
inline bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The four little-endian bytes of a 32-bit value.
inline std::vector<std::uint8_t> le_bytes(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    zel::put_le32(b, 0, v);
    return b;
}

// ---- Building commands ----
// A command block under construction: fixed fields first, variable parts
// (key lists, values) appended after them; the confirm buffer follows the
// command when it is sent.
struct tb_command {
    std::vector<std::uint8_t> cmd;
    explicit tb_command(std::uint32_t code, std::uint32_t fixed_len) : cmd(fixed_len, 0) {
        zel::put_le32(cmd, CB_COMMAND, code);
    }
    void put(std::uint32_t off, std::uint32_t v) { zel::put_le32(cmd, off, v); }
    std::uint32_t end() const { return static_cast<std::uint32_t>(cmd.size()); }
    // Appends a value (strings counted) and returns its offset.
    std::uint32_t append_value(const tb_value& v) {
        std::uint32_t at = end();
        if (dmi_type_is_string(v.type)) {
            cmd.resize(cmd.size() + 4);
            zel::put_le32(cmd, at, static_cast<std::uint32_t>(v.bytes.size()));
        }
        cmd.insert(cmd.end(), v.bytes.begin(), v.bytes.end());
        return at;
    }
    // Appends a key list (entries, then values) and returns its offset.
    std::uint32_t append_keys(const std::vector<std::uint32_t>& key_attrs, const std::vector<tb_value>& keys) {
        std::uint32_t at = end();
        cmd.resize(cmd.size() + KEY_ENTRY_SIZE * keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::uint32_t e = at + static_cast<std::uint32_t>(KEY_ENTRY_SIZE * i);
            put(e + KEY_ATTRIBUTE, i < key_attrs.size() ? key_attrs[i] : 0);
            put(e + KEY_TYPE, keys[i].type);
            put(e + KEY_VALUE, append_value(keys[i]));
        }
        return at;
    }
};

// Get / set-family command of one entry for (component, group, attribute, keys).
// The value (set family only) goes after the key list.
inline tb_command make_attribute_command(std::uint32_t code, std::uint32_t comp, std::uint32_t group, std::uint32_t attr,
                                         const std::vector<std::uint32_t>& key_attrs,
                                         const std::vector<tb_value>& keys, const tb_value* value) {
    const bool set = code != CMD_GET_ATTRIBUTE;
    tb_command c(code, RQ_ENTRIES + (set ? SET_ENTRY_SIZE : GET_ENTRY_SIZE));
    c.put(CB_REQUEST_COUNT, 1);
    c.put(RQ_VALUE_COMPONENT, comp);
    c.put(RQ_ENTRIES + VE_GROUP, group);
    c.put(RQ_ENTRIES + VE_KEY_COUNT, static_cast<std::uint32_t>(keys.size()));
    c.put(RQ_ENTRIES + VE_KEY_LIST, keys.empty() ? 0 : c.append_keys(key_attrs, keys));
    c.put(RQ_ENTRIES + VE_ATTRIBUTE, attr);
    if (set && value) c.put(RQ_ENTRIES + VE_VALUE, c.append_value(*value));
    return c;
}

inline tb_command make_list_command(std::uint32_t code, std::uint32_t comp, std::uint32_t group, std::uint32_t attr) {
    tb_command c(code, RQ_COMPONENT_BLOCK);
    c.put(RQ_COMPONENT, comp);
    c.put(RQ_GROUP, group);
    c.put(RQ_ATTRIBUTE, attr);
    return c;
}

inline tb_command make_row_command(std::uint32_t code, std::uint32_t comp, std::uint32_t group,
                                   const std::vector<std::uint32_t>& key_attrs, const std::vector<tb_value>& keys) {
    tb_command c(code, RQ_ROW_BLOCK);
    c.put(RQ_ROW_COMPONENT, comp);
    c.put(RQ_ROW_GROUP, group);
    c.put(RQ_ROW_KEY_COUNT, static_cast<std::uint32_t>(keys.size()));
    c.put(RQ_ROW_KEY_LIST, keys.empty() ? 0 : c.append_keys(key_attrs, keys));
    return c;
}

// The key values of a row answer, in key-array order; nothing when the answer
// does not hold `count` readable keys.
inline std::optional<std::vector<tb_value>> read_row_keys(zel::bytes_view confirm, std::uint32_t count) {
    if (cb_get(confirm, ROW_KEYS_FILLED) < count) return std::nullopt;
    std::uint32_t arr = cb_get(confirm, ROW_KEY_ARRAY);
    std::vector<tb_value> keys;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t e = std::size_t{arr} + std::size_t{KEY_ENTRY_SIZE} * i;
        if (!zel::fits(confirm.size(), e, KEY_ENTRY_SIZE)) return std::nullopt;
        auto v = read_value(confirm, cb_get(confirm, e + KEY_VALUE), cb_get(confirm, e + KEY_TYPE));
        if (!v) return std::nullopt;
        keys.push_back(std::move(*v));
    }
    return keys;
}

}  // namespace tb
