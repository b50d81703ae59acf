// Log lines of the subagent transport (formats in snmp_comm_log.h).
#include "transport/comm/snmp_comm_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "transport/comm/snmp_comm_list.h"

namespace {

// Local time as "%2hu:%2hu:%2hu" (each field right-aligned in two characters).
void time_stamp(char (&out)[16]) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) {
        out[0] = '\0';
        return;
    }
    std::snprintf(out, sizeof out, "%2hu:%2hu:%2hu", static_cast<unsigned short>(tm.tm_hour),
                  static_cast<unsigned short>(tm.tm_min), static_cast<unsigned short>(tm.tm_sec));
}

}  // namespace

int snmp_comm_debug_mask() noexcept {
    return snmp_comm_globals().debug.load(std::memory_order_relaxed);
}

void snmp_comm_log_error(const char* module, int line, const char* func, int code) {
    if (!snmp_comm_debug_on(SNMP_COMM_DEBUG_ERROR)) return;
    char ts[16];
    time_stamp(ts);
    std::printf("[%s] %s (%d): %s() error=%d (%s)\n", ts, module, line, func, code,
                snmp_comm_error_text(code));
    std::fflush(stdout);
}

void snmp_comm_log_trace(int bit, const char* module, int line, const char* fmt, ...) {
    if (!snmp_comm_debug_on(bit)) return;
    char ts[16];
    time_stamp(ts);
    char pid[24];
    if (std::snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(getpid())) < 0)
        pid[0] = '\0';
    // The three pieces go out under one stdio lock so that lines of a waiting and a
    // sending thread do not interleave.
    flockfile(stdout);
    std::printf("[%s] (%s): ", ts, pid);
    std::printf("%s (%d) ", module, line);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    funlockfile(stdout);
}

void snmp_comm_log_syscall(const char* context) {
    int err = errno;
    if (!snmp_comm_debug_on(SNMP_COMM_DEBUG_ERROR)) return;
    char text[256];
    // GNU strerror_r returns the text (possibly not in `text`).
    const char* msg = strerror_r(err, text, sizeof text);
    std::fprintf(stderr, "%s: %s\n", context, msg);
    std::fflush(stderr);
    errno = err;
}
