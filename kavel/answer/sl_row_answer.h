// The row answer of CMD_GET_ROW, CMD_GET_FIRST_ROW and CMD_GET_NEXT_ROW: one
// row record at the confirm buffer's start (protocol/block.h, ROW_*) with key
// entries and attribute records, and the values packed downwards from the
// buffer's end. Written by the row step and by instrumentation answers.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "protocol/block.h"

// The free space of a row answer: from the end of the attribute records to
// the lowest variable part. ok is false for a record that does not fit.
struct sl_row_space {
    std::uint32_t records_end = 0;
    std::uint32_t low = 0;
    bool ok = false;
    std::uint32_t free() const { return ok && low >= records_end ? low - records_end : 0; }
};
sl_row_space sl_row_free(zel::bytes_view confirm);

// Packs `value` below the lowest variable part of a row answer; its offset, or
// nullopt when it does not fit.
std::optional<std::uint32_t> sl_row_pack(zel::bytes_mut confirm, zel::bytes_view value);

// Writes key entry `slot` of the row record (attribute id, type, value offset)
// and raises the filled count when `slot` is the next one to fill.
bool sl_row_put_key(zel::bytes_mut confirm, std::uint32_t slot, std::uint32_t attr, std::uint32_t type,
                    std::uint32_t value_offset);
// Appends an attribute record to the row record.
bool sl_row_put_attribute(zel::bytes_mut confirm, std::uint32_t group, std::uint32_t attr, std::uint32_t type,
                          std::uint32_t value_offset);

// Size of a value of `type` that starts at `off` of `bytes`: the type's size,
// or for the string types the counted string's length plus 4. nullopt when it
// does not lie inside `bytes` or the type has no size.
std::optional<std::uint32_t> sl_value_size_at(std::uint32_t type, zel::bytes_view bytes, std::uint32_t off);
