// The DPI agent connection: the port query, the connection table and the moves of
// packets over the subagent transport.
//
// Invariant: once started, every slot of the connection table holds either a
// transport handle of a live connection or SNMP_COMM_NO_HANDLE; only a connect
// fills a slot and only disconnectDPI frees one.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dpi/snmp_dpi.h"
#include "transport/comm/snmp_comm.h"

namespace {

constexpr const char* MODULE_PATH = "dpi\\src\\snmp_mDPI";
constexpr const char* VERSION_TEXT = "DPI Version 2.0.13, Compiled May  2 1996 at 14:05:08";
constexpr int DEFAULT_PORT_QUERY_TIMEOUT = 6;
constexpr int PORT_QUERY_ATTEMPTS = 3;
constexpr unsigned short DEFAULT_SNMP_PORT = 161;

bool g_started = false;
snmp_comm_handle g_slots[DPI_MAX_CONNECTIONS];
// The private queue a shared-memory connection of the slot runs on; closed with it,
// since its objects would otherwise outlive the process.
snmp_comm_handle g_queues[DPI_MAX_CONNECTIONS];
int g_debug_level = 0;
int g_debug_passed = 0;
int g_port_query_timeout = DEFAULT_PORT_QUERY_TIMEOUT;
unsigned char g_receive[DPI_PACKET_BUFFER_SIZE];
unsigned char g_port_query[DPI_PORT_QUERY_BUFFER_SIZE];

// Starts the transport for `domains` and passes a changed debug level on.
bool start(int domains) {
    if (init_snmp_comm(domains) != SNMP_COMM_OK) return false;
    if (!g_started) {
        for (snmp_comm_handle& s : g_slots) s = SNMP_COMM_NO_HANDLE;
        for (snmp_comm_handle& q : g_queues) q = SNMP_COMM_NO_HANDLE;
        g_started = true;
    }
    if (g_debug_level != g_debug_passed) {
        set_snmp_comm_debug(g_debug_level > 2 ? 255 : 0);
        g_debug_passed = g_debug_level;
    }
    return true;
}

int free_slot() {
    for (int i = 0; i < DPI_MAX_CONNECTIONS; ++i)
        if (g_slots[i] == SNMP_COMM_NO_HANDLE) return i;
    return -1;
}

bool connected(int handle) {
    return handle >= 0 && handle < DPI_MAX_CONNECTIONS && g_slots[handle] != SNMP_COMM_NO_HANDLE;
}

// "SNMP_PORT" as a decimal port number, 161 when unset; false when it is set to
// something that is not a port.
bool snmp_port(unsigned short& port) {
    const char* env = std::getenv("SNMP_PORT");
    if (!env) {
        port = DEFAULT_SNMP_PORT;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(env, &end, 10);
    if (errno != 0 || end == env || *end != '\0' || v < 1 || v > 0xFFFF) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

}  // namespace

void setDPI_agent_port_timeout(int seconds) {
    g_port_query_timeout = seconds < 0 ? DEFAULT_PORT_QUERY_TIMEOUT : seconds;
}

int getDPI_agent_port(const char* host, const char* community, int selector) {
    if (!start(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP)) return -1;
    if (!host || selector > 1) return -1;
    const int request_length =
        buildDPI_port_query(g_port_query, sizeof g_port_query, community, selector);
    if (request_length < 0) return -1;

    snmp_comm_addr addr;
    if (init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &addr) != SNMP_COMM_OK) return -1;
    addr.remote_host = host;
    if (!snmp_port(addr.remote_port)) return -1;
    snmp_comm_handle udp = SNMP_COMM_NO_HANDLE;
    if (connect_snmp_communication_handle(&addr, &udp) != SNMP_COMM_OK) return -1;

    int reply_length = 0;
    bool replied = false;
    for (int attempt = 0; attempt < PORT_QUERY_ATTEMPTS && !replied; ++attempt) {
        if (send_snmp_communication_data(udp, g_port_query, request_length) != SNMP_COMM_OK)
            continue;
        snmp_comm_handle h = udp;
        unsigned char* buffer = g_receive;
        reply_length = static_cast<int>(sizeof g_receive);
        replied = await_snmp_communication_data(&h, g_port_query_timeout, &buffer,
                                                &reply_length) == SNMP_COMM_EVENT_DATA;
    }
    close_snmp_communication_handle(udp);
    if (!replied || reply_length < 0) return -1;
    return readDPI_port_reply(g_receive, static_cast<std::size_t>(reply_length), selector);
}

int connectDPI_tcp(const char* host, const char* community) {
    if (!start(SNMP_COMM_DOMAIN_TCP)) return DPI_FAILED;
    const int slot = free_slot();
    if (slot < 0) return DPI_FAILED;
    const int port = getDPI_agent_port(host, community, 1);
    if (port < 0) return DPI_NO_AGENT_PORT;

    snmp_comm_addr addr;
    if (init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &addr) != SNMP_COMM_OK) return DPI_TRANSPORT_ERROR;
    addr.flags |= SNMP_COMM_FLAG_FRAMED;
    addr.remote_port = static_cast<std::uint16_t>(port);
    addr.remote_host = host;
    snmp_comm_handle h = SNMP_COMM_NO_HANDLE;
    if (connect_snmp_communication_handle(&addr, &h) != SNMP_COMM_OK) return DPI_TRANSPORT_ERROR;
    g_slots[slot] = h;
    return slot;
}

