// Handle layer: start-up, address records, numbering and lists, error texts, log lines.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "transport/comm/snmp_comm.h"
#include "transport/comm/snmp_comm_list.h"
#include "transport/ipc/tests/ipc_test_util.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Starts TCP and UDP with logging off before each test, and afterwards closes the handles that
// make() recorded. The handle lists and the counter belong to the whole process, so a handle left
// open would still be there when a later test counts a list.
class CommTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_snmp_comm_debug(0);
        ASSERT_EQ(init_snmp_comm(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP), 0);
    }
    void TearDown() override {
        for (snmp_comm_handle h : made_) close_snmp_communication_handle(h);
        set_snmp_comm_debug(0);
    }
    // Makes a loopback endpoint and records it for TearDown. For TCP the local port stays 0, so
    // the system picks a free one. A test may close the handle earlier, because closing an absent
    // one returns 0.
    snmp_comm_handle make(int domain, bool passive = true) {
        snmp_comm_addr a;
        EXPECT_EQ(init_snmp_comm_addr(domain, &a), 0);
        a.local_host = "127.0.0.1";
        snmp_comm_handle h = SNMP_COMM_NO_HANDLE;
        EXPECT_EQ(passive ? create_snmp_communication_handle(&a, &h)
                          : connect_snmp_communication_handle(&a, &h),
                  0);
        made_.push_back(h);
        return h;
    }
    std::vector<snmp_comm_handle> made_;
};

// Walks a list front to back.
std::vector<snmp_comm_handle> walk(const comm_addr_list& l) {
    std::vector<snmp_comm_handle> out;
    for (const comm_addr_elem* e = l.first; e != nullptr; e = e->next) out.push_back(e->handle);
    return out;
}

TEST(CommErrorText, TableAndFallback) {
    // The strings are compared byte for byte, spelling and case included: -9 and -113 differ just
    // in the capital O. Codes -99, -22 and 1 show the fallback text.
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "No Error"},
        {-9, "Timeout occured"},
        {-11, "Packet Too Large"},
        {-21, "Invalid Argument"},
        {-101, "Unknown Error"},
        {-110, "Invalid Handle"},
        {-113, "Timeout Occured"},
        {-122, "Packet Too Large"},
        {-151, "unknown error"},
        {-157, "the maximium number of shared memory allocations have already been made"},
        {-159, "requested shared memroy size is out of range"},
        {-99, "Unknown Error"},
        {-22, "Unknown Error"},
        {1, "Unknown Error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(snmp_comm_error_text(c.code), c.text) << c.code;
}

TEST(CommStartup, EverythingBeforeStartIsRefused) {
    // There is no fixture here, because its SetUp would start the library. Another test in the
    // same process may have started it already, so the flags are saved, cleared by hand and put
    // back at the end.
    snmp_comm_state& st = snmp_comm_globals();
    const bool was = st.started;
    const int domains = st.domains;
    st.started = false;
    st.domains = 0;
    snmp_comm_addr a;
    // The top byte 0x03 is the UDP class, and closing an absent UDP handle normally returns 0.
    // Getting -15 shows that the start check comes before the lookup.
    snmp_comm_handle h = 0x03000000;
    unsigned char* p = nullptr;
    int n = 0;
    EXPECT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a), -15);
    EXPECT_EQ(create_snmp_communication_handle(&a, &h), -15);
    EXPECT_EQ(close_snmp_communication_handle(h), -15);
    EXPECT_EQ(send_snmp_communication_data(h, p, 0), -15);
    EXPECT_EQ(await_snmp_communication_data(&h, 0, &p, &n), -15);
    st.started = was;
    st.domains = domains;
}

TEST_F(CommTest, InitAddrByDomain) {
    snmp_comm_addr a;
    // The record is filled with leftovers first, so the checks show that init overwrites old
    // values. Of the flags 0x1F, just bit 0x10 is left.
    a.flags = 0x1F;
    a.local_port = 7;
    a.remote_host = "x";
    a.parent = 5;
    ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a), 0);
    EXPECT_EQ(a.domain, 1);
    EXPECT_EQ(a.flags, 0x10u);  // only address reuse survives
    EXPECT_EQ(a.local_port, 0);
    EXPECT_EQ(a.remote_port, 0xFFFF);
    EXPECT_TRUE(a.remote_host.empty());
    EXPECT_EQ(a.local_host_addr, 0xFFFFFFFFu);
    EXPECT_EQ(a.parent, SNMP_COMM_NO_HANDLE);

    // IP started marks both TCP and UDP; a combined or odd domain is not supported.
    EXPECT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a), 0);
    // init_snmp_comm() takes domain bits OR-ed together, but an address record belongs to one
    // domain, so TCP and UDP together give -2 here.
    EXPECT_EQ(init_snmp_comm_addr(3, &a), -2);
    EXPECT_EQ(a.parent, SNMP_COMM_NO_HANDLE);
    EXPECT_EQ(init_snmp_comm_addr(8, &a), -15);

    init_snmp_comm(SNMP_COMM_DOMAIN_SHM);
    a.local_queue_index = 3;
    a.remote_queue_index = 4;
    ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a), 0);
    EXPECT_EQ(a.local_queue_index, 0);
    EXPECT_EQ(a.remote_queue_index, 0);
}

