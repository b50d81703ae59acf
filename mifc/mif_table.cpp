// Table blocks: the table group and the rows of cells, with defaults taken from
// the template the table's Class names.
#include <cstring>
#include <unordered_set>

#include "mifc/mif_grammar.h"
#include "base/sl_date.h"

namespace {

const mif_keywords& kw() { return mif_kw(); }

// The token is peeked at through the list link, so the cursor does not move. A record without a
// token, or one for the last token in the list, gives false.
bool next_is_equals(const mif_rec& r) {
    const mif_token* n = r.token ? r.token->next : nullptr;
    return n && n->kind == TOK_CHAR && n->code == '=';
}

// What a broken table header lacks, said at the cursor.
void header_recovery() {
    // The message depends on the keyword at the cursor and on whether "=" follows it. With the
    // cursor on Name, `Name "x"` reports a missing equals sign, while `Name = 5` reports that a
    // literal was expected. Anything other than the three header keywords gets the general
    // statement message.
    const mif_rec here = mif_current();
    int code = MIF_MSG_TABLE_STATEMENT;
    if (here.kind == TOK_KEYWORD && (here.code == kw().name || here.code == kw().cls))
        code = next_is_equals(here) ? MIF_MSG_TABLE_LITERAL : MIF_MSG_TABLE_EQUALS;
    else if (here.kind == TOK_KEYWORD && here.code == kw().id)
        code = next_is_equals(here) ? MIF_MSG_TABLE_INTEGER : MIF_MSG_TABLE_EQUALS;
    mif_error_at(here, code);
    mif_skip_to_end(MIF_BLOCK_TABLE);
}

// Per-column state that parse_rows keeps across the cells of one row and resets at each "{".
// `attr` points at the attribute itself, not at a copy, so attributes must not move or go away
// while rows are being parsed.
struct column {
    const mif_attribute* attr;
    int origin;       // of the current row's value; -1 when the row has none here
    mif_bytes value;  // copy of the current row's value, for the key check
};

// Hashes the whole length of the string, so zero bytes inside a binary row key count too and the
// hash agrees with the equality that key_set uses.
struct str_hash {
    std::size_t operator()(const mif_str& s) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(s.data(), s.size()));
    }
};
using key_set = std::unordered_set<mif_str, str_hash, std::equal_to<mif_str>, sl_allocator<mif_str>>;

