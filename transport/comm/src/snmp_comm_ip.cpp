// IP transport: TCP listeners, TCP connections (length-framed or plain) and UDP
// endpoints over BSD sockets, and the one wait that covers every IP handle.
#include "transport/comm/snmp_comm_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/unique_fd.h"
#include "transport/comm/snmp_comm_list.h"
#include "transport/comm/snmp_comm_log.h"
#include "transport/comm/snmp_comm_shm.h"

namespace {

// Turns address records into bound sockets, files them in the handle lists and moves data over
// them. Create and connect meet in make_ip_handle, which resolves names and converts to network
// byte order, then run a set-up function that ends in register_socket. Until that point a
// unique_fd closes the socket on failure; afterwards the list element owns it. A wait polls one
// handle or the whole set, picks one ready handle, and then accepts, reads a datagram, frame or
// stream chunk, or passes over to shared memory. The host name and primary address are looked up
// on demand and kept in g_ip.
constexpr const char* MOD = SNMP_COMM_MOD_IP;
constexpr const char* AWAIT_FN = "await_snmp_communication_data_ip";

// Values kept for the process, each with a flag that says whether it has been stored, because 0 or
// an empty name could also be a result.
struct ip_state {
    bool sockets_started = false;
    bool have_host_name = false;
    // Room for 256 characters and the terminator.
    char host_name[257] = {};
    bool have_primary = false;
    std::uint32_t primary = 0;
};
ip_state g_ip;


using clock = std::chrono::steady_clock;

// recv/send that resume after a signal: Windows sockets have no EINTR, and a
// signal handler in the program must not look like a broken connection.
ssize_t recv_retry(int fd, void* p, std::size_t n) {
    for (;;) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}
ssize_t send_retry(int fd, const void* p, std::size_t n) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away gives an error, not SIGPIPE.
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Looks the name up in the system's services database for "tcp" or "udp". The reentrant call works
// in a local buffer instead of static storage shared with other threads. The result must not go
// through htons again: port 161 is already stored as the bytes 00 A1.
std::optional<std::uint16_t> service_port(const std::string& name, const char* proto) {
    servent se{};
    servent* res = nullptr;
    char buf[1024];
    // A name that is not found can come back as return value 0 with a null result, so both are
    // tested.
    if (getservbyname_r(name.c_str(), proto, &se, buf, sizeof buf, &res) != 0 || res == nullptr)
        return std::nullopt;
    return static_cast<std::uint16_t>(res->s_port);  // already in network byte order
}

// Call it directly after the failing call, since the log line takes its reason from errno.
void syscall_failed(const char* fn, const char* call) {
    char ctx[96];
    std::snprintf(ctx, sizeof ctx, "%s(), %s()", fn, call);
    snmp_comm_log_syscall(ctx);
}

// Socket, optional address reuse, bind, and (for port 0) the chosen port. Writes the
// bound line. On failure the socket is closed and an invalid descriptor returned.
unique_fd open_bound_socket(snmp_comm_addr& a, int type, const char* fn, bool may_reuse) {
    // SOCK_CLOEXEC keeps the socket out of programs this process starts; an inherited copy would
    // hold the port open after a close here.
    unique_fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) {
        syscall_failed(fn, "socket");
        return unique_fd();
    }
    // Must come before bind() to have an effect on it. Of the three set-up functions, the
    // listener's passes may_reuse as true.
    if (may_reuse && (a.flags & SNMP_COMM_FLAG_REUSEADDR) != 0) {
        int one = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            syscall_failed(fn, "setsockopt");  // not fatal
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port and address are already in network byte order here, converted by make_ip_handle.
    sa.sin_port = a.local_port;
    sa.sin_addr.s_addr = a.local_addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        syscall_failed(fn, "bind");
        return unique_fd();
    }
    // Zero reads the same in both byte orders, so the test holds after htons. The system has
    // chosen a port by now, and getsockname is the way to learn it.
    if (a.local_port == 0) {
        sockaddr_in got{};
        socklen_t len = sizeof got;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &len) != 0) {
            syscall_failed(fn, "getsockname");
            return unique_fd();
        }
        a.local_port = got.sin_port;
        // A socket bound to every interface reports address 0; the primary address is recorded
        // instead, so the element carries an address that names this machine.
        a.local_addr = got.sin_addr.s_addr != 0 ? got.sin_addr.s_addr : snmp_comm_primary_address();
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_INFO, MOD, "IP: Bound fd %d to port %u\n", fd.get(),
                    static_cast<unsigned>(ntohs(a.local_port)));
    return fd;
}

