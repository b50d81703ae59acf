// The DPI side of dpiagent as a subagent sees it: the port query, OPEN,
// REGISTER with its priority rules, UNREGISTER, ARE_YOU_THERE, CLOSE, limits and
// malformed packets. The subagent here is this test, on the project's DPI library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "agent/tests/agent_harness.h"
#include "dpi/snmp_dpi.h"

using namespace agenttest;

namespace {

struct answer {
    int code = -1;
    long index = -1;
    int type = -1;
};

// Sends `packet` and waits for the RESPONSE with its id.
answer ask(int h, const unsigned char* packet) {
    answer a;
    if (!packet || sendDPI_packet(h, packet, DPI_PACKET_LEN(packet)) != DPI_OK) return a;
    const std::uint16_t id = DPI_PACKET_ID(packet);
    for (;;) {
        unsigned char* in = nullptr;
        std::size_t n = 0;
        if (awaitDPI_packet(h, 10, &in, &n) != DPI_OK) return a;
        dpi_packet* p = parseDPI_packet(in, n);
        if (!p) return a;
        const bool mine = p->packet_type == DPI_RESPONSE && p->packet_id == id;
        if (mine) a = {p->data.response->error_code, p->data.response->error_index, p->packet_type};
        freeDPI_packet(p);
        if (mine) return a;
    }
}

int connect_to(const agent& ag) {
    setenv("SNMP_PORT", std::to_string(ag.snmp_port).c_str(), 1);
    setDPI_agent_port_timeout(3);
    return connectDPI_tcp("127.0.0.1", "public");
}

answer open(int h, const char* id = "1.3.6.1.4.1.99999.50", const std::string& password = "") {
    return ask(h, mkDPIopen_packet(id, "agent test", 0, 1, 0, password.size(),
                                   reinterpret_cast<const unsigned char*>(password.data())));
}

answer reg(int h, const char* subtree, long priority) {
    return ask(h, mkDPIregister_packet(0, priority, subtree, 0, 0));
}

// A plain TCP connection to the DPI port, for bytes the library will not make.
int raw_connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads one framed packet from a raw connection; empty on EOF or time-out.
std::vector<unsigned char> raw_read(int fd) {
    unsigned char len[2];
    if (::recv(fd, len, 2, MSG_WAITALL) != 2) return {};
    std::vector<unsigned char> p(2 + (len[0] << 8 | len[1]));
    p[0] = len[0];
    p[1] = len[1];
    if (::recv(fd, p.data() + 2, p.size() - 2, MSG_WAITALL) != static_cast<ssize_t>(p.size() - 2)) return {};
    return p;
}

}  // namespace

TEST(AgentDpi, PortQueryAndDpipingReachTheListener) {
    agent ag;
    ASSERT_TRUE(ag.start("")) << ag.log();
    EXPECT_NE(ag.log().find("read-only community \"public\" from loopback only"), std::string::npos);

    setenv("SNMP_PORT", std::to_string(ag.snmp_port).c_str(), 1);
    setDPI_agent_port_timeout(3);
    EXPECT_EQ(getDPI_agent_port("127.0.0.1", "public", 1), ag.dpi_port);
    // A community the configuration does not know gets no answer at all.
    setDPI_agent_port_timeout(1);
    EXPECT_EQ(getDPI_agent_port("127.0.0.1", "secret", 1), -1);

    const run_result ping = run_tool({bin("dpiping"), "-t", "5", "127.0.0.1"}, ag.dir.path);
    EXPECT_EQ(ping.status, 0) << ping.out;
    EXPECT_EQ(count_of(ping.out, "noError"), 2) << ping.out;
}

// On an IPv6 listener an IPv4 peer arrives as ::ffff:a.b.c.d; the agent names it
// by its IPv4 address, the form dpiAllowHost lists. The listener here is the
// IPv4-mapped loopback address, so only loopback reaches it.
TEST(AgentDpi, AnIpv4PeerOfAnIpv6ListenerIsNamedByItsIpv4Address) {
    agent ag;
    if (!ag.start("", {"--dpi-address", "::ffff:127.0.0.1"}))
        GTEST_SKIP() << "no IPv6 listener on the IPv4-mapped loopback address here: " << ag.log();
    const int h = connect_to(ag);
    ASSERT_GE(h, 0) << ag.log();
    EXPECT_EQ(open(h).code, 0);
    EXPECT_TRUE(wait_for_text(ag.proc.log, "opened from 127.0.0.1:")) << ag.log();
    disconnectDPI(h);
}

