// Shared-memory connections between real processes: connect, data both ways and
// its limits, time-outs, close and a peer that dies, the one wait over IP and
// shared-memory handles, and control messages from a hostile peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "transport/comm/snmp_comm.h"
#include "transport/comm/snmp_comm_list.h"
#include "transport/comm/snmp_comm_shm.h"
#include "transport/ipc/snmp_mp_msg.h"
#include "transport/ipc/tests/ipc_test_util.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

snmp_comm_handle make_queue(int index) {
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a);
    a.local_queue_index = index;
    snmp_comm_handle h = SNMP_COMM_NO_HANDLE;
    return create_snmp_communication_handle(&a, &h) == 0 ? h : SNMP_COMM_NO_HANDLE;
}

// Connects a fresh private queue to public queue `index`: the result, and in *conn
// the connection (or the queue handle when the connect failed).
int connect_to(int index, snmp_comm_handle* conn) {
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a);
    a.remote_queue_index = index;
    snmp_comm_handle q = SNMP_COMM_NO_HANDLE;
    if (create_snmp_communication_handle(&a, &q) != 0) return -100;
    *conn = q;
    return connect_snmp_communication_handle(&a, conn);
}

// A server process on public queue `index`: accepts, echoes every message (the
// message "close" makes it close that connection), ends when a peer closes.
pid_t echo_server(int index, const ipctest::ready_pipe& ready) {
    return ipctest::spawn_child([index, &ready] {
        const snmp_comm_handle listener = make_queue(index);
        if (listener == SNMP_COMM_NO_HANDLE) return 1;
        ready.signal();
        std::vector<unsigned char> buf(9000);
        for (;;) {
            snmp_comm_handle h = listener | SNMP_COMM_SHM_LISTEN_BIT;
            unsigned char* p = buf.data();
            int n = static_cast<int>(buf.size());
            const int rc = await_snmp_communication_data(&h, 20, &p, &n);
            if (rc == SNMP_COMM_EVENT_ACCEPTED) continue;
            if (rc == SNMP_COMM_EVENT_CLOSED) return close_snmp_communication_handle(h) == 0 ? 0 : 2;
            if (rc == SNMP_COMM_TIMEOUT) return 3;
            if (rc < 0) continue;   // a refused message; the next one may be fine
            if (n == 5 && std::memcmp(p, "close", 5) == 0) {
                close_snmp_communication_handle(h);
                continue;
            }
            if (send_snmp_communication_data(h, p, n) != 0) return 4;
        }
    });
}

class ShmConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipctest::use_private_namespace();
        set_snmp_comm_debug(0);
        ASSERT_EQ(init_snmp_comm(SNMP_COMM_DOMAIN_SHM | SNMP_COMM_DOMAIN_TCP), 0);
    }
    void TearDown() override {
        snmp_comm_shm_set_connect_timeout_ms(0);
        // Connections first, then the queues they use.
        for (bool owners : {false, true}) {
            std::vector<snmp_comm_handle> hs;
            for (comm_addr_elem* e = snmp_comm_list(SNMP_COMM_LIST_SHM)->first; e; e = e->next)
                if (((e->addr.flags & SNMP_COMM_FLAG_QUEUE_OWNER) != 0) == owners) hs.push_back(e->handle);
            for (snmp_comm_handle h : hs) close_snmp_communication_handle(h);
        }
        ipctest::remove_all_objects();
    }
    int await(snmp_comm_handle* h, int timeout, std::vector<unsigned char>& buf) {
        unsigned char* p = buf.data();
        int n = static_cast<int>(buf.size());
        const int rc = await_snmp_communication_data(h, timeout, &p, &n);
        buf.resize(static_cast<std::size_t>(n));
        return rc;
    }
};

