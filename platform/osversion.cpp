/*
 * Reports either a fixed Windows 95 version or the running kernel's release under the NT family.
 * ZEL_PLATFORM picks the branch and is read again at each call.
 */
#include "platform/osversion.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os_error.h"

namespace {
bool emulate_95() {
    const char* p = std::getenv("ZEL_PLATFORM");
    return p && std::strcmp(p, "95") == 0;
}
}  // namespace

int os_get_version(os_version& out) {
    if (emulate_95()) {
        out.major = 4;
        out.minor = 0;
        out.build = 950;
        out.platform = OS_PLATFORM_WIN95;
        out.text = "Windows 95";
        return OS_OK;
    }
    utsname u{};
    if (::uname(&u) != 0) return os_fail(OS_E_SYSTEM, std::string("uname: ") + std::strerror(errno), errno);
    // "6.1.0-13-amd64": major.minor.build from the leading numbers.
    unsigned long parts[3] = {0, 0, 0};
    const char* p = u.release;
    for (int i = 0; i < 3 && *p; ++i) {
        char* end = nullptr;
        parts[i] = std::strtoul(p, &end, 10);
        // The number is stored before this test, so the last part needs no dot after it: "6.8-rc1"
        // gives 6 and 8, stops at '-' and leaves the build at 0.
        if (end == p || *end != '.') break;
        p = end + 1;
    }
    out.major = static_cast<std::uint32_t>(parts[0]);
    out.minor = static_cast<std::uint32_t>(parts[1]);
    out.build = static_cast<std::uint32_t>(parts[2]);
    out.platform = OS_PLATFORM_NT;
    out.text = u.release;
    return OS_OK;
}

bool os_is_nt() { return !emulate_95(); }
