/*
 * Plays the agent's end of a DPI connection on loopback, so that tests can watch and question a
 * subagent. A background thread accepts one connection at a time, answers opens, registrations and
 * the like, and records what it receives under mu_, waking waiters through cv_. Test threads send
 * requests on the same connection and wait for the response with the matching packet id, which the
 * background thread has read for them. Where both locks are needed, make_mu is taken before mu_;
 * the reverse order could deadlock.
 */
#include "translator/tests/tb_peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tbtest {

namespace {

// The process-wide packet buffer of the make operations is shared by the
// test thread and the peer's thread.
std::mutex make_mu;

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one and getsockname reads it back; parallel
    // test runs do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    port = ntohs(a.sin_port);
    return fd;
}

// recv may deliver fewer bytes than asked, hence the loop. False means that the connection ended
// or failed, possibly after part of the data.
bool read_all(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

dpitest::FakeAgent::Options query_options(std::uint16_t port) {
    dpitest::FakeAgent::Options o;
    o.port = port;
    return o;
}

}  // namespace

bool loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // An interface that is already up is left alone; setting the flag needs network administration
    // rights, and without them the result is false.
    if (ok && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags |= IFF_UP;
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok;
}

// listen_loopback fills port_ while listener_ is initialised and query_ then uses it, so the class
// must declare listener_ before query_. The thread starts last, when the members it uses are
// ready.
DpiPeer::DpiPeer(Options o)
    : opt_(std::move(o)), listener_(listen_loopback(port_)), query_(query_options(port_)) {
    if (::pipe(stop_) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
}

DpiPeer::~DpiPeer() {
    (void)!::write(stop_[1], "x", 1);
    // The byte in the pipe ends the thread's endless poll. Descriptors are closed only after the
    // join, since the thread may still be using them.
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    for (auto* p : responses_) freeDPI_packet(p);
}

void DpiPeer::run() {
    for (;;) {
        int conn;
        {
            // poll works on a copy so that mu_ is not held while it blocks. Only this thread
            // replaces or closes conn_ while it runs.
            std::lock_guard lk(mu_);
            conn = conn_;
        }
        pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {conn, POLLIN, 0}};
        if (::poll(fds, conn >= 0 ? 3 : 2, -1) < 0) continue;
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::lock_guard lk(mu_);
                if (conn_ >= 0) ::close(conn_);   // a new connection replaces the old one
                conn_ = c;
                ++accepted_;
                cv_.notify_all();
            }
            // fds[2] may now name the closed old connection, so poll again before reading.
            continue;
        }
        if (conn >= 0 && fds[2].revents && !on_packet(conn)) {
            std::lock_guard lk(mu_);
            if (conn_ == conn) {
                ::close(conn_);
                conn_ = -1;
            }
            cv_.notify_all();
        }
    }
}

// The packet lies in the shared buffer, so make_mu is held until it is sent. Callers must have
// released mu_, because send_close takes the two locks in the opposite order.
void DpiPeer::answer(int fd, const dpi_packet* p, int error) {
    std::lock_guard mk(make_mu);
    unsigned char* r = mkDPIresponse_packet(p, error, 0, nullptr);
    if (r) (void)::send(fd, r, DPI_PACKET_LEN(r), MSG_NOSIGNAL);
}

bool DpiPeer::on_packet(int fd) {
    unsigned char head[2];
    if (!read_all(fd, head, 2)) return false;
    std::vector<unsigned char> bytes(head, head + 2);
    // The two length bytes, high byte first, do not count themselves: 0x01 0x2C is 300, giving a
    // buffer of 302 bytes.
    bytes.resize(2 + (head[0] << 8 | head[1]));
    if (!read_all(fd, bytes.data() + 2, bytes.size() - 2)) return false;
    dpi_packet* p = parseDPI_packet(bytes.data(), bytes.size());
    // A packet that does not parse is dropped and the connection kept; false is for failed reads.
    if (!p) return true;
    std::unique_lock lk(mu_);
    switch (p->packet_type) {
        case DPI_OPEN:
            ++opens_;
            // registered_ covers the latest open only, while all_registers_ keeps growing across
            // opens.
            registered_.clear();
            lk.unlock();
            answer(fd, p, opt_.open_error);
            lk.lock();
            break;
        case DPI_REGISTER: {
            std::string sub = p->data.registers && p->data.registers->subtree_id ? p->data.registers->subtree_id : "";
            int err = opt_.register_error.count(sub) ? opt_.register_error.at(sub) : 0;
            // Recorded even when the answer is an error, so wait_registered counts refused
            // subtrees too.
            registered_.push_back(sub);
            all_registers_.push_back(sub);
            lk.unlock();
            answer(fd, p, err);
            lk.lock();
            break;
        }
        case DPI_UNREGISTER:
            unregistered_.push_back(p->data.unregisters && p->data.unregisters->subtree_id ? p->data.unregisters->subtree_id : "");
            lk.unlock();
            answer(fd, p, 0);
            lk.lock();
            break;
        case DPI_ARE_YOU_THERE:
            if (opt_.answer_ayt) {
                lk.unlock();
                answer(fd, p, 0);
                lk.lock();
            }
            break;
        case DPI_CLOSE:
            ++closes_;
            break;
        case DPI_TRAP: {
            trap_seen t;
            if (auto* tr = p->data.trap) {
                t.generic = tr->generic;
                t.specific = tr->specific;
                t.enterprise = tr->enterprise_id ? tr->enterprise_id : "";
                for (auto* vb = tr->varbinds; vb; vb = vb->next)
                    t.varbinds.push_back({vb->object_id ? vb->object_id : "", vb->value_type,
                                          std::vector<unsigned char>(vb->value, vb->value + vb->value_length)});
            }
            traps_.push_back(std::move(t));
            break;
        }
        case DPI_RESPONSE:
            responses_.push_back(p);
            // responses_ owns the packet now; the null keeps it from being freed below.
            p = nullptr;
            break;
        default:
            break;
    }
    cv_.notify_all();
    lk.unlock();
    if (p) freeDPI_packet(p);
    return true;
}