// One value of a row, parsed at the cursor for column `c`. Returns 0 and fills
// origin/bytes, or the error code (the cursor then stands on the offending token).
int parse_cell_value(const column& c, int* origin, mif_bytes* bytes, mif_rec* where) {
    const mif_attribute& a = *c.attr;
    const mif_model& m = mif_the_model();
    const mif_rec v = mif_current();
    *where = v;
    if (v.kind == TOK_LITERAL) {
        const std::string_view text = v.text();
        *origin = 0;
        // An enumerated attribute takes a literal only as the exact, case-sensitive name of one of
        // its items and stores that item's 32-bit value. An unknown name is an error here and is
        // not tried as a string.
        if (a.enumeration >= 0) {
            const mif_enum& en = m.enums[static_cast<std::size_t>(a.enumeration)];
            for (const auto& it : en.items)
                if (mif_view(it.name) == text) {
                    mif_put32(*bytes, it.value);
                    tok_advance();
                    return 0;
                }
            return MIF_MSG_TABLE_ILLEGAL_VALUE;
        }
        if (a.type == MIF_DT_OCTETSTRING || a.type == MIF_DT_DISPLAYSTRING) {
            // The 4 extra bytes count against max_size: with a max_size of 10, six characters fit
            // and seven are too long. The sum is made in 64 bits so that it cannot wrap.
            if (static_cast<std::uint64_t>(text.size()) + 4 > a.max_size) return MIF_MSG_TABLE_STRING_TOO_LONG;
            mif_put_counted(*bytes, text);
        } else if (a.type == MIF_DT_DATE) {
            std::string_view d = text.empty() ? DMI_DATE_ZERO : text;
            if (!mif_check_date(d)) return MIF_MSG_TABLE_ILLEGAL_VALUE;
            // The value has a fixed size of 28 bytes, and whatever the date text does not fill
            // stays zero. The check above must come first, as the copy itself does not compare
            // d.size() with 28.
            bytes->assign(28, 0);
            std::memcpy(bytes->data(), d.data(), d.size());
        } else {
            return MIF_MSG_TABLE_ILLEGAL_VALUE;
        }
        tok_advance();
        return 0;
    }
    if ((v.kind == TOK_CHAR && v.code == '-') || v.kind == TOK_NUMBER) {
        const bool minus = v.kind == TOK_CHAR;
        *origin = 0;
        // `where` still holds the minus sign here, so a sign on a type that does not allow one is
        // reported at the sign. Once the sign is consumed, errors point at the token after it.
        if (minus) {
            if (a.type != MIF_DT_INTEGER && a.type != MIF_DT_INTEGER64) return MIF_MSG_TABLE_ILLEGAL_VALUE;
            tok_advance();
        }
        const mif_rec n = mif_current();
        *where = n;
        if (n.kind != TOK_NUMBER) return MIF_MSG_TABLE_VALUE_EXPECTED;
        const std::uint32_t t = a.type;
        if (!(t == 1 || t == 2 || t == 3 || t == 5 || t == 6)) return MIF_MSG_TABLE_ILLEGAL_VALUE;
        if (!mif_number_fits(n.text(), minus, t)) return MIF_MSG_TABLE_ILLEGAL_VALUE;
        if (t == MIF_DT_COUNTER64 || t == MIF_DT_INTEGER64) {
            std::uint64_t x = mif_number64(n.text());
            // Subtracting from zero in unsigned arithmetic gives the two's complement pattern
            // without signed overflow. In the 32-bit branch, 5 with a minus becomes 0xFFFFFFFB,
            // and a magnitude of 2^31 becomes 0x80000000.
            mif_put64(*bytes, minus ? 0 - x : x);
        } else {
            std::uint32_t x = mif_number(n.text());
            mif_put32(*bytes, minus ? 0u - x : x);
        }
        tok_advance();
        return 0;
    }
    // "*" and a literal refer to an overlay, which must match a name already in the model's paths.
    // The cell stores that name with origin 1, and the column's type is not consulted.
    if (v.kind == TOK_CHAR && v.code == '*') {
        tok_advance();
        const mif_rec name = mif_current();
        *where = name;
        if (name.kind != TOK_LITERAL) return MIF_MSG_TABLE_OVERLAY_NAME;
        bool known = false;
        for (const auto& p : m.paths) known = known || mif_view(p.name) == name.text();
        if (!known) return MIF_MSG_TABLE_OVERLAY_NAME;
        *origin = 1;
        mif_put_counted(*bytes, name.text());
        tok_advance();
        return 0;
    }
    return MIF_MSG_TABLE_VALUE_EXPECTED;
}

bool is_value_start(const mif_rec& r) {
    return r.kind == TOK_LITERAL || r.kind == TOK_NUMBER ||
           (r.kind == TOK_CHAR && (r.code == '-' || r.code == '*'));
}

