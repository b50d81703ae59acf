// Command dispatch and the worker thread's steps.
//
// A command that does not finish on the channel thread becomes a pending
// command: a record on the pending list that the worker thread advances one
// step at a time. Each step runs with the service lock held and returns what
// the worker does next; re-posting puts the command behind every message
// already queued, so long commands share the worker in turns.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "protocol/block.h"

struct sl_view;

// A command block and its confirm buffer: both spans lie inside `view` (a
// call section) or in service memory (view null). The spans were checked
// against the section when it arrived.
struct sl_cmd {
    sl_view* view = nullptr;
    zel::bytes_mut block;
    zel::bytes_mut confirm;
};

inline constexpr std::uint32_t SL_PENDING_TAG = 99339933;
inline constexpr std::uint32_t SL_SCRATCH_CONFIRM = 2048;

struct sl_pending {
    int step = 0;                  // index into the step table
    sl_cmd cmd;
    std::uint32_t command = 0;     // code when queued
    std::uint32_t claimed = 0;     // component id for 0x300 to 0x306
    std::uint32_t tag = SL_PENDING_TAG;
    std::uint8_t* scratch = nullptr;  // confirm buffer made when the block had none
    std::uint16_t cancelled = 0;
    std::uintptr_t arg = 0;        // step argument
    std::uint32_t token = 0;       // lParam of message 1030
    std::uint32_t client_pid = 0;  // process the block came from
    std::uint32_t mgmt_handle = 0; // as the block had it when queued
    std::uint32_t cmd_handle = 0;
    bool holds_claim = false;      // this command took the claim of `claimed`
    sl_pending* next = nullptr;
};

// What a step returns.
enum sl_step_result : int {
    SL_STEP_FINISH = 1,     // finish_command
    SL_STEP_COMPLETE = 2,   // switch to step 5 and run it
    SL_STEP_AGAIN = 3,      // run again (the step may have chosen another with set_next_step)
    SL_STEP_WAIT = 4,       // leave pending; an instrumentation answer continues it
    SL_STEP_FAULT = -1,     // internal failure: the command completes with 24581
};

using sl_step_fn = int (*)(sl_pending& p);

enum sl_step_index : int {
    STEP_DB_COMMAND = 0,
    STEP_ROUTE = 1,
    STEP_LOAD_LIBRARY = 2,
    STEP_ATTACH_CI = 3,
    STEP_INVOKE = 4,
    STEP_COMPLETE = 5,
    STEP_INDICATION = 6,
    STEP_INSTALL = 7,
    STEP_DELETE = 8,
    STEP_COUNT = 9,
};

// The step table (nine entries).
extern const sl_step_fn sl_step_table[STEP_COUNT];

// Checks and starts a command that arrived with message 1027 or 1028. Returns
// the status it set (0 when accepted or completed without error).
std::uint32_t dispatch_command(const sl_cmd& cmd, std::uint32_t client_pid);

// Creates a pending command and posts it to the worker (message 1030). False
// when memory is short or the worker has no queue yet.
bool queue_command(int step, const sl_cmd& cmd, std::uintptr_t arg, std::uint32_t client_pid);

// On the calling thread, steps queued between these two are posted only by
// the second (which the channel calls once it has released the service lock).
void sl_hold_step_posts();
void sl_release_step_posts();

// Under the service lock: the pending command whose block is `block`, its step
// set to `step` with `arg`; null when none.
sl_pending* set_next_step(int step, zel::bytes_view block, std::uintptr_t arg);

// Under the service lock: the pending command whose block lies in `view`.
sl_pending* sl_pending_of_view(const sl_view* view);

// Marks queued commands cancelled: every command of the management handle when
// `any_command`, else only those with the command handle. Returns how many.
int sl_cancel_pending(std::uint32_t mgmt_handle, std::uint32_t cmd_handle, bool any_command);

// Ends a pending command: releases its claim, its scratch buffer and the
// service's view of its section, and frees the record. Under the service lock.
void finish_command(sl_pending* p);

// The worker thread's loop: returns 0 after WM_QUIT.
int command_loop();
// Ends command_loop from another thread.
void command_loop_quit();
// Pausing holds the worker between messages; clients can still queue commands.
void sl_worker_pause(bool paused);
// True once the worker's queue exists.
bool command_loop_running();

// Steps.
int run_db_command(sl_pending& p);
int route_to_instrumentation(sl_pending& p);
int load_ci_library(sl_pending& p);
int attach_registered_ci(sl_pending& p);
int invoke_instrumentation(sl_pending& p);
int complete_command(sl_pending& p);
int deliver_indication(sl_pending& p);
int install_component(sl_pending& p);
int delete_component(sl_pending& p);

// Codes whose management handle dispatch does not verify (0x100, 0x400 to 0x403).
bool sl_handle_exempt(std::uint32_t code);


// Number of pending commands (for tests and the status line).
int sl_pending_count();