// Hands the socket to the address copy and files the element in the class's list.
snmp_comm_handle register_socket(snmp_comm_addr&& a, unique_fd& fd, std::uint32_t cls) {
    // The record gets the number while fd still owns the socket, so a failure below leaves closing
    // to the caller's unique_fd. The class must match the socket's kind, since waits and closes
    // choose their code by it.
    a.socket = fd.get();
    comm_addr_elem* elem = new_comm_addr_elem(std::move(a), cls, nullptr);
    if (elem == nullptr) return SNMP_COMM_NO_HANDLE;
    snmp_comm_handle h = add_comm_addr_elem(snmp_comm_list_for_class(cls), elem);
    if (h == SNMP_COMM_NO_HANDLE) {
        // Takes the number out of the element before it is freed, because fd still owns the
        // descriptor and will close it.
        elem->addr.socket = -1;
        free_comm_addr_elem(elem);
        return SNMP_COMM_NO_HANDLE;
    }
    // From here the list element is the owner, and close_snmp_communication_handle_ip ends the
    // socket.
    fd.release();
    return h;
}

// Does no lookup: names were resolved in make_ip_handle, and both values are copied as they stand
// in network byte order.
int solve_destination_address(const snmp_comm_addr& a, sockaddr_in* sa) {
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    if (a.domain != SNMP_COMM_DOMAIN_TCP && a.domain != SNMP_COMM_DOMAIN_UDP) {
        SNMP_COMM_ERROR(MOD, "solve_destination_address", SNMP_COMM_DOMAIN_NOT_SUPPORTED);
        return SNMP_COMM_DOMAIN_NOT_SUPPORTED;
    }
    sa->sin_port = a.remote_port;
    sa->sin_addr.s_addr = a.remote_addr;
    return SNMP_COMM_OK;
}

// The socket is not connected even when a destination is named. The peer stays in the record,
// where the send reads it and receive_datagram compares senders with it.
snmp_comm_handle setup_udp_port(snmp_comm_addr&& a) {
    unique_fd fd = open_bound_socket(a, SOCK_DGRAM, "setup_udp_port", false);
    if (!fd) return SNMP_COMM_NO_HANDLE;
    return register_socket(std::move(a), fd, SNMP_COMM_CLASS_UDP);
}

// The element is filed after listen() succeeds, so a listener found in the list can already take
// connections. At an earlier failure fd closes the socket.
snmp_comm_handle setup_tcp_server_port(snmp_comm_addr&& a) {
    unique_fd fd = open_bound_socket(a, SOCK_STREAM, "setup_tcp_server_port", true);
    if (!fd) return SNMP_COMM_NO_HANDLE;
    if (::listen(fd.get(), 5) != 0) {
        syscall_failed("setup_tcp_server_port", "listen");
        return SNMP_COMM_NO_HANDLE;
    }
    return register_socket(std::move(a), fd, SNMP_COMM_CLASS_TCP_LISTEN);
}

// connect() that a signal interrupted goes on in the background: wait for its end.
int connect_retry(int fd, const sockaddr_in& sa) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
    // Other failures return at once with errno untouched, which the caller's log line needs.
    if (errno != EINTR) return -1;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, -1);
    while (r < 0 && errno == EINTR);
    // Writable means the attempt has ended, not that it worked. SO_ERROR holds the outcome, for
    // example ECONNREFUSED, and it is copied to errno so the caller logs it like a direct failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Binds before connecting, so a record can fix the local port; with port 0 the system picks one
// and the element records it. The connect blocks until it succeeds or fails.
snmp_comm_handle setup_tcp_client_port(snmp_comm_addr&& a) {
    unique_fd fd = open_bound_socket(a, SOCK_STREAM, "setup_tcp_client_port", false);
    if (!fd) return SNMP_COMM_NO_HANDLE;
    sockaddr_in sa{};
    if (solve_destination_address(a, &sa) != SNMP_COMM_OK) return SNMP_COMM_NO_HANDLE;
    if (connect_retry(fd.get(), sa) != 0) {
        snmp_comm_log_syscall("setup_tcp_client_port(), connect()\n");
        return SNMP_COMM_NO_HANDLE;
    }
    return register_socket(std::move(a), fd, SNMP_COMM_CLASS_TCP_CONN);
}