// The rows of one table, from the first "{" to End Table.
bool parse_rows(std::size_t group_index, std::size_t data_index) {
    mif_model& m = mif_the_model();
    mif_vec<column> cols;
    for (const mif_attribute* a : mif_sorted_attributes(m, m.groups[group_index]))
        cols.push_back(column{a, -1, {}});
    // Key columns are kept as indexes into `cols`, in the order the group lists its keys, so each
    // row builds its key in the same order.
    mif_vec<std::size_t> key_cols;
    for (std::uint32_t k : m.groups[group_index].keys)
        for (std::size_t i = 0; i < cols.size(); ++i)
            if (cols[i].attr->id == k) key_cols.push_back(i);
    key_set seen_keys;
    std::uint32_t row = 0;

    // Reports, skips to the end of the table block and returns false, so callers can return its
    // result directly. It must run once per error: after `accept` or `take_default` fails, the
    // message is already out and the caller just returns.
    auto fail = [&](const mif_rec& where, int code) {
        mif_error_at(where, code);
        mif_skip_to_end(MIF_BLOCK_TABLE);
        return false;
    };

    // Tells the "," and "}" cases whether the current column already has its value. After an open
    // brace or a comma it has none, so a default is due.
    enum { AFTER_OPEN, AFTER_COMMA, AFTER_VALUE } last = AFTER_OPEN;
    std::size_t pos = 0;
    int row_origin = -1;

    // Accepts a value (or a default) for the current column.
    auto accept = [&](int origin, mif_bytes&& bytes, bool has_value, const mif_rec& where) -> bool {
        column& c = cols[pos];
        if (has_value) {
            // Values in a row, defaults included, must share one origin. In `{5, *"X"}` the 5 sets
            // the row to origin 0 and the overlay then fails with origin 1. A column without a
            // value skips this test and stores no cell.
            if (row_origin >= 0 && origin != row_origin) {
                fail(where, MIF_MSG_TABLE_ROW_SPLIT);
                return false;
            }
            row_origin = origin;
            c.origin = origin;
            c.value = bytes;
            mif_cell cell;
            cell.attribute = c.attr->id;
            cell.row = row;
            cell.origin = origin;
            cell.value = std::move(bytes);
            m.tables[data_index].cells.push_back(std::move(cell));
        } else {
            c.origin = -1;
            c.value.clear();
        }
        return true;
    };
    auto take_default = [&](const mif_rec& where) -> bool {
        const mif_attribute& a = *cols[pos].attr;
        if (!a.value.present) {
            // A column without a value is allowed only where the attribute has none to give.
            if (a.access == MIF_ACCESS_UNSUPPORTED || a.access == MIF_ACCESS_UNKNOWN)
                return accept(0, {}, false, where);
            fail(where, MIF_MSG_TABLE_NO_DEFAULT);
            return false;
        }
        // The default is copied because `accept` moves the bytes into the cell, and later rows may
        // need the same default again.
        return accept(a.value.overlay ? 1 : 0, mif_bytes(a.value.bytes), true, where);
    };

    for (;;) {
        if (mif_fatal()) return false;
        // At "{": a new row.
        const mif_rec open = mif_current();
        if (!mif_at_char('{')) return fail(open, MIF_MSG_TABLE_STATEMENT);
        tok_advance();
        ++row;
        last = AFTER_OPEN;
        pos = 0;
        row_origin = -1;
        for (auto& c : cols) {
            c.origin = -1;
            c.value.clear();
        }
        for (;;) {
            if (mif_fatal()) return false;
            const mif_rec t = mif_current();
            if (t.kind == TOK_CHAR && t.code == '}') {
                // An empty `{}` is refused, although `{,}` is a full row of defaults for a table
                // with two columns.
                if (last == AFTER_OPEN) return fail(t, MIF_MSG_TABLE_VALUE_EXPECTED);
                // A comma right before the brace leaves the last column open, so its default is
                // taken before the row length is checked. With three columns, `{1,}` fills two of
                // them and then fails as too short.
                if (last == AFTER_COMMA && !take_default(t)) return false;
                if (pos + 1 != cols.size()) return fail(t, MIF_MSG_TABLE_ROW_SHORT);
                if (!key_cols.empty() || cols.empty()) {
                    mif_str key;
                    for (std::size_t k : key_cols) {
                        const column& c = cols[k];
                        // Each key column adds a marker byte: 0 for a direct value, 1 for an
                        // overlay, 2 for no value. Only direct values add their bytes, with the
                        // length in front so that "ab","c" and "a","bc" give different keys. An
                        // overlay adds the marker alone, so its name does not tell two rows apart.
                        key.push_back(static_cast<char>(c.origin < 0 ? 2 : c.origin));
                        if (c.origin == 0) {
                            const std::uint32_t n = static_cast<std::uint32_t>(c.value.size());
                            key.append(reinterpret_cast<const char*>(&n), 4);
                            key.append(reinterpret_cast<const char*>(c.value.data()), c.value.size());
                        }
                    }
                    if (!seen_keys.insert(key).second) return fail(t, MIF_MSG_TABLE_KEY_NOT_UNIQUE);
                } else if (row > 1) {
                    // No key columns: every row has the same (empty) key.
                    return fail(t, MIF_MSG_TABLE_KEY_NOT_UNIQUE);
                }
                tok_advance();
                break;
            }
            if (t.kind == TOK_CHAR && t.code == ',') {
                // In `{1,,3}` the second comma arrives with `last` at AFTER_COMMA, so column 1
                // gets its default before `pos` moves on to column 2.
                if (last != AFTER_VALUE && !take_default(t)) return false;
                if (pos + 1 >= cols.size()) return fail(t, MIF_MSG_TABLE_ROW_LONG);
                ++pos;
                last = AFTER_COMMA;
                tok_advance();
                continue;
            }
            if (last == AFTER_VALUE) return fail(t, MIF_MSG_TABLE_SEPARATOR);
            if (!is_value_start(t)) return fail(t, MIF_MSG_TABLE_VALUE_EXPECTED);
            int origin = 0;
            mif_bytes bytes;
            mif_rec where;
            const int code = parse_cell_value(cols[pos], &origin, &bytes, &where);
            if (code) return fail(where, code);
            if (!accept(origin, std::move(bytes), true, where)) return false;
            last = AFTER_VALUE;
        }
        // Rows follow one another without a separator, so after a "}" only End Table or another
        // "{" is accepted.
        if (mif_match_keywords(kw().end, kw().table)) return true;
        if (!mif_at_char('{')) return fail(mif_current(), MIF_MSG_TABLE_STATEMENT);
    }
}

