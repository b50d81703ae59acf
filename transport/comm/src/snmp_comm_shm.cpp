// Shared-memory connections over the message queues (protocol in snmp_comm_shm.h).
#include "transport/comm/snmp_comm_shm.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "transport/comm/snmp_comm_list.h"
#include "transport/comm/snmp_comm_log.h"
#include "transport/ipc/snmp_mp_shm.h"

namespace {

// Moves SNMP data between processes by placing each payload in a shared-memory segment and
// queueing a small message that describes it. One element owns a message queue; connections opened
// from it or accepted on it are further elements that share this queue and are told apart by the
// destination handle at the start of a message. A connect request and its accept exchange handles
// and process ids, and after that data and close messages are checked against the recorded peer.
// The connected flag ties the rest together: it decides whether a peer's end is watched for and
// whether closing sends a close request.
constexpr const char* MOD = SNMP_COMM_MOD_SHM;
using clock = std::chrono::steady_clock;

int g_connect_timeout_ms = SHM_CONNECT_TIMEOUT_MS;

comm_addr_list* shm_list() { return snmp_comm_list(SNMP_COMM_LIST_SHM); }
std::uint32_t own_pid() { return snmp_mp_own_pid(); }

// A pidfd of the peer, readable once it has ended; none where the kernel has no pidfds.
unique_fd watch_process(std::uint32_t pid) {
    // The id goes to the kernel as a signed pid_t, so 0 and values above INT_MAX are turned away
    // before the cast.
    if (pid == 0 || pid > INT_MAX) return {};
    return unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

// Polls with a zero timeout and so never blocks. Without a watch the answer is false: such a peer
// counts as running until it sends a close request.
bool ended(const unique_fd& watch) {
    if (!watch) return false;
    pollfd p{watch.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The flag lives in an atomic word that may carry other bits, so it is tested and changed by mask
// and not by assignment.
bool connected(const snmp_comm_shm_data& d) { return (d.flags.load() & SHM_FLAG_CONNECTED) != 0; }
void set_connected(snmp_comm_shm_data& d, bool on) {
    if (on) d.flags.fetch_or(SHM_FLAG_CONNECTED);
    else d.flags.fetch_and(~SHM_FLAG_CONNECTED);
}

// Writes the start common to all messages: destination handle at offset 0, type at offset 4. The
// whole buffer is zeroed first, so bytes a message type does not fill go out as 0 and not as stack
// contents.
void put_header(zel::bytes_mut m, std::uint32_t dest, std::uint8_t type) {
    std::fill(m.begin(), m.end(), std::uint8_t{0});
    zel::put_le32(m, 0, dest);
    zel::put_u8(m, 4, type);
}

// Request and accept share one layout: the sender's handle at 8, its process id at 12, its queue
// descriptor from 16 and a reserved word at 32. accept_connection and process_connect_accept_msg
// read these same offsets, so a change here must be made there too.
void put_connect(zel::bytes_mut m, std::uint8_t type, std::uint32_t dest, std::uint32_t sender,
                 const snmp_comm_shm_data& d) {
    put_header(m, dest, type);
    zel::put_le32(m, 8, sender);
    zel::put_le32(m, 12, own_pid());
    snmp_mp_put_queue_desc(m, 16, d.own);
    zel::put_le32(m, 32, d.own_reserved);
}

// Unlinks and frees a connection's element; `h` is its handle once it was added.
void drop_connection(comm_addr_elem* e, snmp_comm_handle h) {
    if (h != SNMP_COMM_NO_HANDLE) remove_comm_addr_elem(shm_list(), h);
    else free_comm_addr_elem(e);
}

// The destination is SNMP_COMM_NO_HANDLE because the peer has no handle for this connection yet; a
// listening wait takes that value as the sign of a new connection. The element's own handle
// travels along so that the accept can be addressed to it.
int send_connect_request(comm_addr_elem* c) {
    std::uint8_t m[SHM_CONNECT_MSG_SIZE];
    put_connect(m, SHM_CONNECT_REQUEST, SNMP_COMM_NO_HANDLE, c->handle, *c->shm);
    return snmp_mp_send_msg(&c->shm->peer, m, sizeof m);
}

int process_connect_accept_msg(zel::bytes_view m, std::uint32_t sender, snmp_comm_shm_data* d) {
    const std::uint8_t type = zel::get_u8(m, 4).value_or(0);
    // The size is checked together with the type because the reads below dereference their results
    // without a further test.
    if (type != SHM_CONNECT_ACCEPT || m.size() < SHM_CONNECT_MSG_SIZE) {
        SNMP_COMM_ERROR(MOD, "process_connect_accept_msg", SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                        "process_connect_accept_msg() error: expected msg type %ld but received type %ld\n",
                        static_cast<long>(SHM_CONNECT_ACCEPT), static_cast<long>(type));
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    const std::uint32_t pid = *zel::get_le32(m, 12);
    if (pid != sender) {   // the accept must come from the process it names
        SNMP_COMM_ERROR(MOD, "process_connect_accept_msg", SNMP_COMM_UNDEFINED_ERROR);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    // This is the handle the peer gave to its side of the connection. Later data and close
    // messages carry it as their destination.
    d->peer_handle = *zel::get_le32(m, 8);
    d->peer_pid = pid;
    return SNMP_COMM_OK;
}

// The remaining milliseconds of a wait (-1 without limit).
int remaining_ms(const std::optional<clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Connections served through the queue of `owner_queue` (the listening element's).
template <class Fn>
void for_each_connection_on(const snmp_mp_msg_queue& owner_queue, Fn fn) {
    // The owning element refers to the same queue as its connections, so it is filtered out by its
    // flag. `fn` must not remove the element it is given, because its link is read afterwards.
    for (comm_addr_elem* c = shm_list()->first; c != nullptr; c = c->next)
        if (c->shm && (c->addr.flags & SNMP_COMM_FLAG_QUEUE_OWNER) == 0 && c->shm->own.ref == owner_queue.ref)
            fn(c);
}

// Answers a connect request that arrived on the listener's queue. It builds a connection element,
// links it to obtain a handle, sends the accept with that handle and then marks the connection as
// connected. On failure the half-built element is released and `*handle` keeps its value.
int accept_connection(comm_addr_elem* listener, zel::bytes_view m, std::uint32_t sender,
                      snmp_comm_handle* handle) {
    if (m.size() < SHM_CONNECT_MSG_SIZE || zel::get_u8(m, 4).value_or(0) != SHM_CONNECT_REQUEST) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: unknown msg type %d received\n",
                        zel::get_u8(m, 4).value_or(0));
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    snmp_comm_addr a = listener->addr;
    // A connection uses the listener's queue without owning it. If the flag stayed set, closing
    // the connection would delete the queue under the listener and its other connections.
    a.flags &= ~SNMP_COMM_FLAG_QUEUE_OWNER;
    // Copying the listener's data makes `own` refer to the same queue, which is how
    // for_each_connection_on later recognises the connection.
    snmp_comm_shm_data_ptr d(new (std::nothrow) snmp_comm_shm_data(*listener->shm));
    if (!d) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_OUT_OF_MEMORY);
        return SNMP_COMM_OUT_OF_MEMORY;
    }
    // The flags came along with the copy; a new connection starts out as not connected.
    d->flags = 0;
    d->peer_handle = *zel::get_le32(m, 8);
    d->peer_pid = *zel::get_le32(m, 12);
    snmp_mp_get_queue_desc(m, 16, d->peer);
    d->peer_reserved = *zel::get_le32(m, 32);
    // The request, the queue it names and the kernel's sender must be one process.
    if (d->peer_pid != sender || d->peer.owner_pid != sender || d->peer.index < 0 ||
        snmp_mp_obtain_msg_queue(0, &d->peer) != SNMP_MP_OK) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: unable to obtain msg queue\n");
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    d->peer_watch = watch_process(d->peer_pid);
    comm_addr_elem* e = new_comm_addr_elem(std::move(a), SNMP_COMM_CLASS_SHM, std::move(d));
    if (e == nullptr) return SNMP_COMM_UNDEFINED_ERROR;
    // Linking comes before the reply because the accept has to name the handle that is assigned
    // here.
    const snmp_comm_handle n = add_comm_addr_elem(shm_list(), e);
    if (n == SNMP_COMM_NO_HANDLE) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_NO_PORT_AVAILABLE);
        drop_connection(e, n);
        return SNMP_COMM_NO_PORT_AVAILABLE;
    }
    std::uint8_t reply[SHM_CONNECT_MSG_SIZE];
    // Addressed to the requester's handle from the request, with `n` as the sender. The connecting
    // side waits for messages to that handle and stores `n` as its peer handle.
    put_connect(reply, SHM_CONNECT_ACCEPT, e->shm->peer_handle, n, *e->shm);
    if (snmp_mp_send_msg(&e->shm->peer, reply, sizeof reply) != SNMP_MP_OK) {
        SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: unable to send connection accept for handle %x\n", n);
        drop_connection(e, n);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    // Set once the accept is out. From here on the peer's end is watched for, and closing will
    // send a close request.
    set_connected(*e->shm, true);
    *handle = n;
    return SNMP_COMM_EVENT_ACCEPTED;
}

// A close request or data message for connection `c`.
int handle_message(comm_addr_elem* c, zel::bytes_view m, unsigned char* buffer, int bufsize, int* length,
                   snmp_comm_handle* handle) {
    *handle = c->handle;
    const std::uint8_t type = zel::get_u8(m, 4).value_or(0);
    if (type == SHM_CLOSE_REQUEST) {
        // With the flag cleared, a later close of this handle sends no close request back, and the
        // peer's process is no longer watched.
        set_connected(*c->shm, false);
        return SNMP_COMM_EVENT_CLOSED;
    }
    // For data the message holds a segment descriptor from offset 8 and the payload is copied out
    // of that segment. With a 1000-byte buffer, a 1000-byte segment gives SNMP_COMM_EVENT_DATA and
    // a 1500-byte one SNMP_COMM_PACKET_TOO_LARGE; `*length` is set in both cases.
    if (type == SHM_DATA && m.size() >= SHM_DATA_MSG_SIZE) {
        snmp_mp_shm seg;
        snmp_mp_get_shm_desc(m, 8, seg);
        // Only the connection's peer hands segments over on it.
        const long n = seg.owner_pid == c->shm->peer_pid
                           ? snmp_mp_read_shm(&seg, buffer, static_cast<std::size_t>(bufsize))
                           : -1;
        // Reached for a segment of a foreign owner as well as for a failed read. `*length` is
        // still the 0 that the waiting function stored.
        if (n < 0) {
            SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_IO_ERROR);
            SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: unable to obtain shm\n");
            snmp_mp_delete_shm(&seg);
            return SNMP_COMM_IO_ERROR;
        }
        // A segment larger than the buffer: the buffer holds its first part.
        const int rc = seg.size > static_cast<std::uint32_t>(bufsize) ? SNMP_COMM_PACKET_TOO_LARGE : SNMP_COMM_EVENT_DATA;
        *length = static_cast<int>(n);
        // The payload has been copied by now, so the segment is removed here on the receiving
        // side; the sender gave it up when it queued the message.
        snmp_mp_delete_shm(&seg);
        return rc;
    }
    SNMP_COMM_ERROR(MOD, "await_snmp_communication_data_shm", SNMP_COMM_UNDEFINED_ERROR);
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: unknown msg type %d received\n", type);
    return SNMP_COMM_UNDEFINED_ERROR;
}

// Discards what a drained data message left: its segment is taken over and removed.
void discard_message(zel::bytes_view m, std::uint32_t sender) {
    // Of the message types handled here, data messages are the ones that refer to a segment, so
    // the others need no cleanup.
    if (zel::get_u8(m, 4).value_or(0) != SHM_DATA || m.size() < SHM_DATA_MSG_SIZE) return;
    snmp_mp_shm seg;
    snmp_mp_get_shm_desc(m, 8, seg);
    // A sender can have only its own segments discarded; a descriptor naming another owner is left
    // alone.
    if (seg.owner_pid != sender) return;
    int fd = -1;
    // Success hands over a descriptor for the segment's body, which is closed at once because the
    // content is not wanted.
    if (snmp_mp_take_body(snmp_mp_body_kind::segment, seg.owner_pid, seg.handle, 0, &fd) == 0) ::close(fd);
}

}  // namespace

void snmp_comm_shm_data_deleter::operator()(snmp_comm_shm_data* d) const noexcept { delete d; }

// Zero or a negative value restores the default. The setting is read at the time of each connect,
// so it affects later calls and not one already waiting.
void snmp_comm_shm_set_connect_timeout_ms(int ms) {
    g_connect_timeout_ms = ms > 0 ? ms : SHM_CONNECT_TIMEOUT_MS;
}

// Creates the queue first and then the element that owns it, so a linked handle has a queue behind
// it. `*handle` is written on success alone.
int create_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    constexpr const char* FN = "create_snmp_communication_handle_shm";
    if (addr->domain != SNMP_COMM_DOMAIN_SHM) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_DOMAIN_UNKNOWN);
        return SNMP_COMM_DOMAIN_UNKNOWN;
    }
    snmp_comm_addr a = *addr;
    // This flag makes the element usable as the starting point of a connect and tells the close
    // function to delete the queue.
    a.flags |= SNMP_COMM_FLAG_QUEUE_OWNER;
    snmp_comm_shm_data_ptr d(new (std::nothrow) snmp_comm_shm_data);
    if (!d) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_OUT_OF_MEMORY);
        return SNMP_COMM_OUT_OF_MEMORY;
    }
    if (snmp_mp_create_msg_queue(a.local_queue_index, &d->own) != SNMP_MP_OK) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                        "create_snmp_communication_handle_shm() error: unable to create message queue for "
                        "index %d\n",
                        a.local_queue_index);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_INFO, MOD, "Created queue %d for id %d\n", static_cast<int>(d->own.owner_id),
                    a.local_queue_index);
    // The copy is needed because `d` is moved into the element on the next line and is gone if
    // that allocation fails.
    snmp_mp_msg_queue queue = d->own;   // to take the queue down again should the handle fail
    comm_addr_elem* e = new_comm_addr_elem(std::move(a), SNMP_COMM_CLASS_SHM, std::move(d));
    if (e == nullptr) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_UNDEFINED_ERROR);
        snmp_mp_delete_msg_queue(&queue);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    const snmp_comm_handle h = add_comm_addr_elem(shm_list(), e);
    if (h == SNMP_COMM_NO_HANDLE) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_NO_PORT_AVAILABLE);
        snmp_mp_delete_msg_queue(&queue);
        free_comm_addr_elem(e);
        return SNMP_COMM_NO_PORT_AVAILABLE;
    }
    *handle = h;
    return SNMP_COMM_OK;
}

