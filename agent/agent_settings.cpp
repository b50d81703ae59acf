/*
 * Collects the DPI tokens of the configuration files in one record, which dpi_file() hands out by
 * reference. register_dpi_tokens() has to run before the engine reads its files; the engine then
 * calls a handler for each matching line. Before a re-read the record is reset, so a token deleted
 * from the files falls back to its default.
 */
#include "agent/agent_settings.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dpiagent {

namespace {

dpi_file_settings g_file;

// The first word of `line`, without surrounding blanks.
std::string word(const char* line) {
    std::string s = line ? line : "";
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_first_of(" \t", b);
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Only the first word counts: "8080 x" gives 8080, "8080x" is refused. After a refusal the setting
// keeps its earlier value.
bool number(const char* token, const char* line, long lo, long hi, int& out) {
    const std::string w = word(line);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(w.c_str(), &end, 10);
    if (w.empty() || errno || *end || v < lo || v > hi) {
        config_perror("value out of range");
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

void on_address(const char*, char* line) { g_file.address = word(line); }
void on_port(const char* t, char* line) { number(t, line, 0, 65535, g_file.port); }
void on_password(const char*, char* line) {
    // The rest of the line, blanks inside kept; the value is never echoed.
    std::string s = line ? line : "";
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t\r\n");
    g_file.password = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
void on_allow(const char*, char* line) {
    const std::string w = word(line);
    // Repeated lines add up, whereas for the other tokens the last valid line wins.
    if (!w.empty()) g_file.allow_hosts.push_back(w);
}
void on_max_conn(const char* t, char* line) { number(t, line, 1, 4096, g_file.limits.max_connections); }
void on_max_reg(const char* t, char* line) { number(t, line, 1, 4096, g_file.limits.max_registrations); }
void on_timeout(const char* t, char* line) { number(t, line, 1, 600, g_file.limits.default_timeout); }

// Called by the engine before the files are read again.
void on_release() { g_file = dpi_file_settings{}; }

}  // namespace

// The reference stays valid across a reload, but the contents change under it.
dpi_file_settings& dpi_file() { return g_file; }

void register_dpi_tokens() {
    // The release callback hangs on this one token because a single call resets the whole record.
    register_app_config_handler("dpiAddress", on_address, on_release, "ADDRESS");
    register_app_config_handler("dpiPort", on_port, nullptr, "PORT (0 = any free port)");
    register_app_config_handler("dpiPassword", on_password, nullptr, "TEXT");
    register_app_config_handler("dpiAllowHost", on_allow, nullptr, "ADDRESS");
    register_app_config_handler("dpiMaxConnections", on_max_conn, nullptr, "N");
    register_app_config_handler("dpiMaxRegistrations", on_max_reg, nullptr, "N");
    register_app_config_handler("dpiTimeout", on_timeout, nullptr, "SECONDS");
}

}  // namespace dpiagent