TEST(AgentDpi, RegistrationRulesAndErrorCodes) {
    agent ag;
    ASSERT_TRUE(ag.start("rocommunity public 127.0.0.1\n")) << ag.log();
    const int a = connect_to(ag), b = connect_to(ag), c = connect_to(ag);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    const char* s = "1.3.6.1.4.1.99999.5.";

    // Before OPEN nothing but OPEN counts.
    EXPECT_EQ(reg(a, s, 5).code, 105);
    EXPECT_EQ(ask(a, mkDPIare_you_there_packet()).code, 105);
    EXPECT_EQ(open(a).code, 0);
    EXPECT_EQ(open(a).code, 101);   // a second OPEN
    EXPECT_EQ(open(b, "1.3.6.1.4.1.99999.51").code, 0);
    EXPECT_EQ(open(c, "1.3.6.1.4.1.99999.52").code, 0);

    struct step {
        int conn;
        const char* subtree;
        long priority;
        int code;
        long index;
    } steps[] = {
        {a, s, 5, 0, 5},                         // first: registered
        {a, s, 9, 103, 5},                       // again by the same subagent
        {b, s, 7, 104, 7},                       // a better priority (5) holds it
        {c, s, -1, 0, 1},                        // best free priority: 1 beats 5
        {c, "1.3.6.1.4.1.99999.6.", 0, 0, 1},    // 0 asks the same on a free subtree
        {b, "1.3.6.1.2.1.1.", 1, 106, 1},        // the agent's own system group
        {b, "1.3.6.1.4.1.2.2.1.1.", 1, 106, 1},  // and the DPI port objects
    };
    for (const step& st : steps) {
        const answer r = reg(st.conn, st.subtree, st.priority);
        EXPECT_EQ(r.code, st.code) << st.subtree << " priority " << st.priority;
        EXPECT_EQ(r.index, st.index) << st.subtree << " priority " << st.priority;
    }

    EXPECT_EQ(ask(b, mkDPIunregister_packet(3, "1.3.6.1.4.1.99999.6.")).code, 102);   // c's, not b's
    EXPECT_EQ(ask(c, mkDPIunregister_packet(3, "1.3.6.1.4.1.99999.6.")).code, 0);
    EXPECT_EQ(ask(c, mkDPIunregister_packet(3, "1.3.6.1.4.1.99999.6.")).code, 102);
    EXPECT_EQ(ask(a, mkDPIare_you_there_packet()).code, 0);

    // CLOSE ends the connection: the agent closes its side.
    const unsigned char* close = mkDPIclose_packet(2);
    ASSERT_EQ(sendDPI_packet(c, close, DPI_PACKET_LEN(close)), DPI_OK);
    unsigned char* in = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(awaitDPI_packet(c, 10, &in, &n), DPI_TRANSPORT_ERROR);
    for (int h : {a, b, c}) disconnectDPI(h);
}

