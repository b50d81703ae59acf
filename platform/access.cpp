/*
 * Looks up group ids and group membership in the system's user database. Both functions use
 * reentrant calls that store their strings in a buffer owned by the caller, and double it on
 * ERANGE until it reaches 1 MiB. Any other failure counts as not found, so an error never grants
 * membership.
 */
#include "platform/access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Buffer size for the reentrant user-database calls, grown on ERANGE.
std::size_t first_buffer_size(int which) {
    long n = ::sysconf(which);
    // sysconf gives -1 when the system sets no limit, hence the fallback.
    return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

}  // namespace

std::optional<gid_t> os_group_id(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string n(name);
    std::vector<char> buf(first_buffer_size(_SC_GETGR_R_SIZE_MAX));
    for (;;) {
        group g{};
        group* found = nullptr;
        int rc = ::getgrnam_r(n.c_str(), &g, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An unknown group is not an error for getgrnam_r: it returns 0 and leaves the result
        // null.
        if (rc != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

bool os_user_in_group(uid_t uid, gid_t gid) {
    std::vector<char> buf(first_buffer_size(_SC_GETPW_R_SIZE_MAX));
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return false;
        break;
    }
    // The name used below points into buf, so buf must stay unchanged until the group list is
    // read.
    if (found->pw_gid == gid) return true;
    std::vector<gid_t> groups(32);
    for (;;) {
        int n = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            break;
        }
        // A failed call may report the count it needs in n. If that is no larger than the current
        // size, the size is doubled, 32 to 64, so that the loop advances.
        if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
        if (n > 65536) return false;
        groups.resize(static_cast<std::size_t>(n));
    }
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}
