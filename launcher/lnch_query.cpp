/*
 * Tells the launcher what is installed by looking up keys and values in the registry file.
 * QueryRegistry expands a key path, wildcards included, level by level into the keys that exist,
 * then returns their paths or one value from each. The yes/no probes built on it have no way to
 * return an error, so they leave the message in a shared string for the caller to collect. After a
 * failed read a probe answers as if the key were absent, so its answer counts only while no error
 * is pending.
 */
#include "launcher/lnch_query.h"

#include <cctype>

#include "platform/os_error.h"
#include "platform/registry.h"

namespace {

std::string g_query_error;

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Empty components are dropped, so "\A\\B\" gives A and B, and an empty path gives no parts.
std::vector<std::string> split_key(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Text of one value as the launcher reads it.
int value_text(const reg_value& v, std::string& out, std::string& error) {
    out.clear();
    switch (v.type) {
    case REG_TYPE_STRING:
        out.assign(v.data.begin(), v.data.end());
        return LNCH_QUERY_OK;
    case REG_TYPE_DWORD: {
        std::uint32_t x = 0;
        reg_value_dword(v, x);
        out = std::to_string(x);
        return LNCH_QUERY_OK;
    }
    case REG_TYPE_BINARY:
        out.assign(v.data.begin(), v.data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(v.data.size(), 254)));
        return LNCH_QUERY_OK;
    case REG_TYPE_EXPAND:
        error = "Read: Type=ExpandString. Please Email for Implementation!";
        return LNCH_QUERY_TYPE;
    default:
        error = "Read: Type=Unknown. Please Email for Implementation!";
        return LNCH_QUERY_TYPE;
    }
}

void note_error(const std::string& error) {
    // Later failures are dropped until TakeQueryError empties the string, so the message shown is
    // that of the first one.
    if (g_query_error.empty()) g_query_error = error;
}

// False only when the query failed. A missing key or value returns true with `out` empty; when
// several keys match, the first alone counts.
bool first_value(std::string_view key, const char* name, std::string& out) {
    std::vector<std::string> vals;
    std::string error, value_name = name;
    out.clear();
    if (QueryRegistry("HKEY_LOCAL_MACHINE", key, &value_name, vals, error) != LNCH_QUERY_OK) {
        note_error(error);
        return false;
    }
    if (!vals.empty()) out = vals.front();
    return true;
}

// Subkeys of a key; a missing key has none, a file that does not read is an error.
int subkeys(const std::string& key, std::vector<std::string>& out, std::string& error) {
    int rc = reg_list_subkeys(key, out);
    // An absent key is an ordinary answer to a probe, so only other failures stop the query.
    if (rc == OS_OK || rc == OS_E_NOT_FOUND) return LNCH_QUERY_OK;
    error = "The registry file cannot be read: " + os_last_error();
    return LNCH_QUERY_FILE;
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    // Iterative match with one back-track point: the last "*" seen.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // Let the last "*" take one more character and retry what follows it. With "a*c" and
            // "abcc", the "*" first takes nothing, then "b", then "bc" because a "c" was left
            // over, and the final "c" matches.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Without `value_name` the result holds the matching key paths below the root; with it, one text
// per matching key, empty where the key lacks that value. No match is a success with an empty
// `out`; an error discards what was gathered.
int QueryRegistry(std::string_view root, std::string_view key_path, const std::string* value_name,
                  std::vector<std::string>& out, std::string& error) {
    out.clear();
    error.clear();
    // Candidates are full paths; each component narrows them to the matching
    // subkeys of every candidate.
    std::vector<std::string> candidates{std::string(root)};
    // For "A\*\B" the candidates are first root\A, then its subkeys, then those named B below
    // them. Names are added as the registry spells them, not as the pattern does.
    for (const std::string& part : split_key(key_path)) {
        std::vector<std::string> next;
        for (const std::string& c : candidates) {
            std::vector<std::string> subs;
            if (int rc = subkeys(c, subs, error); rc != LNCH_QUERY_OK) {
                out.clear();
                return rc;
            }
            for (const std::string& s : subs)
                if (WildcardMatch(part, s)) next.push_back(c + "\\" + s);
        }
        candidates = std::move(next);
        if (candidates.empty()) break;
    }
    // The bare root has no "\" after it, so the substr below would start past its end and throw.
    if (candidates.size() == 1 && candidates.front() == root) candidates.clear();   // empty path
    for (const std::string& c : candidates) {
        if (!value_name) {
            out.push_back(c.substr(root.size() + 1));
            continue;
        }
        reg_value v;
        std::string text;
        int got = reg_get_value(c, *value_name, v);
        if (got != OS_OK && got != OS_E_NOT_FOUND) {
            out.clear();
            error = "The registry file cannot be read: " + os_last_error();
            return LNCH_QUERY_FILE;
        }
        if (got == OS_OK) {
            if (int rc = value_text(v, text, error); rc != LNCH_QUERY_OK) {
                out.clear();
                return rc;
            }
        }
        out.push_back(std::move(text));
    }
    return LNCH_QUERY_OK;
}

bool RegKeyExists(std::string_view key_path) {
    std::vector<std::string> keys;
    std::string error;
    if (QueryRegistry("HKEY_LOCAL_MACHINE", key_path, nullptr, keys, error) != LNCH_QUERY_OK) note_error(error);
    return !keys.empty() && !keys.front().empty();
}

bool IsTcpIpInstalled(bool nt) { return RegKeyExists(nt ? "SOFTWARE\\microsoft\\Tcpip" : "Enum\\Network\\MSTCP"); }

bool IsSnmpInstalled(bool nt) {
    return RegKeyExists(nt ? "SOFTWARE\\Microsoft\\SNMP" : "System\\CurrentControlSet\\Services\\SNMP");
}

// On NT the agent's own key must hold a "Path" value; otherwise RunServices must hold a value
// named after the agent. An empty value counts as missing. A failed read also gives true, which is
// why ActOnStep asks QueryErrorPending before acting on the answer.
bool IsAgentMissing(bool nt) {
    std::string v;
    if (nt)
        first_value("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel", "Path", v);
    else
        first_value("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices", "Kavel", v);
    return v.empty();
}

bool IsConsoleInstalled() { return RegKeyExists(ConsoleKey); }

// The swap leaves the shared string empty, so an error is reported once and the next one can be
// noted.
std::string TakeQueryError() {
    std::string e;
    e.swap(g_query_error);
    return e;
}

// Only looks, so the message is still there when the timer tick ends and takes it.
bool QueryErrorPending() { return !g_query_error.empty(); }