TEST(AgentDpi, PasswordAndLimits) {
    agent ag;
    ASSERT_TRUE(ag.start("rocommunity public 127.0.0.1\ndpiPassword s3cret word\n"
                         "dpiMaxConnections 2\ndpiMaxRegistrations 1\n")) << ag.log();
    const int a = connect_to(ag);
    ASSERT_GE(a, 0);
    EXPECT_EQ(open(a, "1.3.6.1.4.1.99999.50", "s3cret wore").code, 106);
    unsigned char* in = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(awaitDPI_packet(a, 10, &in, &n), DPI_TRANSPORT_ERROR);   // and closed
    disconnectDPI(a);

    const int b = connect_to(ag), c = connect_to(ag);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(open(b, "1.3.6.1.4.1.99999.51", "s3cret word").code, 0);
    EXPECT_EQ(reg(b, "1.3.6.1.4.1.99999.5.", 1).code, 0);
    EXPECT_EQ(reg(b, "1.3.6.1.4.1.99999.6.", 1).code, 101);   // one registration per connection
    // A third connection is over the limit: refused at once.
    const int d = raw_connect(ag.dpi_port);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(raw_read(d).empty());
    ::close(d);
    const std::string log = ag.log();
    EXPECT_NE(log.find("limit of 2 connections"), std::string::npos) << log;
    EXPECT_NE(log.find("limit of 1 registrations"), std::string::npos) << log;
    EXPECT_NE(log.find("wrong password"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the password reached the log";
    disconnectDPI(b);
    disconnectDPI(c);
}

TEST(AgentDpi, MalformedPacketsHurtOnlyTheirConnection) {
    agent ag;
    ASSERT_TRUE(ag.start("rocommunity public 127.0.0.1\n")) << ag.log();
    const int good = connect_to(ag);
    ASSERT_GE(good, 0);
    ASSERT_EQ(open(good).code, 0);

    const int bad = raw_connect(ag.dpi_port);
    ASSERT_GE(bad, 0);
    // A REGISTER whose entry stops inside its priority field: answered otherError
    // with the packet's id, and the connection stays.
    const unsigned char truncated[] = {0, 8, 2, 2, 0, 0x12, 0x34, DPI_REGISTER, 0, 0};
    ASSERT_EQ(::send(bad, truncated, sizeof truncated, 0), static_cast<ssize_t>(sizeof truncated));
    std::vector<unsigned char> reply = raw_read(bad);
    ASSERT_FALSE(reply.empty());
    dpi_packet* p = parseDPI_packet(reply.data(), reply.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->packet_type, DPI_RESPONSE);
    EXPECT_EQ(p->packet_id, 0x1234);
    EXPECT_EQ(p->data.response->error_code, 101);
    freeDPI_packet(p);
    const unsigned char* ayt = mkDPIare_you_there_packet();
    ASSERT_EQ(::send(bad, ayt, DPI_PACKET_LEN(ayt), 0), static_cast<ssize_t>(DPI_PACKET_LEN(ayt)));
    EXPECT_FALSE(raw_read(bad).empty());   // still served (mustOpenFirst)

    // A frame longer than 4096 bytes closes the connection.
    std::vector<unsigned char> big(5000, 0);
    big[0] = static_cast<unsigned char>((big.size() - 2) >> 8);
    big[1] = static_cast<unsigned char>((big.size() - 2) & 0xFF);
    ::send(bad, big.data(), big.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(raw_read(bad).empty());
    ::close(bad);

    EXPECT_EQ(ask(good, mkDPIare_you_there_packet()).code, 0);
    EXPECT_NE(ag.log().find("limit 4096"), std::string::npos) << ag.log();
    disconnectDPI(good);
}

TEST(AgentDpi, VersionOneSubagentIsAnsweredInVersionOneButCannotRegister) {
    agent ag;
    ASSERT_TRUE(ag.start("rocommunity public 127.0.0.1\n")) << ag.log();
    const int fd = raw_connect(ag.dpi_port);
    ASSERT_GE(fd, 0);
    const auto frame = [](std::vector<unsigned char> body) {
        body.insert(body.begin(), {static_cast<unsigned char>(body.size() >> 8),
                                   static_cast<unsigned char>(body.size() & 0xFF)});
        return body;
    };
    const auto text = [](std::vector<unsigned char>& v, const std::string& s) {
        v.insert(v.end(), s.begin(), s.end());
        v.push_back(0);
    };
    std::vector<unsigned char> open = {2, 1, 0, DPI_OPEN, 0, 0, 0, 1, 0};
    text(open, "1.3.6.1.4.1.99999.60");
    text(open, "version 1 subagent");
    open.insert(open.end(), {0, 0});
    std::vector<unsigned char> reg = {2, 1, 0, DPI_REGISTER};
    text(reg, "1.3.6.1.4.1.99999.61.");
    struct exchange {
        std::vector<unsigned char> packet;
        int code;
    } steps[] = {{frame(open), 0}, {frame(reg), 101}};
    for (const exchange& e : steps) {
        ASSERT_EQ(::send(fd, e.packet.data(), e.packet.size(), 0), static_cast<ssize_t>(e.packet.size()));
        const std::vector<unsigned char> reply = raw_read(fd);
        ASSERT_GE(reply.size(), 6u);
        EXPECT_EQ(reply[3], 1) << "answered in version 1";
        dpi_packet* p = parseDPI_packet(reply.data(), reply.size());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->packet_type, DPI_RESPONSE);
        EXPECT_EQ(p->data.response->error_code, e.code);
        freeDPI_packet(p);
    }
    ::close(fd);
    EXPECT_NE(ag.log().find("speaks DPI version 1"), std::string::npos) << ag.log();
}