// Create and connect share everything but the socket set-up.
int make_ip_handle(const snmp_comm_addr* addr, snmp_comm_handle* handle, bool passive) {
    const char* fn = passive ? "create_snmp_communication_handle_ip"
                             : "connect_snmp_communication_handle_ip";
    if (int rc = snmp_comm_init_ip(); rc != SNMP_COMM_OK) return rc;
    const bool tcp = addr->domain == SNMP_COMM_DOMAIN_TCP;
    // Work goes on in a copy: the caller's record keeps its host-order numbers and can be used
    // again, while the converted copy moves into the element.
    snmp_comm_addr a = *addr;

    // A service name that is found wins over the number and is already in network order. If it is
    // not found, local_port serves as the fallback and is converted, unless it is 0xFFFF, which
    // means there is none and ends the call.
    if (!a.local_service.empty()) {
        if (auto port = service_port(a.local_service, tcp ? "tcp" : "udp")) {
            a.local_port = *port;
        } else if (a.local_port == 0xFFFF) {
            SNMP_COMM_ERROR(MOD, fn, SNMP_COMM_UNDEFINED_ERROR);
            return SNMP_COMM_UNDEFINED_ERROR;
        } else {
            a.local_port = htons(a.local_port);
        }
    } else if (a.local_port != 0xFFFF) {
        a.local_port = htons(a.local_port);
    }
    // A resolved host is already in network order, whereas the numeric field is in host order and
    // needs htonl: 0x7F000001 becomes the bytes 7F 00 00 01.
    if (!a.local_host.empty())
        a.local_addr = snmp_comm_resolve_host(a.local_host).value_or(INADDR_NONE);
    else
        a.local_addr = htonl(a.local_addr);
    a.local_host_addr = snmp_comm_primary_address();
    a.local_host_name = get_local_host_address().value_or(std::string());

    // The remote port is converted just for a named host. Without a name, remote_port and
    // remote_addr pass through unchanged, so they must already be in network byte order.
    if (!a.remote_host.empty()) {
        if (a.remote_port == 0xFFFF) {
            SNMP_COMM_ERROR(MOD, fn, SNMP_COMM_UNDEFINED_ERROR);
            return SNMP_COMM_UNDEFINED_ERROR;
        }
        a.remote_port = htons(a.remote_port);
        // A name that does not resolve is refused here rather than turned into
        // 255.255.255.255 (the broadcast address) as a plain inet_addr would.
        auto remote = snmp_comm_resolve_host(a.remote_host);
        if (!remote) {
            SNMP_COMM_ERROR(MOD, fn, SNMP_COMM_UNDEFINED_ERROR);
            return SNMP_COMM_UNDEFINED_ERROR;
        }
        a.remote_addr = *remote;
    }

    // The passive flag matters for TCP alone; create and connect give the same kind of UDP
    // endpoint.
    snmp_comm_handle h;
    if (!tcp)
        h = setup_udp_port(std::move(a));
    else if (passive)
        h = setup_tcp_server_port(std::move(a));
    else
        h = setup_tcp_client_port(std::move(a));
    *handle = h;
    // Set-up failures share one code, so a refused TCP connect also comes back as
    // SNMP_COMM_NO_PORT_AVAILABLE; the system's reason is in the log. By now *handle has been set
    // to SNMP_COMM_NO_HANDLE, unlike after the earlier returns, which leave it alone.
    return h == SNMP_COMM_NO_HANDLE ? SNMP_COMM_NO_PORT_AVAILABLE : SNMP_COMM_OK;
}

// ---- waiting ----