// `*handle` goes in as the handle of a queue-owning element and comes back as that of the new
// connection; on failure it keeps the owner's handle. The call blocks until the peer's accept
// arrives or the connect timeout runs out, so the peer has to be serving its queue in the
// meantime.
int connect_snmp_communication_handle_shm(const snmp_comm_addr* addr, snmp_comm_handle* handle) {
    constexpr const char* FN = "connect_snmp_communication_handle_shm";
    if (addr->domain != SNMP_COMM_DOMAIN_SHM) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_DOMAIN_UNKNOWN);
        return SNMP_COMM_DOMAIN_UNKNOWN;
    }
    comm_addr_elem* owner = find_comm_addr_elem(shm_list(), *handle);
    // A connection handle is refused here, since its queue belongs to another element.
    if (owner == nullptr || !owner->shm || (owner->addr.flags & SNMP_COMM_FLAG_QUEUE_OWNER) == 0) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_HANDLE);
        return SNMP_COMM_INVALID_HANDLE;
    }
    snmp_comm_addr a = owner->addr;
    a.flags &= ~SNMP_COMM_FLAG_QUEUE_OWNER;
    a.remote_queue_index = addr->remote_queue_index;
    // The copy lets the connection receive on the owner's queue. Its flags and peer handle are
    // reset below because they describe this connection and not the owner.
    snmp_comm_shm_data_ptr d(new (std::nothrow) snmp_comm_shm_data(*owner->shm));
    if (!d) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_OUT_OF_MEMORY);
        return SNMP_COMM_OUT_OF_MEMORY;
    }
    d->flags = 0;
    d->peer_handle = SNMP_COMM_NO_HANDLE;
    // Index 0 is rejected before any lookup, so a connect needs an explicit remote queue index.
    if (a.remote_queue_index == 0 || snmp_mp_obtain_msg_queue(a.remote_queue_index, &d->peer) != SNMP_MP_OK) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                        "connect_snmp_communication_handle_shm() error: unable to obtain msg queue for index %d\n",
                        a.remote_queue_index);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    comm_addr_elem* e = new_comm_addr_elem(std::move(a), SNMP_COMM_CLASS_SHM, std::move(d));
    if (e == nullptr) return SNMP_COMM_UNDEFINED_ERROR;
    // The element must be on the list before the request goes out, because the request carries its
    // handle as the address for the reply.
    const snmp_comm_handle c = add_comm_addr_elem(shm_list(), e);
    if (c == SNMP_COMM_NO_HANDLE) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_NO_PORT_AVAILABLE);
        drop_connection(e, c);
        return SNMP_COMM_NO_PORT_AVAILABLE;
    }
    if (send_connect_request(e) != SNMP_MP_OK) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                        "send_connect_request() error: unable to send connection request for handle %x\n", c);
        drop_connection(e, c);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    std::uint8_t m[SHM_CONNECT_MSG_SIZE];
    int n = sizeof m;
    std::uint32_t sender = 0;
    // Passing `c` selects messages addressed to this handle, as the queue is shared with the
    // owner's other connections. `n` holds the buffer size on entry and the received length
    // afterwards.
    if (snmp_mp_recv_msg_from(&e->shm->own, c, g_connect_timeout_ms, m, &n, &sender) != SNMP_MP_OK) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_IO_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                        "connect_snmp_communication_handle_shm() error: unable to receive connection accepted "
                        "message\n");
        drop_connection(e, c);
        return SNMP_COMM_IO_ERROR;
    }
    if (process_connect_accept_msg(zel::bytes_view(m, static_cast<std::size_t>(n)), sender, e->shm.get()) !=
        SNMP_COMM_OK) {
        drop_connection(e, c);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    // The peer's process id is known only from the accept, so the watch cannot be opened any
    // earlier on this side.
    e->shm->peer_watch = watch_process(e->shm->peer_pid);
    set_connected(*e->shm, true);
    *handle = c;
    return SNMP_COMM_OK;
}

