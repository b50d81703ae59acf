// What the benchmarks' own net-snmp agent programs (agent_table_agent,
// ext_agentx_host) share before init_agent(): output line by line so the
// "READY" line reaches the benchmark at once, SIGTERM as the stop request,
// warnings on stderr, and no configuration, MIB or state file read or written
// outside DIR, so a run never sees the machine's snmpd settings.
// Include after net-snmp's headers.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>

inline void bench_agent_env(const char* dir, void (*on_stop)(int)) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGTERM, on_stop);
    signal(SIGPIPE, SIG_IGN);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_STDERR, LOG_WARNING);
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", dir, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, dir);
}
