// Time-outs measured on the monotonic clock (not a public header).
#pragma once

#include <time.h>

namespace plat_detail {

// Milliseconds left of a time-out of `timeout_ms` that started at `start`
// (CLOCK_MONOTONIC); 0 once it has passed, -1 for a time-out of -1 (none).
inline int remaining_ms(int timeout_ms, const timespec& start) {
    if (timeout_ms < 0) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    return spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
}

}  // namespace plat_detail
