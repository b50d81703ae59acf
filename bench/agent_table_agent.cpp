// agent_table_agent: the yardsticks of agent_bench. net-snmp's agent engine with
// one handler serving the same 1,000-row x 3-column table as dpitestsub
// (S.1.1.C.R under 1.3.6.1.4.1.99999.1: INTEGER R, STRING "row R", Counter32
// R * 1000), looked up in a sorted map as dpitestsub does.
//
//   agent_table_agent --agentx SOCKET DIR   AgentX subagent of a running snmpd
//   agent_table_agent --master PORT DIR     master agent on udp:127.0.0.1:PORT
//                                           (the table in the SNMP process itself)
// It prints "READY" once it serves, and runs until SIGTERM.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "agent_host_env.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using name = std::vector<oid>;
struct value {
    u_char type;
    long number;
    std::string text;
};

std::map<name, value> g_table;
const oid ROOT[] = {1, 3, 6, 1, 4, 1, 99999, 1};
volatile sig_atomic_t g_stop = 0;

void build(int rows) {
    for (int r = 1; r <= rows; ++r) {
        const auto at = [&](oid col) {
            name n(ROOT, ROOT + OID_LENGTH(ROOT));
            n.insert(n.end(), {1, 1, col, static_cast<oid>(r)});
            return n;
        };
        g_table[at(1)] = {ASN_INTEGER, r, {}};
        g_table[at(2)] = {ASN_OCTET_STR, 0, "row " + std::to_string(r)};
        g_table[at(3)] = {ASN_COUNTER, r * 1000L, {}};
    }
}

void put(netsnmp_variable_list* var, const value& v) {
    if (v.type == ASN_OCTET_STR)
        snmp_set_var_typed_value(var, v.type, v.text.data(), v.text.size());
    else
        snmp_set_var_typed_value(var, v.type, &v.number, sizeof v.number);
}

int table_handler(netsnmp_mib_handler*, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                  netsnmp_request_info* requests) {
    for (netsnmp_request_info* r = requests; r; r = r->next) {
        netsnmp_variable_list* var = r->requestvb;
        const name n(var->name, var->name + var->name_length);
        if (reqinfo->mode == MODE_GET) {
            const auto it = g_table.find(n);
            if (it == g_table.end()) netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
            else put(var, it->second);
        } else if (reqinfo->mode == MODE_GETNEXT) {
            const auto it = r->inclusive ? g_table.lower_bound(n) : g_table.upper_bound(n);
            if (it == g_table.end()) continue;   // the next registration answers
            snmp_set_var_objid(var, it->first.data(), it->first.size());
            put(var, it->second);
        }
    }
    return SNMP_ERR_NOERROR;
}

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "--agentx") != 0 && std::strcmp(argv[1], "--master") != 0)) {
        std::fprintf(stderr, "usage: agent_table_agent --agentx SOCKET DIR | --master PORT DIR\n");
        return 2;
    }
    const bool agentx = std::strcmp(argv[1], "--agentx") == 0;
    const std::string dir = argv[3];
    bench_agent_env(dir.c_str(), on_signal);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
    static char no_smux[] = "-smux";
    add_to_init_list(no_smux);
    if (agentx) {
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, argv[2]);
    } else {
        const std::string port = std::string("udp:127.0.0.1:") + argv[2];
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, port.c_str());
    }
    init_agent("tableagent");
    build(1000);
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        "benchTable", table_handler, ROOT, OID_LENGTH(ROOT), HANDLER_CAN_RONLY);
    if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) return 1;
    static char community[] = "rocommunity public 127.0.0.1";
    if (!agentx) netsnmp_config_remember(community);
    init_snmp("tableagent");
    if (!agentx && init_master_agent() != 0) return 1;
    std::printf("READY\n");
    while (!g_stop) agent_check_and_process(1);
    snmp_shutdown("tableagent");
    if (!agentx) shutdown_master_agent();
    shutdown_agent();
    return 0;
}