bool ready(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

// Milliseconds left until the deadline (-1 without one), clamped for poll().
int remaining_ms(const std::optional<clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounded up, because poll() counts whole milliseconds: with 1.4 ms left it waits 2, where
    // rounding down to 1 would report the timeout early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
    // A passed deadline still gives one poll with 0, so a wait with timeout 0 finds data that is
    // already there.
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for the handle (0: every IP handle and every queue this process owns) to
// become readable and picks the ready handle: listeners first, then UDP endpoints,
// then connections, each in handle order, then the queues.
int snmp_comm_await_ip_event(snmp_comm_handle* handle, const std::optional<clock::time_point>& deadline,
                             comm_addr_elem** out) {
    // Up to 16 descriptors are kept on the stack, which spares small waits an allocation. fds and
    // elems point at whichever storage is in use.
    constexpr std::size_t kInline = 16;
    pollfd inline_fds[kInline];
    comm_addr_elem* inline_elems[kInline];
    std::vector<pollfd> heap_fds;
    std::vector<comm_addr_elem*> heap_elems;
    std::size_t n = 0;
    pollfd* fds = inline_fds;
    comm_addr_elem** elems = inline_elems;

    // Keeps the two arrays parallel, so index i in elems names the owner of index i in fds. The
    // 17th entry arrives with n at 16: the 16 inline entries are copied once and it is appended.
    // The pointers are taken again after each append because a growing vector may move its
    // storage.
    auto add = [&](comm_addr_elem* e, int fd) {
        if (n == kInline) {  // more than fit inline: move everything to the heap
            heap_fds.assign(inline_fds, inline_fds + n);
            heap_elems.assign(inline_elems, inline_elems + n);
        }
        if (n >= kInline) {
            heap_fds.push_back(pollfd{fd, POLLIN, 0});
            heap_elems.push_back(e);
            fds = heap_fds.data();
            elems = heap_elems.data();
        } else {
            inline_fds[n] = pollfd{fd, POLLIN, 0};
            inline_elems[n] = e;
        }
        ++n;
    };

    const std::uint32_t cls = snmp_comm_handle_class(*handle);
    if (*handle == SNMP_COMM_ANY_IP_HANDLE) {
        for (snmp_comm_list_id id : {SNMP_COMM_LIST_TCP_LISTEN, SNMP_COMM_LIST_UDP, SNMP_COMM_LIST_TCP_CONN})
            for (comm_addr_elem* e = snmp_comm_list(id)->first; e != nullptr; e = e->next) add(e, e->addr.socket);
        // The queues this process owns join the same wait (their bells and the
        // watches of their peers), after every IP handle.
        std::vector<snmp_comm_shm_wait> shm;
        // Entries carry the queue-owning handle, and it is looked up so that a ringing bell leads
        // back to an element just as a ready socket does.
        snmp_comm_shm_wait_list(shm);
        for (const snmp_comm_shm_wait& w : shm)
            add(find_comm_addr_elem(snmp_comm_list(SNMP_COMM_LIST_SHM), w.handle), w.fd);
    } else if (cls == SNMP_COMM_CLASS_TCP_LISTEN || cls == SNMP_COMM_CLASS_TCP_CONN ||
               cls == SNMP_COMM_CLASS_UDP) {
        comm_addr_elem* e = find_comm_addr_elem(snmp_comm_list_for_class(cls), *handle);
        if (e == nullptr) {
            SNMP_COMM_ERROR(MOD, "snmp_comm_await_ip_event", SNMP_COMM_INVALID_HANDLE);
            return SNMP_COMM_INVALID_HANDLE;
        }
        add(e, e->addr.socket);
    } else {
        SNMP_COMM_ERROR(MOD, "snmp_comm_await_ip_event", SNMP_COMM_DOMAIN_UNKNOWN);
        return SNMP_COMM_DOMAIN_UNKNOWN;
    }
    if (n == 0) {
        // Nothing to wait on: refused at once, as an empty socket set is.
        errno = EINVAL;
        snmp_comm_log_syscall("snmp_comm_await_ip_event(), select()");
        return SNMP_COMM_IO_ERROR;
    }

    int r;
    for (;;) {
        // The time left is worked out again on each pass, so signals that interrupt the poll do
        // not lengthen the wait.
        r = ::poll(fds, n, remaining_ms(deadline));
        if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) {
        snmp_comm_log_syscall("snmp_comm_await_ip_event(), select()");
        return SNMP_COMM_IO_ERROR;
    }
    if (r == 0) {
        SNMP_COMM_ERROR(MOD, "snmp_comm_await_ip_event", SNMP_COMM_TIMEOUT);
        return SNMP_COMM_TIMEOUT;
    }

    // query_snmp_selected_handle
    for (std::size_t i = 0; i < n; ++i) {
        // The first match wins, so the order of adding sets the priority. Other ready handles lose
        // nothing: poll() reports a state, and their data is still pending at the next wait.
        // Hang-ups and errors count as ready so that the following read can report them.
        if (ready(fds[i].revents)) {
            *handle = elems[i]->handle;
            *out = elems[i];
            return SNMP_COMM_OK;
        }
    }
    // A positive poll result without one of the tested events ends here instead of guessing a
    // handle.
    SNMP_COMM_ERROR(MOD, "query_snmp_selected_handle", SNMP_COMM_UNDEFINED_ERROR);
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: unexpected selected file descriptor\n");
    return SNMP_COMM_UNDEFINED_ERROR;
}

// ---- receiving ----

int accept_connection(snmp_comm_handle* handle, comm_addr_elem* listener) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int raw;
    // The new descriptor gets the close-on-exec flag in the same step, which leaves no gap in
    // which another thread could start a program that inherits it.
    do raw = ::accept4(listener->addr.socket, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        syscall_failed(AWAIT_FN, "accept");
        return SNMP_COMM_IO_ERROR;
    }
    unique_fd fd(raw);
    // The listener may be bound to every interface; the accepted socket knows the local address
    // this peer actually reached.
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
        syscall_failed(AWAIT_FN, "getsockname");
        return SNMP_COMM_IO_ERROR;
    }
    snmp_comm_addr a;
    // The defaults go in first, since this call would overwrite the fields and clear the low flag
    // bits set below.
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.parent = listener->handle;
    a.local_port = local.sin_port;
    a.local_addr = local.sin_addr.s_addr;
    a.remote_port = peer.sin_port;
    a.remote_addr = peer.sin_addr.s_addr;
    // The connection inherits framing from its listener, and that flag later chooses between
    // receive_frame and receive_stream.
    a.flags |= listener->addr.flags & SNMP_COMM_FLAG_FRAMED;
    snmp_comm_handle h = register_socket(std::move(a), fd, SNMP_COMM_CLASS_TCP_CONN);
    if (h == SNMP_COMM_NO_HANDLE) return SNMP_COMM_UNDEFINED_ERROR;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    // raw is logged because fd gave the descriptor up in register_socket.
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_INFO, MOD, "IP: Accepted new connection, fd=%d from %s port %u\n",
                    raw, dotted, static_cast<unsigned>(ntohs(peer.sin_port)));
    *handle = h;
    // No payload has been read, so *length stays 0. The caller now holds the new connection's
    // handle, and its first data comes with a later wait.
    return SNMP_COMM_EVENT_ACCEPTED;
}