TEST_F(ShmConnTest, ConnectFailures) {
    snmp_comm_handle c = SNMP_COMM_NO_HANDLE;
    const auto t0 = clock_type::now();
    EXPECT_EQ(connect_to(61, &c), -1);   // nobody serves queue 61
    EXPECT_LT(clock_type::now() - t0, 2s);
    close_snmp_communication_handle(c);

    // A server that never answers: -7 once the connect time is up.
    snmp_comm_shm_set_connect_timeout_ms(300);
    ipctest::ready_pipe ready;
    pid_t mute = ipctest::spawn_child([&] {
        if (make_queue(62) == SNMP_COMM_NO_HANDLE) return 1;
        ready.signal();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    const auto t1 = clock_type::now();
    EXPECT_EQ(connect_to(62, &c), -7);
    EXPECT_GE(clock_type::now() - t1, 290ms);
    // The failed connection is gone; only the private queue handle is left.
    EXPECT_EQ(snmp_comm_list(SNMP_COMM_LIST_SHM)->count, 1);
    ::kill(mute, SIGKILL);
    ipctest::wait_child(mute);
}

TEST_F(ShmConnTest, DataBothWaysWithItsLimits) {
    ipctest::ready_pipe ready;
    pid_t server = echo_server(63, ready);
    ASSERT_TRUE(ready.wait());
    snmp_comm_handle c = SNMP_COMM_NO_HANDLE;
    ASSERT_EQ(connect_to(63, &c), 0);
    EXPECT_EQ(snmp_comm_handle_class(c), SNMP_COMM_CLASS_SHM);

    struct {
        std::size_t send;
        int send_rc;
        std::size_t buffer;
        int await_rc;
        std::size_t got;
    } cases[] = {
        {1, 0, 8192, SNMP_COMM_EVENT_DATA, 1},
        {8196, 0, 8196, SNMP_COMM_EVENT_DATA, 8196},
        {8197, SNMP_COMM_PACKET_TOO_LARGE, 0, 0, 0},
        {5000, 0, 4096, SNMP_COMM_PACKET_TOO_LARGE, 4096},
        {0, 0, 16, SNMP_COMM_EVENT_DATA, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.send);
        std::vector<unsigned char> out(k.send);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7);
        ASSERT_EQ(send_snmp_communication_data(c, out.data(), static_cast<int>(out.size())), k.send_rc);
        if (k.send_rc != 0) continue;
        std::vector<unsigned char> in(k.buffer);
        snmp_comm_handle h = c;
        ASSERT_EQ(await(&h, 10, in), k.await_rc);
        EXPECT_EQ(h, c);
        ASSERT_EQ(in.size(), k.got);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    }
    // Nothing queued: a keyed wait times out after its seconds.
    std::vector<unsigned char> in(64);
    snmp_comm_handle h = c;
    const auto t0 = clock_type::now();
    EXPECT_EQ(await(&h, 1, in), SNMP_COMM_TIMEOUT);
    EXPECT_GE(clock_type::now() - t0, 990ms);

    ASSERT_EQ(close_snmp_communication_handle(c), 0);   // the server sees the close and ends
    EXPECT_EQ(ipctest::wait_child(server), 0);
    EXPECT_TRUE(ipctest::objects("SharedSegment").empty());
    EXPECT_TRUE(ipctest::objects("MessageBody").empty());
}

TEST_F(ShmConnTest, PeerCloseIsReportedOnceAndAPeerThatDiesIsAClose) {
    ipctest::ready_pipe ready;
    pid_t server = echo_server(64, ready);
    ASSERT_TRUE(ready.wait());
    snmp_comm_handle c = SNMP_COMM_NO_HANDLE;
    ASSERT_EQ(connect_to(64, &c), 0);
    ASSERT_EQ(send_snmp_communication_data(c, reinterpret_cast<const unsigned char*>("close"), 5), 0);
    std::vector<unsigned char> in(64);
    snmp_comm_handle h = c;
    EXPECT_EQ(await(&h, 10, in), SNMP_COMM_EVENT_CLOSED);
    EXPECT_EQ(h, c);
    in.resize(64);
    EXPECT_EQ(await(&h, 0, in), SNMP_COMM_TIMEOUT);   // once
    // A send still reaches the peer's queue.
    EXPECT_EQ(send_snmp_communication_data(c, reinterpret_cast<const unsigned char*>("x"), 1), 0);
    close_snmp_communication_handle(c);

    // A second connection; the server is killed: the waiting side hears a close.
    snmp_comm_handle d = SNMP_COMM_NO_HANDLE;
    ASSERT_EQ(connect_to(64, &d), 0);
    ::kill(server, SIGKILL);
    EXPECT_EQ(ipctest::wait_child(server), 128 + SIGKILL);
    h = d;
    in.resize(64);
    EXPECT_EQ(await(&h, 10, in), SNMP_COMM_EVENT_CLOSED);
    EXPECT_EQ(h, d);
    // Sending to a queue whose owner is gone fails instead of leaving data behind.
    EXPECT_EQ(send_snmp_communication_data(d, reinterpret_cast<const unsigned char*>("x"), 1), SNMP_COMM_IO_ERROR);
    EXPECT_TRUE(ipctest::objects("SharedSegment").empty());
}

TEST_F(ShmConnTest, OneWaitServesTcpAndSharedMemory) {
    // This process serves public queue 65 and a TCP listener; clients are children.
    const snmp_comm_handle q = make_queue(65);
    ASSERT_NE(q, SNMP_COMM_NO_HANDLE);
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.local_host = "127.0.0.1";
    snmp_comm_handle l = SNMP_COMM_NO_HANDLE;
    ASSERT_EQ(create_snmp_communication_handle(&a, &l), 0);

    pid_t shm_client = ipctest::spawn_child([] {
        snmp_comm_handle c = SNMP_COMM_NO_HANDLE;
        if (connect_to(65, &c) != 0) return 1;
        if (send_snmp_communication_data(c, reinterpret_cast<const unsigned char*>("hello"), 5) != 0) return 2;
        std::vector<unsigned char> in(64);
        unsigned char* p = in.data();
        int n = 64;
        if (await_snmp_communication_data(&c, 10, &p, &n) != SNMP_COMM_EVENT_DATA || n != 3) return 3;
        return close_snmp_communication_handle(c) == 0 ? 0 : 4;
    });
    int accepted = 0, data = 0, closed = 0;
    snmp_comm_handle shm_conn = SNMP_COMM_NO_HANDLE;
    while (closed == 0) {
        snmp_comm_handle h = SNMP_COMM_ANY_IP_HANDLE;
        std::vector<unsigned char> in(64);
        const int rc = await(&h, 10, in);
        ASSERT_GT(rc, 0) << rc;
        ASSERT_EQ(snmp_comm_handle_class(h), SNMP_COMM_CLASS_SHM);
        if (rc == SNMP_COMM_EVENT_ACCEPTED) {
            ++accepted;
            shm_conn = h;
        } else if (rc == SNMP_COMM_EVENT_DATA) {
            ++data;
            EXPECT_EQ(h, shm_conn);
            EXPECT_EQ(std::string(in.begin(), in.end()), "hello");
            ASSERT_EQ(send_snmp_communication_data(h, reinterpret_cast<const unsigned char*>("bye"), 3), 0);
        } else {
            ++closed;
            EXPECT_EQ(h, shm_conn);
            close_snmp_communication_handle(h);
        }
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(data, 1);
    EXPECT_EQ(ipctest::wait_child(shm_client), 0);
    close_snmp_communication_handle(l);
}

TEST_F(ShmConnTest, HostileControlMessagesAreRefused) {
    ipctest::ready_pipe ready;
    pid_t server = echo_server(66, ready);
    ASSERT_TRUE(ready.wait());
    snmp_comm_handle c = SNMP_COMM_NO_HANDLE;
    ASSERT_EQ(connect_to(66, &c), 0);

    // A second process writes raw control messages into the server's queue: short
    // and unknown ones, requests whose process ids do not agree, data naming another
    // process's segment, closes for somebody else's connection.
    ipctest::ready_pipe sent, done;
    pid_t hostile = ipctest::spawn_child([c, &sent, &done] {
        snmp_mp_msg_queue dest;
        if (snmp_mp_obtain_msg_queue(66, &dest) != 0) return 1;
        const comm_addr_elem* e = get_snmp_comm_addr_elem(c);
        const std::uint32_t server_side = e ? e->shm->peer_handle : 0;
        std::vector<std::vector<unsigned char>> msgs;
        auto msg = [&](std::size_t n, std::uint32_t dest_handle, std::uint8_t type) {
            std::vector<unsigned char> m(n, 0);
            zel::put_le32(m, 0, dest_handle);
            if (n > 4) m[4] = type;
            return m;
        };
        msgs.push_back(msg(4, SNMP_COMM_NO_HANDLE, 0));
        msgs.push_back(msg(36, SNMP_COMM_NO_HANDLE, 9));
        auto req = msg(36, SNMP_COMM_NO_HANDLE, SHM_CONNECT_REQUEST);
        zel::put_le32(req, 12, 1);   // claims to be process 1
        msgs.push_back(req);
        auto req2 = msg(36, SNMP_COMM_NO_HANDLE, SHM_CONNECT_REQUEST);
        zel::put_le32(req2, 12, static_cast<std::uint32_t>(::getpid()));
        zel::put_le32(req2, 20, 1);   // a queue of process 1
        msgs.push_back(req2);
        msgs.push_back(msg(8, server_side, SHM_CLOSE_REQUEST));   // not our connection
        auto data = msg(28, server_side, SHM_DATA);
        zel::put_le32(data, 12, 100);   // size
        zel::put_le32(data, 24, 1);     // owner pid
        msgs.push_back(data);
        msgs.push_back(msg(28, 0x30FFFFFF, SHM_DATA));
        for (const auto& m : msgs)
            if (snmp_mp_send_msg(&dest, m.data(), static_cast<int>(m.size())) != 0) return 2;
        sent.signal();
        done.wait();   // stays alive so that its messages are read, not dropped as orphans
        return 0;
    });
    ASSERT_TRUE(sent.wait());
    // The real connection still works: the server refused everything else and went on.
    const unsigned char ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(send_snmp_communication_data(c, ping, 4), 0);
    std::vector<unsigned char> in(64);
    snmp_comm_handle h = c;
    ASSERT_EQ(await(&h, 10, in), SNMP_COMM_EVENT_DATA);
    EXPECT_EQ(in.size(), 4u);
    done.signal();
    EXPECT_EQ(ipctest::wait_child(hostile), 0);
    close_snmp_communication_handle(c);
    EXPECT_EQ(ipctest::wait_child(server), 0);
}

TEST_F(ShmConnTest, LogLines) {
    const std::string mod = "transport\\comm\\src\\snmp_comm_shm";
    const std::string mp = "transport\\ipc\\src\\winnt\\snmp_mp_msg_winnt";
    struct {
        int mask;
        std::function<void()> act;
        std::vector<std::string> lines;
    } cases[] = {
        {SNMP_COMM_DEBUG_INFO | SNMP_COMM_DEBUG_IPC,
         [] { make_queue(67); },
         {mp + " (", "snmp_mp_create_msg_queue - index=67\n", mod + " (", "Created queue 0 for id 67\n"}},
        {SNMP_COMM_DEBUG_ERROR | SNMP_COMM_DEBUG_TRACE,
         [] {
             snmp_comm_handle c = SNMP_COMM_NO_HANDLE;
             connect_to(68, &c);
         },
         {"connect_snmp_communication_handle_shm() error=-1 (Undefined Error)\n",
          "connect_snmp_communication_handle_shm() error: unable to obtain msg queue for index 68\n"}},
        {SNMP_COMM_DEBUG_ERROR,
         [] {
             snmp_comm_handle q = make_queue(0);
             std::vector<unsigned char> big(8197);
             send_snmp_communication_data(q, big.data(), 8197);
             snmp_comm_handle h = q;
             unsigned char* p = nullptr;
             int n = 0;
             await_snmp_communication_data(&h, 0, &p, &n);   // the only handle: nothing to listen for
         },
         {"send_snmp_communication_data_shm() error=-11 (Packet Too Large)\n",
          "await_snmp_communication_data_shm() error=-8 (Invalid Handle)\n"}},
    };
    for (auto& c : cases) {
        set_snmp_comm_debug(c.mask);
        testing::internal::CaptureStdout();
        c.act();
        const std::string out = testing::internal::GetCapturedStdout();
        set_snmp_comm_debug(0);
        std::size_t at = 0;
        for (const std::string& l : c.lines) {
            const std::size_t found = out.find(l, at);
            EXPECT_NE(found, std::string::npos) << l << "\nin:\n" << out;
            if (found != std::string::npos) at = found + l.size();
        }
        TearDown();   // every handle of the case goes before the next
    }
}

}  // namespace
