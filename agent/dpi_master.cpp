// The DPI listener, the subagent connections and their registrations.
#include "agent/dpi_master.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dpi/dpi_packet.h"
#include "platform/bytes.h"

namespace dpiagent {

namespace {

// Subtrees the agent itself serves: a subagent may register around them, never
// on or inside them (the port query and the standard groups must keep working).
const char* const RESERVED[] = {
    "1.3.6.1.2.1.1",        // system
    "1.3.6.1.2.1.11",       // snmp
    "1.3.6.1.6.3.1",        // SNMPv2-MIB: snmpTrapOID, snmpSet, ...
    "1.3.6.1.6.3.10",       // the engine (snmpEngineID, ...)
    "1.3.6.1.6.3.11",       // message processing statistics
    "1.3.6.1.6.3.15",       // USM
    "1.3.6.1.6.3.16",       // VACM
    "1.3.6.1.4.1.2.2.1.1",  // the DPI port objects
};

// Checked in dpi_send after it has tried to write, so it limits what the socket would not take: 1
// MiB.
constexpr std::size_t MAX_PENDING_OUTPUT = 1u << 20;   // a subagent that reads nothing
// Up to eight full reads of the 8192-byte buffer. What is left stays in the socket for the next
// turn, so a busy subagent cannot keep the others waiting.
constexpr std::size_t READ_BUDGET = 64u * 1024;         // per connection and turn
// Eight malformed packets are tolerated over the life of a connection; the ninth closes it.
constexpr int MAX_MALFORMED = 8;

struct master_state {
    unique_fd listener;
    int port = 0;
    bool loopback_only = true;
    // Ids are counted up and not reused, so a late token or set_state cannot hit a newer
    // connection by mistake.
    int next_id = 1;
    std::uint64_t next_order = 1;
    // Held by pointer so that a connection keeps its address while others come and go.
    std::map<int, std::unique_ptr<dpi_connection>> conns;
    // Keyed by the OID text with its final dot. The engine's handler keeps a pointer to the
    // dpi_subtree, so its address must stay the same until it is unregistered.
    std::map<std::string, std::unique_ptr<dpi_subtree>> subtrees;
};

master_state g;

// Text from a peer made safe for a log line.
std::string printable(const char* s, std::size_t max = 64) {
    std::string out;
    // Cuts at `max` characters and replaces what is not printable ASCII, line breaks included, so
    // a peer cannot forge log lines. A null gives "".
    for (; s && *s && out.size() < max; ++s) {
        const unsigned char ch = static_cast<unsigned char>(*s);
        out += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '?';
    }
    return out;
}

// Before OPEN there is no subagent id, so the peer address stands in. The pointer is into `c` and
// holds only while that string is unchanged.
const char* name_of(const dpi_connection& c) {
    return c.subagent_id.empty() ? c.peer.c_str() : c.subagent_id.c_str();
}

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        // The first byte decides, so the whole 127 network counts as loopback and not just its
        // usual address.
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        // On an IPv6 socket an IPv4 peer appears in mapped form, with its first IPv4 byte at index
        // 12 of the 16.
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The numeric host of a peer. An IPv4 peer of an IPv6 listener arrives as
// ::ffff:a.b.c.d; it is named by its IPv4 address, which is what logs show and
// what dpiAllowHost lists.
std::string host_of(const sockaddr_storage& a, socklen_t len, std::string* with_port) {
    sockaddr_storage named = a;
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = in6->sin6_port;
            std::memcpy(&in.sin_addr, in6->sin6_addr.s6_addr + 12, sizeof in.sin_addr);
            named = sockaddr_storage{};
            std::memcpy(&named, &in, sizeof in);
            // The length must match the new family, because getnameinfo is given both.
            len = sizeof in;
        }
    }
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    // The result is not checked: if the call fails before writing, host and port stay "?".
    getnameinfo(reinterpret_cast<const sockaddr*>(&named), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    if (with_port) *with_port = std::string(host) + ":" + serv;
    return host;
}

// Equal bytes, in a time that does not depend on where they differ.
bool same_secret(const std::string& expected, const unsigned char* given, std::size_t given_len) {
    // A wrong length sets diff at once, but the loop still runs over the whole expected text. With
    // 6 bytes expected and 4 given, the last two are compared with 0. The running time thus
    // follows the expected length, not the first difference.
    unsigned diff = given_len != expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^ (i < given_len && given ? given[i] : 0u);
    return diff == 0;
}

void respond(dpi_connection& c, const dpi_packet* request, int code, long index) {
    // If no answer can be built, none is sent and the connection stays as it is.
    if (const unsigned char* p = mkDPIresponse_packet(request, code, index, nullptr))
        dpi_send(c, p);
}

// ---- Registrations ----

bool reserved(const oid_vec& root) {
    // A root is refused if it equals a reserved subtree or lies below one: 1.3.6.1.2.1.1.5 is
    // refused, while the shorter 1.3.6.1.2.1 is accepted.
    for (const char* r : RESERVED) {
        oid_vec v;
        oid_from_text(r, v);
        if (oid_inside(root.data(), root.size(), v)) return true;
    }
    return false;
}

// The best priority number nobody holds on this subtree.
long best_free_priority(const dpi_subtree& st) {
    // Lower numbers are better, so the search goes up from 1. With 1, 2 and 4 taken it returns 3;
    // with none taken, 1.
    long p = 1;
    for (bool taken = true; taken; ++p) {
        taken = std::any_of(st.regs.begin(), st.regs.end(),
                            [&](const dpi_registration& r) { return r.priority == p; });
        if (!taken) return p;
    }
    return p;
}

// Both go back to the subagent: the code as the error of the RESPONSE and the priority as its
// index.
struct reg_result {
    int code;
    long priority;
};

reg_result register_one(dpi_connection& c, const dpi_register_entry& e) {
    const char* text = e.subtree_id;
    oid_vec root;
    const std::size_t n = text ? std::strlen(text) : 0;
    // The subtree text must end in a dot, and n < 2 rules out a lone dot.
    if (n < 2 || text[n - 1] != '.' || !checkDPI_oid(text, true) || !oid_from_text(text, root))
        return {DPI_ERR_OTHER, e.priority};   // no subtree text
    if (reserved(root)) {
        snmp_log(LOG_WARNING, "DPI: %s may not register %s: the agent serves it\n", name_of(c),
                 printable(text).c_str());
        return {DPI_ERR_NOT_AUTHORIZED, e.priority};
    }
    // Built from the parsed OID rather than the received text, so different spellings of one OID
    // share an entry.
    const std::string key = oid_to_text(root) + ".";
    // The entry is created before the checks below. If they refuse the request, it may stay
    // without registrations, and sync_engine removes it.
    auto& slot = g.subtrees[key];
    if (!slot) {
        slot = std::make_unique<dpi_subtree>();
        slot->text = key;
        slot->root = root;
    }
    dpi_subtree& st = *slot;
    // A connection can hold a subtree once. The answer carries the priority it already has there.
    for (const dpi_registration& r : st.regs)
        if (r.conn_id == c.id) return {DPI_ERR_ALREADY_REGISTERED, r.priority};
    if (c.registrations >= dpi_file().limits.max_registrations) {
        snmp_log(LOG_WARNING, "DPI: %s: REGISTER %s refused, limit of %d registrations reached\n",
                 name_of(c), key.c_str(), dpi_file().limits.max_registrations);
        return {DPI_ERR_OTHER, e.priority};
    }
    dpi_registration r;
    r.conn_id = c.id;
    // With zero or a negative number the agent picks the priority.
    r.priority = e.priority <= 0 ? best_free_priority(st) : e.priority;
    r.timeout = e.timeout;
    r.view_selection = e.view_selection != 0;
    r.order = g.next_order++;
    // The list is sorted with the best first, so the front alone tells whether the newcomer is in
    // use. An equal priority counts as shadowed, because the earlier one stays ahead.
    const bool shadowed = !st.regs.empty() && st.regs.front().priority <= r.priority;
    // Inserting before the first larger number keeps the list sorted and puts equals in order of
    // arrival: a new 5 in {1, 5, 9} goes between 5 and 9.
    const auto at = std::find_if(st.regs.begin(), st.regs.end(), [&](const dpi_registration& o) {
        return o.priority > r.priority;
    });
    st.regs.insert(at, r);
    ++c.registrations;
    snmp_log(LOG_INFO, "DPI: %s registered %s priority %ld%s\n", name_of(c), key.c_str(),
             r.priority, shadowed ? " (a better priority holds it)" : "");
    // A shadowed registration is stored all the same and takes over once those ahead of it are
    // gone; the code merely tells the subagent that it is not in use yet.
    return {shadowed ? DPI_ERR_HIGHER_PRIORITY : DPI_ERR_NO_ERROR, r.priority};
}

int unregister_one(dpi_connection& c, const char* text) {
    oid_vec root;
    if (!text || !oid_from_text(text, root)) return DPI_ERR_NOT_FOUND;
    // The same form of key as in register_one; here the final dot in the subagent's text is not
    // required.
    const auto it = g.subtrees.find(oid_to_text(root) + ".");
    if (it == g.subtrees.end()) return DPI_ERR_NOT_FOUND;
    auto& regs = it->second->regs;
    const auto r = std::find_if(regs.begin(), regs.end(),
                                [&](const dpi_registration& x) { return x.conn_id == c.id; });
    if (r == regs.end()) return DPI_ERR_NOT_FOUND;
    // Even when the list becomes empty, the subtree stays until sync_engine can unregister it from
    // the engine.
    regs.erase(r);
    --c.registrations;
    snmp_log(LOG_INFO, "DPI: %s unregistered %s\n", name_of(c), it->first.c_str());
    return DPI_ERR_NO_ERROR;
}

void drop_registrations(int conn_id) {
    // The connection's own counter is left alone, since dpi_master_settle destroys the connection
    // right after.
    for (auto& [key, st] : g.subtrees)
        std::erase_if(st->regs, [&](const dpi_registration& r) { return r.conn_id == conn_id; });
}

// Brings the engine's registrations in line; only while nothing is delegated.
void sync_engine() {
    // A delegated request's cache refers to the handler and registration that
    // netsnmp_unregister_handler frees. The call does nothing then and has to be repeated later.
    if (dpi_delegated_count() != 0) return;
    for (auto it = g.subtrees.begin(); it != g.subtrees.end();) {
        dpi_subtree& st = *it->second;
        if (st.regs.empty()) {
            // Unregistered before the erase, because the handler's myvoid points to this
            // dpi_subtree.
            if (st.engine) netsnmp_unregister_handler(st.engine);   // frees it
            it = g.subtrees.erase(it);
            continue;
        }
        if (!st.engine) {
            const std::string name = "dpi:" + st.text;
            netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
                name.c_str(), dpi_handler, st.root.data(), st.root.size(),
                HANDLER_CAN_RWRITE | HANDLER_CAN_GETBULK);
            if (reg) {
                // Set before registering, so the handler finds its subtree from the first request
                // on.
                reg->handler->myvoid = &st;
                if (netsnmp_register_handler(reg) == MIB_REGISTERED_OK) {
                    st.engine = reg;
                } else {
                    // The engine freed `reg`. Tell the subagents their subtree is gone.
                    snmp_log(LOG_WARNING, "DPI: the engine refused %s\n", st.text.c_str());
                    // The registrations are removed on the agent's side, so the counters go down
                    // too; otherwise they would go on using up max_registrations.
                    for (const dpi_registration& r : st.regs)
                        if (dpi_connection* c = dpi_find_connection(r.conn_id)) {
                            --c->registrations;
                            if (const unsigned char* p =
                                    mkDPIunregister_packet(DPI_UNREGISTER_OTHER, st.text.c_str()))
                                dpi_send(*c, p);
                        }
                    st.regs.clear();
                    continue;   // removed at the next pass
                }
            }
        }
        ++it;
    }
}

