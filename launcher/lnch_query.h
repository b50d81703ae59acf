// Registry look-ups of the launcher: key paths with wildcards and the probes
// that tell what is installed.
//
// Everything reads the registry file of the platform layer (platform/registry.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum lnch_query_status : int {
    LNCH_QUERY_OK = 0,
    LNCH_QUERY_TYPE = -1,   // a value of a type the launcher does not read
    LNCH_QUERY_FILE = -2,   // the registry file cannot be read (malformed, no access)
};

// True when `name` matches `pattern` compared in upper case; "*" stands for
// any run of characters, "?" for any one character.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Keys below `root` ("HKEY_LOCAL_MACHINE") whose path matches `key_path`,
// component by component ("SOFTWARE\\*\\NRV?gent"). Without `value_name` the
// result holds the matching key paths (below the root, spelt as stored); with
// it, the value of each matching key as text: a string unchanged, an integer
// in decimal, raw bytes (at most 254) as characters, "" when the value is
// missing. An expandable-string value or a value of another type ends the
// query with LNCH_QUERY_TYPE and `error` says which; a registry file that
// cannot be read ends it with LNCH_QUERY_FILE (a broken file must not read as
// "nothing is installed").
int QueryRegistry(std::string_view root, std::string_view key_path, const std::string* value_name,
                  std::vector<std::string>& out, std::string& error);

// True when some key below HKEY_LOCAL_MACHINE matches `key_path`. A query
// that fails counts as no key, and its error is kept for TakeQueryError.
bool RegKeyExists(std::string_view key_path);

// The probes. `nt` picks the Windows NT registry keys, else those of Windows 95.
bool IsTcpIpInstalled(bool nt);
bool IsSnmpInstalled(bool nt);
bool IsAgentMissing(bool nt);
bool IsConsoleInstalled();

// The text of the first query of a probe that failed since the last call
// (empty when none did); taking it clears it.
std::string TakeQueryError();
// True when a probe failed and TakeQueryError has not been called since.
bool QueryErrorPending();

// The management console's key.
inline constexpr const char* ConsoleKey = "SOFTWARE\\Brenlo\\NRV Management Console\\Installed";
