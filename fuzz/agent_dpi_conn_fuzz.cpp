// dpiagent's DPI connection handling on arbitrary byte streams: the input is cut
// into frames (a 2-byte length in front, as on the wire) and sent on one
// subagent connection of an agent running in this process, which answers as it
// would over TCP. No crash, no leak, and a second connection that opened before
// keeps being answered. The engine runs without any SNMP listener.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/dpi_master.h"
#include "dpi/dpi_packet.h"

namespace {

int g_witness = -1;   // our end of the connection that must keep working

void pump(const std::vector<int>& fds) {
    netsnmp_large_fd_set r, w;
    netsnmp_large_fd_set_init(&r, FD_SETSIZE);
    netsnmp_large_fd_set_init(&w, FD_SETSIZE);
    for (int round = 0; round < 4; ++round) {
        NETSNMP_LARGE_FD_ZERO(&r);
        NETSNMP_LARGE_FD_ZERO(&w);
        int maxfd = 0;
        dpiagent::dpi_master_fds(maxfd, &r, &w);
        dpiagent::dpi_master_serve(&r, &w);
        dpiagent::dpi_master_settle();
        netsnmp_check_outstanding_agent_requests();
        dpiagent::dpi_master_sync();
    }
    netsnmp_large_fd_set_cleanup(&r);
    netsnmp_large_fd_set_cleanup(&w);
    (void)fds;
}

// Reads what the agent wrote to `fd`, without waiting.
std::vector<unsigned char> drain(int fd) {
    std::vector<unsigned char> all;
    unsigned char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) all.insert(all.end(), buf, buf + n);
    return all;
}

int pair_with_agent(const char* peer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    dpiagent::dpi_master_adopt(unique_fd(sv[0]), peer);
    return sv[1];
}

void send_packet(int fd, const unsigned char* p) {
    if (p) (void)!::send(fd, p, DPI_PACKET_LEN(p), MSG_NOSIGNAL);
}

void start_engine() {
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, "/tmp");
    setenv("MIBS", "", 1);
    init_agent("dpiagent-fuzz");
    init_snmp("dpiagent-fuzz");
    g_witness = pair_with_agent("witness");
    send_packet(g_witness, mkDPIopen_packet("1.3.6.1.4.1.99999.1", "witness", 0, 1, 0, 0, nullptr));
    send_packet(g_witness, mkDPIregister_packet(0, 1, "1.3.6.1.4.1.99999.1.", 0, 0));
    pump({});
    drain(g_witness);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool started = (start_engine(), true);
    (void)started;
    const int fd = pair_with_agent("fuzz");
    // Frames of the input: each byte pair is a length, the bytes behind it the packet.
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t len = std::min<std::size_t>((data[at] << 8 | data[at + 1]), size - at - 2);
        std::vector<unsigned char> frame(2 + len);
        frame[0] = static_cast<unsigned char>(len >> 8);
        frame[1] = static_cast<unsigned char>(len);
        std::copy(data + at + 2, data + at + 2 + len, frame.begin() + 2);
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        at += 2 + len;
        pump({});
        drain(fd);
    }
    ::close(fd);   // the agent sees the end of the connection and drops what it registered
    pump({});

    // The witness still gets its ARE_YOU_THERE answered.
    send_packet(g_witness, mkDPIare_you_there_packet());
    pump({});
    const std::vector<unsigned char> reply = drain(g_witness);
    dpi_packet* p = reply.empty() ? nullptr : parseDPI_packet(reply.data(), reply.size());
    if (!p || p->packet_type != DPI_RESPONSE || p->data.response->error_code != 0) std::abort();
    freeDPI_packet(p);
    return 0;
}
