/*
 * Bridges shared-memory connections to the DPI side through one socket pair per connection, all
 * kept in one file-wide state without locks. The loop first collects descriptors with dpi_shm_fds,
 * then hands the ready set to dpi_shm_serve. That drains the queue (accepts, data, closes) before
 * it reads the pairs for traffic going the other way. Either direction can end a link, so links
 * are looked up by handle again before use.
 */
#include "agent/dpi_shm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/dpi_master.h"
#include "dpi/dpi_packet.h"
#include "platform/unique_fd.h"
#include "transport/comm/snmp_comm.h"
#include "transport/comm/snmp_comm_list.h"
#include "transport/comm/snmp_comm_shm.h"

namespace dpiagent {
namespace {

constexpr int kPublicQueue = 1;

struct shm_link {
    snmp_comm_handle handle = SNMP_COMM_NO_HANDLE;
    // Erasing the link closes this descriptor, which is how the DPI side learns of the end: its
    // next read past the buffered bytes gives EOF.
    unique_fd end;                    // our end of the pair
    std::vector<std::uint8_t> in;     // bytes from the DPI side, not yet a whole packet
};

struct shm_state {
    snmp_comm_handle queue = SNMP_COMM_NO_HANDLE;
    std::map<snmp_comm_handle, shm_link> links;
};
shm_state g;

// Takes the handle by value because callers pass l.handle, which dies with the erased entry. An
// unknown handle is ignored, so closing twice does no harm.
void close_link(snmp_comm_handle h) {
    auto it = g.links.find(h);
    if (it == g.links.end()) return;
    close_snmp_communication_handle(h);   // tells the subagent, if it is still there
    g.links.erase(it);
}

void accept_link(snmp_comm_handle h) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        snmp_log(LOG_WARNING, "DPI: shared-memory connection refused: socketpair: %s\n", std::strerror(errno));
        close_snmp_communication_handle(h);
        return;
    }
    const comm_addr_elem* e = get_snmp_comm_addr_elem(h);
    // Without a shared-memory address the peer is named "shm:0".
    const std::string peer = "shm:" + std::to_string(e && e->shm ? e->shm->peer_pid : 0);
    dpi_master_adopt(unique_fd(pair[0]), peer);
    shm_link& l = g.links[h];
    l.handle = h;
    l.end.reset(pair[1]);
}

// Bytes from the subagent go to the DPI side as they came (each message is one packet).
void to_dpi_side(snmp_comm_handle h, const unsigned char* p, int n) {
    auto it = g.links.find(h);
    if (it == g.links.end()) return;
    while (n > 0) {
        // Must not block: the same thread reads the other end, so waiting here for room would hang
        // the loop. A full pair therefore ends the link like any other error.
        const ssize_t w = ::send(it->second.end.get(), p, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {   // the DPI side reads nothing any more
            close_link(h);
            return;
        }
        p += w;
        n -= static_cast<int>(w);
    }
}

void from_queue() {
    // At most 256 events a call, so a busy queue cannot keep the loop from its other work.
    for (int budget = 0; budget < 256; ++budget) {
        // Set afresh each round, since the call overwrites it with the handle of the connection
        // the event belongs to.
        snmp_comm_handle h = g.queue | SNMP_COMM_SHM_LISTEN_BIT;
        unsigned char* p = nullptr;
        int n = 0;
        const int rc = await_snmp_communication_data(&h, 0, &p, &n);
        if (rc == SNMP_COMM_TIMEOUT) return;
        if (rc == SNMP_COMM_EVENT_ACCEPTED) accept_link(h);
        else if (rc == SNMP_COMM_EVENT_DATA) to_dpi_side(h, p, n);
        else if (rc == SNMP_COMM_EVENT_CLOSED) close_link(h);
        // Anything else was one refused message; the queue goes on.
    }
}

// Whole packets from the DPI side go to the subagent, one message each.
void from_dpi_side(shm_link& l) {
    std::uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::recv(l.end.get(), buf, sizeof buf, MSG_DONTWAIT);
        // close_link destroys l, so every path that calls it must return without touching l again.
        if (n == 0) return close_link(l.handle);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return close_link(l.handle);
        }
        l.in.insert(l.in.end(), buf, buf + n);
        std::size_t at = 0;
        // A read may end anywhere, so the length is taken only once its two bytes are there. The
        // length counts those two bytes too: a packet starting 0, 8 is 10 bytes long. With 14
        // bytes buffered, 10 are sent and 4 stay for the next read.
        while (l.in.size() - at >= 2) {
            const std::size_t len = DPI_PACKET_LEN(l.in.data() + at);
            if (l.in.size() - at < len) break;
            if (send_snmp_communication_data(l.handle, l.in.data() + at, static_cast<int>(len)) != SNMP_COMM_OK)
                return close_link(l.handle);
            at += len;
        }
        l.in.erase(l.in.begin(), l.in.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

}  // namespace

bool dpi_shm_start() {
    init_snmp_comm(SNMP_COMM_DOMAIN_SHM);
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a);
    a.local_queue_index = kPublicQueue;
    if (create_snmp_communication_handle(&a, &g.queue) != SNMP_COMM_OK) {
        snmp_log(LOG_ERR, "DPI: cannot create shared-memory queue %d\n", kPublicQueue);
        // The other entry points take this value to mean that the transport is not running.
        g.queue = SNMP_COMM_NO_HANDLE;
        return false;
    }
    snmp_log(LOG_NOTICE, "DPI: serving shared-memory queue %d\n", kPublicQueue);
    return true;
}