// Shuts down the transport side of an element but neither unlinks nor frees it; that remains with
// the caller. Failures to delete the queue or to notify the peer are traced and the result is
// still SNMP_COMM_OK.
int close_snmp_communication_handle_shm(comm_addr_elem* elem) {
    constexpr const char* FN = "close_snmp_communication_handle_shm";
    if (elem == nullptr) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_ARGUMENT);
        return SNMP_COMM_INVALID_ARGUMENT;
    }
    if (elem->addr.domain != SNMP_COMM_DOMAIN_SHM) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_DOMAIN_NOT_SUPPORTED);
        return SNMP_COMM_DOMAIN_NOT_SUPPORTED;
    }
    if (!elem->shm) return SNMP_COMM_OK;
    snmp_comm_shm_data& d = *elem->shm;
    // For an owner, deleting the queue is all there is to do. Connections that share it are
    // separate elements and are not touched here.
    if ((elem->addr.flags & SNMP_COMM_FLAG_QUEUE_OWNER) != 0) {
        if (snmp_mp_delete_msg_queue(&d.own) != SNMP_MP_OK)
            SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                            "close_snmp_communication_handle_shm() error: unable to delete msg queue (ignored)\n");
        return SNMP_COMM_OK;
    }
    for (;;) {   // entries still queued for this handle go with it
        std::uint8_t m[SHM_CONNECT_MSG_SIZE];
        int n = sizeof m;
        std::uint32_t sender = 0;
        // A timeout of 0 ends the loop as soon as nothing is queued for this handle. Other
        // handles' messages on the shared queue must stay, hence the selection by handle.
        if (snmp_mp_recv_msg_from(&d.own, elem->handle, 0, m, &n, &sender) != SNMP_MP_OK) break;
        discard_message(zel::bytes_view(m, static_cast<std::size_t>(n)), sender);
    }
    // After a close request from the peer, or once its end was noticed, the flag is already clear
    // and no message is sent.
    if (connected(d)) {
        std::uint8_t m[SHM_CLOSE_MSG_SIZE];
        put_header(m, d.peer_handle, SHM_CLOSE_REQUEST);
        if (snmp_mp_send_msg(&d.peer, m, sizeof m) != SNMP_MP_OK)
            SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                            "close_snmp_communication_handle_shm() error: unable to send close request (ignored)\n");
        set_connected(d, false);
    }
    d.peer.ref.reset();   // our view of the peer's queue; the own queue stays with its owner
    return SNMP_COMM_OK;
}

