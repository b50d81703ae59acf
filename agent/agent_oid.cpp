/*
 * Turns dotted decimal object identifiers into arrays of sub-identifiers and back, and tests such
 * arrays for subtree membership and order. The functions share no state; a text that is read and
 * written back loses only leading zeros and a trailing dot.
 */
#include "agent/agent_oid.h"

#include <cstdint>

namespace dpiagent {

bool oid_from_text(const char* text, oid_vec& out) {
    out.clear();
    if (!text || !*text) return false;
    std::uint64_t arc = 0;
    bool digits = false;
    for (const char* p = text;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            arc = arc * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so the 64-bit accumulator cannot overflow: 4294967295
            // passes, 4294967296 is refused.
            if (arc > 0xFFFFFFFFull) return false;
            digits = true;
            continue;
        }
        if (c != '.' && c != '\0') return false;
        // An empty arc is allowed only as one trailing dot behind the last arc.
        if (!digits) return c == '\0' && !out.empty();
        if (out.size() >= MAX_OID_LEN) return false;
        out.push_back(static_cast<oid>(arc));
        arc = 0;
        digits = false;
        if (c == '\0') return true;
    }
}

std::string oid_to_text(const oid* name, std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) {
        if (i) s += '.';
        s += std::to_string(name[i]);
    }
    return s;
}

bool oid_inside(const oid* name, std::size_t len, const oid_vec& root) {
    // A name equal to the root passes, and an empty root contains every name.
    if (len < root.size()) return false;
    for (std::size_t i = 0; i < root.size(); ++i)
        if (name[i] != root[i]) return false;
    return true;
}

int oid_compare(const oid* a, std::size_t alen, const oid* b, std::size_t blen) {
    return snmp_oid_compare(a, alen, b, blen);
}

}  // namespace dpiagent