void dpi_shm_fds(int& maxfd, netsnmp_large_fd_set* readable) {
    if (g.queue == SNMP_COMM_NO_HANDLE) return;
    const auto add = [&](int fd) {
        NETSNMP_LARGE_FD_SET(fd, readable);
        maxfd = std::max(maxfd, fd + 1);
    };
    std::vector<snmp_comm_shm_wait> waits;
    snmp_comm_shm_wait_list(waits);
    for (const snmp_comm_shm_wait& w : waits) add(w.fd);
    for (auto& [h, l] : g.links) add(l.end.get());
}

void dpi_shm_serve(netsnmp_large_fd_set* readable) {
    if (g.queue == SNMP_COMM_NO_HANDLE) return;
    std::vector<snmp_comm_shm_wait> waits;
    snmp_comm_shm_wait_list(waits);
    bool rang = false;
    for (const snmp_comm_shm_wait& w : waits)
        if (NETSNMP_LARGE_FD_ISSET(w.fd, readable)) {
            NETSNMP_LARGE_FD_CLR(w.fd, readable);
            rang = true;
        }
    if (rang) from_queue();
    // Handles are gathered first because from_dpi_side may erase its link, which would invalidate
    // the iterator of a loop over the map.
    std::vector<snmp_comm_handle> ready;
    for (auto& [h, l] : g.links)
        if (NETSNMP_LARGE_FD_ISSET(l.end.get(), readable)) {
            NETSNMP_LARGE_FD_CLR(l.end.get(), readable);
            ready.push_back(h);
        }
    for (snmp_comm_handle h : ready)
        if (auto it = g.links.find(h); it != g.links.end()) from_dpi_side(it->second);
}

void dpi_shm_stop() {
    // The DPI side has sent its CLOSE packets into the pairs: pass them on first.
    std::vector<snmp_comm_handle> hs;
    for (auto& [h, l] : g.links) hs.push_back(h);
    for (snmp_comm_handle h : hs)
        if (auto it = g.links.find(h); it != g.links.end()) from_dpi_side(it->second);
    // Links that already ended while being drained are skipped by close_link.
    for (snmp_comm_handle h : hs) close_link(h);
    if (g.queue != SNMP_COMM_NO_HANDLE) close_snmp_communication_handle(g.queue);
    g.queue = SNMP_COMM_NO_HANDLE;
}

}  // namespace dpiagent
