#include "kavel/core/sl_access.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "kavel/core/sl_process.h"
#include "platform/access.h"
#include "platform/registry.h"
#include "protocol/codes.h"

namespace {

std::string g_admin_group = SL_ADMIN_GROUP_DEFAULT;

// Membership answers per uid. The user database may be slow (NSS, LDAP), and a
// component interface answers many requests: a short life keeps a removed
// member from changing for long without asking on every message.
constexpr auto CACHE_LIFE = std::chrono::seconds(5);
struct verdict {
    bool may = false;
    std::chrono::steady_clock::time_point at;
};
std::mutex g_cache_mutex;
std::unordered_map<uid_t, verdict> g_cache;

bool ask_user_database(uid_t uid) {
    std::optional<gid_t> gid = os_group_id(g_admin_group);
    return gid && os_user_in_group(uid, *gid);
}

}  // namespace

void sl_access_load() {
    std::string v;
    if (reg_get_string(SL_PARAMETERS_KEY, SL_ADMIN_GROUP_VALUE, v) == 0 && !v.empty()) g_admin_group = v;
    std::lock_guard<std::mutex> hold(g_cache_mutex);
    g_cache.clear();
}

const std::string& sl_admin_group() { return g_admin_group; }

bool sl_is_changing_command(std::uint32_t code) {
    switch (code) {
    case CMD_SET_ATTRIBUTE:
    case CMD_RESERVE_ATTRIBUTE:
    case CMD_RELEASE_ATTRIBUTE:
    case CMD_REGISTER_CI:
    case CMD_INSTALL_COMPONENT:
    case CMD_DELETE_COMPONENT: return true;
    default: return false;
    }
}

bool sl_may_change(uid_t uid) {
    if (uid == 0 || uid == ::geteuid()) return true;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(g_cache_mutex);
        auto it = g_cache.find(uid);
        if (it != g_cache.end() && now - it->second.at < CACHE_LIFE) return it->second.may;
    }
    const bool may = ask_user_database(uid);
    std::lock_guard<std::mutex> hold(g_cache_mutex);
    g_cache[uid] = verdict{may, now};
    return may;
}
