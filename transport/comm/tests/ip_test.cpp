// IP transport against real peers on loopback: framed and plain TCP, accept,
// the wait over every handle, UDP answer-to-sender.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/comm/snmp_comm.h"
#include "transport/comm/snmp_comm_list.h"

using ::testing::HasSubstr;

namespace {

constexpr int kWait = 20;  // seconds; events arrive at once, the limit only guards a hang

using bytes = std::vector<unsigned char>;

// A frame is a two-byte big-endian length and then the body, and the length leaves out its own two
// bytes: frame(3, 0xA0) is 00 03 A0 A1 A2. The body counts up from fill and wraps after 0xFF.
// body_len must not exceed 0xFFFF, or the length would lose its upper bits.
bytes frame(std::size_t body_len, unsigned char fill = 0) {
    bytes f(body_len + 2);
    f[0] = static_cast<unsigned char>(body_len >> 8);
    f[1] = static_cast<unsigned char>(body_len);
    for (std::size_t i = 0; i < body_len; ++i) f[2 + i] = static_cast<unsigned char>(fill + i);
    return f;
}

bytes truncated(bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
// error result instead of a SIGPIPE that would end the test process.
void write_all(int fd, const bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(r, 0);
        off += static_cast<std::size_t>(r);
    }
}

// Returns what arrived, which is shorter than n after a timeout, an error or the end of the
// stream. Callers compare the whole vector, so a short read shows up as a mismatch. The time limit
// applies to each chunk, not to the whole read.
bytes read_exact(int fd, std::size_t n) {
    bytes b(n);
    std::size_t off = 0;
    while (off < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWait * 1000) <= 0) break;
        ssize_t r = ::recv(fd, b.data() + off, n - off, 0);
        if (r <= 0) break;
        off += static_cast<std::size_t>(r);
    }
    b.resize(off);
    return b;
}

// A plain socket of the test's own: the peer whose bytes the test controls.
int raw_socket(int type, std::uint16_t port = 0) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}
std::uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}
// connect() returns once the kernel has queued the connection, before anyone accepts it. That is
// why one thread can connect first and wait for the accept event afterwards.
int raw_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

// Keeps two lists to clean up: handles_ go back through the library, and fds_ are plain
// descriptors for close(). A test that closes a kept descriptor itself must also take it off fds_,
// since its number may have been reused by the time TearDown runs.
class IpTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_snmp_comm_debug(0);
        init_snmp_comm(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP);
    }
    void TearDown() override {
        for (snmp_comm_handle h : handles_) close_snmp_communication_handle(h);
        for (int fd : fds_) ::close(fd);
        set_snmp_comm_debug(0);
    }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    snmp_comm_handle keep_handle(snmp_comm_handle h) {
        handles_.push_back(h);
        return h;
    }
    snmp_comm_handle listener(bool framed) {
        snmp_comm_addr a;
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
        a.local_host = "127.0.0.1";
        if (framed) a.flags |= SNMP_COMM_FLAG_FRAMED;
        snmp_comm_handle h = SNMP_COMM_NO_HANDLE;
        EXPECT_EQ(create_snmp_communication_handle(&a, &h), 0);
        return keep_handle(h);
    }
    // The listener asked for port 0, so the real port is read from its record, which holds it in
    // network order. h must be open, since the lookup result is used unchecked.
    static std::uint16_t listen_port(snmp_comm_handle h) {
        return ntohs(get_snmp_comm_addr_elem(h)->addr.local_port);
    }
    // A framed listener with one accepted connection from a raw peer.
    void accept_framed(snmp_comm_handle* conn, int* peer) {
        snmp_comm_handle l = listener(true);
        *peer = keep(raw_connect(listen_port(l)));
        // The handle goes in as the listener and comes back as the new connection, so the two are
        // recorded separately for TearDown.
        snmp_comm_handle h = l;
        unsigned char* p = nullptr;
        int n = 0;
        ASSERT_EQ(await_snmp_communication_data(&h, kWait, &p, &n), SNMP_COMM_EVENT_ACCEPTED);
        *conn = keep_handle(h);
    }
    // One wait on `h` into a caller buffer of `size` bytes.
    int await_into(snmp_comm_handle h, bytes& buf, int* len, int timeout = kWait) {
        // The wait takes a pointer to the buffer pointer, hence the local copy; being non-null it
        // selects the caller's buffer. The length carries the capacity in and the byte count out.
        unsigned char* p = buf.data();
        *len = static_cast<int>(buf.size());
        return await_snmp_communication_data(&h, timeout, &p, len);
    }
    std::vector<snmp_comm_handle> handles_;
    std::vector<int> fds_;
};