// ---- Packets from a subagent ----

void on_open(dpi_connection& c, const dpi_packet* p) {
    const dpi_open* o = p->data.open;
    // A second OPEN is refused without touching the session that is already running.
    if (c.st == dpi_connection::state::OPEN) return respond(c, p, DPI_ERR_OTHER, 0);
    const std::string& password = dpi_file().password;
    // An empty configured password means that none is asked for.
    if (!password.empty() && !same_secret(password, o->password, o->password_length)) {
        snmp_log(LOG_WARNING, "DPI: OPEN from %s refused: wrong password\n", c.peer.c_str());
        // Sent before dooming, because dpi_send drops packets for a doomed connection.
        respond(c, p, DPI_ERR_NOT_AUTHORIZED, 0);
        return dpi_doom(c, nullptr);
    }
    // This and the check below leave the connection up, so the subagent may try another OPEN.
    if (o->character_set > 1) return respond(c, p, DPI_ERR_CHARSET_NOT_SUPPORTED, 0);
    if (!checkDPI_oid(o->subagent_id, true)) return respond(c, p, DPI_ERR_OTHER, 0);
    // Set after the checks have passed, so a refused OPEN leaves the connection in its old state.
    c.st = dpi_connection::state::OPEN;
    c.version = p->version;
    // Cleaned once here, so later log lines can print the id as it stands.
    c.subagent_id = printable(o->subagent_id, 128);
    c.description = printable(o->description, 255);
    c.open_timeout = o->timeout;
    snmp_log(LOG_NOTICE, "DPI: subagent %s \"%s\" opened from %s\n", c.subagent_id.c_str(),
             c.description.c_str(), c.peer.c_str());
    respond(c, p, DPI_ERR_NO_ERROR, 0);
}

