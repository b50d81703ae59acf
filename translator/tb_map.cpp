// Map file reading, identifier order and instance arcs: everything of the map
// that needs no service layer.
#include "translator/tb_map.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tb {

namespace {

// Turns map file text into ordered map entries, and converts the key values of table rows to and
// from the dotted arcs of an instance. Text goes through map_read_piece, which trims a raw piece,
// to map_parse_line, which walks a cursor over the fields; map_merge then orders the parsed lines
// with oid_compare and folds equal identifiers together. On the row side, key_arcs and
// parse_key_arcs must keep the same arc layout for each key type, and keys_compare gives the order
// of sorted rows. The functions work on their arguments alone and share no state.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Cursor over one line.
struct cursor {
    std::string_view s;
    std::size_t i = 0;
    bool at_end() const { return i >= s.size(); }
    // Skips white space; true when some was skipped.
    bool skip_space() {
        std::size_t start = i;
        while (!at_end() && is_space(s[i])) ++i;
        return i > start;
    }
    // A field must be preceded by white space.
    bool sep() { return skip_space() && !at_end(); }
    // Takes the text between two double quotes and stops behind the closing one. There is no
    // escape character, so the next quote always ends the text. On failure the cursor stays put;
    // an empty pair of quotes succeeds, and the caller must reject it if it needs text.
    bool quoted(std::string& out) {
        if (at_end() || s[i] != '"') return false;
        std::size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        out.assign(s.substr(i + 1, close - i - 1));
        i = close + 1;
        return true;
    }
    bool word(std::string& out) {
        std::size_t start = i;
        while (!at_end() && !is_space(s[i])) ++i;
        out.assign(s.substr(start, i - start));
        return i > start;
    }
    // Checks form only and yields no value, so the length of a number does not matter. A sign
    // without digits puts the cursor back; digits followed by other text, as in 12x, also fail but
    // leave the cursor behind the digits.
    bool number() {
        std::size_t start = i;
        if (!at_end() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t digits = i;
        while (!at_end() && is_digit(s[i])) ++i;
        if (i == digits) {
            i = start;
            return false;
        }
        return at_end() || is_space(s[i]);
    }
};

// Digits and single dots, no leading dot, no two dots in a row.
bool oid_text_ok(std::string_view t) {
    if (t.empty() || t.front() == '.') return false;
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k] == '.') {
            // A dot at the very end passes, so 1.3. is accepted while 1..3 is not.
            if (k + 1 < t.size() && t[k + 1] == '.') return false;
        } else if (!is_digit(t[k])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Fields are collected in locals and moved to the result only after the last check, so a rejected
// line leaves the caller's object untouched.
bool map_parse_line(std::string_view line, tb_map_line& out) {
    cursor c{line};
    c.skip_space();
    std::string oid, order, name;
    if (!c.quoted(oid) || !oid_text_ok(oid)) return false;
    if (!c.sep() || !c.word(order)) return false;
    for (int n = 0; n < 3; ++n)
        if (!c.sep() || !c.number()) return false;
    if (!c.sep() || !c.quoted(name) || name.empty()) return false;
    if (!c.sep() || !c.number()) return false;
    // sep has made sure that a character is left, so the index is valid. Only this first character
    // of the tail is looked at.
    if (!c.sep() || !is_digit(c.s[c.i])) return false;
    // With the closing dot, prefix tests stop at arc borders: 1.3.1. is no prefix of 1.3.10.
    // although 1.3.1 would be.
    if (oid.back() != '.') oid.push_back('.');
    out.oid = std::move(oid);
    out.sorted = order[0] == 'N' || order[0] == 'n';
    out.name = std::move(name);
    return true;
}

bool map_read_piece(std::string_view piece, tb_map_line& out) {
    // The line feed has to go first, because in a CR LF ending the carriage return is last only
    // after that.
    if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // A NUL ends the text of a line, as it would for any C text reader.
    if (auto nul = piece.find('\0'); nul != std::string_view::npos) piece = piece.substr(0, nul);
    return map_parse_line(piece, out);
}

std::vector<tb_map_line> map_read_text(std::string_view text) {
    std::vector<tb_map_line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One read of at most MAP_LINE_MAX characters, up to and including a line end.
        std::size_t end = text.find('\n', pos);
        std::size_t len = (end == std::string_view::npos ? text.size() : end + 1) - pos;
        // The rest of a longer line becomes the next piece and is parsed as a line of its own.
        len = std::min(len, MAP_LINE_MAX);
        tb_map_line l;
        if (map_read_piece(text.substr(pos, len), l)) lines.push_back(std::move(l));
        pos += len;
    }
    return lines;
}

// Dots are skipped before each arc, so a trailing dot makes no difference. 1.3.10 sorts after
// 1.3.9 because its third arc has two digits against one; 1.3.007 equals 1.3.7 once the zeros are
// gone.
int oid_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (true) {
        while (i < a.size() && a[i] == '.') ++i;
        while (j < b.size() && b[j] == '.') ++j;
        // Both texts used up gives 0 - 0 = 0; for 1.3 against 1.3.1 only the second has an arc
        // left, which gives 0 - 1 = -1.
        if (i >= a.size() || j >= b.size()) return (i < a.size()) - (j < b.size());
        std::size_t ie = i, je = j;
        while (ie < a.size() && a[ie] != '.') ++ie;
        while (je < b.size() && b[je] != '.') ++je;
        // Numeric order of digit runs without converting: skip leading zeros, then length, then text.
        std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
        while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
        while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        i = ie;
        j = je;
    }
}

