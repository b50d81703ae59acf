// dpitestsub: a DPI 2.0 subagent for the agent's tests and benchmarks, built on
// the project's DPI library. It serves, under its subtree S (default
// 1.3.6.1.4.1.99999.1.):
//
//   S.1.1.1.R  INTEGER    R          a table of ROWS rows (default 1000)
//   S.1.1.2.R  STRING     "row R"    with three columns
//   S.1.1.3.R  Counter32  R * 1000
//   S.2.1.0    INTEGER    writable (SETs of 13 are refused with wrongValue)
//   S.2.2.0    STRING     writable, starts as TAG
//   S.2.3.0    INTEGER    writable
//   S.2.4.0 IpAddress, S.2.5.0 Counter64, S.2.6.0 OID, S.2.7.0 TimeTicks,
//   S.2.8.0 Gauge32: read-only
//
// Every packet it receives is printed on standard output as one line ("GET name",
// "SET name", "COMMIT name", "UNDO name", "CLOSE reason", ...), and "READY" once
// its REGISTER is answered, so tests can follow the exchange.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dpi/snmp_dpi.h"

namespace {

// One object's value, and also the staged form of a SET. Numbers lie in bytes in the machine's own
// byte order, while strings, addresses and OIDs are raw bytes without a terminating zero. Empty
// bytes reach the library as length 0 and a null pointer, which is how exception() sends a type
// alone.
struct value {
    int type = DPI_TYPE_INTEGER32;
    std::vector<unsigned char> bytes;   // as mkDPIset_packet takes them
    bool writable = false;
};

using arcs = std::vector<unsigned long>;

struct options {
    std::string host = "localhost";
    std::string community = "public";
    // Keep the final dot: main appends "2.1.0" directly to this text to name an object.
    std::string subtree = "1.3.6.1.4.1.99999.1.";
    std::string id = "1.3.6.1.4.1.99999.9";
    std::string tag = "sub";
    int rows = 1000;
    long priority = 0;
    int timeout = 0;
    int delay_ms = 0;
    int die_after = -1;            // exit without answering the Nth request
    bool trap = false;
    long trap_generic = 6, trap_specific = 17;
    std::string trap_enterprise;   // empty: none in the packet
    bool view = false;
    bool table_only = false;       // the table alone (the benchmarks' 3,000 objects)
    bool quiet = false;            // no line per request (benchmarks)
};

// Committed values, the ones GET and GETNEXT read. The keys are full names, subtree included.
std::map<arcs, value> g_objects;
// Values accepted by SET and waiting for COMMIT or UNDO, under the same full names; reads don't
// see them.
std::map<arcs, value> g_prepared;
// Counts requests only while die_after is 0 or more, because the test in main stops before the
// increment otherwise.
int g_requests = 0;

// Splits dotted text into numbers. A trailing dot adds no arc, so "1.3." and "1.3" both give {1,
// 3}; empty text gives an empty vector, and a part that isn't a number becomes 0.
arcs parse(const std::string& text) {
    arcs a;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t dot = text.find('.', i);
        a.push_back(std::strtoul(text.substr(i, dot - i).c_str(), nullptr, 10));
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return a;
}

// The reverse of parse, starting at arc `from`. When `from` is at or past the end the result is
// empty, which varbind takes to mean that there is no instance.
std::string text_of(const arcs& a, std::size_t from = 0) {
    std::string s;
    for (std::size_t i = from; i < a.size(); ++i) {
        if (i > from) s += '.';
        s += std::to_string(a[i]);
    }
    return s;
}

// Holds any 32-bit type by copying its bit pattern unchanged; the type alone decides whether it is
// read as signed.
value int_value(int type, std::uint32_t v, bool writable = false) {
    value x;
    x.type = type;
    x.bytes.resize(4);
    std::memcpy(x.bytes.data(), &v, 4);
    x.writable = writable;
    return x;
}

value bytes_value(int type, const std::string& s, bool writable = false) {
    value x;
    x.type = type;
    x.bytes.assign(s.begin(), s.end());
    x.writable = writable;
    return x;
}

// Fills g_objects before the connection is made. The default 1000 rows give 3000 table objects and
// the scalars add 8; a row count of 0 or less leaves the table empty.
void build(const options& o) {
    const arcs root = parse(o.subtree);
    const auto at = [&](std::initializer_list<unsigned long> rest) {
        arcs a = root;
        a.insert(a.end(), rest);
        return a;
    };
    for (int r = 1; r <= o.rows; ++r) {
        const unsigned long row = static_cast<unsigned long>(r);
        g_objects[at({1, 1, 1, row})] = int_value(DPI_TYPE_INTEGER32, row);
        g_objects[at({1, 1, 2, row})] = bytes_value(DPI_TYPE_DISPLAY_STRING, "row " + std::to_string(r));
        // The product is cut to 32 bits, so it wraps as a Counter32 does: row 4294968 would hold
        // 704.
        g_objects[at({1, 1, 3, row})] = int_value(DPI_TYPE_COUNTER32, row * 1000);
    }
    if (o.table_only) return;
    g_objects[at({2, 1, 0})] = int_value(DPI_TYPE_INTEGER32, 1, true);
    g_objects[at({2, 2, 0})] = bytes_value(DPI_TYPE_DISPLAY_STRING, o.tag, true);
    g_objects[at({2, 3, 0})] = int_value(DPI_TYPE_INTEGER32, 3, true);
    const unsigned char ip[4] = {192, 0, 2, 7};
    // The pointer pair copies all four bytes; built as a C string, the value would end at the zero
    // in 192.0.2.7.
    g_objects[at({2, 4, 0})] = bytes_value(DPI_TYPE_IP_ADDRESS, std::string(ip, ip + 4));
    value c64;
    c64.type = DPI_TYPE_COUNTER64;
    // The high word goes first: 1 * 2^32 + 2.
    const std::uint32_t w[2] = {1, 2};   // 4294967298
    c64.bytes.resize(8);
    std::memcpy(c64.bytes.data(), w, 8);
    g_objects[at({2, 5, 0})] = c64;
    g_objects[at({2, 6, 0})] = bytes_value(DPI_TYPE_OBJECT_ID, "1.3.6.1.4.1.99999.42");
    g_objects[at({2, 7, 0})] = int_value(DPI_TYPE_TIME_TICKS, 12345);
    g_objects[at({2, 8, 0})] = int_value(DPI_TYPE_GAUGE32, 4000000000u);
}

dpi_varbind* varbind(const options& o, const arcs& name, const value& v) {
    const arcs root = parse(o.subtree);
    const std::string inst = text_of(name, root.size());
    return mkDPIset_packet(nullptr, o.subtree.c_str(), inst.empty() ? nullptr : inst.c_str(), v.type,
                           static_cast<long>(v.bytes.size()), v.bytes.empty() ? nullptr : v.bytes.data());
}

// Builds a varbind that has a type but no value. on_get sends it with error code 0, because a
// missing object is reported in the varbind and not as a failed request.
dpi_varbind* exception(const options& o, const arcs& name, int type) {
    value v;
    v.type = type;
    return varbind(o, name, v);
}

// Sends the response to `req`, or nothing when the packet can't be built. Callers pass index 0
// with success and 1 with an error, naming the first varbind.
void answer(int h, const dpi_packet* req, int code, long index, dpi_varbind* vbs) {
    if (const unsigned char* p = mkDPIresponse_packet(req, code, index, vbs))
        sendDPI_packet(h, p, DPI_PACKET_LEN(p));
}

// Looks up the first name in the packet and answers with one varbind. GET needs an exact match,
// while GETNEXT takes the next key in map order: with 1000 rows, S.1.1.1.1000 is followed by
// S.1.1.2.1.
void on_get(int h, const options& o, const dpi_packet* p, bool next) {
    const dpi_name* n = p->data.names;
    const arcs name = parse(n->object_id);
    if (!o.quiet) std::printf("%s %s\n", next ? "GETNEXT" : "GET", n->object_id);
    if (!next) {
        const auto it = g_objects.find(name);
        if (it == g_objects.end()) return answer(h, p, 0, 0, exception(o, name, DPI_TYPE_NO_SUCH_INSTANCE));
        return answer(h, p, 0, 0, varbind(o, it->first, it->second));
    }
    // The group alone (no instance) asks for the first object of the subtree.
    const auto it = n->instance_id ? g_objects.upper_bound(name) : g_objects.lower_bound(name);
    if (it == g_objects.end()) return answer(h, p, 0, 0, exception(o, name, DPI_TYPE_END_OF_MIB_VIEW));
    answer(h, p, 0, 0, varbind(o, it->first, it->second));
}

// Handles the phases of a write. SET checks the value and stages it in g_prepared, COMMIT moves
// the staged value to g_objects, and UNDO drops it. A COMMIT with nothing staged under its name is
// refused.
void on_write(int h, const options& o, const dpi_packet* p) {
    const dpi_varbind* vb = p->data.varbinds;
    const arcs name = parse(vb->object_id);
    const char* what = p->packet_type == DPI_SET ? "SET" : p->packet_type == DPI_COMMIT ? "COMMIT" : "UNDO";
    std::printf("%s %s\n", what, vb->object_id);
    if (p->packet_type == DPI_UNDO) {
        g_prepared.erase(name);
        return answer(h, p, 0, 0, nullptr);
    }
    if (p->packet_type == DPI_COMMIT) {
        const auto it = g_prepared.find(name);
        if (it == g_prepared.end()) return answer(h, p, 14, 1, nullptr);   // commitFailed
        g_objects[name] = it->second;
        g_prepared.erase(it);
        return answer(h, p, 0, 0, nullptr);
    }
    const auto it = g_objects.find(name);
    if (it == g_objects.end()) return answer(h, p, 11, 1, nullptr);       // noCreation
    if (!it->second.writable) return answer(h, p, 17, 1, nullptr);       // notWritable
    // A string object accepts both string types; any other object needs exactly its own type.
    const bool text = it->second.type == DPI_TYPE_DISPLAY_STRING;
    const bool type_ok = text ? (vb->value_type == DPI_TYPE_OCTET_STRING || vb->value_type == DPI_TYPE_DISPLAY_STRING)
                              : vb->value_type == it->second.type;
    if (!type_ok) return answer(h, p, 7, 1, nullptr);                   // wrongType
    // Starting from the stored value keeps its type and writable flag, so an OCTET STRING sent to
    // a DisplayString object stays a DisplayString.
    value v = it->second;
    v.bytes.assign(vb->value, vb->value + vb->value_length);
    // Tested before staging, so the refused number never becomes available to COMMIT. String
    // objects skip the test.
    if (!text && dpi_value_u32(vb) == 13) return answer(h, p, 10, 1, nullptr);   // wrongValue
    g_prepared[name] = v;
    answer(h, p, 0, 0, nullptr);
}

void usage() {
    std::fprintf(stderr,
        "Usage: dpitestsub [--subtree S.] [--rows N] [--priority P] [--timeout S] [--id OID]\n"
        "                  [--tag TEXT] [--delay-ms N] [--die-after N] [--view] [--table-only] [--quiet]\n"
        "                  [--trap GENERIC SPECIFIC [ENTERPRISE|-]] [-c COMMUNITY] [HOST]\n"
        "A DPI test subagent (SNMP_PORT names the agent's SNMP port).\n");
}

bool parse_args(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves on to the option's argument, or returns null at the end of the line without
        // moving. An option lacking its argument then matches no branch and falls through to the
        // final `return false`.
        const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--view") o.view = true;
        else if (a == "--table-only") o.table_only = true;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--subtree" && (v = next())) o.subtree = v;
        else if (a == "--rows" && (v = next())) o.rows = std::atoi(v);
        else if (a == "--priority" && (v = next())) o.priority = std::atol(v);
        else if (a == "--timeout" && (v = next())) o.timeout = std::atoi(v);
        else if (a == "--id" && (v = next())) o.id = v;
        else if (a == "--tag" && (v = next())) o.tag = v;
        else if (a == "--delay-ms" && (v = next())) o.delay_ms = std::atoi(v);
        else if (a == "--die-after" && (v = next())) o.die_after = std::atoi(v);
        else if (a == "-c" && (v = next())) o.community = v;
        else if (a == "--trap" && i + 2 < argc) {
            o.trap = true;
            o.trap_generic = std::atol(argv[++i]);
            o.trap_specific = std::atol(argv[++i]);
            // The enterprise is optional, so a following word is taken for it unless it starts
            // with a dash; a lone "-" fills the place and means none. "--trap 6 17 myhost"
            // therefore reads myhost as the enterprise, while "--trap 6 17 - myhost" leaves it as
            // the host.
            if (i + 1 < argc && (argv[i + 1][0] != '-' || std::strcmp(argv[i + 1], "-") == 0)) {
                o.trap_enterprise = argv[++i];
                if (o.trap_enterprise == "-") o.trap_enterprise.clear();
            }
        } else if (a[0] != '-') o.host = a;
        else return false;
    }
    return true;
}