void on_register(dpi_connection& c, const dpi_packet* p) {
    if (c.version == 1) {
        // The agent's requests are version 2 packets, which a version 1 subagent
        // cannot read (nor could its answers, without packet ids, be matched).
        snmp_log(LOG_WARNING, "DPI: %s speaks DPI version 1: it may send traps, not register\n",
                 name_of(c));
        return respond(c, p, DPI_ERR_OTHER, 0);
    }
    // The answer for a REGISTER packet that holds no entries.
    reg_result first{DPI_ERR_OTHER, 0};
    bool any = false;
    for (const dpi_register_entry* e = p->data.registers; e; e = e->next) {
        const reg_result r = register_one(c, *e);
        // A RESPONSE has room for one result, so the first entry's is reported, though the entries
        // after it are registered too.
        if (!any) first = r;
        any = true;
    }
    // A refused entry may still carry the negative priority it asked with; the index then goes out
    // as 0.
    respond(c, p, first.code, first.priority < 0 ? 0 : first.priority);
}

void on_unregister(dpi_connection& c, const dpi_packet* p) {
    // Also the answer to a packet without entries. As with REGISTER, the entries are all worked
    // through and the first result is reported.
    int first = DPI_ERR_NOT_FOUND;
    bool any = false;
    for (const dpi_unregister_entry* e = p->data.unregisters; e; e = e->next) {
        const int r = unregister_one(c, e->subtree_id);
        if (!any) first = r;
        any = true;
    }
    respond(c, p, first, 0);
}