constexpr int DATAGRAM_NOT_FROM_PEER = 1000;  // internal: discard and wait again

// recvfrom takes the datagram off the queue before the sender is checked, so a stranger's datagram
// is consumed and its bytes may be in buf although *length stays 0. A datagram longer than bufsize
// is cut to fit.
int receive_datagram(comm_addr_elem* e, unsigned char* buf, int bufsize, int* length) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n;
    do n = ::recvfrom(e->addr.socket, buf, static_cast<std::size_t>(bufsize), 0,
                      reinterpret_cast<sockaddr*>(&from), &flen);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        syscall_failed(AWAIT_FN, "recvfrom");
        return SNMP_COMM_IO_ERROR;
    }
    // An endpoint made for a named destination takes answers from that peer only;
    // anyone else could otherwise feed it replies and redirect its next send.
    if (!e->addr.remote_host.empty() &&
        (from.sin_addr.s_addr != e->addr.remote_addr || from.sin_port != e->addr.remote_port))
        return DATAGRAM_NOT_FROM_PEER;
    // An empty datagram is legal in UDP and does not mean the peer has gone; it is reported as
    // SNMP_COMM_EOF and leaves the stored destination as it was.
    if (n == 0) return SNMP_COMM_EOF;
    // Kept in network order, as the send needs it. For a named peer the check above has already
    // shown the values to be equal.
    e->addr.remote_port = from.sin_port;  // the next send answers the sender
    e->addr.remote_addr = from.sin_addr.s_addr;
    *length = static_cast<int>(n);
    return SNMP_COMM_EVENT_DATA;
}

// Reports the close and nothing more: the descriptor stays open and the handle stays listed until
// the program closes the handle. The flag picks between two fixed wordings of the line.
int connection_closed(int fd, bool comma = true) {
    if (comma)
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_ERROR, MOD, "Connection closed, fd is %d\n", fd);
    else
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_ERROR, MOD, "Connection closed fd is %d\n", fd);
    return SNMP_COMM_EVENT_CLOSED;
}

