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
#include <string_view>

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