void on_packet(dpi_connection& c, const dpi_packet* p) {
    const bool open = c.st == dpi_connection::state::OPEN;
    switch (p->packet_type) {
    case DPI_OPEN: return on_open(c, p);
    // CLOSE and RESPONSE are handled before the check for OPEN, so neither is answered with
    // DPI_ERR_MUST_OPEN_FIRST.
    case DPI_CLOSE:
        snmp_log(LOG_NOTICE, "DPI: %s closed the connection (reason %u)\n", name_of(c),
                 p->data.close_reason ? *p->data.close_reason : 0u);
        return dpi_doom(c, nullptr);
    case DPI_RESPONSE: return dpi_on_response(c, p);
    default: break;
    }
    if (!open) return respond(c, p, DPI_ERR_MUST_OPEN_FIRST, 0);
    switch (p->packet_type) {
    case DPI_REGISTER: return on_register(c, p);
    case DPI_UNREGISTER: return on_unregister(c, p);
    case DPI_ARE_YOU_THERE: return respond(c, p, DPI_ERR_NO_ERROR, 0);
    case DPI_TRAP: return dpi_on_trap(c, p);
    default: return respond(c, p, DPI_ERR_OTHER, 0);   // requests go the other way
    }
}

// A packet the parser refused: answered with otherError when its header says
// what to answer, else the connection goes.
void on_malformed(dpi_connection& c, zel::bytes_view b) {
    // Bytes 0 and 1 hold the length, then come protocol, version and release. A packet too short
    // for these is unreadable.
    const auto protocol = zel::get_u8(b, 2), version = zel::get_u8(b, 3), release = zel::get_u8(b, 4);
    dpi_packet fake{};
    bool readable = protocol == 2 && version && release;
    // Version 2 has a two-byte packet id at offset 5 and the type at 7; version 1 has no id and
    // its type is at 5. Both are needed to build an answer the subagent can match.
    if (readable && *version == 2 && *release == 0) {
        const auto id = zel::get_be16(b, 5);
        const auto type = zel::get_u8(b, 7);
        readable = id && type;
        if (readable) fake.packet_id = *id, fake.packet_type = *type;
    } else if (readable && *version == 1 && *release <= 1) {
        const auto type = zel::get_u8(b, 5);
        readable = type.has_value();
        if (readable) fake.packet_type = *type;
    } else {
        readable = false;
    }
    // This also ends read_from's loop for a stated length of 0, which would otherwise never move
    // forward.
    if (!readable) return dpi_doom(c, "an unreadable DPI packet header");
    ++c.malformed;
    snmp_log(LOG_WARNING, "DPI: malformed packet (type %u, %zu bytes) from %s\n",
             fake.packet_type, b.size(), name_of(c));
    if (c.malformed > MAX_MALFORMED) return dpi_doom(c, "too many malformed packets");
    if (fake.packet_type == DPI_RESPONSE) return;   // nothing answers a response
    // The answer is built from the request's header, so these fields must repeat what the subagent
    // sent.
    fake.protocol = 2;
    fake.version = *version;
    fake.release = *release;
    respond(c, &fake, DPI_ERR_OTHER, 0);
}

