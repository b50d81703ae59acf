// The extension-agent bridge (see snmp_ext_api.h).
#include "extagent/snmp_ext_api.h"

#include <malloc.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <thread>

#include "platform/console.h"
#include "platform/event.h"
#include "platform/os_error.h"
#include "platform/registry.h"
#include "transport/comm/snmp_comm_ip.h"

namespace {

constexpr const char* kSubagentId = "1.3.6.1.2";
constexpr const char* kDescription = "DPI Extension subAgent";
// DPI error codes the bridge answers with itself.
constexpr long kGenErr = 5;
constexpr long kNotWritable = 17;
// Bounds on what one agent can make the bridge loop over.
constexpr int kMaxSubtreesPerAgent = 1024;
constexpr int kMaxTrapsPerWake = 256;

// The loader's own trace level; its lines need 32 or more. Nothing sets it.
constexpr int kLoaderTraceLevel = 0;
constexpr const char* kLoaderModule = "extagent\\src\\snmp_ext_api";
// The test is on a constant, so the printing never runs, but the arguments are still compiled: a
// format or a variable named in a trace must stay valid. The do/while shell makes each use one
// statement, so it can stand in an if branch without braces.
#define LOADER_TRACE(...)                                                        \
    do {                                                                         \
        if (kLoaderTraceLevel >= 32) {                                           \
            std::printf("%s (%d) ", kLoaderModule, __LINE__);                    \
            std::printf(__VA_ARGS__);                                            \
        }                                                                        \
    } while (0)

// Lets a unique_ptr own a parsed packet, so each return path of the start-up and of the main loop
// frees it through the DPI library.
struct packet_deleter {
    void operator()(dpi_packet* p) const { freeDPI_packet(p); }
};
using parsed_packet = std::unique_ptr<dpi_packet, packet_deleter>;

// Frees a binding list when its scope ends, whichever return is taken. It must not be copied: both
// copies would free the same list.
struct list_guard {
    snmp_ext_varbind_list l{};
    ~list_guard() { snmp_ext_varbind_list_free(&l); }
};

bool send_made(const unsigned char* packet);

}  // namespace

// What the two threads share. The receive thread writes packet, length and ended, then signals
// dpi_event; the main loop reads them after that signal and gives release one count back. After
// start-up the agent list and its trap events belong to the main thread alone, so they need no
// lock.
struct bridge_state {
    ext_agent_list agents;
    int dpi = -1;
    int timeout = 10;            // DPI time-out in seconds
    bool shm = false;
    // Handed from the receive thread to the main loop.
    std::atomic<unsigned char*> packet{nullptr};
    std::atomic<std::size_t> length{0};
    // Set when a wait for a packet fails. The main loop tests it before it looks at packet,
    // because a failed wait leaves nothing there to parse.
    std::atomic<bool> ended{false};
    ev_event dpi_event;          // "DPIEvent": automatic reset
    ev_event stop_event;         // set by SIGINT, SIGTERM, SIGHUP
    // Starts at 0, so the receive thread blocks after its first packet until the main loop
    // releases it. One release per packet keeps the two in step.
    std::counting_semaphore<10> release{0};
};

bridge_state& bridge() {
    // Never destroyed: the receive thread may still wait on it when the process ends.
    static bridge_state* b = new bridge_state;
    return *b;
}

// ---- Command line ----

void print_bridge_usage(const char* program) {
    std::printf("\nUsage: ");
    std::printf("%s [-d [level]] [-h hostname] [-c community] [-shm]\n", program);
    std::printf("\nWhere:  -d level     - debug level, default level=1\n");
    std::printf("        -h host      - send request to specified host\n");
    std::printf("        -c community - use specified community name\n");
    std::printf("        -shm         - connect over shared memory, not TCP\n");
    std::printf("\nDefaults: %s -d 0 -h loopback -c public\n", program);
    std::fflush(stdout);
}