TEST_F(CommTest, HandlesShareOneCounterAndCloseTwiceIsHarmless) {
    // A handle is the class in the top byte and a shared counter in the low 24 bits. From 0, the
    // UDP endpoint takes 0 and becomes 0x03000000, then the listener takes 1 and becomes
    // 0x01000001. The order of the two make() calls fixes these values.
    snmp_comm_globals().sequence = 0;
    snmp_comm_handle udp = make(SNMP_COMM_DOMAIN_UDP);
    snmp_comm_handle lst = make(SNMP_COMM_DOMAIN_TCP);
    EXPECT_EQ(udp, 0x03000000u);
    EXPECT_EQ(lst, 0x01000001u);
    EXPECT_EQ(get_snmp_comm_addr_elem(udp)->handle, udp);
    EXPECT_EQ(get_snmp_comm_addr_elem(lst)->addr.socket >= 0, true);

    EXPECT_EQ(close_snmp_communication_handle(udp), 0);
    EXPECT_EQ(get_snmp_comm_addr_elem(udp), nullptr);
    // Closing an absent handle of a known class counts as success, which TearDown relies on. 0x07
    // is not a class, so that close is refused.
    EXPECT_EQ(close_snmp_communication_handle(udp), 0);
    EXPECT_EQ(close_snmp_communication_handle(0x07000000), -8);
}

TEST_F(CommTest, CounterWrapsAndListsStayOrdered) {
    comm_addr_list list;
    auto add = [&](std::uint32_t seq) {
        // Setting the counter first gives the element the number asked for: add(0x10) returns
        // 0x03000010.
        snmp_comm_globals().sequence = seq;
        return add_comm_addr_elem(&list, new_comm_addr_elem(snmp_comm_addr{}, SNMP_COMM_CLASS_UDP, nullptr));
    };
    EXPECT_EQ(add(0x10), 0x03000010u);
    EXPECT_EQ(add(0xFFFFFF), 0x03FFFFFFu);
    // A plain increment would carry into the class byte: 0x03FFFFFF + 1 is 0x04000000. The next
    // element is added without add(), so the wrapped counter itself supplies its 0.
    EXPECT_EQ(snmp_comm_globals().sequence, 0u);  // handed out 0xFFFFFF: back to 0
    EXPECT_EQ(add_comm_addr_elem(&list, new_comm_addr_elem(snmp_comm_addr{}, SNMP_COMM_CLASS_UDP, nullptr)),
              0x03000000u);
    EXPECT_EQ(add(0x8), 0x03000008u);
    EXPECT_EQ(list.count, 4);
    // The insertions came as 0x10, 0xFFFFFF, 0 and 8, which covers an empty list, the end, the
    // front and the middle. The order is by handle, not by age, so a wrapped number goes to the
    // front.
    EXPECT_EQ(walk(list), (std::vector<snmp_comm_handle>{0x03000000, 0x03000008, 0x03000010, 0x03FFFFFF}));
    EXPECT_EQ(list.last->handle, 0x03FFFFFFu);
    EXPECT_EQ(add_comm_addr_elem(&list, nullptr), SNMP_COMM_NO_HANDLE);

    // Lookup fills the cache; removing the cached element clears it.
    comm_addr_elem* found = find_comm_addr_elem(&list, 0x03000010);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(snmp_comm_globals().cache.load(), found);
    EXPECT_EQ(find_comm_addr_elem(&list, 0x03000011), nullptr);
    // Caches the last element, so the removal below has to repair both the cache and the last
    // pointer. Otherwise they would point to an element no longer in the list.
    find_comm_addr_elem(&list, 0x03FFFFFF);
    EXPECT_EQ(remove_comm_addr_elem(&list, 0x03FFFFFF), 0);
    EXPECT_EQ(snmp_comm_globals().cache.load(), nullptr);
    EXPECT_EQ(list.last->handle, 0x03000010u);  // last fixed
    EXPECT_EQ(remove_comm_addr_elem(&list, 0x03000000), 0);
    EXPECT_EQ(remove_comm_addr_elem(&list, 0x03000000), 0);  // absent
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(walk(list), (std::vector<snmp_comm_handle>{0x03000008, 0x03000010}));
    remove_comm_addr_elem(&list, 0x03000008);
    remove_comm_addr_elem(&list, 0x03000010);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

TEST_F(CommTest, AwaitArgumentsAndClasses) {
    unsigned char* p = nullptr;
    int n = 0;
    snmp_comm_handle h = make(SNMP_COMM_DOMAIN_UDP);
    EXPECT_EQ(await_snmp_communication_data(&h, -2, &p, &n), -10);
    EXPECT_EQ(p, nullptr);  // refused before anything was touched

    // There are two ways to the same -8: 0x05 is not a class, while 0x02 is the TCP connection
    // class but has no element with that number.
    snmp_comm_handle bad = 0x05000000;
    EXPECT_EQ(await_snmp_communication_data(&bad, 0, &p, &n), -8);
    snmp_comm_handle gone = 0x02FFFFF0;
    EXPECT_EQ(await_snmp_communication_data(&gone, 0, &p, &n), -8);
    // The shared-memory classes go to their own domain: no such handle there.
    snmp_comm_handle shm = 0x31000005;
    EXPECT_EQ(await_snmp_communication_data(&shm, 0, &p, &n), -8);

    // No buffer given: the library's own, 8192 bytes, and a poll that times out.
    p = nullptr;
    // A null p asks for the library's buffer. On a timeout p is still set to it, so a caller must
    // go by the result code and not by p.
    n = 0;
    EXPECT_EQ(await_snmp_communication_data(&h, 0, &p, &n), -9);
    EXPECT_EQ(p, snmp_comm_globals().ip_buffer);
    EXPECT_EQ(n, 0);
}

TEST_F(CommTest, ElemLookupAndSendByClass) {
    EXPECT_EQ(get_snmp_comm_addr_elem(0), nullptr);
    EXPECT_EQ(get_snmp_comm_addr_elem(0x31000000), nullptr);
    EXPECT_EQ(get_snmp_comm_addr_elem(0x30000000), nullptr);
    snmp_comm_handle lst = make(SNMP_COMM_DOMAIN_TCP);
    const unsigned char b[2] = {0, 0};

    set_snmp_comm_debug(SNMP_COMM_DEBUG_ERROR);
    // Both sends return -8, so their output is captured separately: the unknown class logs an
    // error line and the listener does not.
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_snmp_communication_data(lst, b, 2), -8);
    std::string quiet = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_snmp_communication_data(0x04000000, b, 2), -8);
    std::string loud = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");  // a listener is refused without a line
    EXPECT_THAT(loud, HasSubstr("send_snmp_communication_data() error=-8 (Invalid Handle)"));
    set_snmp_comm_debug(0);

    // A UDP endpoint made without a destination has nobody to send to.
    snmp_comm_handle udp = make(SNMP_COMM_DOMAIN_UDP);
    // A passive endpoint gets its destination from the first datagram it receives, as
    // UdpAnswersTheSender checks. Before that a send gives -12.
    EXPECT_EQ(send_snmp_communication_data(udp, b, 2), -12);
}