void read_from(dpi_connection& c) {
    std::uint8_t buf[8192];
    std::size_t budget = READ_BUDGET;
    while (budget > 0 && !c.doomed) {
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            snmp_log(LOG_NOTICE, "DPI: %s went away\n", name_of(c));
            return dpi_doom(c, nullptr);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return dpi_doom(c, std::strerror(errno));
        }
        budget -= std::min(budget, static_cast<std::size_t>(n));
        c.in.insert(c.in.end(), buf, buf + n);
        std::size_t at = 0;
        // Two bytes are enough to read the length. One recv may bring several packets or part of
        // one, so the loop takes whole packets and leaves the rest in c.in.
        while (!c.doomed && c.in.size() - at >= 2) {
            const std::size_t len = DPI_PACKET_LEN(c.in.data() + at);   // its two bytes are there
            // Tested before the rest has arrived, so an oversized packet is not collected first.
            if (len > DPI_PACKET_BUFFER_SIZE) {
                snmp_log(LOG_WARNING, "DPI: %s sent a packet of %zu bytes (limit %zu)\n",
                         name_of(c), len, DPI_PACKET_BUFFER_SIZE);
                return dpi_doom(c, "packet too large");
            }
            // The packet is incomplete: its beginning stays in c.in until a later read brings the
            // rest.
            if (c.in.size() - at < len) break;
            const zel::bytes_view packet(c.in.data() + at, len);
            if (dpi_packet* p = parseDPI_packet(packet.data(), packet.size())) {
                on_packet(c, p);
                // The parsed packet lasts for one call of on_packet, so the handlers copy what
                // they want to keep.
                freeDPI_packet(p);
            } else {
                on_malformed(c, packet);
            }
            at += len;
        }
        // Removed once after the loop instead of per packet, which saves moving the remaining
        // bytes each time.
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
        // A short read emptied the socket: the next select says when more comes,
        // which saves the recv that would only say EAGAIN on every answer.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
}

void flush(dpi_connection& c) {
    while (!c.out.empty() && !c.doomed) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here, where SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The remaining bytes stay in c.out; dpi_master_fds then asks for writability and
            // dpi_master_serve calls flush again.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return dpi_doom(c, std::strerror(errno));
        }
        // send may take only part of the buffer, so just that part is removed.
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
}

bool host_allowed(const sockaddr_storage& a, socklen_t len) {
    // Loopback peers are let in whatever the list says.
    if (is_loopback(a)) return true;
    const std::string host = host_of(a, len, nullptr);
    const auto& allow = dpi_file().allow_hosts;
    // Compared as text with the numeric form from host_of, so an entry has to be written in that
    // form; a host name does not match.
    return std::find(allow.begin(), allow.end(), host) != allow.end();
}

