#include "kavel/engine/sl_engine.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mifdb/mifdb.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "protocol/call.h"
#include "kavel/channel/sl_channel.h"
#include "protocol/block.h"
#include "kavel/core/sl_lock.h"
#include "kavel/core/sl_process.h"
#include "platform/eventlog.h"
#include "base/sl_chain.h"
#include "base/sl_object.h"

namespace {

// Set by the wiring before the worker runs.
const sl_step_fn* g_steps = nullptr;
sl_engine_hooks g_hooks;

// Guarded by the service lock.
sl_chain<sl_pending> g_pending;
std::uint32_t g_last_token = 0;

// The worker's queue: its thread id once command_loop runs, else 0.
std::atomic<pid_t> g_worker_tid{0};

inline constexpr std::uint32_t IDLE_TIMER_ID = 1;
inline constexpr std::uint32_t IDLE_TIMER_MS = 1500000;  // 25 minutes



sl_pending* find_pending_by_token(std::uint32_t token) {
    return g_pending.find([token](const sl_pending* p) { return p->token == token; });
}

std::uint32_t new_token() {
    for (;;) {
        if (++g_last_token == 0) continue;
        if (!find_pending_by_token(g_last_token)) return g_last_token;
    }
}

// Steps queued while the channel thread holds the service lock for a call are
// posted once it has let go: a worker woken at once would only wait for the
// lock (and, woken on the channel's processor, keep the holder off it).
thread_local bool t_holding_posts = false;
thread_local std::vector<std::uint32_t> t_held_posts;

bool post_step(sl_pending* p) {
    pid_t tid = g_worker_tid.load();
    if (tid == 0) return false;
    if (t_holding_posts) {
        t_held_posts.push_back(p->token);
        return true;
    }
    return mq_post_thread(os_process_id(), tid, SLM_STEP, 0, p->token) == OS_OK;
}

// Pause gate: pausing the service holds the worker between messages (never
// inside a step, so it never sits on the service lock).
std::mutex g_pause_mutex;
std::condition_variable g_pause_cv;
bool g_paused = false;

void wait_while_paused() {
    std::unique_lock<std::mutex> lk(g_pause_mutex);
    g_pause_cv.wait(lk, [] { return !g_paused; });
}

void run_one(sl_pending* p);

// The commit group (worker thread, under the service lock): tokens of commands
// whose changes wait in the page cache for one commit, in the order they joined.
using group_clock = std::chrono::steady_clock;
constexpr std::size_t kGroupMost = 64;
constexpr auto kGroupWait = std::chrono::milliseconds(2);
std::vector<std::uint32_t> g_group;
group_clock::time_point g_group_since;

void release_claim(sl_pending* p);

// The command's work on the database is done; only its answer waits. Its claim
// goes now, so that the next set of the same component (another client's) can run
// and join the same commit instead of waiting for this one's answer.
void join_group(sl_pending* p) {
    release_claim(p);
    if (g_group.empty()) g_group_since = group_clock::now();
    g_group.push_back(p->token);
}

bool group_due() {
    return g_group.size() >= kGroupMost || (!g_group.empty() && group_clock::now() - g_group_since >= kGroupWait);
}

void commit_group();

bool worker_paused() {
    std::lock_guard<std::mutex> lk(g_pause_mutex);
    return g_paused;
}

}  // namespace

void sl_answer_after_commit(sl_pending& p) { p.answer_after_commit = true; }

void sl_worker_pause(bool paused) {
    {
        std::lock_guard<std::mutex> lk(g_pause_mutex);
        g_paused = paused;
    }
    g_pause_cv.notify_all();
}

void sl_engine_set_steps(const sl_step_fn* table) { g_steps = table; }
void sl_engine_set_hooks(const sl_engine_hooks& hooks) { g_hooks = hooks; }

int sl_run_step(sl_pending& p) {
    if (!g_steps || p.step < 0 || p.step >= STEP_COUNT || !g_steps[p.step]) return SL_STEP_FAULT;
    return g_steps[p.step](p);
}

int sl_pending_count() {
    sl_lock_guard hold;
    return static_cast<int>(g_pending.size());
}