// Copies the data into a new segment, hands that segment to the peer's process and then queues a
// message describing it. The data can be reused as soon as the call returns, because the segment
// holds its own copy.
int send_snmp_communication_data_shm(comm_addr_elem* elem, const unsigned char* data, int length) {
    constexpr const char* FN = "send_snmp_communication_data_shm";
    if (elem == nullptr) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_HANDLE);
        return SNMP_COMM_INVALID_HANDLE;
    }
    if (!elem->shm) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: handle data not available\n");
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    if (elem->addr.domain != SNMP_COMM_DOMAIN_SHM) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_DOMAIN_UNKNOWN);
        return SNMP_COMM_DOMAIN_UNKNOWN;
    }
    // Oversized data has an error of its own and is tested before the general length check.
    if (length > SHM_MAX_DATA) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_PACKET_TOO_LARGE);
        return SNMP_COMM_PACKET_TOO_LARGE;
    }
    // A length of 0 is valid even with a null pointer and still produces a segment and a message.
    if (length < 0 || (length > 0 && data == nullptr)) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_LENGTH);
        return SNMP_COMM_INVALID_LENGTH;
    }
    snmp_comm_shm_data& d = *elem->shm;
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "send_snmp_communication_data_shm: creating shm for dest_handle %d\n",
                    static_cast<int>(d.peer_handle));
    snmp_mp_shm seg;
    if (snmp_mp_create_shm_with(0, data, static_cast<std::uint32_t>(length), &seg) != SNMP_MP_SHM_OK) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_IO_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: unable to allocate shm\n");
        return SNMP_COMM_IO_ERROR;
    }
    std::uint8_t m[SHM_DATA_MSG_SIZE];
    put_header(m, d.peer_handle, SHM_DATA);
    snmp_mp_put_shm_desc(m, 8, seg);
    // The segment is given to the peer before the message is queued, so a receiver that reads the
    // message at once finds the handover done. If it fails, the segment is still ours to delete.
    if (const int rc = snmp_mp_give_shm(&seg, d.peer_pid); rc != SNMP_MP_SHM_OK) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_IO_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error %d from snmp_mp_give_shm() (pid=%lu)\n", rc,
                        static_cast<unsigned long>(d.peer_pid));
        snmp_mp_delete_shm(&seg);
        return SNMP_COMM_IO_ERROR;
    }
    // The second argument is false when the peer is this very process, as happens if both ends of
    // a connection live here. A failure is traced and sending goes on.
    if (const int rc = snmp_mp_release_shm(&seg, d.peer_pid != own_pid()); rc != SNMP_MP_SHM_OK)
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD,
                        "send_snmp_communication_handle_shm() error %d from snmp_mp_release_shm()\n", rc);
    snmp_mp_close_shm_view(&seg);
    // If the message cannot be queued, no receiver will ever learn of the segment, so it has to be
    // deleted here.
    if (const int rc = snmp_mp_send_msg(&d.peer, m, sizeof m); rc != SNMP_MP_OK) {
        if (const int drc = snmp_mp_delete_shm(&seg); drc != SNMP_MP_SHM_OK)
            SNMP_COMM_ERROR(MOD, "send_snmp_communication_data_shm (deleting rc)", drc);
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_IO_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "send_snmp_communication_handle_shm() error %d from snmp_mp_send_msg\n",
                        rc);
        return SNMP_COMM_IO_ERROR;
    }
    return SNMP_COMM_OK;
}