int adopt(unique_fd fd, const std::string& peer) {
    // Requests and answers are single small packets: send each at once.
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<dpi_connection>();
    const int id = c->id = g.next_id++;
    c->fd = std::move(fd);
    c->peer = peer;
    snmp_log(LOG_INFO, "DPI: connection %d from %s\n", id, peer.c_str());
    g.conns.emplace(id, std::move(c));
    return id;
}

void accept_from_listener() {
    // Takes what is waiting until accept reports EAGAIN. The listener is non-blocking, so the last
    // call returns at once.
    for (;;) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(g.listener.get(), reinterpret_cast<sockaddr*>(&a), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                snmp_log(LOG_WARNING, "DPI: accept: %s\n", std::strerror(errno));
            return;
        }
        // Takes over the descriptor, so a refusal below needs no close of its own.
        unique_fd conn(fd);
        std::string peer;
        host_of(a, len, &peer);
        if (!host_allowed(a, len)) {
            snmp_log(LOG_WARNING, "DPI: connection from %s refused: host not allowed (dpiAllowHost)\n",
                     peer.c_str());
            continue;
        }
        const int limit = dpi_file().limits.max_connections;
        // Doomed connections still count until dpi_master_settle removes them.
        if (static_cast<int>(g.conns.size()) >= limit) {
            snmp_log(LOG_WARNING, "DPI: connection from %s refused: limit of %d connections reached\n",
                     peer.c_str(), limit);
            continue;
        }
        adopt(std::move(conn), peer);
    }
}

}  // namespace

std::map<std::string, std::unique_ptr<dpi_subtree>>& dpi_subtrees() { return g.subtrees; }

dpi_connection* dpi_find_connection(int id) {
    const auto it = g.conns.find(id);
    // A doomed connection counts as gone, so callers send nothing more to it although the object
    // still exists.
    return it == g.conns.end() || it->second->doomed ? nullptr : it->second.get();
}

int dpi_timeout_of(const dpi_registration& r) {
    // The registration's own time-out comes first, then the one from OPEN, then the configured
    // default. With 0 at registration and 5 at OPEN the result is 5.
    if (r.timeout > 0) return r.timeout;
    if (const dpi_connection* c = dpi_find_connection(r.conn_id); c && c->open_timeout > 0)
        return c->open_timeout;
    return dpi_file().limits.default_timeout;
}

void dpi_send(dpi_connection& c, const unsigned char* packet) {
    if (c.doomed || !packet) return;
    const std::size_t len = DPI_PACKET_LEN(packet);
    // The bytes are copied, so the caller's packet buffer is free for reuse after the call. They
    // go behind older output, which keeps the packets in order.
    c.out.insert(c.out.end(), packet, packet + len);
    flush(c);
    if (c.out.size() > MAX_PENDING_OUTPUT) dpi_doom(c, "it reads none of its packets");
}

// Marks the connection and nothing more; dpi_master_settle frees it later. Callers up the stack
// can therefore go on using their reference. The first reason is the one logged.
void dpi_doom(dpi_connection& c, const char* why) {
    if (c.doomed) return;
    if (why) snmp_log(LOG_WARNING, "DPI: closing the connection of %s: %s\n", name_of(c), why);
    c.doomed = true;
}

