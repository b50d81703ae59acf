/*
 * Builds, binds and probes AF_UNIX datagram endpoints and turns errno into the layer's codes.
 * bind_endpoint and endpoint_exists look at the first byte: a '/' takes the file-system route,
 * anything else goes to the abstract functions. Each route fills an address first, then gets a
 * socket from dgram_socket and binds or connects it. A new socket stays in a local unique_fd until
 * every step has succeeded, so a failing call closes it and leaves the caller's descriptor
 * unchanged.
 */
#include "platform/internal/unix_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace plat_detail {

bool abstract_addr(std::string_view name, sockaddr_un& addr, socklen_t& len) {
    if (name.empty() || name.size() > ABSTRACT_NAME_MAX) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The name starts at the second byte; the first stays 0 from the memset, which is what marks
    // the address as abstract.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // In an abstract address every counted byte belongs to the name, so the length must stop right
    // after it. The name "zel/i/a" has 7 bytes and gives the offset of sun_path plus 8.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

int dgram_socket(bool passcred, unique_fd& out) {
    unique_fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return os_fail(OS_E_SYSTEM, std::string("socket: ") + std::strerror(errno), errno);
    if (passcred) {
        int on = 1;
        if (::setsockopt(s.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
            return os_fail(OS_E_SYSTEM, std::string("SO_PASSCRED: ") + std::strerror(errno), errno);
    }
    out = std::move(s);
    return OS_OK;
}

int bind_abstract(std::string_view name, bool passcred, unique_fd& out) {
    sockaddr_un addr;
    socklen_t len;
    if (!abstract_addr(name, addr, len))
        return os_fail(OS_E_INVALID, "endpoint name empty or longer than " +
                                         std::to_string(ABSTRACT_NAME_MAX) + " bytes");
    unique_fd s;
    if (int rc = dgram_socket(passcred, s); rc != OS_OK) return rc;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // Saved at once, because building the message strings may change errno.
        int err = errno;
        if (err == EADDRINUSE)
            return os_fail(OS_E_EXISTS, "endpoint \"" + std::string(name) + "\" exists", err);
        return os_fail(OS_E_SYSTEM, "bind \"" + std::string(name) + "\": " + std::strerror(err), err);
    }
    out = std::move(s);
    return OS_OK;
}

int abstract_exists(std::string_view name) {
    sockaddr_un addr;
    socklen_t len;
    if (!abstract_addr(name, addr, len)) return os_fail(OS_E_INVALID, "endpoint name too long");
    unique_fd s;
    if (int rc = dgram_socket(false, s); rc != OS_OK) return rc;
    // Connecting a datagram socket sends nothing to the peer; it only succeeds when a socket is
    // bound at that address, which makes it a harmless probe.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return OS_OK;
    int err = errno;
    if (err == ECONNREFUSED || err == ENOENT)
        return os_fail(OS_E_NOT_FOUND, "no endpoint \"" + std::string(name) + "\"", err);
    return os_fail(OS_E_SYSTEM, "connect \"" + std::string(name) + "\": " + std::strerror(err), err);
}

bool path_addr(std::string_view path, sockaddr_un& addr, socklen_t& len) {
    // A path as long as sun_path is refused too, since one byte must remain for the terminating
    // NUL. bind_endpoint depends on this when it hands sun_path to chmod and unlink as a C string.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Here the extra byte is the NUL after the path, not one before it as in an abstract address.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

bool endpoint_addr(std::string_view endpoint, sockaddr_un& addr, socklen_t& len) {
    return is_path_endpoint(endpoint) ? path_addr(endpoint, addr, len) : abstract_addr(endpoint, addr, len);
}

int bind_endpoint(std::string_view endpoint, bool passcred, unsigned mode, unique_fd& out) {
    if (!is_path_endpoint(endpoint)) return bind_abstract(endpoint, passcred, out);
    sockaddr_un addr;
    socklen_t len;
    if (!path_addr(endpoint, addr, len))
        return os_fail(OS_E_INVALID, "endpoint path empty or longer than " +
                                         std::to_string(sizeof addr.sun_path - 1) + " bytes: " + std::string(endpoint));
    unique_fd s;
    if (int rc = dgram_socket(passcred, s); rc != OS_OK) return rc;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        const std::string p(endpoint);
        if (err == EADDRINUSE) return os_fail(OS_E_EXISTS, "endpoint \"" + p + "\" exists", err);
        if (err == EACCES || err == EPERM) return os_fail(OS_E_ACCESS, "bind \"" + p + "\": " + std::strerror(err), err);
        if (err == ENOENT) return os_fail(OS_E_NOT_FOUND, "bind \"" + p + "\": directory missing", err);
        return os_fail(OS_E_SYSTEM, "bind \"" + p + "\": " + std::strerror(err), err);
    }
    if (::chmod(addr.sun_path, mode) != 0) {
        // bind has already created the file and closing the socket does not remove it, so it is
        // unlinked here; otherwise the next bind to this path would report that it exists. errno
        // is saved first because unlink may change it.
        int err = errno;
        ::unlink(addr.sun_path);
        return os_fail(OS_E_SYSTEM, "chmod \"" + std::string(endpoint) + "\": " + std::strerror(err), err);
    }
    out = std::move(s);
    return OS_OK;
}

int endpoint_exists(std::string_view endpoint) {
    if (!is_path_endpoint(endpoint)) return abstract_exists(endpoint);
    sockaddr_un addr;
    socklen_t len;
    if (!path_addr(endpoint, addr, len)) return os_fail(OS_E_INVALID, "endpoint path too long");
    unique_fd s;
    if (int rc = dgram_socket(false, s); rc != OS_OK) return rc;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return OS_OK;
    // connect reports a missing peer with the same errno values as a send: ENOENT when there is no
    // file, ECONNREFUSED when the file has no socket behind it. Both become OS_E_NOT_FOUND, and
    // EACCES becomes OS_E_ACCESS.
    return send_fail(errno, endpoint);
}

// '%' is escaped as well, so with lower false two different parts never give the same result:
// "a/b" becomes "a%2Fb", while "a%2Fb" becomes "a%252Fb". With lower true, only ASCII letters are
// folded, and the hex digits stay upper case.
std::string escape_part(std::string_view part, bool lower) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(part.size());
    // The unsigned type keeps both hex indexes within 0 to 15 for bytes above 127; byte 0xE9 gives
    // 14 and 9, hence "%E9".
    for (unsigned char c : part) {
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == ' ' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The error comes in by value, so the string copy below cannot disturb it. The original errno is
// recorded beside the layer code.
int send_fail(int err, std::string_view target) {
    std::string t(target);
    switch (err) {
    case ECONNREFUSED:
    case ENOENT:
        return os_fail(OS_E_NOT_FOUND, "no endpoint \"" + t + "\"", err);
    case EAGAIN:
        return os_fail(OS_E_FULL, "queue of \"" + t + "\" is full", err);
    case EMSGSIZE:
        return os_fail(OS_E_TOO_BIG, "message too large for \"" + t + "\"", err);
    case ENOBUFS:
    case ENOMEM:
        return os_fail(OS_E_NO_MEMORY, "no buffer space sending to \"" + t + "\"", err);
    case EPERM:
    case EACCES:
        return os_fail(OS_E_ACCESS, "sending to \"" + t + "\": " + std::strerror(err), err);
    }
    return os_fail(OS_E_SYSTEM, "sending to \"" + t + "\": " + std::strerror(err), err);
}

bool set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    // Nothing is written when the flag is already there; otherwise the other status flags are read
    // and written back unchanged.
    if (fl & O_NONBLOCK) return true;
    return ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool set_blocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    return (fl & O_NONBLOCK) == 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

}  // namespace plat_detail
