/*
 * Plays the agent's end of a DPI connection. The constructor opens one listener, accept() waits
 * until a connection has filled conn_, and next(), send() and ask() then exchange packets. Every
 * receive goes through await(), which also notes new connections in conn_ and the end of the peer
 * in closed_, so accept() has to come before send(). serve_startup() builds on these to answer the
 * OPEN and the REGISTERs that follow it.
 */
#include "extagent/tests/dpi_peer.h"

#include <arpa/inet.h>

#include "transport/comm/snmp_comm_list.h"

namespace dpitest {

DpiPeer::DpiPeer(Mode mode) : mode_(mode) {
    init_snmp_comm(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP | SNMP_COMM_DOMAIN_SHM);
    snmp_comm_addr a;
    if (mode == Mode::tcp) {
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
        a.local_host = "127.0.0.1";
        a.flags |= SNMP_COMM_FLAG_FRAMED;
        if (create_snmp_communication_handle(&a, &listener_) != 0) {
            listener_ = SNMP_COMM_NO_HANDLE;
            return;
        }
        // The port is read back from the listener in network byte order and converted, so that the
        // FakeAgent can announce it to the subagent.
        const comm_addr_elem* e = get_snmp_comm_addr_elem(listener_);
        FakeAgent::Options o;
        o.port = e ? ntohs(e->addr.local_port) : 0;
        query_ = std::make_unique<FakeAgent>(o);
    } else {
        init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &a);
        a.local_queue_index = 1;
        if (create_snmp_communication_handle(&a, &listener_) != 0) listener_ = SNMP_COMM_NO_HANDLE;
    }
}

DpiPeer::~DpiPeer() {
    if (conn_ != SNMP_COMM_NO_HANDLE) close_snmp_communication_handle(conn_);
    if (listener_ != SNMP_COMM_NO_HANDLE) close_snmp_communication_handle(listener_);
}

std::string DpiPeer::snmp_port() const { return query_ ? std::to_string(query_->snmp_port()) : ""; }

int DpiPeer::await(int timeout_s, std::vector<unsigned char>& out) {
    out.assign(SNMP_COMM_RECV_BUFFER_SIZE, 0);
    // Shared memory keeps waiting on the listener even after a connection. TCP switches to conn_
    // once there is one, so no second client is accepted from then on.
    snmp_comm_handle h = mode_ == Mode::shm ? (listener_ | SNMP_COMM_SHM_LISTEN_BIT)
                                            : (conn_ != SNMP_COMM_NO_HANDLE ? conn_ : listener_);
    unsigned char* p = out.data();
    int n = static_cast<int>(out.size());
    const int rc = await_snmp_communication_data(&h, timeout_s, &p, &n);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (rc == SNMP_COMM_EVENT_ACCEPTED) conn_ = h;
    if (rc == SNMP_COMM_EVENT_CLOSED) closed_ = true;
    return rc;
}

bool DpiPeer::accept(int timeout_s) {
    std::vector<unsigned char> buf;
    return ok() && await(timeout_s, buf) == SNMP_COMM_EVENT_ACCEPTED;
}

parsed DpiPeer::next(int timeout_s) {
    std::vector<unsigned char> buf;
    // An accept event also gives nullptr here, so the connection must have been taken by accept()
    // first.
    if (await(timeout_s, buf) != SNMP_COMM_EVENT_DATA) return nullptr;
    return parsed(parseDPI_packet(buf.data(), buf.size()));
}

bool DpiPeer::send(const unsigned char* packet) {
    // A null packet, as from a failed maker, counts as a failed send. The length comes from the
    // packet itself.
    return packet && conn_ != SNMP_COMM_NO_HANDLE &&
           send_snmp_communication_data(conn_, packet, static_cast<int>(DPI_PACKET_LEN(packet))) == 0;
}

parsed DpiPeer::ask(const unsigned char* packet, int timeout_s) {
    if (!send(packet)) return nullptr;
    return next(timeout_s);
}

std::vector<std::string> DpiPeer::serve_startup(std::size_t registers, int register_error) {
    parsed open = next(30);
    if (!open || open->packet_type != DPI_OPEN) return {};
    if (!send(mkDPIresponse_packet(open.get(), 0, 0, nullptr))) return {};
    std::vector<std::string> subtrees;
    // A refused subtree counts as well: with registers at 3 and a nonzero register_error, three
    // REGISTERs are still read and answered.
    while (subtrees.size() < registers) {
        parsed reg = next(30);
        if (!reg || reg->packet_type != DPI_REGISTER || !reg->data.registers) return {};
        subtrees.push_back(reg->data.registers->subtree_id);
        if (!send(mkDPIresponse_packet(reg.get(), register_error, 0, nullptr))) return {};
    }
    return subtrees;
}

bool DpiPeer::peer_closed(int timeout_s) {
    if (closed_) return true;
    std::vector<unsigned char> buf;
    // Packets still queued ahead of the close are read and dropped, 100 events at most. timeout_s
    // limits each wait, not the whole loop.
    for (int i = 0; i < 100 && !closed_; ++i) {
        const int rc = await(timeout_s, buf);
        // A message whose sender has already ended cannot be taken over (-7); the end
        // of the sender itself is reported next.
        if (rc == SNMP_COMM_TIMEOUT) break;
    }
    return closed_;
}

}  // namespace dpitest
