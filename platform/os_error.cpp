/*
 * Names status codes and holds one failure record per thread, a text plus an errno, which os_fail
 * alone writes.
 */
#include "platform/os_error.h"

namespace {
thread_local std::string t_error_text;
thread_local int t_errno = 0;
}  // namespace

const char* os_status_name(int status) {
    switch (status) {
    case OS_OK: return "OS_OK";
    case OS_E_INVALID: return "OS_E_INVALID";
    case OS_E_NOT_FOUND: return "OS_E_NOT_FOUND";
    case OS_E_EXISTS: return "OS_E_EXISTS";
    case OS_E_FULL: return "OS_E_FULL";
    case OS_E_TOO_BIG: return "OS_E_TOO_BIG";
    case OS_E_TIMEOUT: return "OS_E_TIMEOUT";
    case OS_E_MALFORMED: return "OS_E_MALFORMED";
    case OS_E_TYPE: return "OS_E_TYPE";
    case OS_E_SYSTEM: return "OS_E_SYSTEM";
    case OS_E_NO_MEMORY: return "OS_E_NO_MEMORY";
    case OS_E_ACCESS: return "OS_E_ACCESS";
    case OS_E_CLOSED: return "OS_E_CLOSED";
    }
    return "unknown";
}

// Refers to the thread's live string: its next os_fail changes the text.
const std::string& os_last_error() { return t_error_text; }

int os_last_errno() { return t_errno; }

// Replaces both parts together, so an omitted `err` clears the errno of an earlier failure.
int os_fail(int status, std::string text, int err) {
    t_error_text = std::move(text);
    t_errno = err;
    return status;
}