// Options are read left to right, and a repeated one overrides the earlier value. Whatever is not
// set here keeps the default of bridge_options, and an argument that is no known option ends the
// parse with the usage text.
bool parse_bridge_options(int argc, char** argv, bridge_options& out) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-d") {
            const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
            // The level is optional, so the next argument is taken only when it is exactly one
            // digit. "-d 3" gives level 3. With "-d 12" the level becomes 1, and "12" is then read
            // as an option of its own, which prints the usage and fails.
            if (next && std::isdigit(static_cast<unsigned char>(next[0])) && next[1] == '\0') {
                out.debug = next[0] - '0';
                ++i;
            } else {
                out.debug = 1;
            }
        } else if (a == "-h" || a == "-c") {
            // The name is whatever argument follows, even one that starts with a dash: "-h -shm"
            // makes "-shm" the host. Only a missing argument is an error.
            if (i + 1 >= argc) {
                std::printf(a == "-h" ? "Need hostname\n\n" : "Need community name\n\n");
                print_bridge_usage(program);
                return false;
            }
            (a == "-h" ? out.host : out.community) = argv[++i];
        } else if (a == "-shm") {
            out.shm = true;
        } else {
            print_bridge_usage(program);
            return false;
        }
    }
    return true;
}

// ---- Loading ----

std::optional<std::string> expand_path_vars(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size();) {
        if (path[i] != '%') {
            out += path[i++];
            continue;
        }
        const std::size_t close = path.find('%', i + 1);
        if (close == std::string_view::npos) return std::nullopt;   // unclosed reference
        const std::string name(path.substr(i + 1, close - i - 1));
        // An unset variable and the empty reference "%%" both add nothing; neither is an error. So
        // "%%" does not stand for a percent sign.
        if (const char* v = name.empty() ? nullptr : std::getenv(name.c_str())) out += v;
        i = close + 1;
    }
    // The limit applies to the expanded text, since a short path can grow well past it.
    if (out.size() > EXT_MAX_PATH) return std::nullopt;
    return out;
}

ext_agent_list read_ext_agent_paths() {
    ext_agent_list list;
    std::vector<reg_value> values;
    if (reg_list_values(EXT_AGENTS_KEY, values) != OS_OK) {
        LOADER_TRACE("Could not query registry for %s\n", EXT_AGENTS_KEY);
        return {};
    }
    // The number of values under the key sets how far the numbering must run, and values with
    // other names count too. With "1", "2" and "x" present, the loop looks for "3", does not find
    // it and returns an empty list, so no agent is loaded at all.
    for (std::size_t i = 1; i <= values.size(); ++i) {
        const std::string n = std::to_string(i);
        std::string key;
        if (reg_get_string(EXT_AGENTS_KEY, n, key) != OS_OK || key.size() >= EXT_MAX_REG_DATA) {
            LOADER_TRACE("No value in registry for %s\n", n.c_str());
            return {};   // values must run 1..N without a gap
        }
        // The value holds a key path relative to HKEY_LOCAL_MACHINE. That second key gives the
        // library's path in its "Pathname" value, and an agent without one empties the whole list,
        // unlike a path that fails to expand.
        const std::string agent_key = "HKEY_LOCAL_MACHINE\\" + key;
        std::string path;
        if (reg_get_string(agent_key, "Pathname", path) != OS_OK || path.size() >= EXT_MAX_REG_DATA) {
            LOADER_TRACE("Could not get value in registry for %s\n", agent_key.c_str());
            return {};
        }
        std::optional<std::string> expanded = expand_path_vars(path);
        if (!expanded) continue;   // a path that cannot be expanded: that agent is left out
        auto a = std::make_unique<ext_agent>();
        a->path = std::move(*expanded);
        list.push_front(std::move(a));
    }
    return list;
}

