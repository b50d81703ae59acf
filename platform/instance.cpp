/*
 * Takes a single-instance lock by binding an abstract socket; the open descriptor is the lock, and
 * a failed acquire leaves the caller's lock object as it was.
 */
#include "platform/instance.h"

#include <string>

#include "platform/internal/unix_socket.h"
#include "platform/os_error.h"

int os_instance_acquire(std::string_view name, os_instance_lock& out) {
    if (name.empty()) return os_fail(OS_E_INVALID, "instance lock needs a name");
    unique_fd s;
    int rc = plat_detail::bind_abstract("zel/i/" + plat_detail::escape_part(name, false), false, s);
    if (rc != OS_OK) return rc;
    out.sock = std::move(s);
    return OS_OK;
}

void os_instance_release(os_instance_lock& lock) { lock.sock.reset(); }