TEST_F(CommTest, SharedMemoryDomainDispatch) {
    ipctest::use_private_namespace();
    snmp_comm_addr a;
    init_snmp_comm(SNMP_COMM_DOMAIN_SHM);
    ASSERT_EQ(init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a), 0);
    a.remote_queue_index = 1;
    snmp_comm_handle h = SNMP_COMM_NO_HANDLE;
    ASSERT_EQ(create_snmp_communication_handle(&a, &h), 0);   // a private queue of our own
    EXPECT_EQ(snmp_comm_handle_class(h), SNMP_COMM_CLASS_SHM);
    // For shared memory, connect reads the handle passed in, where the IP calls use it for output.
    // 0x30FFFFF0 has the right class but no queue behind it.
    snmp_comm_handle c = 0x30FFFFF0;
    EXPECT_EQ(connect_snmp_communication_handle(&a, &c), -8);  // not a queue owner
    EXPECT_EQ(send_snmp_communication_data(0x30FFFFF0, nullptr, 0), -8);
    EXPECT_EQ(close_snmp_communication_handle(0x30FFFFF0), 0);
    EXPECT_EQ(close_snmp_communication_handle(0x31000001), -8);
    EXPECT_EQ(close_snmp_communication_handle(h), 0);
    EXPECT_TRUE(ipctest::objects().empty());   // the queue went with its handle
}

// ---- log lines ----

const char* kStamp = R"(\[[ 0-9][0-9]:[ 0-9][0-9]:[ 0-9][0-9]\])";

