// The DPI agent connection against a real agent on loopback (FakeAgent): the port
// query over UDP, framed TCP, the connection table and the debug level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dpi/snmp_dpi.h"
#include "dpi/tests/fake_agent.h"
#include "transport/ipc/tests/ipc_test_util.h"
#include "transport/comm/snmp_comm_log.h"

using dpitest::FakeAgent;

namespace {

// Releases a parsed packet through freeDPI_packet when its owner goes out of scope, so a failed
// ASSERT that leaves a test early still frees it.
struct PacketDeleter {
    void operator()(dpi_packet* p) const { freeDPI_packet(p); }
};
using Parsed = std::unique_ptr<dpi_packet, PacketDeleter>;

// The connection table, the query time-out and the SNMP_PORT variable are process-wide and outlive
// a test, so the fixture puts them back after each one. Tests rely on this when they expect the
// first connect to return handle 0.
class DpiConnection : public testing::Test {
protected:
    void SetUp() override { setDPI_agent_port_timeout(5); }
    void TearDown() override {
        // Free slots are ignored, so every handle can be tried without tracking which ones the
        // test opened or already closed.
        for (int h = 0; h < DPI_MAX_CONNECTIONS; ++h) disconnectDPI(h);
        unsetenv("SNMP_PORT");
        setDPI_agent_port_timeout(-1);
    }
    // The port query reads SNMP_PORT on each call, so this must run before connecting. The last
    // argument of setenv replaces the port left by an earlier agent, which the loop over cases
    // needs.
    static void use(const FakeAgent& agent) {
        setenv("SNMP_PORT", std::to_string(agent.snmp_port()).c_str(), 1);
    }
    // Sends a made packet and returns the parsed answer (null on any failure).
    static Parsed exchange(int h, const unsigned char* packet) {
        if (sendDPI_packet(h, packet, DPI_PACKET_LEN(packet)) != DPI_OK) return nullptr;
        unsigned char* in = nullptr;
        std::size_t n = 0;
        // The 30-second limit turns a lost answer into a failed test instead of a hang.
        if (awaitDPI_packet(h, 30, &in, &n) != DPI_OK) return nullptr;
        return Parsed(parseDPI_packet(in, n));
    }
};

}  // namespace

