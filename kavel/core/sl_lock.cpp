#include "kavel/core/sl_lock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {
std::recursive_mutex g_service_lock;
// Holds of the current thread; only the owner ever reads or writes its own count.
thread_local int t_holds = 0;
// Threads blocked in sl_lock right now.
std::atomic<int> g_waiting{0};
}  // namespace

void sl_lock() {
    if (!g_service_lock.try_lock()) {
        g_waiting.fetch_add(1, std::memory_order_relaxed);
        g_service_lock.lock();
        g_waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    ++t_holds;
}

void sl_unlock() {
    if (t_holds <= 0) return;
    --t_holds;
    g_service_lock.unlock();
}

int sl_unlock_all() {
    int n = t_holds;
    while (t_holds > 0) sl_unlock();
    return n;
}

int sl_lock_holds() { return t_holds; }

void sl_lock_let_waiters_in(int max_ms) {
    // A mutex is no queue: a thread that unlocks and locks again at once mostly
    // wins. Waiting here until nobody waits gives each waiter of the moment its
    // turn (a waiter that comes back at once may still lose the next round).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (g_waiting.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}