TEST_F(IpTest, AcceptedConnectionRecordsItsOrigin) {
    snmp_comm_handle l = listener(true);
    int peer = keep(raw_connect(listen_port(l)));
    // Turned on after the listener exists, so its bind line stays out of the capture.
    set_snmp_comm_debug(SNMP_COMM_DEBUG_INFO);
    testing::internal::CaptureStdout();
    snmp_comm_handle h = 0;  // any IP handle
    unsigned char* p = nullptr;
    int n = 0;
    ASSERT_EQ(await_snmp_communication_data(&h, kWait, &p, &n), 1);
    std::string out = testing::internal::GetCapturedStdout();
    keep_handle(h);
    EXPECT_EQ(snmp_comm_handle_class(h), SNMP_COMM_CLASS_TCP_CONN);
    const comm_addr_elem* e = get_snmp_comm_addr_elem(h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->addr.parent, l);
    // The connection takes over framing from its listener; no call sets it on the connection
    // itself.
    EXPECT_EQ(e->addr.flags & SNMP_COMM_FLAG_FRAMED, SNMP_COMM_FLAG_FRAMED);
    EXPECT_EQ(ntohs(e->addr.remote_port), port_of(peer));
    EXPECT_EQ(ntohs(e->addr.local_port), listen_port(l));
    EXPECT_THAT(out, HasSubstr("IP: Accepted new connection, fd=" + std::to_string(e->addr.socket) +
                               " from 127.0.0.1 port " + std::to_string(port_of(peer)) + "\n"));
}

TEST_F(IpTest, FramedReceive) {
    snmp_comm_handle conn;
    int peer;
    accept_framed(&conn, &peer);
    // The buffer must hold the length bytes too: a body of 4094 needs 4096 and fits, while 4095
    // needs 4097 and gives -11 with the buffer full. Lengths from 0x8000 up would turn negative if
    // read as signed 16 bits; 0x8000 comes to 0x8002 bytes in all.
    struct Case {
        const char* what;
        std::size_t body, buffer;
        int rc, len;
    } cases[] = {
        {"empty frame", 0, 4096, 3, 2},
        {"ordinary frame", 100, 4096, 3, 102},
        {"exactly fills the buffer", 4094, 4096, 3, 4096},
        {"one byte too large", 4095, 4096, -11, 4096},
        {"length 5000 into 4096", 5000, 4096, -11, 4096},
        {"length 0x8000 read unsigned", 0x8000, 40000, 3, 0x8002},
        {"length 0xFFFF", 0xFFFF, 0x10001, 3, 0x10001},
        {"too large for a 2-byte buffer", 10, 2, -11, 2},
    };
    for (const Case& c : cases) {
        // The oversize frame is followed by a good one: the stream stays in step.
        bytes big = frame(c.body, 7), next = frame(3, 0xA0);
        bytes both = big;
        both.insert(both.end(), next.begin(), next.end());
        // Both frames are queued before the first wait. With a body of 5000 into 4096, 5002 - 4096
        // = 906 bytes remain and must be dropped, or the next wait would take them for a new
        // frame.
        write_all(peer, both);
        bytes buf(c.buffer, 0xEE);
        int len = -1;
        EXPECT_EQ(await_into(conn, buf, &len), c.rc) << c.what;
        EXPECT_EQ(len, c.len) << c.what;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + len, big.begin())) << c.what;
        bytes small(64);
        EXPECT_EQ(await_into(conn, small, &len), 3) << c.what;
        EXPECT_EQ(bytes(small.begin(), small.begin() + len), next) << c.what;
    }
}

TEST_F(IpTest, FramedLengthBytesMayArriveApart) {
    snmp_comm_handle conn;
    int peer;
    accept_framed(&conn, &peer);
    bytes f = frame(5, 1);
    // Sends just the high length byte, 0x00. The low byte and the body follow from the thread, so
    // the length is not known after the first byte.
    write_all(peer, bytes(f.begin(), f.begin() + 1));
    // The second byte comes later; the receive waits for it instead of failing.
    bytes buf(64);
    int len = 0;
    std::thread late([&] {
        ::usleep(100 * 1000);
        write_all(peer, bytes(f.begin() + 1, f.end()));
    });
    EXPECT_EQ(await_into(conn, buf, &len), 3);
    late.join();
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + len), f);
}

