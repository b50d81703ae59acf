// ext_agentx_host: the yardstick of extagent_bench. An AgentX subagent of a running
// snmpd that loads an extension agent (include/snmp_ext.h) and serves its first
// subtree straight from net-snmp's engine: the same extension-agent code and data
// that extagent serves through dpiagent, without the DPI hop.
//
//   ext_agentx_host SOCKET DIR LIBRARY
// It prints "READY" once it serves, and runs until SIGTERM.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "agent_host_env.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/snmp_ext.h"

namespace {

// Runs an extension agent inside an AgentX subagent. main loads the library, has it report its
// first subtree, registers handler for that subtree with net-snmp and then drives the agent loop
// until a signal sets g_stop. For each request net-snmp calls handler, which rewrites the name
// with 32-bit ids, asks g_query and copies the answer back through put. g_query and g_root must be
// set before the registration, because handler reads both.
snmp_ext_query_fn g_query = nullptr;
snmp_ext_oid g_root{};
volatile sig_atomic_t g_stop = 0;

// Copies one extension value into a net-snmp varbind. snmp_set_var_typed_value stores its own
// copy, so the locals here may go out of scope and handler may free its list afterwards.
void put(netsnmp_variable_list* var, const snmp_ext_value& v) {
    switch (v.tag) {
        case SNMP_EXT_INTEGER: {
            // net-snmp holds integers as long, hence the widening before the address and size are
            // passed.
            long x = v.u.integer;
            snmp_set_var_typed_value(var, ASN_INTEGER, &x, sizeof x);
            break;
        }
        case SNMP_EXT_OCTET_STRING:
        case SNMP_EXT_IPADDRESS:
        case SNMP_EXT_OPAQUE: {
            const u_char t = v.tag == SNMP_EXT_OCTET_STRING ? ASN_OCTET_STR
                             : v.tag == SNMP_EXT_IPADDRESS  ? ASN_IPADDRESS
                                                            : ASN_OPAQUE;
            snmp_set_var_typed_value(var, t, v.u.octets.bytes, v.u.octets.length);
            break;
        }
        case SNMP_EXT_COUNTER:
        case SNMP_EXT_GAUGE:
        case SNMP_EXT_TIMETICKS: {
            const u_char t = v.tag == SNMP_EXT_COUNTER ? ASN_COUNTER : v.tag == SNMP_EXT_GAUGE ? ASN_GAUGE : ASN_TIMETICKS;
            u_long x = v.u.unsigned32;
            snmp_set_var_typed_value(var, t, &x, sizeof x);
            break;
        }
        // A tag without a case above goes out as NULL with no data.
        default: snmp_set_var_typed_value(var, ASN_NULL, nullptr, 0); break;
    }
}

int handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
            netsnmp_request_info* requests) {
    for (netsnmp_request_info* r = requests; r; r = r->next) {
        netsnmp_variable_list* var = r->requestvb;
        const bool next = reqinfo->mode == MODE_GETNEXT;
        // Other modes leave the varbind as it came.
        if (!next && reqinfo->mode != MODE_GET) continue;
        // net-snmp's oid may be wider than 32 bits, so the ids are converted one by one; the
        // reverse is done for a GETNEXT answer.
        std::vector<std::uint32_t> ids(var->name, var->name + var->name_length);
        snmp_ext_varbind_list l{};
        l.list = static_cast<snmp_ext_varbind*>(std::calloc(1, sizeof(snmp_ext_varbind)));
        l.count = 1;
        l.list[0].value.tag = SNMP_EXT_NULL;
        snmp_ext_oid_set(&l.list[0].name, ids.data(), static_cast<std::uint32_t>(ids.size()));
        std::int32_t status = 0, index = 0;
        const bool ok = g_query(next ? SNMP_EXT_REQ_GETNEXT : SNMP_EXT_REQ_GET, &l, &status, &index) == SNMP_EXT_TRUE;
        if (!ok || status != 0) {
            // A missed GET is marked on its own varbind, so the others in the request still get
            // values. A missed GETNEXT stays untouched, which lets net-snmp carry on after this
            // subtree.
            if (!next) netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
        } else if (!next) {
            put(var, l.list[0].value);
        } else if (snmp_ext_oid_in(&l.list[0].name, &g_root)) {
            std::vector<oid> name(l.list[0].name.ids, l.list[0].name.ids + l.list[0].name.count);
            // GETNEXT has to return the name it found as well as the value; a walk continues from
            // that name.
            snmp_set_var_objid(var, name.data(), name.size());
            put(var, l.list[0].value);
        }   // else past the subtree: the next registration answers
        snmp_ext_varbind_list_free(&l);
    }
    return SNMP_ERR_NOERROR;
}

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ext_agentx_host SOCKET DIR LIBRARY\n");
        return 2;
    }
    const std::string dir = argv[2];
    void* lib = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
    // A library that did not load leaves both pointers null, and the test below then stops before
    // init is called.
    auto init = lib ? reinterpret_cast<snmp_ext_init_fn>(dlsym(lib, "SnmpExtensionInit")) : nullptr;
    g_query = lib ? reinterpret_cast<snmp_ext_query_fn>(dlsym(lib, "SnmpExtensionQuery")) : nullptr;
    int trap_event = -1;
    snmp_ext_oid first{};
    if (!init || !g_query || init(0, &trap_event, &first) != SNMP_EXT_TRUE) {
        std::fprintf(stderr, "ext_agentx_host: %s is no usable extension agent\n", argv[3]);
        return 1;
    }
    snmp_ext_oid_set(&g_root, first.ids, first.count);
    bench_agent_env(dir.c_str(), on_signal);
    // The role and the socket must be set before init_agent: role 1 makes this process a subagent,
    // and the socket is where it finds its master.
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, argv[1]);
    init_agent("extagentxhost");
    std::vector<oid> root(g_root.ids, g_root.ids + g_root.count);
    netsnmp_handler_registration* reg =
        netsnmp_create_handler_registration("extAgent", handler, root.data(), root.size(), HANDLER_CAN_RONLY);
    if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) return 1;
    init_snmp("extagentxhost");
    std::printf("READY\n");
    while (!g_stop) agent_check_and_process(1);
    snmp_shutdown("extagentxhost");
    shutdown_agent();
    snmp_ext_oid_free(&g_root);
    return 0;
}
