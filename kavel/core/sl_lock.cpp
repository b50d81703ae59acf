#include "kavel/core/sl_lock.h"

#include <mutex>

namespace {
std::recursive_mutex g_service_lock;
// Holds of the current thread; only the owner ever reads or writes its own count.
thread_local int t_holds = 0;
}  // namespace

void sl_lock() {
    g_service_lock.lock();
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
