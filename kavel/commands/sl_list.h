// The list and description commands (codes 0x200 to 0x20C): the work of step 0
// for them. The caller (the worker thread's step 0) holds the service lock and
// has the database open.
//
// Request fields (after the 64-byte header):
//   0x200, 0x202  component id (64), class filter offset (68, 0 for none),
//                 key count (72), key list offset (76)
//   0x204, 0x206  component id (64), group id (68)
//   0x208, 0x20A  component id (64), group id (68), attribute id (72)
//   0x203, 0x207, 0x20B  component id (64), group id (68), attribute id (72),
//                 position (76)
//   0x20C         component id (64), group id (68), position (72)
// The "first" forms 0x201, 0x205, 0x209 are rewritten by dispatch into the "next"
// forms with the id set to 0 before they get here; they are accepted here too
// and rewritten the same way.
//
// Every listing step writes at most one answer record. After each record the id
// of the item listed is written back into its request field (64, 68 or 72), so
// that a "next" listing continues after it, in the next step or when the client
// sends the block again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mifdb/mifdb.h"
#include "platform/bytes.h"

// What the worker does after a list step; the values are the step table's
// results.
enum sl_list_next : int {
    SL_LIST_COMPLETE = 2,  // the answer is final: switch to step 5 (completion)
    SL_LIST_AGAIN = 3,     // run step 0 again for the next record (re-post, same step)
};

// Runs one step of the list or description command in `block`.
//   block    the command block, exactly its command length (offset 8) long and
//            inside the call section or a service-made buffer; every offset the
//            command carries is checked against it
//   confirm  the confirm buffer (confirm length bytes), separate from `block`
// Sets the block's status (44) and confirm count (40) and writes the answer
// records into `confirm`. A code outside the list family gets status 514 and
// SL_LIST_COMPLETE. Never reads or writes outside the two spans.
sl_list_next sl_list_command(zel::bytes_mut block, zel::bytes_mut confirm);

// True for the codes sl_list_command serves (0x200 to 0x20C).
constexpr bool sl_is_list_command(std::uint32_t code) { return code >= 0x200 && code <= 0x20C; }

// Class filter test of the component listing: the group's class string and the
// filter are both split at "|"; the class string's fields are taken in order and
// the comparison ends with a match at the first empty class field (the end of the
// string included). Each class field is compared with the filter's next field: an
// empty filter field (the end of the filter included) lets it pass; otherwise
// lengths and bytes must be equal (case matters).
bool class_filter_matches(std::string_view class_string, std::string_view filter);

// ---------------------------------------------------------------------------
// Keys of a request (shared with the value and row commands)
// ---------------------------------------------------------------------------

// One key entry of a request, copied out of the block: attribute id, value type,
// and the value bytes (the type's size; for string types the whole counted string).
struct sl_key {
    std::uint32_t attribute_id = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> value;
};

// Reads `count` key entries of 12 bytes (attribute id, value type, offset of the
// value from the block start) at `list_offset` of `block`, with their values.
// SL_OK, or SL_BAD_BUFFER (513) when an entry or its value does not lie inside the
// block or a type has no known size.
std::uint32_t sl_read_keys(zel::bytes_view block, std::uint32_t count, std::uint32_t list_offset,
                           std::vector<sl_key>* out);

// Whether the request's keys select rows of the group: no keys always do;
// otherwise the group's key list must have as many keys, in the same order of
// attribute ids, each key attribute must exist and have the entry's type.
// SL_OK on a match, SL_KEYS_NO_ROW (261) when they do not match, SL_BAD_BUFFER
// (513) when a key entry lies outside the block.
std::uint32_t keys_match_group(std::uint32_t component_id, std::uint32_t group_id, zel::bytes_view block,
                               std::uint32_t key_count, std::uint32_t key_list_offset);

// The value record of `attribute_id` for the row the keys select: row 1 with no
// keys; otherwise the first row whose key values all equal the keys (a key cell
// holding an instrumented value never matches), or with `next_row` the row after
// it. The row's cell is returned, or the attribute's default value record when the
// row has no cell for it (also for a group without table). When no row matches,
// the default value record is returned only when instrumentation supplies it;
// otherwise none. `row_index` (optional) receives the chosen row, 0 for none.
db_link find_row_value(std::uint32_t component_id, std::uint32_t group_id, std::uint32_t attribute_id,
                       std::span<const sl_key> keys, bool next_row, std::uint32_t* row_index = nullptr);