// Opens each library and looks up its entry points. An agent whose library does not open, or which
// lacks Init, Query or Trap, is removed, so later code can call those three without a test. InitEx
// may be missing and has to be tested before each use.
void load_ext_agents(ext_agent_list& agents) {
    for (auto it = agents.begin(); it != agents.end();) {
        ext_agent& a = **it;
        bool ok = dl_open(a.path, a.module) == OS_OK;
        if (ok) {
            a.init = dl_function<snmp_ext_init_fn>(a.module, "SnmpExtensionInit");
            a.query = dl_function<snmp_ext_query_fn>(a.module, "SnmpExtensionQuery");
            a.trap = dl_function<snmp_ext_trap_fn>(a.module, "SnmpExtensionTrap");
            a.init_ex = dl_function<snmp_ext_init_ex_fn>(a.module, "SnmpExtensionInitEx");
            ok = a.init && a.query && a.trap;
        } else {
            LOADER_TRACE("Could not load library %s\n", a.path.c_str());
        }
        if (ok) {
            ++it;
        } else {
            dl_close(a.module);
            it = agents.erase(it);
        }
    }
}

// ---- Object identifiers and values ----

std::string oid_to_text(const snmp_ext_oid& oid) {
    std::string s;
    for (std::uint32_t i = 0; i < oid.count; ++i) {
        if (i) s += '.';
        s += std::to_string(oid.ids[i]);
    }
    return s;
}

// Turns dotted text into an identifier. "1.3." and "1.3" give the same result, while "", ".1",
// "1..3" and "1.3.." are refused. `out` is cleared first, so a parse that fails leaves it empty.
bool text_to_oid(std::string_view text, snmp_ext_oid& out) {
    out = snmp_ext_oid{};
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    std::vector<std::uint32_t> ids;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint64_t v = 0;
        std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // Tested after each digit, so the 64-bit sum cannot overflow however long the piece
            // is. 4294967295 is the largest number accepted.
            if (v > 0xFFFFFFFFu) return false;
            ++i;
        }
        if (i == start) return false;
        ids.push_back(static_cast<std::uint32_t>(v));
        if (i < text.size() && text[i++] != '.') return false;
        // One final dot was already cut off, so a dot at the end here means there were two.
        if (i == text.size() && text[i - 1] == '.') return false;
    }
    if (ids.empty()) return false;
    return snmp_ext_oid_set(&out, ids.data(), static_cast<std::uint32_t>(ids.size())) == 0;
}

// On success the returned chain replaces the one passed in. On failure the old chain is already
// freed, so a caller must neither use nor free it again. A tag not listed here is sent as "no such
// object" rather than treated as a failure.
dpi_varbind* append_converted(dpi_varbind* chain, const char* group_id, const char* instance_id,
                              const snmp_ext_value& v) {
    dpi_varbind* out = nullptr;
    auto u32 = [&](int type, std::uint32_t x) {
        return mkDPIset_packet(chain, group_id, instance_id, type, 4, &x);
    };
    auto bytes = [&](int type) {
        return mkDPIset_packet(chain, group_id, instance_id, type, v.u.octets.length, v.u.octets.bytes);
    };
    switch (v.tag) {
        case SNMP_EXT_INTEGER: out = u32(DPI_TYPE_INTEGER32, static_cast<std::uint32_t>(v.u.integer)); break;
        case SNMP_EXT_OCTET_STRING: out = bytes(DPI_TYPE_OCTET_STRING); break;
        case SNMP_EXT_NULL: out = mkDPIset_packet(chain, group_id, instance_id, DPI_TYPE_NULL, 0, nullptr); break;
        case SNMP_EXT_OBJECT_ID: {
            // An identifier travels as dotted text, and its length includes the terminating zero
            // byte. value_from_dpi strips such zeros again on the way in.
            const std::string t = oid_to_text(v.u.oid);
            out = mkDPIset_packet(chain, group_id, instance_id, DPI_TYPE_OBJECT_ID,
                                  static_cast<long>(t.size() + 1), t.c_str());
            break;
        }
        case SNMP_EXT_IPADDRESS: out = bytes(DPI_TYPE_IP_ADDRESS); break;
        case SNMP_EXT_COUNTER: out = u32(DPI_TYPE_COUNTER32, v.u.unsigned32); break;
        case SNMP_EXT_GAUGE: out = u32(DPI_TYPE_GAUGE32, v.u.unsigned32); break;
        case SNMP_EXT_TIMETICKS: out = u32(DPI_TYPE_TIME_TICKS, v.u.unsigned32); break;
        case SNMP_EXT_OPAQUE: out = bytes(DPI_TYPE_OPAQUE); break;
        default:
            out = mkDPIset_packet(chain, group_id, instance_id, DPI_TYPE_NO_SUCH_OBJECT, 0, nullptr);
            break;
    }
    if (out == nullptr) freeDPI_varbinds(chain);
    return out;
}

