// AF_UNIX datagram sockets shared by the message queues, the named event and
// the single-instance lock (not a public header). An endpoint is either a
// path in the file system (it begins with '/') or a name in the abstract
// namespace (anything else).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace plat_detail {

// Longest abstract name (sun_path minus the leading NUL).
inline constexpr std::size_t ABSTRACT_NAME_MAX = sizeof(sockaddr_un::sun_path) - 1;

// Fills an abstract address for `name`; false when the name is empty or too long.
bool abstract_addr(std::string_view name, sockaddr_un& addr, socklen_t& len);

// A non-blocking, close-on-exec datagram socket, optionally with SO_PASSCRED.
int dgram_socket(bool passcred, unique_fd& out);

// A datagram socket bound to the abstract name; OS_E_EXISTS when taken.
int bind_abstract(std::string_view name, bool passcred, unique_fd& out);

// OS_OK when something is bound at the abstract name, else OS_E_NOT_FOUND.
int abstract_exists(std::string_view name);

// Fills a file-system address; false when the path is empty or too long.
bool path_addr(std::string_view path, sockaddr_un& addr, socklen_t& len);
// The address of an endpoint of either kind.
bool endpoint_addr(std::string_view endpoint, sockaddr_un& addr, socklen_t& len);
inline bool is_path_endpoint(std::string_view endpoint) { return !endpoint.empty() && endpoint[0] == '/'; }

// A datagram socket bound to the endpoint; OS_E_EXISTS when taken. A path
// gets `mode` once bound (bind itself follows the umask).
int bind_endpoint(std::string_view endpoint, bool passcred, unsigned mode, unique_fd& out);

// OS_OK when something is bound at the endpoint, OS_E_NOT_FOUND when not,
// OS_E_ACCESS when this process may not reach it.
int endpoint_exists(std::string_view endpoint);

// Escapes a name part so that '/' separates parts unambiguously and the name
// stays printable: bytes other than [A-Za-z0-9._ -] become %XX.
std::string escape_part(std::string_view part, bool lower);

// Maps errno of a failed send to a layer code (with the text recorded).
int send_fail(int err, std::string_view target);

// Sets O_NONBLOCK on a descriptor (shared with every holder of it).
bool set_nonblocking(int fd);
// Clears O_NONBLOCK.
bool set_blocking(int fd);

}  // namespace plat_detail
