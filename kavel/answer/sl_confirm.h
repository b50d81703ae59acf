// The confirm-buffer writer shared by every command that answers with records,
// and the DMI time stamp.
//
// An answer is an array of fixed-size records written from the start of the
// confirm buffer (record i at i * record size) plus variable parts (counted
// strings and arrays) packed downwards from the end of the buffer. Each record
// holds, at fixed places, the offsets (from the confirm buffer start) of its
// variable parts. The free space is the gap between the end of the last record
// and the lowest variable part written so far; the buffer end while no record
// exists.
//
// The writer keeps no state of its own between calls: the number of records is
// the block's confirm count, and the lowest variable part is found again from the
// offsets stored in the records already written (see sl_confirm_low_mark). A
// command that runs over several steps therefore just calls append again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

// Record layout of one command family: record size and the places (byte offsets
// inside the record) of the variable-part offsets.
struct sl_confirm_layout {
    std::uint32_t record_size;
    std::uint32_t place_count;
    std::uint32_t places[3];
};

// The layout for a command code, or nullptr for a command that has none:
//   0x100, 0x400          12 bytes, places 0, 4
//   0x200 to 0x202        28 bytes, places 8, 16
//   0x204 to 0x206        20 bytes, places 4, 8, 16
//   0x208 to 0x20A        28 bytes, places 4, 24
//   0x300                 16 bytes, place 12
//   0x304 to 0x306        32 bytes, place 8
const sl_confirm_layout* sl_confirm_layout_for(std::uint32_t command);

// Where the offset of one variable part goes.
inline constexpr std::uint32_t SL_PART_NO_PLACE = 0xFFFFFFFFu;

// One variable part to pack: its bytes, and the place in the record that receives
// its offset. `place` is a byte offset inside the record (normally one of the
// layout's places), or SL_PART_NO_PLACE for a part that is referenced from inside
// another part (an element name referenced from an array): the caller learns its
// offset through `offsets` of append_confirm_record, or computes it in advance with
// sl_confirm_plan.
//
// Parts are copied downwards in the order given: the first part ends at the
// current low mark, the next one right below it, and so on. A part of length 0
// gets the current lowest offset. Whoever packs a part that refers to other parts
// passes the referenced parts first and the referring part last, so that the last
// part is always the lowest one and its offset is stored in a layout place.
struct sl_confirm_part {
    zel::bytes_view bytes;
    std::uint32_t place = SL_PART_NO_PLACE;
};

// The free space of a confirm buffer as the writer sees it.
struct sl_confirm_space {
    std::uint32_t records_end;  // confirm count * record size
    std::uint32_t low;          // offset of the lowest variable part (buffer size when none)
    bool ok;                    // false when the records already written do not fit the buffer
    std::uint32_t free() const { return ok && low >= records_end ? low - records_end : 0; }
};

// The lowest variable-part offset in use by the first `count` records of
// `layout`: the smallest non-zero offset stored at a layout place, never above the
// buffer size; the buffer size when no record exists. Offsets that point outside
// the buffer are ignored (they cannot have been written by this writer).
std::uint32_t sl_confirm_low_mark(const sl_confirm_layout& layout, zel::bytes_view confirm, std::uint32_t count);

// The free space of `confirm` for the command in `block` (code at offset 4,
// confirm count at offset 40). ok is false when the block has no layout or its
// count is larger than the buffer can hold.
sl_confirm_space sl_confirm_free(zel::bytes_view block, zel::bytes_view confirm);

// The offsets that append_confirm_record would give `parts`, in order, when the
// current low mark is `low` (offsets has the size of parts). For building an
// array that refers to parts packed just before it. Parts that would not fit get
// offset 0.
void sl_confirm_plan(std::uint32_t low, std::span<const sl_confirm_part> parts, std::span<std::uint32_t> offsets);

// Appends one record to the answer of the command in `block`.
//   block   the command block (command code at 4, confirm count at 40 and status
//           at 44 are read and written here)
//   confirm the confirm buffer
//   parts   the variable parts, packed as described above
//   offsets optional: receives the offset of each part (same size as parts)
// On success the record (zero-filled except for the stored part offsets) is
// returned and the confirm count is raised by one; the caller fills the fixed
// fields. When the record and its parts do not fit, nothing is written, the
// status becomes 512 when no record exists yet and 1 otherwise, and nullopt is
// returned. A block whose command has no layout, or whose fields cannot be read,
// gets nullopt without a status change.
std::optional<zel::bytes_mut> append_confirm_record(zel::bytes_mut block, zel::bytes_mut confirm,
                                                    std::span<const sl_confirm_part> parts,
                                                    std::span<std::uint32_t> offsets = {});

// Takes the last record back: zero-fills it and the variable parts it packed
// (from the current low mark up to the next record's lowest part) and lowers the
// confirm count. False when no record exists.
bool sl_confirm_take_back(zel::bytes_mut block, zel::bytes_mut confirm);

// Writes the DMI time stamp of the current local time: 28 bytes, the 25
// characters of "00000000000000.000000+000" filled in (year, month, day, hour,
// minute, second, microseconds from the millisecond clock, the sign and three
// digits of the offset from UTC in minutes; "+" when the offset west of UTC is 0
// or less, "-" otherwise) and three zero bytes. False (nothing written) when
// `dest` is shorter than 28 bytes.
bool sl_time_stamp(zel::bytes_mut dest);
