// Operating-system version, in the terms the package's Windows code branches on.
//
// Linux counts as the NT family. ZEL_PLATFORM=95 in the environment makes the
// query report the Windows 95 family (4.0), so that those branches can be run.
#pragma once

#include <cstdint>
#include <string>

enum os_platform : std::uint32_t {
    OS_PLATFORM_WIN95 = 1,   // the Windows 95 family
    OS_PLATFORM_NT = 2,
};

struct os_version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t platform = OS_PLATFORM_NT;
    std::string text;        // kernel release (uname), or "Windows 95" when emulated
};

int os_get_version(os_version& out);

// True unless the Windows 95 family is reported.
bool os_is_nt();