bool dpi_master_start(const agent_settings& s) {
    const dpi_file_settings& f = dpi_file();
    // The agent's settings win over the DPI file, and loopback is the default. The port follows
    // the same order, with a negative number meaning not set.
    const std::string address = !s.dpi_address.empty() ? s.dpi_address
                                : !f.address.empty()    ? f.address
                                                        : "127.0.0.1";
    const int port = s.dpi_port >= 0 ? s.dpi_port : f.port >= 0 ? f.port : 0;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    const std::string service = std::to_string(port);
    // The numeric flags keep getaddrinfo from asking a name server, so a host name is refused.
    if (getaddrinfo(address.c_str(), service.c_str(), &hints, &ai) != 0 || !ai) {
        snmp_log(LOG_ERR, "DPI: listener address %s is not a numeric address\n", address.c_str());
        return false;
    }
    unique_fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    bool ok = fd && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), 16) == 0;
    sockaddr_storage bound{};
    // Copied because the address list is freed next, while is_loopback needs the address later.
    std::memcpy(&bound, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(ai);
    if (!ok) {
        snmp_log(LOG_ERR, "DPI: cannot listen on %s port %d: %s\n", address.c_str(), port,
                 std::strerror(errno));
        return false;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Port 0 lets the system choose, so the real number is read back from the socket.
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    g.port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    g.listener = std::move(fd);
    g.loopback_only = is_loopback(bound);
    if (!g.loopback_only)
        snmp_log(LOG_WARNING, "DPI: the listener on %s is reachable from other hosts "
                 "(only loopback and dpiAllowHost hosts are let in)\n", address.c_str());
    snmp_log(LOG_NOTICE, "DPI: listening on %s TCP port %d\n", address.c_str(), g.port);
    return true;
}

int dpi_master_port() { return g.port; }

int dpi_master_adopt(unique_fd fd, const std::string& peer) { return adopt(std::move(fd), peer); }

// Adds the sockets to the caller's sets. maxfd becomes the highest descriptor plus one, the form
// that select expects.
void dpi_master_fds(int& maxfd, netsnmp_large_fd_set* readable, netsnmp_large_fd_set* writable) {
    const auto add = [&](int fd, netsnmp_large_fd_set* set) {
        NETSNMP_LARGE_FD_SET(fd, set);
        maxfd = std::max(maxfd, fd + 1);
    };
    if (g.listener) add(g.listener.get(), readable);
    for (auto& [id, c] : g.conns) {
        if (c->doomed) continue;
        add(c->fd.get(), readable);
        // Asked for only while output is waiting; an idle socket is nearly always writable and
        // would wake select at once each time.
        if (!c->out.empty()) add(c->fd.get(), writable);
    }
}

void dpi_master_serve(netsnmp_large_fd_set* readable, netsnmp_large_fd_set* writable) {
    if (g.listener && NETSNMP_LARGE_FD_ISSET(g.listener.get(), readable)) {
        // Cleared here and below, so that whoever looks at the sets next does not take these
        // sockets for its own.
        NETSNMP_LARGE_FD_CLR(g.listener.get(), readable);
        accept_from_listener();
    }
    // Packet handlers may doom connections but do not add or erase entries, so the iteration stays
    // valid; removal waits for dpi_master_settle.
    for (auto& [id, c] : g.conns) {
        const int fd = c->fd.get();
        if (c->doomed) continue;
        if (NETSNMP_LARGE_FD_ISSET(fd, writable)) {
            NETSNMP_LARGE_FD_CLR(fd, writable);
            flush(*c);
        }
        if (NETSNMP_LARGE_FD_ISSET(fd, readable)) {
            NETSNMP_LARGE_FD_CLR(fd, readable);
            read_from(*c);
        }
    }
}

void dpi_master_settle() {
    for (auto it = g.conns.begin(); it != g.conns.end();) {
        if (!it->second->doomed) {
            ++it;
            continue;
        }
        const int id = it->first;
        // Ends the requests first: they hold the delegated count up, and sync_engine can remove
        // the emptied subtrees only when it is back at zero.
        dpi_fail_connection(id);
        drop_registrations(id);
        it = g.conns.erase(it);
    }
}

// To be called after dpi_master_settle, so that subtrees emptied there are removed in the same
// turn if nothing is delegated.
void dpi_master_sync() { sync_engine(); }

void dpi_master_reconfigure() {
    // Limits, password and allowed hosts apply to what comes next; the listener
    // keeps its address and port until the agent restarts.
    snmp_log(LOG_NOTICE, "DPI: configuration read again (the DPI listener stays on port %d)\n", g.port);
}

void dpi_master_shutdown(int reason) {
    for (auto& [id, c] : g.conns) {
        if (c->doomed) continue;
        // dpi_send tries to write at once. What the socket does not take is lost, because a doomed
        // connection is not flushed again.
        if (const unsigned char* p = mkDPIclose_packet(reason)) dpi_send(*c, p);
        dpi_doom(*c, nullptr);
    }
    dpi_master_settle();   // fails what is in flight; dpi_master_sync removes the rest
    g.listener.reset();
}

}  // namespace dpiagent