// Byte strings are borrowed from the var-bind, not copied, so the packet must outlive the result.
// An identifier's text is parsed into a new one instead. A type that has no counterpart, or
// identifier text that does not parse, comes out as a null value.
snmp_ext_value value_from_dpi(const dpi_varbind& vb) {
    snmp_ext_value v{};
    v.tag = SNMP_EXT_NULL;
    auto octets = [&](std::uint8_t tag) {
        v.tag = tag;
        v.u.octets.bytes = vb.value;
        v.u.octets.length = vb.value_length;
        v.u.octets.owned = 0;   // stays with the parsed packet
    };
    switch (vb.value_type) {
        case DPI_TYPE_OCTET_STRING:
        case DPI_TYPE_DISPLAY_STRING: octets(SNMP_EXT_OCTET_STRING); break;
        case DPI_TYPE_IP_ADDRESS: octets(SNMP_EXT_IPADDRESS); break;
        case DPI_TYPE_OPAQUE: octets(SNMP_EXT_OPAQUE); break;
        case DPI_TYPE_OBJECT_ID: {
            std::string_view t;
            if (vb.value) t = std::string_view(reinterpret_cast<const char*>(vb.value), vb.value_length);
            while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
            snmp_ext_oid oid{};
            if (text_to_oid(t, oid)) {
                v.tag = SNMP_EXT_OBJECT_ID;
                v.u.oid = oid;
            }
            break;
        }
        case DPI_TYPE_INTEGER32:
        case DPI_TYPE_UNSIGNED32:
            v.tag = SNMP_EXT_INTEGER;
            // The 32 bits are kept and read as signed: an unsigned 4294967295 reaches the agent as
            // -1.
            v.u.integer = static_cast<std::int32_t>(dpi_value_u32(&vb));
            break;
        case DPI_TYPE_COUNTER32: v.tag = SNMP_EXT_COUNTER; v.u.unsigned32 = dpi_value_u32(&vb); break;
        case DPI_TYPE_GAUGE32: v.tag = SNMP_EXT_GAUGE; v.u.unsigned32 = dpi_value_u32(&vb); break;
        case DPI_TYPE_TIME_TICKS: v.tag = SNMP_EXT_TIMETICKS; v.u.unsigned32 = dpi_value_u32(&vb); break;
        default: break;
    }
    return v;
}

// ---- Talking to the DPI agent ----