// Waits for the RESPONSE to the packet with id `id`; its error code and index.
bool await_answer(int h, std::uint16_t id, int& code, long& index) {
    for (;;) {
        unsigned char* in = nullptr;
        std::size_t n = 0;
        // The limit of 30 applies to each wait, so every packet that arrives starts it afresh.
        // Packets that don't match are dropped unanswered.
        if (awaitDPI_packet(h, 30, &in, &n) != DPI_OK) return false;
        dpi_packet* p = parseDPI_packet(in, n);
        if (!p) continue;
        // The result outlives the packet: code and index are copied out and the packet is freed
        // before the function returns.
        const bool match = p->packet_type == DPI_RESPONSE && p->packet_id == id;
        if (match) {
            code = p->data.response->error_code;
            index = p->data.response->error_index;
        }
        freeDPI_packet(p);
        if (match) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_args(argc, argv, o)) return usage(), 2;
    // Line buffering lets a test reading through a pipe see each line at once. It also gets
    // "DYING" out, since _exit doesn't flush stdio.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    build(o);
    setDPI_agent_port_timeout(2);
    const int h = connectDPI_tcp(o.host.c_str(), o.community.c_str());
    if (h < 0) return std::printf("CONNECT FAILED %d\n", h), 1;
    const unsigned char* p = mkDPIopen_packet(o.id.c_str(), "dpiagent test subAgent", o.timeout, 1, 0, 0, nullptr);
    // The id is kept because await_answer finds the matching response by it.
    const std::uint16_t open_id = DPI_PACKET_ID(p);
    sendDPI_packet(h, p, DPI_PACKET_LEN(p));
    int code = -1;
    long index = 0;
    // OPEN has to succeed, with code still -1 in the message if no answer came. REGISTER below
    // only has to be answered: a refusal is printed with its code and the run goes on.
    if (!await_answer(h, open_id, code, index) || code != 0) return std::printf("OPEN FAILED %d\n", code), 1;
    p = mkDPIregister_packet(o.timeout, o.priority, o.subtree.c_str(), 0, o.view ? 1 : 0);
    const std::uint16_t reg_id = DPI_PACKET_ID(p);
    sendDPI_packet(h, p, DPI_PACKET_LEN(p));
    if (!await_answer(h, reg_id, code, index)) return std::printf("REGISTER FAILED\n"), 1;
    std::printf("REGISTER %s -> %d %ld\n", o.subtree.c_str(), code, index);
    if (o.trap) {
        dpi_varbind* vbs = varbind(o, parse(o.subtree + "2.1.0"), g_objects[parse(o.subtree + "2.1.0")]);
        vbs = mkDPIset_packet(vbs, o.subtree.c_str(), "2.2.0", DPI_TYPE_DISPLAY_STRING,
                              static_cast<long>(o.tag.size()), o.tag.data());
        // Only generic trap 6, enterpriseSpecific, carries a specific number; the others send 0.
        p = mkDPItrap_packet(o.trap_generic, o.trap_generic == 6 ? o.trap_specific : 0, vbs,
                             o.trap_enterprise.empty() ? nullptr : o.trap_enterprise.c_str());
        if (p) sendDPI_packet(h, p, DPI_PACKET_LEN(p));
        std::printf("TRAP %s\n", p ? "sent" : "refused");
    }
    std::printf("READY\n");
    for (;;) {
        unsigned char* in = nullptr;
        std::size_t n = 0;
        const int rc = awaitDPI_packet(h, -1, &in, &n);
        // Losing the connection counts as a normal end, with status 0; failures during setup
        // return 1.
        if (rc != DPI_OK) return std::printf("GONE %d\n", rc), 0;
        dpi_packet* req = parseDPI_packet(in, n);
        if (!req) {
            std::printf("MALFORMED\n");
            continue;
        }
        const int type = req->packet_type;
        // Only these five types count towards die_after and are delayed. ARE_YOU_THERE, UNREGISTER
        // and CLOSE are handled at once.
        const bool request = type == DPI_GET || type == DPI_GETNEXT || type == DPI_SET ||
                             type == DPI_COMMIT || type == DPI_UNDO;
        // With --die-after 2, two requests are answered and the third ends the process; 0 ends it
        // at the first.
        if (request && o.die_after >= 0 && ++g_requests > o.die_after) {
            std::printf("DYING\n");
            // Leaves at once, with no answer and no CLOSE, so the agent sees the connection drop
            // in the middle of a request.
            _exit(3);
        }
        if (request && o.delay_ms > 0) {
            std::printf("DELAYING\n");
            // Sleeping before the request is handled makes the answer late; 1500 ms becomes
            // 1500000 microseconds.
            usleep(static_cast<useconds_t>(o.delay_ms) * 1000);
        }
        // The precision limits the output to the given length, so the community needs no
        // terminating zero.
        if (request && req->community_length)
            std::printf("COMMUNITY %.*s\n", req->community_length, reinterpret_cast<const char*>(req->community));
        switch (type) {
        case DPI_GET: on_get(h, o, req, false); break;
        case DPI_GETNEXT: on_get(h, o, req, true); break;
        case DPI_SET: case DPI_COMMIT: case DPI_UNDO: on_write(h, o, req); break;
        case DPI_ARE_YOU_THERE: std::printf("ARE_YOU_THERE\n"); answer(h, req, 0, 0, nullptr); break;
        case DPI_UNREGISTER:
            std::printf("UNREGISTER %s\n", req->data.unregisters->subtree_id);
            answer(h, req, 0, 0, nullptr);
            break;
        // CLOSE gets no response. This branch returns from inside the loop, so it must free the
        // packet itself, after printing the reason stored in it.
        case DPI_CLOSE:
            std::printf("CLOSE %u\n", *req->data.close_reason);
            freeDPI_packet(req);
            disconnectDPI(h);
            return 0;
        default: std::printf("PACKET %d\n", type); break;
        }
        freeDPI_packet(req);
    }
}
