// Settings of dpiagent: the command line and the DPI tokens of the
// configuration files (snmpd.conf syntax; the SNMP tokens are the engine's).
//
// DPI tokens:
//   dpiAddress ADDRESS        address of the DPI TCP listener (default 127.0.0.1)
//   dpiPort PORT              its port; 0 = any free port (the port query tells it)
//   dpiPassword TEXT          OPEN must carry this password (compared in constant time)
//   dpiAllowHost ADDRESS      a host other than loopback that may connect (repeatable)
//   dpiMaxConnections N       subagent connections at once (default 32)
//   dpiMaxRegistrations N     registrations per connection (default 64)
//   dpiTimeout SECONDS        answer time of a subagent when its REGISTER and OPEN
//                             give none (default 5)
#pragma once

#include <string>
#include <vector>

namespace dpiagent {

inline constexpr const char* APP_NAME = "dpiagent";
inline constexpr const char* DEFAULT_CONFIG = "/etc/zel/dpiagent.conf";
inline constexpr const char* DEFAULT_STATE_DIR = "/var/lib/zel/dpiagent";

struct dpi_limits {
    int max_connections = 32;
    int max_registrations = 64;
    int default_timeout = 5;   // seconds
};

// What the configuration files say about the DPI side (re-read on SIGHUP).
struct dpi_file_settings {
    std::string address;        // empty: not given
    int port = -1;              // -1: not given
    std::string password;
    std::vector<std::string> allow_hosts;
    dpi_limits limits;
};

struct agent_settings {
    std::vector<std::string> config_files;   // -c (comma lists allowed)
    bool config_given = false;
    std::string transports;                  // -p
    std::string state_dir = DEFAULT_STATE_DIR;
    int debug_level = 0;
    bool syslog = false;
    bool agentx = false;
    std::string agentx_socket;               // empty: the engine's default
    std::string dpi_address;                 // --dpi-address (wins over the file)
    int dpi_port = -1;                       // --dpi-port
    bool shm = false;                        // -shm: shared-memory queue 1 as well
};

// The file settings in force (filled while the engine reads the files).
dpi_file_settings& dpi_file();
// Registers the DPI tokens with the engine's configuration reader.
void register_dpi_tokens();

}  // namespace dpiagent
