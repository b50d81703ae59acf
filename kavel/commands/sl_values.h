// Attribute values and table rows: the work of step 0 for codes 0x300 to 0x306.
//
// Get, set, reserve and release (0x300 to 0x303) serve one request entry per
// step; the entry being served is the block's confirm count. Request entries
// start at offset 68 (component id at 64): 16 bytes for get (group id, key
// count in the low 16 bits, key list offset, attribute id), 20 for the others
// (the same, then the offset of the new value from the block start).
//
// Row commands (0x304 to 0x306) build one row record in the confirm buffer
// (written with kavel/answer/sl_row_answer.h):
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
#include "kavel/engine/sl_engine.h"

// One step of a get, set, reserve or release. Returns a step result.
int sl_value_step(sl_pending& p);
// One step of a row command. Returns a step result.
int sl_row_step(sl_pending& p);