// Sorting puts equal identifiers next to each other, so comparing with the last entry is enough to
// merge them. As the sort is stable, the line that comes first in the file decides the row order
// flag; later ones only add names not yet present.
std::vector<tb_map_entry> map_merge(std::vector<tb_map_line> lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const tb_map_line& a, const tb_map_line& b) { return oid_compare(a.oid, b.oid) < 0; });
    std::vector<tb_map_entry> entries;
    for (auto& l : lines) {
        if (entries.empty() || entries.back().oid != l.oid) {
            tb_map_entry e;
            e.oid = l.oid;
            e.sorted = l.sorted;
            entries.push_back(std::move(e));
        }
        auto& names = entries.back().names;
        if (std::find(names.begin(), names.end(), l.name) == names.end()) names.push_back(std::move(l.name));
    }
    return entries;
}

bool map_entry_registrable(std::string_view oid) {
    auto under = [&](std::string_view prefix) { return oid.substr(0, prefix.size()) == prefix; };
    // OWN_SUBTREE itself lies under TRANSLATOR_ARC, so the second test is what keeps its
    // identifiers from being accepted here.
    if (under(TRANSLATOR_ARC) && !under(OWN_SUBTREE)) return true;
    std::string_view ent = ENTERPRISES_ARC;
    return under(ent) && oid.size() > ent.size() && oid[ent.size()] != OWN_ENTERPRISE[0];
}

void map_sort_groups(tb_map_entry& e) {
    std::stable_sort(e.groups.begin(), e.groups.end(), [](const tb_group_node& a, const tb_group_node& b) {
        return a.group != b.group ? a.group < b.group : a.comp < b.comp;
    });
}

// Empty text is valid and gives no arcs. On failure the arcs read before the bad character remain
// in the vector, so callers must go by the result.
bool split_arcs(std::string_view text, std::vector<std::uint64_t>& arcs) {
    arcs.clear();
    if (text.empty()) return true;
    std::size_t i = 0;
    while (true) {
        if (i >= text.size() || !is_digit(text[i])) return false;
        std::uint64_t v = 0;
        while (i < text.size() && is_digit(text[i])) {
            std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
            // The limit is tested before multiplying, since the product could wrap. With v =
            // 1844674407370955161, a next digit of 5 still gives exactly 2^64-1, while 6
            // saturates; a saturated value stays there for all further digits.
            v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
            ++i;
        }
        arcs.push_back(v);
        if (i == text.size()) return true;
        if (text[i] != '.') return false;
        ++i;
        if (i == text.size()) return true;  // a trailing dot is taken
    }
}

namespace {
void add_arc(std::string& out, std::uint64_t v) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string(v);
}
std::uint32_t le32_of(const tb_value& v) {
    std::uint32_t x = 0;
    // The lowest byte comes first and missing bytes count as zero: 2C 01 gives 0x2C + 0x100 = 300.
    for (std::size_t k = 0; k < 4 && k < v.bytes.size(); ++k) x |= std::uint32_t{v.bytes[k]} << (8 * k);
    return x;
}
std::uint64_t le64_of(const tb_value& v) {
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < 8 && k < v.bytes.size(); ++k) x |= std::uint64_t{v.bytes[k]} << (8 * k);
    return x;
}
}  // namespace

// Integers go out as their unsigned 32-bit value, so -1 becomes 4294967295. Types outside the
// cases add no arcs at all.
void key_arcs(const tb_value& key, std::string& out) {
    switch (key.type) {
        case DMI_COUNTER: case DMI_GAUGE: case DMI_INTEGER:
            add_arc(out, le32_of(key));
            return;
        case DMI_INTEGER64:
            // One arc per stored byte, eight in every case, so that the parser can take a fixed
            // number without a length arc.
            for (std::size_t k = 0; k < 8; ++k) add_arc(out, k < key.bytes.size() ? key.bytes[k] : 0);
            return;
        case DMI_OCTETSTRING: case DMI_DISPLAYSTRING:
            // The length goes first because the arcs carry no end mark: the string ab becomes
            // 2.97.98.
            add_arc(out, key.bytes.size());
            for (auto b : key.bytes) add_arc(out, b);
            return;
        case DMI_DATE:
            for (std::size_t k = 0; k < DATE_CHARS; ++k) add_arc(out, k < key.bytes.size() ? key.bytes[k] : 0);
            return;
        default:
            return;
    }
}

