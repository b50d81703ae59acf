// The agent side of a DPI connection, for tests: a framed TCP listener (its port
// announced by a FakeAgent answering the SNMP port query) or public queue 1 of the
// shared-memory transport. Built on the transport handles and the agent-side
// packet makers; one subagent at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dpi/snmp_dpi.h"
#include "dpi/tests/fake_agent.h"
#include "transport/comm/snmp_comm.h"

namespace dpitest {

struct packet_free {
    void operator()(dpi_packet* p) const { freeDPI_packet(p); }
};
using parsed = std::unique_ptr<dpi_packet, packet_free>;

class DpiPeer {
public:
    enum class Mode { tcp, shm };
    explicit DpiPeer(Mode mode);
    ~DpiPeer();
    DpiPeer(const DpiPeer&) = delete;
    DpiPeer& operator=(const DpiPeer&) = delete;

    bool ok() const { return listener_ != SNMP_COMM_NO_HANDLE; }
    // The SNMP port of the port query (TCP mode; "SNMP_PORT" of the subagent).
    std::string snmp_port() const;

    // Waits for the subagent to connect.
    bool accept(int timeout_s);
    // The next packet from the subagent (nullptr: time-out, close or garbage).
    parsed next(int timeout_s);
    bool send(const unsigned char* packet);
    // Sends a request and returns the next packet that arrives.
    parsed ask(const unsigned char* packet, int timeout_s);
    // Answers OPEN and then `registers` REGISTERs with `register_error` (0: accepted);
    // the subtrees registered, in order, or an empty list on any surprise.
    std::vector<std::string> serve_startup(std::size_t registers, int register_error = 0);
    // Whether the subagent closed the connection (or the next wait says so).
    bool peer_closed(int timeout_s);

private:
    int await(int timeout_s, std::vector<unsigned char>& out);

    Mode mode_;
    snmp_comm_handle listener_ = SNMP_COMM_NO_HANDLE;
    snmp_comm_handle conn_ = SNMP_COMM_NO_HANDLE;
    std::unique_ptr<FakeAgent> query_;
    bool closed_ = false;
};

}  // namespace dpitest