TEST_F(IpTest, PeerClosingIsReportedUntilClosed) {
    struct Case {
        const char* what;
        bytes sent;
        bool reset;
    } cases[] = {
        {"between frames", {}, false},
        {"inside the length", {0x00}, false},
        {"inside the body", {0x00, 0x05, 1, 2}, false},
        {"inside the discarded rest", truncated(frame(100), 60), false},
        {"reset by the peer", {}, true},
    };
    for (const Case& c : cases) {
        snmp_comm_handle conn;
        int peer;
        accept_framed(&conn, &peer);
        write_all(peer, c.sent);
        if (c.reset) {
            linger hard{1, 0};  // close with RST instead of FIN
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(peer);
            // accept_framed() kept this descriptor last, so pop_back() removes the right one;
            // otherwise TearDown would close it a second time.
            fds_.pop_back();
        } else {
            ::shutdown(peer, SHUT_WR);
        }
        set_snmp_comm_debug(SNMP_COMM_DEBUG_ERROR);
        testing::internal::CaptureStdout();
        // The 60-byte piece of a 102-byte frame goes into a 50-byte buffer: 50 bytes fill it, 10
        // are dropped, and the stream ends with 42 still due. The closed event must win over -11
        // there.
        bytes buf(c.sent.size() > 50 ? 50 : 64);
        int len = -1;
        EXPECT_EQ(await_into(conn, buf, &len), 2) << c.what;
        std::string out = testing::internal::GetCapturedStdout();
        set_snmp_comm_debug(0);
        EXPECT_THAT(out, HasSubstr("Connection closed")) << c.what;
        // The event does not close the handle: a second wait reports it again, and the element
        // stays in its list until the caller closes it.
        EXPECT_EQ(await_into(conn, buf, &len), 2) << c.what << " (reported again)";
        EXPECT_NE(get_snmp_comm_addr_elem(conn), nullptr);
    }
}

