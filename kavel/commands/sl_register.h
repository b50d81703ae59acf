// Management registrations, cancel and the completion step.
//
// A management registration's handle is a token (never 0) given out in the
// registration answer; every later command names it at offset 12. A handle is
// good only for the process that registered it.
#pragma once

#include <cstdint>

#include "kavel/engine/sl_engine.h"

struct sl_mgmt {
    sl_mgmt* next = nullptr;
    std::uint32_t response_routine = 0;    // the client's token, written back at offset 72
    std::uint32_t indication_routine = 0;  // 0: no indications
    std::uint32_t reserved[2] = {0, 0};
    std::uint32_t client_pid = 0;
    std::uint32_t handle = 0;
};

// Builds "DMI 1.1" and the version text; false when memory is short.
bool sl_version_strings_create();
void sl_version_strings_release();

// Codes that need no registration: dispatch does not verify their management
// handle (0x100, 0x400 to 0x403).
bool sl_handle_exempt(std::uint32_t code);

// Lookup by handle (under the service lock); null when none.
sl_mgmt* sl_find_mgmt(std::uint32_t handle);

// The command entries that run on the channel thread; each returns the status.
std::uint32_t sl_register_mgmt(const sl_cmd& cmd, std::uint32_t client_pid);
std::uint32_t sl_unregister_mgmt(const sl_cmd& cmd, std::uint32_t client_pid);
std::uint32_t sl_cancel(const sl_cmd& cmd, std::uint32_t client_pid);

// Removes every registration of a process (its disconnect). Under the lock.
void sl_remove_mgmt_of(std::uint32_t pid);

// Posts the completion of a command in a call section: writes `routine` at 72
// when `write_routine`, then posts the section's message number with the
// client handle (52) to `pid`. False when nothing could be posted.
bool sl_post_completion(const sl_cmd& cmd, std::uint32_t pid, bool write_routine, std::uint32_t routine);

// Calls fn for every registration, newest first. Under the service lock; fn
// must not add or remove registrations.
void sl_for_each_mgmt(void (*fn)(const sl_mgmt& m, void* context), void* context);

// Number of registrations (for tests).
int sl_mgmt_count();

// Step 5: posts the completion of a command to its client (through the
// registration named in the block, or directly for codes that need none).
int complete_command(sl_pending& p);
