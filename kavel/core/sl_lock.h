// The service lock: the one process-wide lock of Kavel. It guards the client
// list, the registration lists, the pending-command list and the
// instrumentation table. It is re-entrant for its owner, and the owner keeps a
// count of its holds so that the worker can drop every hold after a command
// step failed part-way (sl_unlock_all).
#pragma once

// Takes the lock (re-entrantly) and counts the hold.
void sl_lock();
// Drops one hold; a call without a hold is ignored.
void sl_unlock();
// Drops every hold the calling thread has; returns how many there were.
int sl_unlock_all();
// Holds the calling thread has now.
int sl_lock_holds();
// Called without a hold by a thread that does long work in steps under the lock
// (an install's commit): returns once nobody waits for the lock any more, or
// after `max_ms`, so that other clients' commands run between the steps.
void sl_lock_let_waiters_in(int max_ms);
// The bound long work in steps gives the waiters between two steps.
inline constexpr int SL_LOCK_YIELD_MS = 20;

// Scope guard for one hold.
class sl_lock_guard {
public:
    sl_lock_guard() { sl_lock(); }
    ~sl_lock_guard() { sl_unlock(); }
    sl_lock_guard(const sl_lock_guard&) = delete;
    sl_lock_guard& operator=(const sl_lock_guard&) = delete;
};
