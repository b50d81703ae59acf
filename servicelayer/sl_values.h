// Attribute values and table rows: the work of step 0 for codes 0x300 to 0x306.
//
// Get, set, reserve and release (0x300 to 0x303) serve one request entry per
// step; the entry being served is the block's confirm count. Request entries
// start at offset 68 (component id at 64): 16 bytes for get (group id, key
// count in the low 16 bits, key list offset, attribute id), 20 for the others
// (the same, then the offset of the new value from the block start).
//
// Row commands (0x304 to 0x306) build one row record in the confirm buffer:
//   0   group id
//   4   key entries filled
//   8   offset of the key-entry array (12 bytes an entry: attribute id, type,
//       value offset)
//   12  attribute records written
//   16  attribute records, 16 bytes each: group id, attribute id, type, value
//       offset (0 for a write-only attribute)
// Values lie in the variable area at the buffer's end, packed downwards. The
// request fields are component (64), group (68), key count (72), key list
// offset (76) and the attribute id to continue after (80), which the service
// advances. The chosen row number travels in the step argument.
//
// Both run on the worker thread with the service lock held, after step 0 has
// claimed the component for the command's management handle.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "protocol/block.h"
#include "servicelayer/sl_dispatch.h"

// One step of a get, set, reserve or release. Returns a step result.
int sl_value_step(sl_pending& p);
// One step of a row command. Returns a step result.
int sl_row_step(sl_pending& p);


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
