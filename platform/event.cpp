#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/internal/time_left.h"
#include "platform/internal/unix_socket.h"
#include "platform/os_error.h"
#include "platform/rundir.h"

namespace {

// A descriptor received from another process may be anything; writing to a
// pipe or file in its place could block or corrupt it, so only eventfds are set.
bool is_eventfd(int fd) {
    char path[32];
    char target[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

int check_eventfd(int fd) {
    if (fd < 0 || !is_eventfd(fd)) return os_fail(OS_E_INVALID, "descriptor " + std::to_string(fd) + " is not an event");
    if (!plat_detail::set_nonblocking(fd)) return os_fail(OS_E_SYSTEM, "fcntl O_NONBLOCK", errno);
    return OS_OK;
}

// Waits until `fd` is readable. OS_OK, OS_E_TIMEOUT or OS_E_SYSTEM.
int poll_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return OS_OK;
        if (n == 0) return OS_E_TIMEOUT;
        if (errno != EINTR) return os_fail(OS_E_SYSTEM, std::string("poll: ") + std::strerror(errno), errno);
    }
}

}  // namespace

int ev_create(bool manual_reset, bool initially_set, ev_event& out) {
    unique_fd fd(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return os_fail(OS_E_SYSTEM, std::string("eventfd: ") + std::strerror(errno), errno);
    out.fd = std::move(fd);
    out.manual_reset = manual_reset;
    return OS_OK;
}

ev_event ev_adopt(unique_fd fd, bool manual_reset) {
    ev_event ev;
    ev.fd = std::move(fd);
    ev.manual_reset = manual_reset;
    return ev;
}

int ev_set(int fd) {
    if (int rc = check_eventfd(fd); rc != OS_OK) return rc;
    std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) == sizeof one) return OS_OK;
    // EAGAIN: the counter is at its ceiling, so the event is set already.
    if (errno == EAGAIN) return OS_OK;
    return os_fail(OS_E_SYSTEM, std::string("eventfd write: ") + std::strerror(errno), errno);
}

int ev_reset(int fd) {
    if (int rc = check_eventfd(fd); rc != OS_OK) return rc;
    std::uint64_t v;
    if (::read(fd, &v, sizeof v) == sizeof v || errno == EAGAIN) return OS_OK;
    return os_fail(OS_E_SYSTEM, std::string("eventfd read: ") + std::strerror(errno), errno);
}

int ev_wait(const ev_event& ev, int timeout_ms) {
    if (int rc = check_eventfd(ev.fd.get()); rc != OS_OK) return rc;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (int rc = poll_readable(ev.fd.get(), plat_detail::remaining_ms(timeout_ms, start)); rc != OS_OK) return rc;
        if (ev.manual_reset) return OS_OK;
        // Automatic reset: whoever reads the counter owns this setting; a
        // waiter that loses the race goes back to waiting.
        std::uint64_t v;
        if (::read(ev.fd.get(), &v, sizeof v) == sizeof v) return OS_OK;
        if (errno != EAGAIN && errno != EINTR)
            return os_fail(OS_E_SYSTEM, std::string("eventfd read: ") + std::strerror(errno), errno);
        if (timeout_ms >= 0 && plat_detail::remaining_ms(timeout_ms, start) == 0) return OS_E_TIMEOUT;
    }
}

// ---- Named event ----

namespace {
std::string named_event_endpoint(std::string_view name) {
    return os_runtime_dir() + "/e@" + plat_detail::escape_part(name, false);
}
}  // namespace

int ev_named_create(std::string_view name, ev_named& out) {
    if (name.empty()) return os_fail(OS_E_INVALID, "named event needs a name");
    unique_fd s;
    std::string ep = named_event_endpoint(name);
    // Who may set it is decided by the runtime directory's mode.
    if (int rc = plat_detail::bind_endpoint(ep, false, 0666, s); rc != OS_OK) return rc;
    out.sock = std::move(s);
    out.name = std::string(name);
    out.endpoint = std::move(ep);
    return OS_OK;
}

int ev_named_set(std::string_view name) {
    if (name.empty()) return os_fail(OS_E_INVALID, "named event needs a name");
    std::string ep = named_event_endpoint(name);
    sockaddr_un addr;
    socklen_t len;
    if (!plat_detail::path_addr(ep, addr, len)) return os_fail(OS_E_INVALID, "named event name too long");
    unique_fd s;
    if (int rc = plat_detail::dgram_socket(false, s); rc != OS_OK) return rc;
    const char one = 1;
    if (::sendto(s.get(), &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) == 1)
        return OS_OK;
    // A full queue means datagrams are waiting: the event is set already.
    if (errno == EAGAIN) return OS_OK;
    return plat_detail::send_fail(errno, ep);
}

int ev_named_reset(ev_named& ev) {
    if (!ev.sock) return os_fail(OS_E_CLOSED, "named event not open");
    char buf[64];
    while (::recv(ev.sock.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    if (errno == EAGAIN) return OS_OK;
    return os_fail(OS_E_SYSTEM, std::string("recv: ") + std::strerror(errno), errno);
}

int ev_named_wait(const ev_named& ev, int timeout_ms) {
    if (!ev.sock) return os_fail(OS_E_CLOSED, "named event not open");
    return poll_readable(ev.sock.get(), timeout_ms);
}