bool queue_command(sl_step_index step, const sl_cmd& cmd, sl_step_arg arg, std::uint32_t client_pid) {
    if (step < 0 || step >= STEP_COUNT) return false;
    sl_lock_guard hold;
    sl_pending* p = sl_new<sl_pending>();
    if (!p) return false;
    p->cmd = cmd;
    // A block without a confirm buffer gets a scratch one, so steps never have
    // to test for it. The block keeps the client's confirm length: the answer is
    // copied back into the client's memory by that length, and a client that sends
    // the same block again would have its library read and write past it.
    if (step != STEP_INDICATION && cmd.confirm.empty()) {
        p->scratch = static_cast<std::uint8_t*>(sl_alloc(SL_SCRATCH_CONFIRM));
        if (p->scratch) p->cmd.confirm = {p->scratch, SL_SCRATCH_CONFIRM};
    }
    p->step = step;
    p->command = cb_get(cmd.block, CB_COMMAND);
    p->arg = arg;
    p->client_pid = client_pid;
    p->mgmt_handle = cb_get(cmd.block, CB_MGMT_HANDLE);
    p->cmd_handle = cb_get(cmd.block, CB_CMD_HANDLE);
    if (sl_is_value_command(p->command) || sl_is_row_command(p->command)) {
        p->claimed = cb_get(cmd.block, RQ_VALUE_COMPONENT);
    }
    p->token = new_token();
    if (!post_step(p)) {
        sl_free(p->scratch);
        sl_delete(p);
        return false;
    }
    g_pending.push_front(p);
    return true;
}

bool sl_repost(sl_pending* p) {
    sl_lock_guard hold;
    return post_step(p);
}

namespace {
void complete_now(sl_pending* p, std::uint32_t status);
}  // namespace

void sl_hold_step_posts() { t_holding_posts = true; }

void sl_release_step_posts() {
    t_holding_posts = false;
    std::vector<std::uint32_t> tokens;
    tokens.swap(t_held_posts);
    for (std::uint32_t token : tokens) {
        pid_t tid = g_worker_tid.load();
        if (tid != 0 && mq_post_thread(os_process_id(), tid, SLM_STEP, 0, token) == OS_OK) continue;
        // Refused like a re-post: the client still hears of its command.
        sl_lock_guard hold;
        if (sl_pending* p = find_pending_by_token(token)) complete_now(p, SL_OUT_OF_MEMORY);
    }
}

sl_pending* set_next_step(sl_step_index step, zel::bytes_view block, sl_step_arg arg) {
    if (step < 0 || step >= STEP_COUNT) return nullptr;
    sl_lock_guard hold;
    sl_pending* p = g_pending.find([&](const sl_pending* q) { return q->cmd.block.data() == block.data(); });
    if (p) {
        p->step = step;
        p->arg = arg;
    }
    return p;
}

int sl_cancel_pending(std::uint32_t mgmt_handle, std::uint32_t cmd_handle, bool any_command) {
    sl_lock_guard hold;
    // Commands waiting for instrumentation are ended (and re-posted) first.
    if (g_hooks.cancelling) g_hooks.cancelling(mgmt_handle, cmd_handle, any_command);
    int n = 0;
    g_pending.each([&](sl_pending* p) {
        if (p->mgmt_handle != mgmt_handle) return;
        if (!any_command && p->cmd_handle != cmd_handle) return;
        if (p->command == CMD_CANCEL || p->command == CMD_UNREGISTER_MGMT || p->command == CMD_REGISTER_MGMT) return;
        p->cancelled = 1;
        ++n;
    });
    return n;
}

namespace {
// Under the service lock: `p` is done with its component.
void release_claim(sl_pending* p) {
    if (!p->holds_claim) return;
    p->holds_claim = false;
    // Another command of the same handle may still be working on the
    // component: the claim goes only with the last of them.
    const bool shared = g_pending.find([p](const sl_pending* q) {
        return q != p && q->holds_claim && q->claimed == p->claimed && q->mgmt_handle == p->mgmt_handle;
    });
    if (!shared) db_release_claim(p->claimed);
}
}  // namespace

void finish_command(sl_pending* p) {
    sl_lock_guard hold;
    release_claim(p);
    if (g_hooks.finishing) g_hooks.finishing(p);
    sl_free(p->scratch);
    p->scratch = nullptr;
    if (p->cmd.view) {
        release_call_section(p->cmd.view);
        p->cmd = {};
    }
    g_pending.unlink(p);
    sl_delete(p);
}