std::string keys_arcs(const std::vector<tb_value>& keys) {
    std::string s;
    for (const auto& k : keys) key_arcs(k, s);
    return s;
}

// Reading starts at index `from` and goes on through missing arcs, so an incomplete result still
// holds one value per definition. An invalid result leaves only the keys before the bad type. Arcs
// beyond the last key do not change the result.
key_parse parse_key_arcs(const std::vector<std::uint64_t>& arcs, std::size_t from,
                         const std::vector<tb_key_def>& defs, std::vector<tb_value>& out) {
    out.clear();
    bool incomplete = false;
    std::size_t i = from;
    auto next = [&](std::uint64_t& v) {
        if (i < arcs.size()) {
            v = arcs[i++];
            return true;
        }
        incomplete = true;
        v = 0;
        return false;
    };
    for (const auto& d : defs) {
        tb_value v{d.type, {}};
        std::uint64_t a = 0;
        switch (d.type) {
            case DMI_COUNTER: case DMI_GAUGE: case DMI_INTEGER: {
                next(a);
                // Counters and gauges saturate like an unsigned conversion; integers wrap.
                std::uint32_t x = d.type == DMI_INTEGER ? static_cast<std::uint32_t>(a)
                                                       : static_cast<std::uint32_t>(std::min<std::uint64_t>(a, UINT32_MAX));
                // For an arc of 4294967301, a counter stores 4294967295 and an integer stores 5.
                // Bytes are written lowest first, as le32_of reads them.
                for (int k = 0; k < 4; ++k) v.bytes.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
                break;
            }
            case DMI_INTEGER64:
                for (int k = 0; k < 8; ++k) {
                    next(a);
                    v.bytes.push_back(static_cast<std::uint8_t>(a));
                }
                break;
            case DMI_OCTETSTRING: case DMI_DISPLAYSTRING: {
                next(a);
                std::uint64_t len = a;
                // The length comes from the arcs, so it is capped before the loop, which would
                // otherwise append a byte for each claimed one even with no arcs left. A length of
                // 5000 yields 4096 bytes and an incomplete result.
                if (len > KEY_STRING_MAX) {
                    len = KEY_STRING_MAX;
                    incomplete = true;
                }
                for (std::uint64_t k = 0; k < len; ++k) {
                    next(a);
                    v.bytes.push_back(static_cast<std::uint8_t>(a));
                }
                break;
            }
            case DMI_DATE:
                for (std::uint32_t k = 0; k < DATE_CHARS; ++k) {
                    next(a);
                    v.bytes.push_back(static_cast<std::uint8_t>(a));
                }
                // keys_compare looks at no more than the first DATE_CHARS bytes, so the resized
                // remainder has no effect on row order.
                v.bytes.resize(DMI_DATE_BYTES, 0);
                break;
            default:
                return key_parse::invalid;
        }
        out.push_back(std::move(v));
    }
    return incomplete ? key_parse::incomplete : key_parse::ok;
}

// The type is taken from the left value alone, so both lists must follow the same key definitions.
int keys_compare(const std::vector<tb_value>& a, const std::vector<tb_value>& b) {
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        const tb_value& x = a[k];
        const tb_value& y = b[k];
        switch (x.type) {
            case DMI_COUNTER: case DMI_GAUGE: case DMI_INTEGER: {
                // The comparison is unsigned to agree with the arcs: -1 sorts after 1 because its
                // arc is 4294967295.
                std::uint32_t p = le32_of(x), q = le32_of(y);
                if (p != q) return p < q ? -1 : 1;
                break;
            }
            case DMI_INTEGER64: case DMI_COUNTER64: {
                std::uint64_t p = le64_of(x), q = le64_of(y);
                if (p != q) return p < q ? -1 : 1;
                break;
            }
            case DMI_DATE: {
                int c = std::memcmp(x.bytes.data(), y.bytes.data(), std::min<std::size_t>(DATE_CHARS, std::min(x.bytes.size(), y.bytes.size())));
                if (c) return c < 0 ? -1 : 1;
                break;
            }
            default: {
                // Length decides before content, just as the length arc precedes the characters: b
                // (1.98) sorts before aa (2.97.97).
                if (x.bytes.size() != y.bytes.size()) return x.bytes.size() < y.bytes.size() ? -1 : 1;
                if (!x.bytes.empty()) {
                    int c = std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size());
                    if (c) return c < 0 ? -1 : 1;
                }
            }
        }
    }
    // When all shared keys are equal, the shorter list sorts first: one key against two gives 0 -
    // 1 = -1.
    return (a.size() > b.size()) - (a.size() < b.size());
}

}  // namespace tb
