// Object identifiers in the two forms the agent moves between: DPI text
// ("1.3.6.1.4.1.99." for a subtree, arcs without the dot for a name) and the
// engine's arrays of sub-identifiers.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dpiagent {

using oid_vec = std::vector<oid>;

// Reads dotted decimal text (one trailing dot allowed); each arc at most 2^32-1,
// at least one arc, at most MAX_OID_LEN. False for anything else.
bool oid_from_text(const char* text, oid_vec& out);
// Dotted decimal text without a trailing dot.
std::string oid_to_text(const oid* name, std::size_t len);
inline std::string oid_to_text(const oid_vec& v) { return oid_to_text(v.data(), v.size()); }
// True when `name` lies inside the subtree `root` (equal counts).
bool oid_inside(const oid* name, std::size_t len, const oid_vec& root);
// Compares two names the engine's way (-1, 0, 1).
int oid_compare(const oid* a, std::size_t alen, const oid* b, std::size_t blen);

}  // namespace dpiagent
