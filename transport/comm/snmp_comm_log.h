// Log lines of the subagent transport. Every operation of the transport writes
// through these, so the formats stay identical everywhere:
//   error:  "[hh:mm:ss] <module> (<line>): <func>() error=<code> (<text>)\n"
//   trace:  "[hh:mm:ss] (<pid>): " "<module> (<line>) " <message>
//   failed system call (stderr): "<context>: <strerror(errno)>\n"
// A line is written only when its bit is set in the debug mask.
#pragma once

#include "transport/comm/snmp_comm.h"

// Source module paths as they appear in the lines (kept from the original layout).
inline constexpr const char* SNMP_COMM_MOD_COMM = "transport\\comm\\src\\snmp_comm";
inline constexpr const char* SNMP_COMM_MOD_SHM = "transport\\comm\\src\\snmp_comm_shm";
inline constexpr const char* SNMP_COMM_MOD_IP = "transport\\comm\\src\\snmp_comm_ip";
inline constexpr const char* SNMP_COMM_MOD_LIST = "transport\\comm\\src\\snmp_comm_list";
inline constexpr const char* SNMP_COMM_MOD_MP_MSG = "transport\\ipc\\src\\winnt\\snmp_mp_msg_winnt";
inline constexpr const char* SNMP_COMM_MOD_MP_SHM = "transport\\ipc\\src\\winnt\\snmp_mp_shm_winnt";

// The current debug flag mask.
int snmp_comm_debug_mask() noexcept;
inline bool snmp_comm_debug_on(int bit) noexcept { return (snmp_comm_debug_mask() & bit) != 0; }

// Error line (debug bit 1) on standard output.
void snmp_comm_log_error(const char* module, int line, const char* func, int code);
// Trace or information line at debug bit `bit` on standard output, flushed.
void snmp_comm_log_trace(int bit, const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Failed system call (debug bit 1) on standard error; reads errno.
void snmp_comm_log_syscall(const char* context);

#define SNMP_COMM_ERROR(module, func, code) snmp_comm_log_error((module), __LINE__, (func), (code))
#define SNMP_COMM_TRACE(bit, module, ...) snmp_comm_log_trace((bit), (module), __LINE__, __VA_ARGS__)
