/*
 * Plays the agent's side of a DPI session on a background thread, so that a test can drive a
 * client and then inspect what it sent. The constructor opens the sockets and starts the thread;
 * run() polls them together and passes datagrams to on_query() and connection data to on_packet().
 * Both record the bytes under mu_ before replying, so a client that has its answer finds its
 * message already stored. The connection list belongs to the thread until the destructor has
 * joined it.
 */
#include "dpi/tests/fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace dpitest {

namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname reports, so agents running
// side by side do not collide.
int bound_socket(int type, std::uint16_t& port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    port = ntohs(a.sin_port);
    return fd;
}

bool read_all(int fd, unsigned char* p, std::size_t n) {
    // TCP may deliver a packet in pieces; end of stream or an error midway gives false.
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// BER length byte for the short lengths of these messages.
void push_seq(std::vector<unsigned char>& out, unsigned char tag, const std::vector<unsigned char>& body) {
    out.push_back(tag);
    // A single BER length byte reaches 127; the largest message built here has 44 bytes inside its
    // outer sequence.
    out.push_back(static_cast<unsigned char>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

FakeAgent::FakeAgent(Options o) : opt_(o) {
    udp_ = bound_socket(SOCK_DGRAM, snmp_port_);
    listener_ = bound_socket(SOCK_STREAM, dpi_port_);
    if (::listen(listener_, 8) != 0 || ::pipe(stop_) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
}

FakeAgent::~FakeAgent() {
    (void)!::write(stop_[1], "x", 1);
    // The byte in the pipe wakes poll. The descriptors are closed only after the join, since run()
    // uses them until then.
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(udp_);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

std::vector<unsigned char> FakeAgent::last_query() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_query_;
}

std::vector<std::vector<unsigned char>> FakeAgent::packets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
}

void FakeAgent::run() {
    for (;;) {
        // Slots 0 to 2 are fixed and connections start at 3. The loop below walks this copy, so
        // erasing from conns_ does not upset it, and a connection accepted now is first read next
        // round.
        std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (int c : conns_) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) on_query();
        if (fds[2].revents & POLLIN) {
            int c = ::accept(listener_, nullptr, nullptr);
            if (c >= 0) {
                conns_.push_back(c);
                ++accepted_;
            }
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (!on_packet(fds[i].fd)) {
                ::close(fds[i].fd);
                conns_.erase(std::find(conns_.begin(), conns_.end(), fds[i].fd));
            }
        }
    }
}

void FakeAgent::on_query() {
    unsigned char buf[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        last_query_.assign(buf, buf + n);
    }
    ++queries_;
    if (opt_.reply == Reply::Silent) return;

    // GetResponse: version, community "public", request-id 1, the queried name, the value.
    const long port = opt_.port >= 0 ? opt_.port : dpi_port_;
    std::vector<unsigned char> value;
    if (opt_.reply == Reply::Null) {
        value = {0x05, 0x00};
    } else {
        int digits = opt_.port_bytes;
        // INTEGER is signed, so a set top bit needs a leading zero byte: 40000 (0x9C40) takes
        // three, 00 9C 40.
        if (digits == 0) digits = port < 0x80 ? 1 : port < 0x8000 ? 2 : 3;
        value = {0x02, static_cast<unsigned char>(digits)};
        for (int i = digits - 1; i >= 0; --i) value.push_back(static_cast<unsigned char>(port >> (8 * i)));
    }
    std::vector<unsigned char> vb = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, 0x01, 0x00};
    vb.insert(vb.end(), value.begin(), value.end());
    std::vector<unsigned char> vbs, list, pdu = {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, msg;
    // Built from the inside out, as each length byte needs the finished body.
    push_seq(vbs, 0x30, vb);
    push_seq(list, 0x30, vbs);
    pdu.insert(pdu.end(), list.begin(), list.end());
    std::vector<unsigned char> body = {0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c'};
    push_seq(body, 0xA2, pdu);
    push_seq(msg, 0x30, body);
    ::sendto(udp_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
}

// Reads one framed DPI packet and answers it; false when the connection ends.
bool FakeAgent::on_packet(int fd) {
    unsigned char head[2];
    if (!read_all(fd, head, 2)) return false;
    std::vector<unsigned char> p(head, head + 2);
    // The length leaves out its own two bytes: 0, 11 makes a 13-byte packet.
    p.resize(2 + (head[0] << 8 | head[1]));
    if (!read_all(fd, p.data() + 2, p.size() - 2)) return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        packets_.push_back(p);
    }
    // Packets without a type byte or of another version are recorded but not answered, and the
    // connection stays open.
    if (p.size() < 8 || p[3] != 2) return true;
    const unsigned char type = p[7];
    if (type == 9) return false;   // CLOSE
    // Negative means no reply.
    int error = -1;
    if (type == 8) error = opt_.open_error;
    if (type == 15 && opt_.answer_ayt) error = opt_.ayt_error;
    if (error < 0) return true;
    // RESPONSE with the request's id, error_index 0, no var-binds.
    const unsigned char rsp[] = {0, 11, 2, 2, 0, p[5], p[6], 5, static_cast<unsigned char>(error), 0, 0, 0, 0};
    // Without MSG_NOSIGNAL, a peer that has already gone would end the test process with SIGPIPE.
    if (::send(fd, rsp, sizeof rsp, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof rsp)) return false;
    return !(type == 8 && opt_.close_after_open);
}

}  // namespace dpitest