namespace {

// Accepts the result of a mkDPI call directly: a packet that could not be built counts as a failed
// send. The length is taken from the packet itself.
bool send_made(const unsigned char* packet) {
    return packet && sendDPI_packet(bridge().dpi, packet, DPI_PACKET_LEN(packet)) == DPI_OK;
}

// Awaits the answer to a request of the start-up (before the receive thread runs).
parsed_packet await_reply() {
    // Returns null both when the wait fails and when the bytes do not parse; callers treat the two
    // alike. It reads from the connection itself, so it must not run beside the receive thread,
    // which could take the reply.
    unsigned char* p = nullptr;
    std::size_t n = 0;
    if (awaitDPI_packet(bridge().dpi, bridge().timeout, &p, &n) != DPI_OK) return nullptr;
    return parsed_packet(parseDPI_packet(p, n));
}

// Looks for an exact match of text. Registered subtrees are stored with their final dot, so
// "1.3.6." is found and "1.3.6" is not. The pointer is good only until the agent list changes, as
// drop_subtree may delete the agent.
ext_agent* serving_agent(const char* group_id) {
    if (group_id == nullptr) return nullptr;
    for (auto& a : bridge().agents)
        for (const std::string& s : a->subtrees)
            if (s == group_id) return a.get();
    return nullptr;
}

// One binding per entry of a request's chain (names or var-binds): the entry's
// object_id as identifier, the value `value_of` gives. 0; the 1-based number of an
// entry whose name is no identifier; -1 when memory ran out.
template <class Entry, class ValueOf>
long build_bindings(const Entry* first, snmp_ext_varbind_list& l, ValueOf value_of) {
    // Callers rule out an empty chain first, so at least one entry is allocated. The memory is
    // zeroed and the count set before any entry is filled, so the caller's list_guard can free a
    // list abandoned halfway. If the third name is bad, the result is 3.
    std::uint32_t n = 0;
    for (const Entry* e = first; e; e = e->next) ++n;
    l.list = static_cast<snmp_ext_varbind*>(std::calloc(n, sizeof(snmp_ext_varbind)));
    if (l.list == nullptr) return -1;
    l.count = n;
    std::uint32_t i = 0;
    for (const Entry* e = first; e; e = e->next, ++i) {
        l.list[i].value = value_of(*e);
        if (!text_to_oid(e->object_id ? e->object_id : "", l.list[i].name)) return static_cast<long>(i) + 1;
    }
    return 0;
}

// Answers a request with a status and no var-binds.
bool answer_status(const dpi_packet* packet, long code, long index) {
    return send_made(mkDPIresponse_packet(packet, code, index, nullptr));
}

}  // namespace

// Connects, sends the open packet and waits for its response. Only a response with error code 0
// counts as opened. The connection has to be open before any subtree is registered.
int open_dpi_connection(const bridge_options& o) {
    bridge_state& b = bridge();
    // The default host "loopback" was a name of 127.0.0.1 where this program came from;
    // Linux systems rarely list it, so it stands for 127.0.0.1 unless it resolves.
    std::string host = o.host;
    if (host == "loopback" && !snmp_comm_resolve_host(host)) host = "127.0.0.1";
    b.dpi = o.shm ? connectDPI_shm() : connectDPI_tcp(host.c_str(), o.community.c_str());
    if (b.dpi < 0) return -1;
    if (!send_made(mkDPIopen_packet(kSubagentId, kDescription, static_cast<unsigned long>(b.timeout), 1, 0, 0,
                                    nullptr)))
        return -1;
    parsed_packet reply = await_reply();
    if (!reply || reply->packet_type != DPI_RESPONSE || !reply->data.response ||
        reply->data.response->error_code != 0)
        return -1;
    return 0;
}

// Returns 0 when the DPI agent accepts the subtree, -1 when the exchange itself fails, and
// otherwise the error code of the response.
int register_subtree(const std::string& subtree) {
    bridge_state& b = bridge();
    if (!send_made(mkDPIregister_packet(b.timeout, -1, subtree.c_str(), 0, 0))) return -1;
    parsed_packet reply = await_reply();
    if (!reply || reply->packet_type != DPI_RESPONSE || !reply->data.response) return -1;
    return reply->data.response->error_code;
}

// Initialises each agent and registers the subtrees it names. An agent that fails here is not
// removed: it stays loaded with no subtrees, so no GET or SET reaches it, though a trap event it
// gave is still watched.
void register_ext_agents(ext_agent_list& agents) {
    for (auto& ap : agents) {
        ext_agent& a = *ap;
        snmp_ext_oid first{};
        if (a.init(0, &a.trap_event, &first) != SNMP_EXT_TRUE) continue;
        const std::string text = oid_to_text(first) + ".";
        if (first.count == 0 || register_subtree(text) != 0) continue;
        a.subtrees.push_back(text);
        if (!a.init_ex) continue;
        snmp_ext_oid next{};
        // InitEx is called again and again, giving one more subtree each time until it returns
        // something other than true. The bound stops an agent that never does. A subtree the DPI
        // agent refuses is passed over and the loop goes on.
        for (int n = 0; n < kMaxSubtreesPerAgent && a.init_ex(&next) == SNMP_EXT_TRUE; ++n) {
            const std::string t = oid_to_text(next) + ".";
            if (next.count > 0 && register_subtree(t) == 0) a.subtrees.push_back(t);
            next = snmp_ext_oid{};
        }
    }
}

