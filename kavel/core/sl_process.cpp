/*
 * Defines the service's global state, joins paths onto the DMI directory and keeps a mutex-guarded
 * install record whose updates trigger the registered refresher.
 */
#include "kavel/core/sl_process.h"

#include <atomic>
#include <ctime>
#include <mutex>

service_state g_service;
sl_process_record* g_process = nullptr;
std::string g_dmi_path;

std::string sl_dmi_join(std::string_view rel) {
    if (g_dmi_path.empty()) return std::string(rel);
    std::string out = g_dmi_path;
    // Adds a slash only where missing: "/a" and "/a/" both turn "x" into "/a/x".
    if (out.back() != '/') out += '/';
    out += rel;
    return out;
}

namespace {
std::mutex g_activity_mutex;
sl_activity g_activity;
std::atomic<void (*)()> g_refresh{nullptr};
}  // namespace

void sl_activity_install(bool running, std::uint32_t client) {
    {
        std::lock_guard lk(g_activity_mutex);
        g_activity.install_running = running;
        g_activity.install_client = running ? client : 0;
        g_activity.install_started = running ? static_cast<std::uint32_t>(std::time(nullptr)) : 0;
    }
    // Called after the mutex is released, since a refresher that calls sl_activity_now would
    // otherwise deadlock.
    if (auto refresh = g_refresh.load()) refresh();
}

sl_activity sl_activity_now() {
    std::lock_guard lk(g_activity_mutex);
    return g_activity;
}

void sl_set_status_refresher(void (*refresh)()) { g_refresh.store(refresh); }
