// Every command-block, answer and event-block layout the translator uses, in one
// place: the fields after the 64-byte header (servicelayer/sl_codes.h) of the
// commands Torbin sends, the records of their answers and the event block.
// All fields are 32-bit little-endian; command offsets count from the block
// start, answer offsets from the confirm buffer start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "servicelayer/sl_codes.h"

namespace tb {

// ---- Commands ----
// CMD_REGISTER_MGMT: confirm and indication function tokens.
inline constexpr std::uint32_t REG_CONFIRM_FN = 64;
inline constexpr std::uint32_t REG_INDICATION_FN = 68;
inline constexpr std::uint32_t REG_LENGTH = 72;
inline constexpr std::uint32_t REG_ANSWER_HANDLE = 8;  // in the confirm buffer

// List commands: component, group, attribute ids; class filter / position.
inline constexpr std::uint32_t LS_COMPONENT = 64;
inline constexpr std::uint32_t LS_GROUP = 68;
inline constexpr std::uint32_t LS_ATTRIBUTE = 72;
inline constexpr std::uint32_t LS_POSITION = 76;  // description commands
inline constexpr std::uint32_t LS_LENGTH = 80;

// Component record (28 bytes).
inline constexpr std::uint32_t COMP_REC_SIZE = 28;
inline constexpr std::uint32_t COMP_ID = 0;
inline constexpr std::uint32_t COMP_NAME = 8;
inline constexpr std::uint32_t COMP_GROUP_COUNT = 12;
inline constexpr std::uint32_t COMP_GROUP_ARRAY = 16;  // entries of 8: group id, class offset

// Group record (20 bytes).
inline constexpr std::uint32_t GRP_REC_SIZE = 20;
inline constexpr std::uint32_t GRP_ID = 0;
inline constexpr std::uint32_t GRP_KEY_COUNT = 12;
inline constexpr std::uint32_t GRP_KEY_ARRAY = 16;  // entries of 12: attribute id, type, 0

// Attribute record (28 bytes).
inline constexpr std::uint32_t ATTR_REC_SIZE = 28;
inline constexpr std::uint32_t ATTR_ID = 0;
inline constexpr std::uint32_t ATTR_NAME = 4;
inline constexpr std::uint32_t ATTR_ACCESS = 8;
inline constexpr std::uint32_t ATTR_TYPE = 12;
inline constexpr std::uint32_t ATTR_CAPACITY = 16;
inline constexpr std::uint32_t ATTR_ENUM_COUNT = 20;
inline constexpr std::uint32_t ATTR_ENUM_ARRAY = 24;  // entries of 8: value, name offset

// Get / set-family request: component id, then one entry.
inline constexpr std::uint32_t RQ_COMPONENT = 64;
inline constexpr std::uint32_t RQ_ENTRY = 68;  // group, key count, key list offset, attribute[, value offset]
inline constexpr std::uint32_t GET_ENTRY_SIZE = 16;
inline constexpr std::uint32_t SET_ENTRY_SIZE = 20;
inline constexpr std::uint32_t KEY_ENTRY_SIZE = 12;  // attribute id, type, value offset

// Get answer record (16 bytes): group, attribute, type, value offset.
inline constexpr std::uint32_t GETA_TYPE = 8;
inline constexpr std::uint32_t GETA_VALUE = 12;

// Row commands: component, group, key count, key list offset, attribute to continue after.
inline constexpr std::uint32_t ROW_COMPONENT = 64;
inline constexpr std::uint32_t ROW_GROUP = 68;
inline constexpr std::uint32_t ROW_KEY_COUNT = 72;
inline constexpr std::uint32_t ROW_KEY_LIST = 76;
inline constexpr std::uint32_t ROW_ATTRIBUTE = 80;
inline constexpr std::uint32_t ROW_LENGTH = 84;
// Row answer: group, keys filled, key array offset, attribute count, records (16 each).
inline constexpr std::uint32_t ROWA_KEY_COUNT = 4;
inline constexpr std::uint32_t ROWA_KEY_ARRAY = 8;
inline constexpr std::uint32_t ROWA_ATTR_COUNT = 12;
inline constexpr std::uint32_t ROWA_ATTRS = 16;

// ---- Event block ----
inline constexpr std::uint32_t EV_MAGIC = 0x444D3131u;
inline constexpr std::uint32_t EV_TYPE = 4;
inline constexpr std::uint32_t EV_LENGTH = 8;
inline constexpr std::uint32_t EV_COMPONENT = 12;
inline constexpr std::uint32_t EV_STATUS = 44;
inline constexpr std::uint32_t EV_DATA = 48;
inline constexpr std::uint32_t EV_HEADER_SIZE = 52;
// Component-interface event data: group entries of 16 bytes after a count.
inline constexpr std::uint32_t EVG_SIZE = 16;
inline constexpr std::uint32_t EVG_CLASS = 4;
inline constexpr std::uint32_t EVG_ROWS = 8;
inline constexpr std::uint32_t EVG_ROW_ARRAY = 12;
// Row of such an event: group id, 8 unread bytes, value count, values of 16 bytes.
inline constexpr std::uint32_t EVR_GROUP = 0;
inline constexpr std::uint32_t EVR_COUNT = 12;
inline constexpr std::uint32_t EVR_VALUES = 16;
inline constexpr std::uint32_t EVV_SIZE = 16;
inline constexpr std::uint32_t EVV_ATTRIBUTE = 4;
inline constexpr std::uint32_t EVV_TYPE = 8;
inline constexpr std::uint32_t EVV_VALUE = 12;

// DMI data types the translator knows.
enum tb_dmi_type : std::uint32_t {
    DT_COUNTER = 1,
    DT_COUNTER64 = 2,
    DT_GAUGE = 3,
    DT_INTEGER = 5,
    DT_INTEGER64 = 6,
    DT_OCTETSTRING = 7,
    DT_DISPLAYSTRING = 8,
    DT_DATE = 11,
};
inline constexpr std::uint32_t ACCESS_READ_ONLY = 1;
inline constexpr std::uint32_t ACCESS_WRITE_ONLY = 3;
inline constexpr std::uint32_t DATE_SIZE = 28;
inline constexpr std::uint32_t DATE_CHARS = 25;

inline bool is_string_type(std::uint32_t t) { return t == DT_OCTETSTRING || t == DT_DISPLAYSTRING; }
// Raw size of a fixed-size value, 0 for strings and unknown types.
inline std::uint32_t fixed_size(std::uint32_t t) {
    switch (t) {
        case DT_COUNTER: case DT_GAUGE: case DT_INTEGER: return 4;
        case DT_COUNTER64: case DT_INTEGER64: return 8;
        case DT_DATE: return DATE_SIZE;
        default: return 0;
    }
}

// ---- Reading answers ----
inline std::uint32_t u32(zel::bytes_view b, std::size_t off) { return zel::get_le32(b, off).value_or(0); }

// The counted string at `off` of `b`, or nothing when it does not lie inside.
inline std::optional<std::string_view> counted(zel::bytes_view b, std::size_t off) {
    auto len = zel::get_le32(b, off);
    if (!len || !zel::fits(b.size(), off + 4, *len)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(b.data() + off + 4), *len);
}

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
    if (is_string_type(type)) {
        auto s = counted(b, off);
        if (!s) return std::nullopt;
        v.bytes.assign(s->begin(), s->end());
        return v;
    }
    std::uint32_t n = fixed_size(type);
    if (n == 0 || !zel::fits(b.size(), off, n)) return std::nullopt;
    v.bytes.assign(b.begin() + off, b.begin() + off + n);
    return v;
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
        if (is_string_type(v.type)) {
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
            put(e, i < key_attrs.size() ? key_attrs[i] : 0);
            put(e + 4, keys[i].type);
            put(e + 8, append_value(keys[i]));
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
    tb_command c(code, RQ_ENTRY + (set ? SET_ENTRY_SIZE : GET_ENTRY_SIZE));
    c.put(CB_REQUEST_COUNT, 1);
    c.put(RQ_COMPONENT, comp);
    c.put(RQ_ENTRY, group);
    c.put(RQ_ENTRY + 4, static_cast<std::uint32_t>(keys.size()));
    c.put(RQ_ENTRY + 8, keys.empty() ? 0 : c.append_keys(key_attrs, keys));
    c.put(RQ_ENTRY + 12, attr);
    if (set && value) c.put(RQ_ENTRY + 16, c.append_value(*value));
    return c;
}

inline tb_command make_list_command(std::uint32_t code, std::uint32_t comp, std::uint32_t group, std::uint32_t attr) {
    tb_command c(code, LS_LENGTH);
    c.put(LS_COMPONENT, comp);
    c.put(LS_GROUP, group);
    c.put(LS_ATTRIBUTE, attr);
    return c;
}

inline tb_command make_row_command(std::uint32_t code, std::uint32_t comp, std::uint32_t group,
                                   const std::vector<std::uint32_t>& key_attrs, const std::vector<tb_value>& keys) {
    tb_command c(code, ROW_LENGTH);
    c.put(ROW_COMPONENT, comp);
    c.put(ROW_GROUP, group);
    c.put(ROW_KEY_COUNT, static_cast<std::uint32_t>(keys.size()));
    c.put(ROW_KEY_LIST, keys.empty() ? 0 : c.append_keys(key_attrs, keys));
    return c;
}

// The key values of a row answer, in key-array order; nothing when the answer
// does not hold `count` readable keys.
inline std::optional<std::vector<tb_value>> read_row_keys(zel::bytes_view confirm, std::uint32_t count) {
    if (u32(confirm, ROWA_KEY_COUNT) < count) return std::nullopt;
    std::uint32_t arr = u32(confirm, ROWA_KEY_ARRAY);
    std::vector<tb_value> keys;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t e = std::size_t{arr} + std::size_t{KEY_ENTRY_SIZE} * i;
        if (!zel::fits(confirm.size(), e, KEY_ENTRY_SIZE)) return std::nullopt;
        auto v = read_value(confirm, u32(confirm, e + 8), u32(confirm, e + 4));
        if (!v) return std::nullopt;
        keys.push_back(std::move(*v));
    }
    return keys;
}

}  // namespace tb