// GET or GETNEXT: one binding per name, the serving agent's answer converted back.
// Returns whether the answer was sent.
static bool answer_get_sent(const dpi_packet* packet, const dpi_name* first, std::uint8_t request_type) {
    if (first == nullptr) return answer_status(packet, kGenErr, 0);
    // The first name's group picks the agent, and the whole request goes to it.
    ext_agent* agent = serving_agent(first->group_id);
    if (agent == nullptr) {
        // Nobody serves the subtree (any more): no such object, or the end of the view.
        const int type = request_type == SNMP_EXT_REQ_GET ? DPI_TYPE_NO_SUCH_OBJECT : DPI_TYPE_END_OF_MIB_VIEW;
        dpi_varbind* vb = mkDPIset_packet(nullptr, first->group_id, first->instance_id, type, 0, nullptr);
        return send_made(mkDPIresponse_packet(packet, 0, 0, vb));
    }
    list_guard g;
    const auto null_value = [](const dpi_name&) {
        snmp_ext_value v{};
        v.tag = SNMP_EXT_NULL;
        return v;
    };
    // A name that does not parse is reported by its own 1-based number; running out of memory
    // belongs to no single name and is reported with index 0.
    if (const long bad = build_bindings(first, g.l, null_value); bad != 0)
        return answer_status(packet, kGenErr, bad < 0 ? 0 : bad);
    std::int32_t status = 0, index = 0;
    if (agent->query(request_type, &g.l, &status, &index) != SNMP_EXT_TRUE)
        return answer_status(packet, kGenErr, 1);   // refused: this request fails, not the bridge
    const std::string group = first->group_id;
    dpi_varbind* vbs = nullptr;
    for (std::uint32_t k = 0; k < g.l.count; ++k) {
        const std::string text = oid_to_text(g.l.list[k].name);
        if (text.size() <= group.size() || text.compare(0, group.size(), group) != 0) {
            dpi_varbind* end =
                mkDPIset_packet(vbs, first->group_id, first->instance_id, DPI_TYPE_END_OF_MIB_VIEW, 0, nullptr);
            if (end == nullptr) {
                // The library was called directly here, not through append_converted, so the chain
                // built so far has to be freed by hand.
                freeDPI_varbinds(vbs);
                return answer_status(packet, kGenErr, static_cast<long>(k + 1));
            }
            vbs = end;
            break;
        }
        const std::string instance = text.substr(group.size());
        vbs = append_converted(vbs, first->group_id, instance.c_str(), g.l.list[k].value);
        if (vbs == nullptr) return answer_status(packet, kGenErr, static_cast<long>(k + 1));
    }
    const unsigned char* r = mkDPIresponse_packet(packet, status, index, vbs);
    return r != nullptr && send_made(r);
}

void answer_get(const dpi_packet* packet, const dpi_name* first, std::uint8_t request_type) {
    answer_get_sent(packet, first, request_type);
}

// Passes the whole SET to the agent in one query and answers with the status and index it gives,
// without var-binds. Returns whether the answer was sent; the main loop stops serving when it was
// not.
static bool answer_set_sent(const dpi_packet* packet, const dpi_varbind* first) {
    if (first == nullptr) return answer_status(packet, kGenErr, 0);
    ext_agent* agent = serving_agent(first->group_id);
    if (agent == nullptr) return answer_status(packet, kNotWritable, 1);
    list_guard g;
    if (const long bad = build_bindings(first, g.l, value_from_dpi); bad != 0)
        return answer_status(packet, kGenErr, bad < 0 ? 0 : bad);
    std::int32_t status = 0, index = 0;
    if (agent->query(SNMP_EXT_REQ_SET, &g.l, &status, &index) != SNMP_EXT_TRUE)
        return answer_status(packet, kGenErr, 1);
    return answer_status(packet, status, index);
}

void answer_set(const dpi_packet* packet, const dpi_varbind* first) { answer_set_sent(packet, first); }

