// Validation of object-identifier text.

#include "dpi/dpi_packet.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal arc at *p, saturating so that long digit runs cannot overflow.
// Returns false when no digit is there.
bool read_arc(const char*& p, unsigned long& arc) {
    if (!is_digit(*p)) return false;
    arc = 0;
    for (; is_digit(*p); ++p)
        if (arc < 1000000) arc = arc * 10 + static_cast<unsigned long>(*p - '0');
    return true;
}

}  // namespace

bool checkDPI_oid(const char* text, bool prefix_check) {
    if (!text) return false;
    if (prefix_check) {
        const char* p = text;
        unsigned long first = 0;
        if (!read_arc(p, first) || first > 2) return false;
        if (first < 2) {
            unsigned long second = 0;
            if (*p != '.') return false;
            ++p;
            if (!read_arc(p, second) || second > 39) return false;
        }
    }
    char prev = '\0';
    for (const char* p = text; *p; ++p) {
        if (*p == '.') {
            if (prev == '.') return false;
        } else if (!is_digit(*p)) {
            return false;
        }
        prev = *p;
    }
    return true;
}