// Reads exactly `want` bytes: 0 done, 2 peer closed, -7 failure.
int read_full(int fd, unsigned char* p, std::size_t want, bool comma) {
    // A stream may deliver less than asked, for example 40 of 100 bytes and then 60, so it loops
    // until the count is met. With want at 0 it returns 0 without a recv, which lets an empty
    // frame through.
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = recv_retry(fd, p + got, want - got);
        if (r < 0) {
            syscall_failed(AWAIT_FN, "recv");
            return SNMP_COMM_IO_ERROR;
        }
        if (r == 0) return connection_closed(fd, comma);
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

// Reads one frame: two length bytes, high byte first, then that many bytes of payload. The length
// bytes stay in the buffer and count in *length, so 00 05 with five bytes gives 7. Send expects
// the same layout.
int receive_frame(comm_addr_elem* e, unsigned char* buf, int bufsize, int* length) {
    const int fd = e->addr.socket;
    if (bufsize < 2) {  // not even room for the length bytes
        SNMP_COMM_ERROR(MOD, AWAIT_FN, SNMP_COMM_INVALID_LENGTH);
        return SNMP_COMM_INVALID_LENGTH;
    }
    // The two length bytes may arrive in two pieces: a stream keeps no boundaries.
    std::size_t got = 0;
    while (got < 2) {
        ssize_t r = recv_retry(fd, buf + got, 2 - got);
        // A reset between frames is treated as an ordinary close; once the payload has begun,
        // read_full reports it as an I/O error.
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return connection_closed(fd);
        if (r < 0) {
            syscall_failed(AWAIT_FN, "recv");
            return SNMP_COMM_IO_ERROR;
        }
        got += static_cast<std::size_t>(r);
    }
    // Unsigned: lengths of 0x8000 and more are ordinary frames, not negative ones.
    const std::size_t frame = *zel::get_be16(zel::bytes_view(buf, 2), 0);
    // With a 100-byte buffer and a frame of 300, room is 98 and part is 98. The other 202 bytes
    // are read and dropped below, and the result is SNMP_COMM_PACKET_TOO_LARGE with *length at
    // 100.
    const std::size_t room = static_cast<std::size_t>(bufsize) - 2;
    const std::size_t part = frame <= room ? frame : room;
    if (int rc = read_full(fd, buf + 2, part, true); rc != 0) return rc;
    if (part == frame) {
        *length = static_cast<int>(frame + 2);
        return SNMP_COMM_EVENT_DATA;
    }
    // Too large for the caller: drop the rest so the next wait starts at the next frame.
    unsigned char scratch[4096];
    // The remainder goes in pieces of at most 4096 bytes; 9000 left takes reads of 4096, 4096 and
    // 808. Leaving it unread would make the next wait take payload for length bytes.
    for (std::size_t rest = frame - part; rest > 0;) {
        std::size_t chunk = rest < sizeof scratch ? rest : sizeof scratch;
        if (int rc = read_full(fd, scratch, chunk, false); rc != 0) return rc;
        rest -= chunk;
    }
    *length = bufsize;
    // The buffer holds the start of the frame, and the connection remains usable.
    return SNMP_COMM_PACKET_TOO_LARGE;
}

// One recv gives whatever has arrived, which may be part of a message or several, so the caller
// must find the boundaries. The buffer needs room for at least one byte, since a result of 0 is
// taken as the peer's close.
int receive_stream(comm_addr_elem* e, unsigned char* buf, int bufsize, int* length) {
    ssize_t r = recv_retry(e->addr.socket, buf, static_cast<std::size_t>(bufsize));
    if (r < 0) {
        syscall_failed(AWAIT_FN, "recv");
        return SNMP_COMM_IO_ERROR;
    }
    if (r == 0) return connection_closed(e->addr.socket);
    *length = static_cast<int>(r);
    return SNMP_COMM_EVENT_DATA;
}

}  // namespace

int snmp_comm_init_ip() {
    // BSD sockets need no start-up; the flag keeps the once-per-process contract.
    g_ip.sockets_started = true;
    return SNMP_COMM_OK;
}

std::optional<std::string> get_local_host_address() {
    if (!g_ip.have_host_name) {
        if (::gethostname(g_ip.host_name, sizeof g_ip.host_name - 1) != 0) {
            snmp_comm_log_syscall("get_local_host_address() error:");
            return std::nullopt;
        }
        // gethostname may leave a cut-off name without a terminator, so the last byte is set by
        // hand.
        g_ip.host_name[sizeof g_ip.host_name - 1] = '\0';
        g_ip.have_host_name = true;
    }
    return std::string(g_ip.host_name);
}

