// The engine: pending commands and the worker thread that advances them.
//
// A command that does not finish on the channel thread becomes a pending
// command: a record on the pending list that the worker thread advances one
// step at a time. Each step runs with the service lock held and returns what
// the worker does next; re-posting puts the command behind every message
// already queued, so long commands share the worker in turns.
//
// The steps of a pending command (the step table is the routing file's; the
// numbers are its indexes). Letters on the arrows are what a step returned:
// A SL_STEP_AGAIN (re-posted, behind what is queued), C SL_STEP_COMPLETE,
// F SL_STEP_FINISH, W SL_STEP_WAIT.
//
//   queued by dispatch_command on the channel thread, or for an event block:
//
//     0x2nn, 0x3nn           0x100, 0x102          0x402, 0x403          1029
//          |                      |                     |                  |
//          v                      v                     v                  v
//   +--------------+  C   +--------------+     +----------------+  +--------------+
//   | 0 DB_COMMAND |----->|  5 COMPLETE  |     | 7 INSTALL      |  | 6 INDICATION |
//   +--------------+      +--------------+     | 8 DELETE       |  +--------------+
//     |   ^    ^  |              | F           +----------------+         | F
//     |   |    +--+ A            |                    | F (each posts       |
//     |   |  next record, entry  |                    |  its completion)    |
//     |   |  or row; a claim     v                    v                     v
//     |   |  held elsewhere    finish_command: the claim, the scratch buffer and the
//     |   |                    section are released and the record is freed
//     |   |
//     |   +-- the answer applied and more to do (instrumentation_response, on any
//     |       thread; the last entry, or an error status, goes to 5 instead)
//     | an instrumented value (sl_route_value)
//     v
//   +---------+ library  +----------------+       +----------+  W
//   | 1 ROUTE |--------->| 2 LOAD_LIBRARY |--+--->| 4 INVOKE |----> waits for the answer
//   +---------+          +----------------+  |    +----------+
//        |  interface    +----------------+  |
//        +-------------->| 3 ATTACH_CI    |--+
//                        +----------------+
//
// Steps 1 to 3 only choose the instrumentation entry and run in the same turn
// as step 4; an error in any of them sets the status and goes to 5 (C). A step
// that fails part-way (SL_STEP_FAULT) completes the command with 24581. A
// cancelled command is finished before its next step runs.
//
// Group commit. A step that changed the database (a set) calls
// sl_answer_after_commit and does not flush. When such a command reaches step 5
// it joins the commit group instead of running it:
//
//     step wrote ──C──> commit group ──(queue empty, 64 members, or the first
//                        waiting 2 ms)──> one flush: pages, one fdatasync
//                                          ├─ ok:     5 COMPLETE for each member
//                                          └─ failed: each answered 525, count 0
//
// Invariant: no member's completion is posted before a commit that began after
// its last write has succeeded; a failed commit answers every member with the
// failure. A failed commit (this one, an install's or a delete's) rolls the
// database back to its last commit (db_roll_back, at once or, while an install's
// commit is between its steps, at that install's own final commit: until then no
// commit succeeds), and every command whose changes waited in the cache then
// (the members of the group being formed, a set waiting for instrumentation) is
// answered 525 too when its turn comes, never success.
// The worker runs every step already queued before it commits, so the sets of
// clients that arrive together share one sync. The commit writes its pages under
// the service lock and syncs without it (db_commit_write, db_commit_sync): the
// channel thread keeps queueing commands meanwhile, and they form the next group.
#pragma once

#include <cstdint>

#include "kavel/channel/sl_channel.h"
#include "platform/bytes.h"
#include "protocol/block.h"

// The steps, as indexes of the step table.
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

struct sl_ci_request;

// What a step is given besides its command. Each field belongs to the steps
// named; the others leave it alone.
struct sl_step_arg {
    std::uint32_t row = 0;              // 0 of a row command: the row the answer is built from (0: none chosen)
    sl_ci_request* request = nullptr;   // 1 to 4: the instrumentation request being handed over
    std::uint32_t client = 0;           // 6, 7, 8: the process the block came from
};

inline constexpr std::uint32_t SL_PENDING_TAG = 99339933;
inline constexpr std::uint32_t SL_SCRATCH_CONFIRM = 2048;

struct sl_pending {
    sl_step_index step = STEP_DB_COMMAND;
    sl_cmd cmd;
    std::uint32_t command = 0;     // code when queued
    std::uint32_t claimed = 0;     // component id for 0x300 to 0x306
    std::uint32_t tag = SL_PENDING_TAG;
    std::uint8_t* scratch = nullptr;  // confirm buffer made when the block had none
    std::uint16_t cancelled = 0;
    sl_step_arg arg;
    std::uint32_t token = 0;       // lParam of message 1030
    std::uint32_t client_pid = 0;  // process the block came from
    std::uint32_t mgmt_handle = 0; // as the block had it when queued
    std::uint32_t cmd_handle = 0;
    bool holds_claim = false;      // this command took the claim of `claimed`
    bool answer_after_commit = false;  // changed the database: answered after the next commit
    bool commit_lost = false;      // its changes were rolled back (db_roll_back): answered 525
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

// Ends a step with `status` in the block: the command goes to its completion.
inline int sl_end_with(sl_pending& p, std::uint32_t status) {
    cb_put(p.cmd.block, CB_STATUS, status);
    return SL_STEP_COMPLETE;
}

// What the engine asks of the instrumentation layer, set by the frame's wiring.
struct sl_engine_hooks {
    void (*worker_started)() = nullptr;  // on the worker thread, before its first message
    void (*idle)() = nullptr;            // the worker's idle timer
    // Before queued commands are marked cancelled (locked): requests waiting
    // for instrumentation are ended first.
    void (*cancelling)(std::uint32_t mgmt_handle, std::uint32_t cmd_handle, bool any_command) = nullptr;
    void (*finishing)(const sl_pending* p) = nullptr;  // a pending command is about to be freed (locked)
};

// The step table (STEP_COUNT entries) and the hooks; set before the worker runs.
void sl_engine_set_steps(const sl_step_fn* table);
void sl_engine_set_hooks(const sl_engine_hooks& hooks);

// For a step that changed the database: the command's completion waits for the
// commit of its group (see above) instead of a flush of its own.
void sl_answer_after_commit(sl_pending& p);

// Runs the current step of `p` in place (under the service lock): for steps
// that hand on to the next one within the same turn.
int sl_run_step(sl_pending& p);

// Creates a pending command and posts it to the worker (message 1030). False
// when memory is short or the worker has no queue yet.
bool queue_command(sl_step_index step, const sl_cmd& cmd, sl_step_arg arg, std::uint32_t client_pid);

// On the calling thread, steps queued between these two are posted only by
// the second (which the channel calls once it has released the service lock).
void sl_hold_step_posts();
void sl_release_step_posts();

// Under the service lock: the pending command whose block is `block`, its step
// set to `step` with `arg`; null when none.
sl_pending* set_next_step(sl_step_index step, zel::bytes_view block, sl_step_arg arg);

// Re-posts a pending command to the worker with its current step and argument
// (under the service lock). False when the post failed.
bool sl_repost(sl_pending* p);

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

// Number of pending commands (for tests and the status line).
int sl_pending_count();