int connectDPI_shm() {
    if (!start(SNMP_COMM_DOMAIN_SHM)) return DPI_FAILED;
    const int slot = free_slot();
    if (slot < 0) return DPI_FAILED;

    snmp_comm_addr addr;
    if (init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &addr) != SNMP_COMM_OK) return DPI_TRANSPORT_ERROR;
    addr.remote_queue_index = 1;   // the agent's public queue
    addr.local_queue_index = 0;    // a private queue of our own
    snmp_comm_handle queue = SNMP_COMM_NO_HANDLE;
    if (create_snmp_communication_handle(&addr, &queue) != SNMP_COMM_OK) return DPI_TRANSPORT_ERROR;
    snmp_comm_handle h = queue;
    if (connect_snmp_communication_handle(&addr, &h) != SNMP_COMM_OK) {
        close_snmp_communication_handle(queue);   // leave no queue behind a failed connect
        return DPI_TRANSPORT_ERROR;
    }
    g_slots[slot] = h;
    g_queues[slot] = queue;
    return slot;
}

int sendDPI_packet(int handle, const unsigned char* packet, std::size_t length) {
    if (!start(0)) return DPI_FAILED;
    if (!connected(handle)) return DPI_BAD_HANDLE;
    if (!packet) return DPI_FAILED;
    // The framed stream carries the packet's own length; a length that disagrees
    // would send bytes the agent reads as the start of the next packet.
    if (length < 2 || length > DPI_PACKET_BUFFER_SIZE || DPI_PACKET_LEN(packet) != length)
        return DPI_FAILED;
    const int rc = send_snmp_communication_data(g_slots[handle], packet, static_cast<int>(length));
    if (rc == SNMP_COMM_OK) return DPI_OK;
    return rc == SNMP_COMM_INVALID_HANDLE ? DPI_BAD_HANDLE : DPI_TRANSPORT_ERROR;
}

int awaitDPI_packet(int handle, int timeout, unsigned char** packet, std::size_t* length) {
    if (!start(0)) return DPI_FAILED;
    if (!connected(handle)) return DPI_BAD_HANDLE;
    if (!packet || !length) return DPI_FAILED;
    snmp_comm_handle h = g_slots[handle];
    unsigned char* buffer = g_receive;
    int received = static_cast<int>(sizeof g_receive);
    const int rc = await_snmp_communication_data(&h, timeout, &buffer, &received);
    if (rc == SNMP_COMM_EVENT_DATA && received >= 0) {
        *packet = g_receive;
        *length = static_cast<std::size_t>(received);
        return DPI_OK;
    }
    *packet = nullptr;
    *length = 0;
    if (rc == SNMP_COMM_TIMEOUT) return DPI_TIMED_OUT;
    if (rc == SNMP_COMM_INVALID_HANDLE) return DPI_BAD_HANDLE;
    return DPI_TRANSPORT_ERROR;
}

void disconnectDPI(int handle) {
    if (!start(0)) return;
    if (!connected(handle)) return;
    close_snmp_communication_handle(g_slots[handle]);
    g_slots[handle] = SNMP_COMM_NO_HANDLE;
    if (g_queues[handle] != SNMP_COMM_NO_HANDLE) close_snmp_communication_handle(g_queues[handle]);
    g_queues[handle] = SNMP_COMM_NO_HANDLE;
}

void setDPI_debug(int level) {
    if (level != g_debug_level) {
        std::printf("DPI Debug turned %s (level %d)\n", "ON", level);
        if (level != 0) std::printf("DPI Debug code not available\n");
        std::printf("%s - %s\n", MODULE_PATH, VERSION_TEXT);
        std::fflush(stdout);
    }
    g_debug_level = level;
}
