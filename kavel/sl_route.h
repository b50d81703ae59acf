// Routing: where every command goes. Owns dispatch_command (the checks every
// block passes on the channel thread and the first step it is queued at), the
// step table, step 0's split between lists and values, and the wiring that
// joins the layers: the channel's handler table and the engine's steps and
// hooks. Nothing below this file knows the layers above it.
#pragma once

#include <cstdint>

#include "kavel/channel/sl_channel.h"
#include "kavel/engine/sl_engine.h"

// Checks and starts a command that arrived with message 1027 or 1028. Returns
// the status it set (0 when accepted or completed without error). The checks,
// in order: a block shorter than the header (513, not written into the
// block); the level check (520); the management handle (515 when unknown or
// given to another process, 517 when it has no routine), except for 0x100 and
// 0x400 to 0x403; the confirm buffer (513 below 512 bytes, 518 when absent),
// except for 0x101, 0x102, 0x301 to 0x303 and 0x401 to 0x403; then 514 for a
// code no command has.
std::uint32_t dispatch_command(const sl_cmd& cmd, std::uint32_t client_pid);

// Step 0: a list, value or row command's work of one turn.
int run_db_command(sl_pending& p);

// The step table (STEP_COUNT entries).
extern const sl_step_fn sl_step_table[STEP_COUNT];

// Gives the channel its handlers and the engine its steps and hooks. Called by
// the frame before the channel and the worker start (and by tests that drive
// the layers without the process).
void sl_route_wire();
