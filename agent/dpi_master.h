// The DPI side of dpiagent: the TCP listener, one record per subagent
// connection, the registrations, and the requests forwarded to subagents.
//
// Everything here runs on the one loop thread (the engine has no locks).
//
// Connection states:
//
//     accept ──> NEW ──OPEN ok──> OPEN ──CLOSE / EOF / error / no answer──> (gone)
//                 │                 ^ REGISTER, UNREGISTER, TRAP, RESPONSE,
//                 │                   ARE_YOU_THERE
//                 └─bad password, EOF, error──> (gone)
//
// A connection that goes takes its registrations with it: requests in flight to
// it end at once, and its subtrees leave the engine once no request is delegated.
//
// Registrations: every distinct subtree is one engine registration whose handler
// asks the best registration of that subtree (lowest priority number, earliest
// first among equals) at request time. Engine registrations are added and removed
// only while no request is delegated (the engine keeps pointers into its registry
// in delegated requests), so a change waits for the next quiet moment.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_oid.h"
#include "agent/agent_settings.h"
#include "dpi/dpi_packet.h"
#include "platform/unique_fd.h"

namespace dpiagent {

// RFC 1592 error codes of a RESPONSE beyond the SNMP ones (the names dpiping shows).
inline constexpr int DPI_ERR_NO_ERROR = 0;
inline constexpr int DPI_ERR_GEN_ERR = 5;
inline constexpr int DPI_ERR_OTHER = 101;
inline constexpr int DPI_ERR_NOT_FOUND = 102;
inline constexpr int DPI_ERR_ALREADY_REGISTERED = 103;
inline constexpr int DPI_ERR_HIGHER_PRIORITY = 104;
inline constexpr int DPI_ERR_MUST_OPEN_FIRST = 105;
inline constexpr int DPI_ERR_NOT_AUTHORIZED = 106;
inline constexpr int DPI_ERR_CHARSET_NOT_SUPPORTED = 111;

// CLOSE and UNREGISTER reasons.
inline constexpr int DPI_CLOSE_OTHER = 1;
inline constexpr int DPI_CLOSE_GOING_DOWN = 2;
inline constexpr int DPI_CLOSE_UNSUPPORTED_VERSION = 3;
inline constexpr int DPI_CLOSE_PROTOCOL_ERROR = 4;
inline constexpr int DPI_CLOSE_AUTHENTICATION = 5;
inline constexpr int DPI_CLOSE_TIMED_OUT = 7;
inline constexpr int DPI_UNREGISTER_OTHER = 1;

struct dpi_registration {
    int conn_id = 0;
    long priority = 0;
    int timeout = 0;             // seconds
    bool view_selection = false; // the subagent wants the community in requests
    std::uint64_t order = 0;     // arrival, breaks ties between equal priorities
};

struct dpi_subtree {
    std::string text;            // "1.3.6.1.4.1.99." as registered
    oid_vec root;
    std::vector<dpi_registration> regs;   // best first
    netsnmp_handler_registration* engine = nullptr;   // set while in the engine
    const dpi_registration* best() const { return regs.empty() ? nullptr : &regs.front(); }
};

struct dpi_connection {
    enum class state { NEW, OPEN };
    int id = 0;
    unique_fd fd;
    std::string peer;            // "127.0.0.1:40112"
    state st = state::NEW;
    int version = 2;
    std::string subagent_id, description;
    int open_timeout = 0;        // seconds, from OPEN
    int registrations = 0;
    int malformed = 0;
    std::vector<std::uint8_t> in;    // bytes received, not yet a whole packet
    std::vector<std::uint8_t> out;   // bytes not yet sent
    bool doomed = false;             // closes after the loop's current step
    bool ayt_outstanding = false;    // an ARE_YOU_THERE of ours waits for its answer
};

// ---- The loop's view ----

// Opens the listener; false (with a log line) when it cannot.
bool dpi_master_start(const agent_settings& s);
// Takes a connected stream socket as a subagent connection, as if accepted
// (the fuzz target feeds packets this way). Returns its connection id.
int dpi_master_adopt(unique_fd fd, const std::string& peer);
// The DPI TCP port (the answer of dpiPortForTCP.0).
int dpi_master_port();
// Adds the descriptors to watch; `maxfd` grows to the highest one plus 1.
void dpi_master_fds(int& maxfd, netsnmp_large_fd_set* readable, netsnmp_large_fd_set* writable);
// Serves every descriptor that is ready, and clears them from the sets.
void dpi_master_serve(netsnmp_large_fd_set* readable, netsnmp_large_fd_set* writable);
// Closes doomed connections and ends their requests in flight.
void dpi_master_settle();
// Brings the engine's registrations in line with the subagents'. Call it only right
// after netsnmp_check_outstanding_agent_requests: requests the engine has not yet
// finished point into its registry. Does nothing while a request is delegated.
void dpi_master_sync();
// Applies settings read again (SIGHUP): limits, password, allowed hosts.
void dpi_master_reconfigure();
// Sends CLOSE to every subagent and closes every connection; the engine's
// registrations go at the next dpi_master_sync.
void dpi_master_shutdown(int reason);

// ---- Between the parts of the DPI side ----

dpi_connection* dpi_find_connection(int id);
// Queues one made packet for a connection (and tries to send it at once).
void dpi_send(dpi_connection& c, const unsigned char* packet);
// Marks a connection to close with a log line; it goes in dpi_master_settle.
void dpi_doom(dpi_connection& c, const char* why);
// Sends ARE_YOU_THERE unless one is outstanding; a connection that does not answer
// within its timeout is closed.
void dpi_probe(dpi_connection& c);

// The subtrees (registry part).
std::map<std::string, std::unique_ptr<dpi_subtree>>& dpi_subtrees();
// Answer time of a registration, in seconds.
int dpi_timeout_of(const dpi_registration& r);

// Forwarding part: the engine's handler and the requests in flight.
int dpi_handler(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests);
// Number of requests in flight that hold an engine request.
std::size_t dpi_delegated_count();
// A RESPONSE from a subagent (the packet is the caller's).
void dpi_on_response(dpi_connection& c, const ::dpi_packet* p);
// Ends every request in flight to a connection that went.
void dpi_fail_connection(int conn_id);
// Sends the TRAP of a subagent to the sinks.
void dpi_on_trap(dpi_connection& c, const ::dpi_packet* p);

}  // namespace dpiagent