bool DpiPeer::wait_registered(int opens, std::size_t regs, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return opens_ >= opens && registered_.size() >= regs; });
}

// n counts from the peer's start, not from this call: after 2 traps, waiting for one more takes n
// = 3.
bool DpiPeer::wait_traps(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return traps_.size() >= n; });
}

packet_ptr DpiPeer::request(const unsigned char* made) {
    if (!made) return nullptr;
    const std::uint16_t id = static_cast<std::uint16_t>(made[5] << 8 | made[6]);
    std::unique_lock lk(mu_);
    if (conn_ < 0 || ::send(conn_, made, DPI_PACKET_LEN(made), MSG_NOSIGNAL) < 0) return nullptr;
    dpi_packet* got = nullptr;
    // The wait releases mu_ so that the thread can store responses. A match leaves responses_ and
    // passes to the caller; others stay there. After 20 seconds the result is null.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] {
        for (auto it = responses_.begin(); it != responses_.end(); ++it) {
            if ((*it)->packet_id == id) {
                got = *it;
                responses_.erase(it);
                return true;
            }
        }
        return false;
    });
    return packet_ptr(got);
}

packet_ptr DpiPeer::get(const std::string& group, const std::string& instance) {
    std::vector<unsigned char> pkt;
    {
        // The packet is copied out and make_mu released before the wait in request(); holding it
        // would block the peer's thread in answer(), and the response would never be read.
        std::lock_guard mk(make_mu);
        unsigned char* m = mkDPIget_packet("public", group.c_str(), instance.empty() ? nullptr : instance.c_str());
        if (m) pkt.assign(m, m + DPI_PACKET_LEN(m));
    }
    return request(pkt.empty() ? nullptr : pkt.data());
}

packet_ptr DpiPeer::getnext(const std::string& group, const std::string& instance) {
    std::vector<unsigned char> pkt;
    {
        std::lock_guard mk(make_mu);
        unsigned char* m = mkDPInext_packet("public", group.c_str(), instance.empty() ? nullptr : instance.c_str());
        if (m) pkt.assign(m, m + DPI_PACKET_LEN(m));
    }
    return request(pkt.empty() ? nullptr : pkt.data());
}

packet_ptr DpiPeer::set(int type, const std::string& group, const std::string& instance, int value_type,
                        const void* value, long length) {
    std::vector<unsigned char> pkt;
    {
        std::lock_guard mk(make_mu);
        // The varbind is made first and then wrapped in a packet of the given type, so one method
        // serves each step of a set.
        dpi_varbind* vb = mkDPIset_packet(nullptr, group.c_str(), instance.empty() ? nullptr : instance.c_str(),
                                          value_type, length, value);
        unsigned char* m = vb ? mkDPIrequest_packet(type, "public", vb) : nullptr;
        if (m) pkt.assign(m, m + DPI_PACKET_LEN(m));
    }
    return request(pkt.empty() ? nullptr : pkt.data());
}

// Only shuts the socket down; run() then sees the end of the stream and closes it, so connected()
// may stay true for a moment.
void DpiPeer::drop_connection() {
    std::lock_guard lk(mu_);
    if (conn_ >= 0) {
        ::shutdown(conn_, SHUT_RDWR);
    }
}

void DpiPeer::send_close() {
    std::lock_guard mk(make_mu);
    unsigned char* m = mkDPIclose_packet(1);
    std::lock_guard lk(mu_);
    if (m && conn_ >= 0) (void)::send(conn_, m, DPI_PACKET_LEN(m), MSG_NOSIGNAL);
}

void DpiPeer::send_unregister(const std::string& subtree) {
    std::lock_guard mk(make_mu);
    unsigned char* m = mkDPIunregister_packet(1, subtree.c_str());
    std::lock_guard lk(mu_);
    if (m && conn_ >= 0) (void)::send(conn_, m, DPI_PACKET_LEN(m), MSG_NOSIGNAL);
}

// Sends the bytes as they are, so the caller supplies the length prefix and may send malformed
// packets.
void DpiPeer::send_raw(const std::vector<unsigned char>& bytes) {
    std::lock_guard lk(mu_);
    if (conn_ >= 0) (void)::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool DpiPeer::connected() const {
    std::lock_guard lk(mu_);
    return conn_ >= 0;
}

// Returns a copy, as the thread may add entries meanwhile. An unregister does not remove its
// subtree from this list.
std::vector<std::string> DpiPeer::registered() const {
    std::lock_guard lk(mu_);
    return registered_;
}
std::vector<std::string> DpiPeer::all_registers() const {
    std::lock_guard lk(mu_);
    return all_registers_;
}
std::vector<std::string> DpiPeer::unregistered() const {
    std::lock_guard lk(mu_);
    return unregistered_;
}
std::vector<trap_seen> DpiPeer::traps() const {
    std::lock_guard lk(mu_);
    return traps_;
}

}  // namespace tbtest
