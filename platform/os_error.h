// Result codes of the platform layer and the detail of the last failure.
//
// Every platform function returns OS_OK (0) or one of the negative codes below.
// The detail (a system error text, the dlerror text, "file:line: what" for a
// malformed registry file) is kept per thread until the next failure, like the
// last-error value of the system the package was designed for.
#pragma once

#include <string>

enum os_status : int {
    OS_OK = 0,
    OS_E_INVALID = -1,     // bad argument (empty name, name too long, bad flags)
    OS_E_NOT_FOUND = -2,   // no such key, value, endpoint, thread queue, file or symbol
    OS_E_EXISTS = -3,      // the name is taken (endpoint bound, unit file present)
    OS_E_FULL = -4,        // the receiver's queue is full; nothing was sent
    OS_E_TOO_BIG = -5,     // more data or descriptors than the layer accepts
    OS_E_TIMEOUT = -6,     // nothing arrived within the time-out
    OS_E_MALFORMED = -7,   // a file or datagram does not parse
    OS_E_TYPE = -8,        // the value exists but has another type
    OS_E_SYSTEM = -9,      // a system call failed; os_last_errno() has errno
    OS_E_NO_MEMORY = -10,
    OS_E_ACCESS = -11,     // permission denied
    OS_E_CLOSED = -12,     // the object is closed or was never opened
};

// A short constant name for a code ("OS_E_NOT_FOUND"); "unknown" for others.
const char* os_status_name(int status);

// Text of the last failure on this thread (empty when none was recorded).
const std::string& os_last_error();

// errno of the last failing system call on this thread (0 when none).
int os_last_errno();

// Records a failure: sets the thread's detail text and errno, returns `status`
// so that callers can write `return os_fail(OS_E_SYSTEM, "bind", errno);`.
int os_fail(int status, std::string text, int err = 0);