TEST_F(DpiConnection, PortQueryReadsTheAnswersInteger) {
    // The bytes field is the width of the INTEGER content the agent is told to send. 1025 fits in
    // 04 01, read as 4 * 256 + 1; 32768 needs 00 80 00, because in two bytes BER would make it
    // negative.
    struct Case { const char* what; FakeAgent::Reply reply; int bytes; long port; int expected; };
    const Case cases[] = {
        {"one content byte", FakeAgent::Reply::Port, 1, 7, 7},
        {"two content bytes", FakeAgent::Reply::Port, 2, 1025, 1025},
        {"three content bytes", FakeAgent::Reply::Port, 3, 32768, 32768},
        {"NULL value", FakeAgent::Reply::Null, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAgent agent({.reply = c.reply, .port_bytes = c.bytes, .port = c.port});
        use(agent);
        EXPECT_EQ(getDPI_agent_port("127.0.0.1", "public", 1), c.expected);
        // An answer without a port still ends the attempts: only a failed send or wait is retried,
        // so the NULL case also costs one query.
        EXPECT_EQ(agent.queries(), 1);
    }
}

TEST_F(DpiConnection, PortQueryGoesToSnmpPortWithTheCommunity) {
    FakeAgent agent({.port = 4700});
    use(agent);
    const std::string c92(92, 'k');
    EXPECT_EQ(getDPI_agent_port("localhost", c92.c_str(), 1), 4700);
    const auto q = agent.last_query();
    // 92 community bytes plus 37 bytes of fixed encoding.
    ASSERT_EQ(q.size(), 129u);
    // The message length is 92 + 35 = 127, the largest value BER can put in a single length byte;
    // one more community byte would need the long form.
    EXPECT_EQ(q[1], 127);
    // The community text starts after 2 bytes of message header, 3 of version and 2 of its own tag
    // and length.
    EXPECT_EQ(std::string(q.begin() + 7, q.begin() + 99), c92);
    // Refused before anything is sent.
    const std::string c93(93, 'k');
    EXPECT_EQ(connectDPI_tcp("127.0.0.1", c93.c_str()), DPI_NO_AGENT_PORT);
    EXPECT_EQ(getDPI_agent_port("127.0.0.1", "public", 2), -1);
    // Parsing stops at the x, and leftover text makes the whole value invalid rather than
    // selecting port 16.
    setenv("SNMP_PORT", "16x", 1);
    EXPECT_EQ(getDPI_agent_port("127.0.0.1", "public", 1), -1);
    EXPECT_EQ(agent.queries(), 1);
}

TEST_F(DpiConnection, SilentAgentCostsThreeAttempts) {
    FakeAgent agent({.reply = FakeAgent::Reply::Silent});
    use(agent);
    // Each attempt waits the full time-out, so the test takes about 3 seconds instead of the 15
    // that the fixture's setting would cost.
    setDPI_agent_port_timeout(1);
    EXPECT_EQ(connectDPI_tcp("127.0.0.1", "public"), DPI_NO_AGENT_PORT);
    EXPECT_EQ(agent.queries(), 3);
    EXPECT_EQ(agent.accepted(), 0);
}

TEST_F(DpiConnection, OpenAndAreYouThereAreAnswered) {
    FakeAgent agent;
    use(agent);
    const int h = connectDPI_tcp("127.0.0.1", "public");
    ASSERT_EQ(h, 0);
    const unsigned char* open = mkDPIopen_packet("1.3.6.1.4.1.38451.6.55", "Torbin SubAgent", 0, 1, 0, 0, nullptr);
    const std::uint16_t open_id = DPI_PACKET_ID(open);
    Parsed rsp = exchange(h, open);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->packet_type, DPI_RESPONSE);
    EXPECT_EQ(rsp->packet_id, open_id);
    EXPECT_EQ(rsp->data.response->error_code, 0);
    rsp = exchange(h, mkDPIare_you_there_packet());
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->packet_type, DPI_RESPONSE);
    // The agent got the packets byte for byte, framing included.
    const auto got = agent.packets();
    ASSERT_EQ(got.size(), 2u);
    // The leading length does not count its own two bytes, hence 6 in an 8-byte packet. Bytes 5
    // and 6 are compared with themselves, so any value passes there.
    EXPECT_EQ(got[1], (std::vector<unsigned char>{0, 6, 2, 2, 0, got[1][5], got[1][6], 15}));

    // Both outputs start with values a time-out must overwrite, so the checks below prove that
    // they were cleared.
    unsigned char* in = reinterpret_cast<unsigned char*>(1);
    std::size_t n = 99;
    EXPECT_EQ(awaitDPI_packet(h, 0, &in, &n), DPI_TIMED_OUT);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(DpiConnection, AgentThatWentAwayFailsEveryWaitUntilDisconnected) {
    FakeAgent agent({.close_after_open = true});
    use(agent);
    const int h = connectDPI_tcp("127.0.0.1", "public");
    ASSERT_GE(h, 0);
    ASSERT_TRUE(exchange(h, mkDPIopen_packet("1.3.6.1.2", "DPI Extension subAgent", 0, 1, 0, 0, nullptr)));
    unsigned char* in = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(awaitDPI_packet(h, 30, &in, &n), DPI_TRANSPORT_ERROR);
    // A failed wait does not free the slot, so the handle stays known and gives the same error
    // again; only after disconnectDPI does it become a bad handle.
    EXPECT_EQ(awaitDPI_packet(h, 30, &in, &n), DPI_TRANSPORT_ERROR);
    disconnectDPI(h);
    EXPECT_EQ(awaitDPI_packet(h, 0, &in, &n), DPI_BAD_HANDLE);
}

TEST_F(DpiConnection, FiveSlotsThenTheFreedOne) {
    FakeAgent agent;
    use(agent);
    // The lowest free slot is taken first, so the handles come out as 0 to 4 in order.
    for (int i = 0; i < DPI_MAX_CONNECTIONS; ++i) EXPECT_EQ(connectDPI_tcp("127.0.0.1", "public"), i);
    EXPECT_EQ(connectDPI_tcp("127.0.0.1", "public"), DPI_FAILED);
    disconnectDPI(2);
    disconnectDPI(2);   // already free: ignored
    EXPECT_EQ(connectDPI_tcp("127.0.0.1", "public"), 2);
    EXPECT_EQ(agent.queries(), DPI_MAX_CONNECTIONS + 1);   // a full table asks nothing
}

TEST_F(DpiConnection, HandlesOutsideTheTableOrFreeAreRefused) {
    FakeAgent agent;
    use(agent);
    const int h = connectDPI_tcp("127.0.0.1", "public");
    ASSERT_EQ(h, 0);
    const unsigned char* ayt = mkDPIare_you_there_packet();
    // One past the end, below the start, and within the table but not connected.
    for (int bad : {5, -1, 1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sendDPI_packet(bad, ayt, 8), DPI_BAD_HANDLE);
        unsigned char* in = reinterpret_cast<unsigned char*>(1);
        std::size_t n = 99;
        EXPECT_EQ(awaitDPI_packet(bad, 0, &in, &n), DPI_BAD_HANDLE);
        EXPECT_EQ(in, reinterpret_cast<unsigned char*>(1));   // untouched
        EXPECT_EQ(n, 99u);
    }
    // The handle is checked before the packet and its length, so these refusals can only be
    // reached through a live connection.
    EXPECT_EQ(sendDPI_packet(h, nullptr, 8), DPI_FAILED);
    EXPECT_EQ(sendDPI_packet(h, ayt, 9), DPI_FAILED);   // disagrees with the packet's own length
    EXPECT_EQ(sendDPI_packet(h, ayt, 8), DPI_OK);
}