TEST_F(IpTest, FramedClientSendsExactlyItsFrames) {
    int srv = keep(raw_socket(SOCK_STREAM));
    ASSERT_EQ(::listen(srv, 1), 0);
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.remote_host = "localhost";
    a.remote_port = port_of(srv);
    a.flags |= SNMP_COMM_FLAG_FRAMED;
    snmp_comm_handle h = SNMP_COMM_NO_HANDLE;
    ASSERT_EQ(connect_snmp_communication_handle(&a, &h), 0);
    keep_handle(h);
    EXPECT_EQ(snmp_comm_handle_class(h), SNMP_COMM_CLASS_TCP_CONN);
    int peer = keep(::accept(srv, nullptr, nullptr));

    bytes big = frame(0x9000, 3);  // length field >= 0x8000
    EXPECT_EQ(send_snmp_communication_data(h, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(read_exact(peer, big.size()), big);
    // Bytes past the frame are not sent; a frame longer than the data is refused.
    bytes extra = frame(2, 9);
    // The data is now 00 02 09 0A 55. The length asks for 4 of the 5 bytes, so 55 is left out.
    // With 3 bytes given the frame is incomplete, and with 1 there is not even a full length; both
    // give -14.
    extra.push_back(0x55);
    EXPECT_EQ(send_snmp_communication_data(h, extra.data(), static_cast<int>(extra.size())), 0);
    EXPECT_EQ(send_snmp_communication_data(h, extra.data(), 3), -14);
    EXPECT_EQ(send_snmp_communication_data(h, extra.data(), 1), -14);
    bytes zero = frame(0);
    EXPECT_EQ(send_snmp_communication_data(h, zero.data(), 2), 0);
    // Reading the two frames back to back shows that neither the 55 nor the refused sends put a
    // byte on the stream between them.
    bytes want = frame(2, 9);
    want.insert(want.end(), zero.begin(), zero.end());
    EXPECT_EQ(read_exact(peer, want.size()), want);

    // A peer that went away: the send fails, the process does not die of SIGPIPE.
    ::close(peer);
    fds_.pop_back();
    int rc = 0;
    // The first send after the close can still succeed, because it merely fills the kernel's
    // buffer; the error appears once the peer's reset has come back. The loop repeats until then,
    // at most 50 times.
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = send_snmp_communication_data(h, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(rc, -7);
}

TEST_F(IpTest, UnframedStream) {
    int srv = keep(raw_socket(SOCK_STREAM));
    ASSERT_EQ(::listen(srv, 1), 0);
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.remote_host = "127.0.0.1";
    a.remote_port = port_of(srv);
    snmp_comm_handle h;
    ASSERT_EQ(connect_snmp_communication_handle(&a, &h), 0);
    keep_handle(h);
    int peer = keep(::accept(srv, nullptr, nullptr));
    const bytes msg = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(send_snmp_communication_data(h, msg.data(), 5), 0);
    EXPECT_EQ(read_exact(peer, 5), msg);
    write_all(peer, {1, 2, 3});
    bytes buf(16);
    int len = 0;
    // Without framing, a wait returns what is there, 3 bytes, and does not try to fill the 16.
    EXPECT_EQ(await_into(h, buf, &len), 3);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + len), (bytes{1, 2, 3}));
    EXPECT_EQ(await_into(h, buf, &len, 0), -9);  // nothing pending
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(await_into(h, buf, &len), 2);
}

TEST_F(IpTest, ConnectFailureLeavesNoHandle) {
    // Holding the port without listening keeps another process from taking it while the test
    // expects a refusal.
    int probe = raw_socket(SOCK_STREAM);  // bound, never listening: connections refused
    std::uint16_t port = port_of(probe);
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.remote_host = "127.0.0.1";
    a.remote_port = port;
    snmp_comm_handle h = 0;
    const int before = snmp_comm_list(SNMP_COMM_LIST_TCP_CONN)->count;
    set_snmp_comm_debug(SNMP_COMM_DEBUG_ERROR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_snmp_communication_handle(&a, &h), -4);
    std::string err = testing::internal::GetCapturedStderr();
    ::close(probe);
    EXPECT_EQ(h, SNMP_COMM_NO_HANDLE);
    EXPECT_EQ(snmp_comm_list(SNMP_COMM_LIST_TCP_CONN)->count, before);
    EXPECT_EQ(err, "setup_tcp_client_port(), connect()\n: Connection refused\n");
}

TEST_F(IpTest, WaitOnAllReportsListenerFirst) {
    snmp_comm_handle conn;
    int peer;
    accept_framed(&conn, &peer);
    snmp_comm_handle l = get_snmp_comm_addr_elem(conn)->addr.parent;
    write_all(peer, frame(1));
    keep(raw_connect(listen_port(l)));
    // Both ready (the connect is complete on loopback once connect() returned).
    pollfd p{get_snmp_comm_addr_elem(conn)->addr.socket, POLLIN, 0};
    // Waits until the frame can be read. With both sources ready, the order of the two results
    // comes from the library and not from timing.
    ASSERT_EQ(::poll(&p, 1, kWait * 1000), 1);
    snmp_comm_handle h = 0;
    unsigned char* buf = nullptr;
    int n = 0;
    ASSERT_EQ(await_snmp_communication_data(&h, kWait, &buf, &n), 1);
    keep_handle(h);
    // The wait replaced h with the new connection, so it goes back to 0 to ask for any IP handle
    // again, and buf to null for the library's buffer.
    h = 0;
    buf = nullptr;
    EXPECT_EQ(await_snmp_communication_data(&h, kWait, &buf, &n), 3);
    EXPECT_EQ(h, conn);
    EXPECT_EQ(n, 3);
}

// A server with many handles, on descriptor numbers past select()'s FD_SETSIZE:
// the one wait still hears every handle.
TEST_F(IpTest, WaitOnAllCoversManyHandlesOnHighDescriptors) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Leaves room above FD_SETSIZE for the 20 endpoints and the client socket.
    const rlim_t want = FD_SETSIZE + 64;
    if (lim.rlim_cur < want) {
        if (lim.rlim_max < want) GTEST_SKIP() << "descriptor limit too low";
        rlimit raised = lim;
        raised.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    std::vector<int> filler;
    // New descriptors take the lowest free number. Duplicating this one until FD_SETSIZE is
    // reached therefore pushes the endpoints made next above it. The fillers are not in fds_, so
    // the test closes them itself.
    int base = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    filler.push_back(base);
    while (filler.back() < FD_SETSIZE) filler.push_back(::dup(base));
    std::vector<snmp_comm_handle> eps;
    for (int i = 0; i < 20; ++i) {
        snmp_comm_addr a;
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a);
        a.local_host = "127.0.0.1";
        snmp_comm_handle h;
        ASSERT_EQ(create_snmp_communication_handle(&a, &h), 0);
        eps.push_back(keep_handle(h));
    }
    const comm_addr_elem* last = get_snmp_comm_addr_elem(eps.back());
    EXPECT_GT(last->addr.socket, FD_SETSIZE);
    int client = keep(raw_socket(SOCK_DGRAM));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The record already holds the port in network order, so there is no htons(). The datagram
    // goes to the endpoint made last, with the highest descriptor of the 20.
    to.sin_port = last->addr.local_port;
    ASSERT_EQ(::sendto(client, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    snmp_comm_handle h = 0;
    unsigned char* p = nullptr;
    int n = 0;
    EXPECT_EQ(await_snmp_communication_data(&h, kWait, &p, &n), 3);
    EXPECT_EQ(h, eps.back());
    EXPECT_EQ(n, 1);
    for (int fd : filler) ::close(fd);
}

TEST_F(IpTest, UdpAnswersTheSender) {
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a);
    a.local_host = "127.0.0.1";
    snmp_comm_handle h;
    ASSERT_EQ(create_snmp_communication_handle(&a, &h), 0);
    keep_handle(h);
    const std::uint16_t port = ntohs(get_snmp_comm_addr_elem(h)->addr.local_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (int round = 0; round < 2; ++round) {  // a second sender takes over the answer
        int client = keep(raw_socket(SOCK_DGRAM));
        const unsigned char q[] = {'q', static_cast<unsigned char>(round)};
        ASSERT_EQ(::sendto(client, q, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
        bytes buf(64);
        int len = 0;
        ASSERT_EQ(await_into(h, buf, &len), 3);
        EXPECT_EQ(len, 2);
        EXPECT_EQ(buf[1], round);
        const unsigned char r[] = {'r', static_cast<unsigned char>(round)};
        // The test never set a destination: the receive above made the sender the destination, and
        // the reply goes there.
        ASSERT_EQ(send_snmp_communication_data(h, r, 2), 0);
        EXPECT_EQ(read_exact(client, 2), bytes(r, r + 2));
    }
}

TEST_F(IpTest, UdpEndpointForANamedPeerHearsOnlyThatPeer) {
    int agent = keep(raw_socket(SOCK_DGRAM));
    int stranger = keep(raw_socket(SOCK_DGRAM));
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a);
    a.remote_host = "127.0.0.1";
    a.remote_port = port_of(agent);
    snmp_comm_handle h;
    ASSERT_EQ(connect_snmp_communication_handle(&a, &h), 0);
    keep_handle(h);
    const unsigned char q[] = {1, 2, 3};
    ASSERT_EQ(send_snmp_communication_data(h, q, 3), 0);
    bytes got = read_exact(agent, 3);
    ASSERT_EQ(got, bytes(q, q + 3));

    // The test needs the socket's own port to write to it. The bound address may be the wildcard,
    // so it is replaced by loopback and the port is kept.
    sockaddr_in me{};
    socklen_t mlen = sizeof me;
    ::getsockname(get_snmp_comm_addr_elem(h)->addr.socket, reinterpret_cast<sockaddr*>(&me), &mlen);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char forged[] = {9};
    // The stranger sends first, so its byte would be what the wait returns if foreign datagrams
    // were let through. Getting 7, 7 shows that it was left out.
    ASSERT_EQ(::sendto(stranger, forged, 1, 0, reinterpret_cast<sockaddr*>(&me), sizeof me), 1);
    const unsigned char reply[] = {7, 7};
    ASSERT_EQ(::sendto(agent, reply, 2, 0, reinterpret_cast<sockaddr*>(&me), sizeof me), 2);
    bytes buf(64);
    int len = 0;
    ASSERT_EQ(await_into(h, buf, &len), 3);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + len), bytes(reply, reply + 2));
    // The next send still goes to the agent.
    ASSERT_EQ(send_snmp_communication_data(h, q, 3), 0);
    // Unlike the endpoint in UdpAnswersTheSender, this one keeps the destination it was given.
    EXPECT_EQ(read_exact(agent, 3), bytes(q, q + 3));
}

}  // namespace