TEST_F(CommTest, ErrorAndTraceLineFormats) {
    set_snmp_comm_debug(SNMP_COMM_DEBUG_ERROR | SNMP_COMM_DEBUG_TRACE);
    testing::internal::CaptureStdout();
    close_snmp_communication_handle(0x07000000);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string pid = std::to_string(getpid());
    const std::string mod = R"(transport\\comm\\src\\snmp_comm)";
    // MatchesRegex must cover the whole output, so an added or missing line fails too. Trace lines
    // put the process id before the module; the error line has none and puts a colon after the
    // line number. The handle is hex without leading zeros, 0x07000000 as 7000000.
    EXPECT_THAT(out, MatchesRegex(std::string(kStamp) + " \\(" + pid + "\\): " + mod +
                                  " \\([0-9]+\\) close_snmp_communication_handle\\(\\) request for handle 7000000\n" +
                                  kStamp + " " + mod +
                                  " \\([0-9]+\\): close_snmp_communication_handle\\(\\) error=-8 \\(Invalid Handle\\)\n" +
                                  kStamp + " \\(" + pid + "\\): " + mod +
                                  " \\([0-9]+\\) close_snmp_communication_handle\\(\\) done with result -8\n"));

    unsigned char* p = nullptr;
    int n = 0;
    snmp_comm_handle h = 0x02ABCDEF;
    testing::internal::CaptureStdout();
    await_snmp_communication_data(&h, 3, &p, &n);
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ContainsRegex("await_snmp_communication_data\\(\\) request for handle 2abcdef "
                                   "\\(timeout=3, data_p=\\(nil\\)\\)\n"));
}

TEST_F(CommTest, MaskChoosesLines) {
    // Value 1 turns on errors and value 4 traces, each without the other. One failing close can
    // yield both kinds of line, so it serves every mask here.
    struct {
        int mask;
        bool error, trace;
    } cases[] = {{0, false, false}, {1, true, false}, {4, false, true}, {255, true, true}};
    for (const auto& c : cases) {
        set_snmp_comm_debug(c.mask);
        testing::internal::CaptureStdout();
        close_snmp_communication_handle(0x07000000);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("error=-8") != std::string::npos, c.error) << c.mask;
        EXPECT_EQ(out.find("request for handle") != std::string::npos, c.trace) << c.mask;
    }
}

TEST_F(CommTest, BoundLineAndFailedCallLine) {
    set_snmp_comm_debug(SNMP_COMM_DEBUG_ERROR | SNMP_COMM_DEBUG_INFO);
    testing::internal::CaptureStdout();
    snmp_comm_handle lst = make(SNMP_COMM_DOMAIN_TCP);
    std::string out = testing::internal::GetCapturedStdout();
    const comm_addr_elem* e = get_snmp_comm_addr_elem(lst);
    ASSERT_NE(e, nullptr);
    const unsigned port = ntohs(e->addr.local_port);
    EXPECT_NE(port, 0u);  // port 0 asked: the chosen port is held
    EXPECT_THAT(out, HasSubstr(R"(transport\comm\src\snmp_comm_ip ()"));
    EXPECT_THAT(out, HasSubstr("IP: Bound fd " + std::to_string(e->addr.socket) + " to port " +
                               std::to_string(port) + "\n"));

    // The same port again: bind fails, the socket is closed, no handle is made.
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.local_host = "127.0.0.1";
    // The first listener still holds this port, and the address reuse flag set by init does not
    // let a second socket bind while the first one listens.
    a.local_port = static_cast<std::uint16_t>(port);
    // A made-up value goes in, so SNMP_COMM_NO_HANDLE afterwards shows that a failure in the
    // socket set-up overwrites it. A failure in address resolution leaves it alone, as the next
    // test checks.
    snmp_comm_handle h = 0x12345678;
    const int before = snmp_comm_list(SNMP_COMM_LIST_TCP_LISTEN)->count;
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_snmp_communication_handle(&a, &h), -4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, SNMP_COMM_NO_HANDLE);
    EXPECT_EQ(snmp_comm_list(SNMP_COMM_LIST_TCP_LISTEN)->count, before);
    EXPECT_EQ(err, "setup_tcp_server_port(), bind(): Address already in use\n");
}

TEST_F(CommTest, AddressResolutionFailures) {
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a);
    a.remote_host = "127.0.0.1";  // a destination without a port
    snmp_comm_handle h = 0x11111111;
    EXPECT_EQ(connect_snmp_communication_handle(&a, &h), -1);
    a.remote_port = 161;
    // The port is valid by now, so the name alone makes this fail; .invalid is a reserved domain
    // that does not resolve.
    a.remote_host = "no-such-host.invalid";
    EXPECT_EQ(connect_snmp_communication_handle(&a, &h), -1);
    // Resets the remote host and port, so that the next -1 comes from the local service name.
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &a);
    a.local_service = "no-such-service-name";
    a.local_port = 0xFFFF;  // no fallback port either
    EXPECT_EQ(create_snmp_communication_handle(&a, &h), -1);
    EXPECT_EQ(h, 0x11111111u);  // untouched by a failure before the socket set-up
    EXPECT_EQ(snmp_comm_list(SNMP_COMM_LIST_UDP)->count, 0);
}

}  // namespace