// Fetches traps from the agent until it has no more or the bound is reached, sending each as it
// comes. Returns -1 only when a trap packet cannot be built, and that ends the bridge.
int forward_ext_traps(ext_agent& agent) {
    for (int n = 0; n < kMaxTrapsPerWake; ++n) {
        snmp_ext_oid enterprise{};
        std::int32_t generic = 0, specific = 0;
        std::uint32_t stamp = 0;
        list_guard g;
        if (agent.trap(&enterprise, &generic, &specific, &stamp, &g.l) != SNMP_EXT_TRUE) {
            snmp_ext_oid_free(&enterprise);
            return 0;
        }
        dpi_varbind* vbs = nullptr;
        bool made = true;
        for (std::uint32_t k = 0; k < g.l.count && made; ++k) {
            const std::string name = oid_to_text(g.l.list[k].name);
            // A trap's binding belongs to no registered subtree, so the full name goes in as the
            // group and there is no instance.
            vbs = append_converted(vbs, name.c_str(), nullptr, g.l.list[k].value);
            made = vbs != nullptr;
        }
        // The text is made before the identifier is freed, because the trap packet below still
        // needs it. On failure the chain needs no cleanup here: append_converted has freed it.
        const std::string ent = oid_to_text(enterprise);
        snmp_ext_oid_free(&enterprise);
        if (!made) return -1;
        const unsigned char* t = mkDPItrap_packet(generic, specific, vbs, ent.c_str());
        if (t == nullptr) return -1;
        send_made(t);   // nothing answers a trap; a failed send is not retried
    }
    return 0;   // more waiting: the event is still readable and the loop comes back
}