TEST_F(DpiConnection, SharedMemoryConnectFailsCleanly) {
    ipctest::use_private_namespace();   // no agent serves queue 1 here
    const int h = connectDPI_shm();
    // The private queue is created before the connect to queue 1 is tried, so this failure path
    // has to close it again.
    EXPECT_EQ(h, DPI_TRANSPORT_ERROR);
    unsigned char* in = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(awaitDPI_packet(0, 0, &in, &n), DPI_BAD_HANDLE);   // the slot stayed free
    EXPECT_TRUE(ipctest::objects().empty());                       // no queue left behind
}

TEST_F(DpiConnection, SharedMemoryConnectionToQueueOne) {
    ipctest::use_private_namespace();
    // An agent process serving public queue 1: answers OPEN, then closes on CLOSE.
    ipctest::ready_pipe ready;
    // The child's return value becomes the result checked by wait_child, and the codes 1 to 4 tell
    // which step failed.
    pid_t agent = ipctest::spawn_child([&ready] {
        init_snmp_comm(SNMP_COMM_DOMAIN_SHM);
        snmp_comm_addr a;
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a);
        a.local_queue_index = 1;
        snmp_comm_handle q = SNMP_COMM_NO_HANDLE;
        if (create_snmp_communication_handle(&a, &q) != 0) return 1;
        // Signalled only once queue 1 exists; a parent connecting earlier would find no agent.
        ready.signal();
        for (;;) {
            // Set again on every round, because the wait replaces it with the handle of the
            // connection the event belongs to, which the answer and the close then use.
            snmp_comm_handle h = q | SNMP_COMM_SHM_LISTEN_BIT;
            unsigned char* p = nullptr;
            int n = 0;
            const int rc = await_snmp_communication_data(&h, 20, &p, &n);
            if (rc == SNMP_COMM_EVENT_ACCEPTED) continue;
            if (rc == SNMP_COMM_EVENT_CLOSED) {
                close_snmp_communication_handle(h);
                return close_snmp_communication_handle(q);
            }
            if (rc != SNMP_COMM_EVENT_DATA) return 2;
            Parsed in(parseDPI_packet(p, static_cast<std::size_t>(n)));
            if (!in || in->packet_type != DPI_OPEN) return 3;
            const unsigned char* r = mkDPIresponse_packet(in.get(), 0, 0, nullptr);
            if (!r || send_snmp_communication_data(h, r, static_cast<int>(DPI_PACKET_LEN(r))) != 0) return 4;
        }
    });
    ASSERT_TRUE(ready.wait());
    const int h = connectDPI_shm();
    ASSERT_GE(h, 0);
    Parsed reply = exchange(h, mkDPIopen_packet("1.3.6.1.2", "test", 10, 1, 0, 0, nullptr));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet_type, DPI_RESPONSE);
    EXPECT_EQ(reply->data.response->error_code, 0);
    // Must come before waiting for the child, whose loop ends normally only on the closed event.
    disconnectDPI(h);
    EXPECT_EQ(ipctest::wait_child(agent), 0);
    EXPECT_TRUE(ipctest::objects().empty());   // the private queue went with the connection
}

TEST_F(DpiConnection, DebugLevelPrintsTheBannerAndSetsTheTransportMask) {
    testing::internal::CaptureStdout();
    setDPI_debug(3);
    setDPI_debug(3);   // unchanged: silent
    // Slot 0 is free, so nothing is closed, but the level is handed to the transport before the
    // handle is checked.
    disconnectDPI(0);   // any operation passes the level on
    const int mask_at_3 = snmp_comm_debug_mask();
    setDPI_debug(2);
    disconnectDPI(0);
    const int mask_at_2 = snmp_comm_debug_mask();
    // No operation follows here; the disconnects in TearDown pass level 0 on to the transport.
    setDPI_debug(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mask_at_3, 255);
    EXPECT_EQ(mask_at_2, 0);
    const std::string banner = "dpi\\src\\snmp_mDPI - DPI Version 2.0.13, Compiled May  2 1996 at 14:05:08\n";
    // The "not available" line is printed only for a nonzero level, so the last block lacks it.
    EXPECT_EQ(out, "DPI Debug turned ON (level 3)\nDPI Debug code not available\n" + banner +
                       "DPI Debug turned ON (level 2)\nDPI Debug code not available\n" + banner +
                       "DPI Debug turned ON (level 0)\n" + banner);
}