std::uint32_t snmp_comm_primary_address() {
    if (!g_ip.have_primary) {
        auto name = get_local_host_address();
        // Without a host name nothing is stored, and the next call tries again. If the name is
        // read but does not resolve, 0 is stored and later calls return it without another lookup.
        if (!name) return 0;
        g_ip.primary = snmp_comm_resolve_host(*name).value_or(0);
        g_ip.have_primary = true;
    }
    return g_ip.primary;
}

std::optional<std::uint32_t> snmp_comm_resolve_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
        // The address is copied out before the result list that holds it is freed. The cast relies
        // on the AF_INET hint, which limits results to sockaddr_in.
        std::uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(res);
        return a;
    }
    in_addr dotted{};
    if (::inet_aton(host.c_str(), &dotted) != 0) return dotted.s_addr;
    return std::nullopt;
}

int create_snmp_communication_handle_ip(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    return make_ip_handle(addr, handle, true);
}

int connect_snmp_communication_handle_ip(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    return make_ip_handle(addr, handle, false);
}

int snmp_comm_adopt_tcp_socket(int fd, std::uint32_t flags, snmp_comm_handle* handle) {
    snmp_comm_addr a;
    // Needs the TCP domain started. This runs before owned takes the descriptor, so on failure the
    // caller still has its socket.
    if (int rc = init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a); rc != SNMP_COMM_OK) return rc;
    // Of the caller's flags just the framing bit is taken over; the others are dropped.
    a.flags |= flags & SNMP_COMM_FLAG_FRAMED;
    unique_fd owned(fd);
    snmp_comm_handle h = register_socket(std::move(a), owned, SNMP_COMM_CLASS_TCP_CONN);
    if (h == SNMP_COMM_NO_HANDLE) {
        owned.release();  // the caller keeps its socket when no handle was made
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    *handle = h;
    return SNMP_COMM_OK;
}

int close_snmp_communication_handle_ip(snmp_comm_addr* addr) {
    if (addr->domain != SNMP_COMM_DOMAIN_TCP && addr->domain != SNMP_COMM_DOMAIN_UDP) {
        SNMP_COMM_ERROR(MOD, "close_snmp_communication_handle_ip", SNMP_COMM_DOMAIN_UNKNOWN);
        return SNMP_COMM_DOMAIN_UNKNOWN;
    }
    if (addr->socket >= 0) ::close(addr->socket);
    // Marks the record as having no socket, so a second call skips close() and cannot hit a
    // descriptor number the system has since reused.
    addr->socket = -1;
    return SNMP_COMM_OK;
}

// TCP sends go out in full or fail; UDP sends one datagram to the stored peer. For a framed
// connection the data must already start with its two length bytes, because none are added here.
int send_snmp_communication_data_ip(snmp_comm_addr* addr, const unsigned char* data, int length) {
    constexpr const char* fn = "send_snmp_communication_data_ip";
    if (addr == nullptr) {
        SNMP_COMM_ERROR(MOD, fn, SNMP_COMM_INVALID_HANDLE);
        return SNMP_COMM_INVALID_HANDLE;
    }
    if (length < 0 || (data == nullptr && length > 0)) {
        SNMP_COMM_ERROR(MOD, fn, SNMP_COMM_INVALID_LENGTH);
        return SNMP_COMM_INVALID_LENGTH;
    }
    const std::size_t len = static_cast<std::size_t>(length);
    if (addr->domain == SNMP_COMM_DOMAIN_TCP) {
        std::size_t frame = len;
        if ((addr->flags & SNMP_COMM_FLAG_FRAMED) != 0) {
            // The frame is what its own length field says; it must lie in the data.
            auto field = zel::get_be16(zel::bytes_view(data, len), 0);
            // The field is missing when there are fewer than two bytes. With 10 bytes of data, a
            // field of 8 fits since 8 + 2 = 10, while 9 needs 11 and is refused. Bytes beyond the
            // frame are not sent.
            if (!field || *field + std::size_t{2} > len) {
                SNMP_COMM_ERROR(MOD, fn, SNMP_COMM_INVALID_LENGTH);
                return SNMP_COMM_INVALID_LENGTH;
            }
            frame = *field + std::size_t{2};
        }
        // send() may take part of the data, so the rest follows until the frame is out. An empty
        // unframed send makes no system call and succeeds.
        for (std::size_t sent = 0; sent < frame;) {
            ssize_t r = send_retry(addr->socket, data + sent, frame - sent);
            // A result of 0 counts as failure too, as the loop would otherwise make no progress.
            if (r <= 0) {
                snmp_comm_log_syscall("send_snmp_communication_data_ip(), sendto()\n");
                return SNMP_COMM_IO_ERROR;
            }
            sent += static_cast<std::size_t>(r);
        }
        return SNMP_COMM_OK;
    }
    if (addr->domain == SNMP_COMM_DOMAIN_UDP) {
        // An endpoint without a destination cannot send until receive_datagram has stored a
        // sender's port and address.
        if (addr->remote_port == 0xFFFF) {
            SNMP_COMM_ERROR(MOD, fn, SNMP_COMM_NO_DESTINATION);
            return SNMP_COMM_NO_DESTINATION;
        }
        sockaddr_in sa{};
        solve_destination_address(*addr, &sa);
        ssize_t r;
        // A datagram is sent whole or not at all, so there is no loop for a remainder, just a
        // repeat after a signal.
        do r = ::sendto(addr->socket, data, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            snmp_comm_log_syscall("send_snmp_communication_data_ip(), sendto()\n");
            return SNMP_COMM_IO_ERROR;
        }
        return SNMP_COMM_OK;
    }
    return SNMP_COMM_DOMAIN_UNKNOWN;
}