// Position of the End Table just matched (the cursor stands after it).
mif_rec end_of_table() {
    // With the cursor just past `End Table`, one step back is Table and two steps back is End,
    // which is where the message should point.
    const mif_token* t = tok_current();
    if (t && t->prev && t->prev->prev) return mif_rec_of(t->prev->prev);
    return mif_current();
}

}  // namespace

// Parses one table block: the header first, then the template lookup by class, then the table's
// group and finally the rows through parse_rows. The group must have its id and `tmpl` set before
// the rows are read, because parse_rows takes columns and keys from it.
void mif_table_block() {
    mif_set_block(MIF_BLOCK_TABLE);
    mif_model& m = mif_the_model();
    // The results come back in the order of this list, so `st.value` holds the class, the id and
    // the name at 0, 1 and 2.
    const mif_statement_result st = mif_statements("LIL", {kw().cls, kw().id, kw().name});
    if (!st.ok) {
        if (!mif_fatal()) header_recovery();
        return;
    }
    const mif_rec cls = st.value[0], idr = st.value[1], name = st.value[2];
    const std::uint32_t id = mif_number(idr.text());

    auto fail = [&](const mif_rec& where, int code) {
        mif_error_at(where, code);
        mif_skip_to_end(MIF_BLOCK_TABLE);
    };

    std::size_t tmpl = m.groups.size();
    for (std::size_t i = 0; i < m.groups.size(); ++i)
        if (mif_view(m.groups[i].class_string) == cls.text()) {
            tmpl = i;
            break;
        }
    if (tmpl == m.groups.size()) return fail(cls, MIF_MSG_TABLE_TEMPLATE_CLASS);
    if (mif_group_by_id(m, id)) return fail(idr, MIF_MSG_TABLE_ID_TAKEN);
    // This one is reported without leaving, so the table is still built and its rows are still
    // checked.
    if (id == 1 && !cls.text().starts_with("DMTF|ComponentID|")) mif_error_at(cls, MIF_MSG_ID_RESERVED_FOR_COMPONENTID);

    std::size_t gi;
    // Id 0 marks a template no table has taken over. If tables 5 and 6 name the same class, the
    // first turns that group into group 5; the second finds it with id 5 and adds a copy as group
    // 6, whose `tmpl` refers back to the first.
    if (m.groups[tmpl].id == 0) {
        gi = tmpl;  // a template not used yet becomes the table group itself
        m.groups[gi].id = id;
    } else {
        mif_group copy;
        const mif_group& t = m.groups[tmpl];
        copy.name = t.name;
        copy.class_string = t.class_string;
        copy.has_description = t.has_description;
        copy.description = t.description;
        copy.has_pragma = t.has_pragma;
        copy.pragma = t.pragma;
        copy.has_keys = t.has_keys;
        copy.keys = t.keys;
        copy.id = id;
        // `t` refers into `m.groups` and may dangle once this call grows the vector, so it must
        // not be used afterwards. `tmpl` is an index and stays valid.
        m.groups.push_back(std::move(copy));
        gi = m.groups.size() - 1;
    }
    m.groups[tmpl].used_as_template = true;
    m.groups[gi].used_as_template = true;
    m.groups[gi].name = mif_rec_string(name);
    m.groups[gi].tmpl = static_cast<int>(tmpl);

    m.tables.emplace_back();
    const std::size_t di = m.tables.size() - 1;
    m.tables[di].table_id = id;

    if (!mif_at_char('{')) {
        header_recovery();
        return;
    }
    const bool rows_ok = parse_rows(gi, di);
    if (mif_fatal()) return;
    // A table whose rows broke has said so already; "no data entries" would mislead.
    if (m.tables[di].cells.empty()) {
        if (rows_ok) mif_error_at(end_of_table(), MIF_MSG_TABLE_EMPTY);
        m.tables.erase(m.tables.begin() + static_cast<std::ptrdiff_t>(di));
    }
}