void drop_subtree(ext_agent_list& agents, const std::string& subtree) {
    for (auto it = agents.begin(); it != agents.end();) {
        ext_agent& a = **it;
        const std::size_t before = a.subtrees.size();
        std::erase(a.subtrees, subtree);
        // An agent that had no subtrees before the call is kept; only one that has just lost its
        // last is unloaded. The library is closed before the erase destroys the entry that holds
        // it.
        if (before != 0 && a.subtrees.empty()) {
            // It served only that: unloaded. The other agents go on serving.
            dl_close(a.module);
            it = agents.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Serving ----

namespace {

void bridge_receive_thread() {
    bridge_state& b = bridge();
    for (;;) {
        unsigned char* p = nullptr;
        std::size_t n = 0;
        const int rc = awaitDPI_packet(b.dpi, -1, &p, &n);
        // Everything is stored before the event is set, so the main loop finds it complete when it
        // wakes. If the event cannot be set, the main loop might never wake, and the process ends
        // at once.
        b.packet.store(p);
        b.length.store(n);
        if (rc != DPI_OK) b.ended.store(true);
        if (ev_set(b.dpi_event.fd.get()) != OS_OK) std::_Exit(0);
        if (rc != DPI_OK) return;   // the main loop ends the process
        b.release.acquire();
    }
}

}  // namespace

int bridge_main_loop() {
    bridge_state& b = bridge();
    for (;;) {
        // The list is rebuilt each round, since an unregister may have removed agents and a closed
        // trap event is dropped. Position sets priority: DPI packets first, then agents in list
        // order, then the stop event. owners runs parallel to it, with null for the two entries
        // that belong to no agent.
        std::vector<pollfd> fds{pollfd{b.dpi_event.fd.get(), POLLIN, 0}};
        std::vector<ext_agent*> owners{nullptr};
        for (auto& a : b.agents)
            if (a->trap_event >= 0) {
                fds.push_back(pollfd{a->trap_event, POLLIN, 0});
                owners.push_back(a.get());
            }
        if (b.stop_event.fd) {   // last, so that what has arrived is served first
            fds.push_back(pollfd{b.stop_event.fd.get(), POLLIN, 0});
            owners.push_back(nullptr);
        }
        const int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // Only the first ready entry is handled in a round. The others stay ready, and the next
        // poll reports them again.
        std::size_t i = 0;
        while (i < fds.size() && fds[i].revents == 0) ++i;
        if (i == fds.size()) continue;
        if (i > 0 && owners[i] == nullptr) return 0;   // stopped by a signal
        if (i > 0) {
            if ((fds[i].revents & POLLNVAL) != 0) {   // the agent closed its event: no more traps
                owners[i]->trap_event = -1;
                continue;
            }
            if (forward_ext_traps(*owners[i]) != 0) return -1;
            continue;
        }
        ev_wait(b.dpi_event, 0);   // taken: the event resets
        if (b.ended.load()) return 0;

        parsed_packet pk(parseDPI_packet(b.packet.load(), b.length.load()));
        bool go_on = true;
        int result = 0;
        switch (pk ? pk->packet_type : 0) {
            case 0: break;   // not a packet: nothing to answer
            case DPI_GET: go_on = answer_get_sent(pk.get(), pk->data.names, SNMP_EXT_REQ_GET); break;
            case DPI_GETNEXT: go_on = answer_get_sent(pk.get(), pk->data.names, SNMP_EXT_REQ_GETNEXT); break;
            case DPI_SET: go_on = answer_set_sent(pk.get(), pk->data.varbinds); break;
            case DPI_COMMIT:
            case DPI_UNDO: {
                const unsigned char* r2 = mkDPIresponse_packet(pk.get(), 0, 0, nullptr);
                if (r2 == nullptr) {
                    go_on = false;
                    result = -1;
                } else {
                    go_on = send_made(r2);
                }
                break;
            }
            case DPI_UNREGISTER:
                // One packet can name several subtrees. Nothing is sent back, and entries with
                // reason 5 leave the agents as they are.
                for (const dpi_unregister_entry* u = pk->data.unregisters; u; u = u->next)
                    if (u->reason != 5 && u->subtree_id) drop_subtree(b.agents, u->subtree_id);
                break;
            case DPI_CLOSE:
                disconnectDPI(b.dpi);
                go_on = false;
                break;
            default:
                std::printf("Unexpected DPI packet type %d\n", pk->packet_type);
                std::fflush(stdout);
                go_on = false;
                break;
        }
        // The parsed packet goes first, then the receive thread may wait for the next one and
        // reuse its buffer. This runs after every packet, even one that did not parse; without it
        // the thread would stay blocked and no further packet would arrive.
        pk.reset();
        b.release.release();
        if (!go_on) return result;
    }
}

// The order matters. Agents are loaded before the connection is opened, and registration reads its
// own replies, so it must finish before the receive thread starts. The event must exist before
// that thread can signal it.
int extagent_main(int argc, char** argv) {
    bridge_options o;
    if (!parse_bridge_options(argc, argv, o)) return 1;
    bridge_state& b = bridge();
    b.shm = o.shm;
    if (o.debug != 0) {
        // The debugging heap of the original becomes glibc's perturbed heap: blocks are
        // filled when allocated and freed, so stale or uninitialised reads show.
        if (mallopt(M_PERTURB, 0xA5) != 1) std::printf("DEBUG: Unable to locate HeapSetFlags in KERNEL32.DLL\n");
        setDPI_debug(o.debug);
        // Debug output slows the answers, so the time-out sent to the DPI agent, and used for the
        // start-up replies, goes from 10 to 16 seconds.
        b.timeout += 6;
    }
    b.agents = read_ext_agent_paths();
    load_ext_agents(b.agents);
    if (open_dpi_connection(o) != 0) return 1;
    register_ext_agents(b.agents);
    if (ev_create(false, false, b.dpi_event) != OS_OK) return 1;
    // A stop signal ends the program through its normal exit, which also removes the
    // shared-memory queue it owns (a signal's default action would leave it behind).
    if (ev_create(true, false, b.stop_event) == OS_OK)
        con_set_handler([](std::uint32_t) { return ev_set(bridge().stop_event.fd.get()) == OS_OK; });
    // Detached, because it may be blocked in a wait when the main loop returns. The process then
    // ends without joining it.
    std::thread(bridge_receive_thread).detach();
    return bridge_main_loop();
}