int await_snmp_communication_data_ip(snmp_comm_handle* handle, int timeout, unsigned char* buffer,
                                     int* length) {
    // *length comes in as the buffer size and goes out as the byte count, so the size is saved
    // before it is cleared.
    const int bufsize = *length;
    *length = 0;
    if (timeout < -1) {
        SNMP_COMM_ERROR(MOD, "snmp_comm_await_ip_event", SNMP_COMM_INVALID_TIMEOUT);
        return SNMP_COMM_INVALID_TIMEOUT;
    }
    std::optional<clock::time_point> deadline;
    // The timeout is in seconds and becomes one fixed end time, which the passes of the loop
    // share: if a stranger's datagram is dropped 2 s into a 5 s wait, 3 s remain. The steady clock
    // is not moved by changes of the system time. At -1 no deadline is set.
    if (timeout >= 0) deadline = clock::now() + std::chrono::seconds(timeout);
    // The wait overwrites *handle with the one that was ready. Restoring it on each pass keeps a
    // repeated wait on everything the caller asked for, instead of just the handle that woke it.
    const snmp_comm_handle asked = *handle;
    for (;;) {
        *handle = asked;
        comm_addr_elem* e = nullptr;
        int rc = snmp_comm_await_ip_event(handle, deadline, &e);
        if (rc < 0) return rc;
        // Goes by the class of the ready handle, which after a wait on the whole set can differ
        // from the value asked for.
        switch (snmp_comm_handle_class(*handle)) {
            case SNMP_COMM_CLASS_TCP_LISTEN: return accept_connection(handle, e);
            case SNMP_COMM_CLASS_UDP:
                rc = receive_datagram(e, buffer, bufsize, length);
                if (rc == DATAGRAM_NOT_FROM_PEER) continue;
                return rc;
            case SNMP_COMM_CLASS_TCP_CONN:
                return (e->addr.flags & SNMP_COMM_FLAG_FRAMED) != 0
                           ? receive_frame(e, buffer, bufsize, length)
                           : receive_stream(e, buffer, bufsize, length);
            // Happens just in a wait on the whole set, because snmp_comm_await_ip_event refuses a
            // single shared-memory handle.
            case SNMP_COMM_CLASS_SHM: {
                // A queue rang: take what it holds in listen mode, without waiting.
                *handle |= SNMP_COMM_SHM_LISTEN_BIT;
                *length = bufsize;
                // *length was set back to the buffer size above because it was cleared at the
                // start. Timeout 0 keeps this call from blocking, so an empty queue leads back to
                // the common wait with its own deadline.
                rc = await_snmp_communication_data_shm(handle, 0, buffer, length);
                if (rc == SNMP_COMM_TIMEOUT) continue;   // rang for an entry another wait took
                return rc;
            }
            default:
                SNMP_COMM_ERROR(MOD, AWAIT_FN, SNMP_COMM_DOMAIN_UNKNOWN);
                return SNMP_COMM_DOMAIN_UNKNOWN;
        }
    }
}