namespace {

// The worker's own queue refused a re-post: the client still hears of the
// command, at once and with `status` when one is given.
void complete_now(sl_pending* p, std::uint32_t status) {
    if (status) cb_put(p->cmd.block, CB_STATUS, status);
    p->step = STEP_COMPLETE;
    sl_run_step(*p);
    finish_command(p);
}

// Runs one step of `p`. Called with the service lock held; returns with every
// hold of this thread released.
void run_one(sl_pending* p) {
    if (p->cancelled) {
        finish_command(p);
        sl_unlock_all();
        return;
    }
    if (p->cmd.block.empty()) {
        sl_unlock_all();
        return;
    }
    if (p->answer_after_commit && p->step == STEP_COMPLETE) {
        // Completed by another way (an instrumentation answer): the answer still
        // waits for the commit.
        join_group(p);
        sl_unlock_all();
        return;
    }

    int result = sl_run_step(*p);
    if (result == SL_STEP_FAULT) {
        // Drop every hold the step may have left behind, then tell the client.
        sl_unlock_all();
        sl_lock();
        cb_put(p->cmd.block, CB_STATUS, SL_FAULT);
        result = SL_STEP_COMPLETE;
    }
    switch (result) {
    case SL_STEP_COMPLETE:
        p->step = STEP_COMPLETE;
        if (p->answer_after_commit) join_group(p);
        else if (!post_step(p)) complete_now(p, 0);
        break;
    case SL_STEP_AGAIN:
        if (!post_step(p)) complete_now(p, SL_OUT_OF_MEMORY);
        break;
    case SL_STEP_WAIT: break;
    default: finish_command(p); break;
    }
    sl_unlock_all();
}

// The database went back to its last commit (mifdb calls this under the service
// lock, from whichever thread's commit failed): every command whose changes were
// in the cache lost them. They are answered 525 when they complete: the members of
// the group (also those that joined while the failed commit synced) and a set
// whose entries wait for instrumentation.
void changes_rolled_back(const char* path, const char* what, int reopen_rc) {
    g_pending.each([](sl_pending* p) {
        if (p->answer_after_commit) p->commit_lost = true;
    });
    std::string text = std::string("Kavel: a commit of the MIF database ") + path + " failed (" + what + "); ";
    text += reopen_rc == DB_OK ? "the database was rolled back to its last commit, and every change since was answered as failed"
                               : "rolling back, the database could not be opened again; every later command fails until the service is restarted";
    evlog_report(SL_SERVICE_NAME, reopen_rc == DB_OK ? EVLOG_WARNING : EVLOG_ERROR, 0, {std::string_view(text)});
}

// One flush for every change of the group, then the members' answers: all of
// them succeed, or each is told of the failure (none of its entries counted).
void commit_group() {
    if (g_group.empty()) return;
    sl_lock();
    pf_commit c;
    int rc = db_commit_write(&c);
    std::vector<std::uint32_t> group;
    group.swap(g_group);
    sl_unlock_all();
    // The sync without the service lock: the channel thread goes on taking
    // commands meanwhile (they form the next group); no page reaches the file
    // before the commit has ended (the page layer holds such writes back).
    if (rc == DB_OK) rc = db_commit_sync(c);
    const bool ok = rc == DB_OK;
    sl_lock();
    // Nothing of the failed commit may reach the file later, nor be read from the
    // cache: back to the last commit (unless an install is between its steps; its
    // own commit then fails and does it).
    if (!ok) db_roll_back();
    for (std::uint32_t token : group) {
        sl_pending* p = find_pending_by_token(token);
        if (!p || p->tag != SL_PENDING_TAG) continue;
        p->answer_after_commit = false;
        if (!ok || p->commit_lost) {
            cb_put(p->cmd.block, CB_STATUS, SL_CANNOT_WRITE);
            cb_put(p->cmd.block, CB_CONFIRM_COUNT, 0);
        }
        if (p->cancelled) finish_command(p);
        else complete_now(p, 0);
    }
    sl_unlock_all();
}

}  // namespace

int command_loop() {
    mq_queue q;
    if (mq_open(q) != OS_OK) return SL_OUT_OF_MEMORY;
    mq_set_timer(q, IDLE_TIMER_ID, IDLE_TIMER_MS);
    g_worker_tid.store(os_thread_id());
    db_set_roll_back_hook(changes_rolled_back);
    if (g_hooks.worker_started) g_hooks.worker_started();

    mq_message m;
    for (;;) {
        // While a group waits, only look: once nothing more is queued it commits.
        int r = mq_get(q, m, g_group.empty() ? -1 : 0);
        if (r == 0) break;
        if (r < 0) {
            commit_group();  // nothing more queued (or the queue failed): the group waits no longer
            continue;
        }
        if (group_due() || (!g_group.empty() && worker_paused())) commit_group();
        wait_while_paused();
        if (m.message == WM_TIMER) {
            if (g_hooks.idle) g_hooks.idle();
            continue;
        }
        if (m.message != SLM_STEP || !m.from_own_process) continue;
        sl_lock();
        sl_pending* p = find_pending_by_token(static_cast<std::uint32_t>(m.lparam));
        if (!p || p->tag != SL_PENDING_TAG) {
            sl_unlock_all();
            continue;
        }
        run_one(p);
    }
    // Stopping: the waiting answers go out (or their failure) before the worker ends.
    commit_group();
    db_set_roll_back_hook(nullptr);
    g_worker_tid.store(0);
    mq_close(q);
    return 0;
}

void command_loop_quit() {
    pid_t tid = g_worker_tid.load();
    if (tid) mq_post_thread(getpid(), tid, WM_QUIT, 0, 0);
}

bool command_loop_running() { return g_worker_tid.load() != 0; }

sl_pending* sl_pending_of_view(const sl_view* view) {
    if (!view) return nullptr;
    sl_lock_guard hold;
    return g_pending.find([view](const sl_pending* p) { return p->cmd.view == view; });
}