// Waits for one event and reports it through the return value, with `*handle` naming the
// connection concerned. `*length` is the buffer size on entry and the number of bytes received on
// return. The timeout is in seconds: -1 waits without limit and 0 takes just what is already
// queued.
int await_snmp_communication_data_shm(snmp_comm_handle* handle, int timeout, unsigned char* buffer, int* length) {
    constexpr const char* FN = "await_snmp_communication_data_shm";
    const int bufsize = *length;
    *length = 0;
    // Saved because `*handle` is also an output and may be overwritten with another connection's
    // handle.
    const snmp_comm_handle h = *handle;
    const bool listen = snmp_comm_handle_class(h) == SNMP_COMM_CLASS_SHM_LISTEN;
    // The listen bit belongs to the caller's request and not to the stored handle, so it is masked
    // off for the lookup.
    comm_addr_elem* e = find_comm_addr_elem(shm_list(), h & ~SNMP_COMM_SHM_LISTEN_BIT);
    if (e == nullptr) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_HANDLE);
        return SNMP_COMM_INVALID_HANDLE;
    }
    if (!e->shm) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_UNDEFINED_ERROR);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: handle %x data not available\n", h);
        return SNMP_COMM_UNDEFINED_ERROR;
    }
    if (timeout < -1) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_TIMEOUT);
        return SNMP_COMM_INVALID_TIMEOUT;
    }
    // A connection is opened beside the element that owns its queue, so a wait on a plain handle
    // is refused while the list has a single element.
    if (!listen && shm_list()->count == 1) {
        SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_HANDLE);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: connection not available to listen for\n");
        return SNMP_COMM_INVALID_HANDLE;
    }
    std::optional<clock::time_point> deadline;
    // An absolute deadline keeps repeated rounds of the loop from extending the wait.
    if (timeout >= 0) deadline = clock::now() + std::chrono::seconds(timeout);
    const snmp_mp_msg_queue& queue = e->shm->own;

    // Each round tries the queue first, then looks for ended peers, then checks the deadline and
    // at last sleeps. A message queued by the time of the read is thus returned ahead of a peer's
    // end, and even a timeout of 0 gets one read.
    for (;;) {
        std::uint8_t m[SHM_CONNECT_MSG_SIZE];
        int n = sizeof m;
        std::uint32_t sender = 0;
        // The read itself does not wait; sleeping is left to the poll below, which can watch the
        // peers' processes as well. A listener passes 0 to take messages for any destination, a
        // connection passes its own handle.
        const int rc = snmp_mp_recv_msg_from(&queue, listen ? 0 : h, 0, m, &n, &sender);
        if (rc == SNMP_MP_OK) {
            const zel::bytes_view msg(m, static_cast<std::size_t>(n));
            const std::uint32_t dest = zel::get_le32(msg, 0).value_or(0);
            if (listen && dest == SNMP_COMM_NO_HANDLE) return accept_connection(e, msg, sender, handle);
            // A listener finds the connection by the destination handle. That may turn out to be
            // the owning element itself, which the next test rules out.
            comm_addr_elem* c = listen ? find_comm_addr_elem(shm_list(), dest) : e;
            // A message for a connection must come from that connection's peer.
            if (c == nullptr || !c->shm || (c->addr.flags & SNMP_COMM_FLAG_QUEUE_OWNER) != 0 ||
                c->shm->peer_pid != sender) {
                discard_message(msg, sender);   // its segment would otherwise stay behind
                SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_INVALID_HANDLE);
                SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: can't find handle %x in shm handle list\n", dest);
                return SNMP_COMM_INVALID_HANDLE;
            }
            return handle_message(c, msg, buffer, bufsize, length, handle);
        }
        // A receive timeout means that the queue was empty; other failures end the wait.
        if (rc != SNMP_MP_RECV_TIMEOUT) {
            SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_IO_ERROR);
            if (listen) SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error %d from snmp_mp_recv_msg()\n", rc);
            else SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error %d from snmp_mp_recv_msg_for_type()\n", rc);
            return SNMP_COMM_IO_ERROR;
        }
        // Nothing queued. A peer that ended without a close request is a closed peer.
        std::vector<pollfd> fds{pollfd{snmp_mp_queue_wait_fd(&queue), POLLIN, 0}};
        std::vector<comm_addr_elem*> watched;
        auto watch = [&](comm_addr_elem* c) {
            // Skipping connections that are no longer connected keeps an ended peer, whose pidfd
            // stays readable, from being reported again and from waking the poll at once.
            if (!connected(*c->shm) || !c->shm->peer_watch) return;
            fds.push_back(pollfd{c->shm->peer_watch.get(), POLLIN, 0});
            watched.push_back(c);
        };
        // A listener answers for all connections on its queue, a plain handle for itself alone.
        if (listen) for_each_connection_on(queue, watch);
        else watch(e);
        for (comm_addr_elem* c : watched)
            if (ended(c->shm->peer_watch)) {
                // Clearing the flag makes this a one-time event: the next wait passes over the
                // connection.
                set_connected(*c->shm, false);
                *handle = c->handle;
                return SNMP_COMM_EVENT_CLOSED;
            }
        if (fds[0].fd < 0) {   // not a queue of this process: nothing can ever arrive
            SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_IO_ERROR);
            return SNMP_COMM_IO_ERROR;
        }
        const int ms = remaining_ms(deadline);
        // Without a limit the value is -1 and the poll sleeps until something happens. With a
        // timeout of 5, a wake-up after 2 seconds that brings nothing leads to another poll of
        // 3000 ms.
        if (ms == 0) {
            SNMP_COMM_ERROR(MOD, FN, SNMP_COMM_TIMEOUT);
            SNMP_COMM_TRACE(SNMP_COMM_DEBUG_TRACE, MOD, "error: timeout after %d sec.\n", timeout);
            return SNMP_COMM_TIMEOUT;
        }
        // The poll result is not examined per descriptor, since the next round reads the queue and
        // checks the peers anyway. An interrupting signal is treated as an ordinary wake-up.
        if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) {
            snmp_comm_log_syscall("await_snmp_communication_data_shm(), poll()");
            return SNMP_COMM_IO_ERROR;
        }
    }
}

// Collects descriptors for a caller that polls by itself. Entries are appended without clearing
// `out`, and the descriptors stay owned by the queue and the connections, so they must not be
// closed and last no longer than those do.
void snmp_comm_shm_wait_list(std::vector<snmp_comm_shm_wait>& out) {
    for (comm_addr_elem* o = shm_list()->first; o != nullptr; o = o->next) {
        if (!o->shm || (o->addr.flags & SNMP_COMM_FLAG_QUEUE_OWNER) == 0) continue;
        const int fd = snmp_mp_queue_wait_fd(&o->shm->own);
        // Without a usable queue descriptor the connections on that queue are left out too.
        if (fd < 0) continue;
        out.push_back({fd, o->handle});
        // A peer's descriptor is paired with the owner's handle and not the connection's, because
        // a listening wait on the owner is what finds the ended peer and reports the close.
        for_each_connection_on(o->shm->own, [&](comm_addr_elem* c) {
            if (connected(*c->shm) && c->shm->peer_watch) out.push_back({c->shm->peer_watch.get(), o->handle});
        });
    }
}
