// Attribute blocks, their statements and values, and the date helpers.
#include <cstdint>
#include <cstring>

#include "mifc/mif_grammar.h"
#include "mifdb/mifdb.h"
#include "base/sl_date.h"

namespace {

// Turns one attribute block of the token stream into an entry of its group, and holds the date and
// size helpers its values need. The block function reads id and name, appends the entry to the
// shared model, then hands each statement to a handler that writes into that entry through
// attr_state. Handlers report nothing themselves: they return an error with its place, and the
// block function reports it and skips to the end of the block. Type has to come before Value,
// because the type decides how the value is encoded. Defaults and the checks that need the whole
// block wait until its end.
const mif_keywords& kw() { return mif_kw(); }

struct type_word {
    const char* word;
    std::uint32_t type;
};

// Several words share one number, so a repeated Type is compared by number: Int after Integer is a
// duplicate, not a conflict. No entry may use 0, which type_statement takes as "word not found"
// and the rest of the block as "no type yet".
constexpr type_word k_types[] = {
    {"Counter", 1},       {"Counter64", 2},     {"Date", 11},     {"Gauge", 3},
    {"Octetstring", 7},   {"Displaystring", 8}, {"String", 8},    {"Integer", 5},
    {"Int", 5},           {"Integer64", 6},     {"Int64", 6},
};

bool is_string_type(std::uint32_t t) { return t == MIF_DT_OCTETSTRING || t == MIF_DT_DISPLAYSTRING; }
bool is_numeric_type(std::uint32_t t) { return t == 1 || t == 2 || t == 3 || t == 5 || t == 6; }

// Gives the first path with this name, or -1. It sees only the paths already in the model when the
// value is read.
int find_path(std::string_view name) {
    const mif_model& m = mif_the_model();
    for (std::size_t i = 0; i < m.paths.size(); ++i)
        if (mif_view(m.paths[i].name) == name) return static_cast<int>(i);
    return -1;
}

// Parse state of one attribute block beyond the entry itself.
struct attr_state {
    int group_index;
    // An index and not a pointer, so that attr() finds the entry again even after a vector of the
    // model has grown and moved its elements.
    std::size_t attr_index;
    bool access_seen = false, storage_seen = false, type_seen = false;
    int access_word = 0;  // what the Access statement said
    int value_access = 0; // 4 or 5 when the value was Unsupported / Unknown
    mif_attribute& attr() {
        return mif_the_model().groups[static_cast<std::size_t>(group_index)].attributes[attr_index];
    }
    const mif_group& group() { return mif_the_model().groups[static_cast<std::size_t>(group_index)]; }
    // Unsupported or Unknown given as the value outranks the Access statement, whichever came
    // first. The result is 0 while neither has been seen.
    int access() const { return value_access ? value_access : access_word; }
};

// Each statement returns 0 when it was accepted, or the error code with `where` set.
struct stmt_error {
    int code = 0;
    mif_rec where;
};

stmt_error err(int code, const mif_rec& where) { return stmt_error{code, where}; }

// A declared string size, read like every other number (0x hex, leading 0 octal)
// but saturating where mif_number wraps.
std::uint64_t declared_size(std::string_view text) {
    std::uint64_t base = 10;
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
        i = 1;
    }
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) continue;
        // Tests v * base + d > UINT64_MAX without computing the product, which could wrap. "0x10"
        // gives 16 and "010" gives 8; a number too large for 64 bits gives UINT64_MAX, which the
        // caller's size limit then refuses.
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / base) return UINT64_MAX;
        v = v * base + static_cast<std::uint64_t>(d);
    }
    return v;
}

// Consumes `Keyword =`; the cursor stands on the keyword.
bool equals(stmt_error& e) {
    // On success the cursor ends on the first token of the value; on failure it stays on the token
    // found in place of the equals sign, which is where the error is placed.
    tok_advance();
    if (!mif_at_char('=')) {
        e = err(MIF_MSG_ATTR_EQUALS, mif_current());
        return false;
    }
    tok_advance();
    return true;
}

stmt_error access_statement(attr_state& s) {
    stmt_error e;
    if (!equals(e)) return e;
    const mif_rec w = mif_current();
    int code = 0;
    if (w.kind == TOK_IDENT) {
        if (w.text() == "Read-only") code = MIF_ACCESS_READ_ONLY;
        else if (w.text() == "Read-write") code = MIF_ACCESS_READ_WRITE;
        else if (w.text() == "Write-only") code = MIF_ACCESS_WRITE_ONLY;
    }
    if (!code) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, w);
    // The first Access stays in force: Read-only twice is a duplicate, Read-only followed by
    // Read-write a conflict.
    if (s.access_seen) return err(s.access_word == code ? MIF_MSG_ATTR_DUPLICATE : MIF_MSG_ATTR_CONFLICT, w);
    // Catches a value given before its Access statement; value_statement refuses a literal or a
    // number in the opposite order.
    if (code == MIF_ACCESS_WRITE_ONLY && s.attr().value.present) return err(MIF_MSG_ATTR_WRITE_ONLY_VALUE, w);
    s.access_seen = true;
    s.access_word = code;
    tok_advance();
    return {};
}

stmt_error storage_statement(attr_state& s) {
    stmt_error e;
    if (!equals(e)) return e;
    const mif_rec w = mif_current();
    // Starts at -1 because 0 is a real answer here (Specific).
    int code = -1;
    if (w.kind == TOK_IDENT) {
        if (w.text() == "Common") code = 1;
        else if (w.text() == "Specific") code = 0;
    }
    if (code < 0) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, w);
    if (s.storage_seen) return err(s.attr().storage == code ? MIF_MSG_ATTR_DUPLICATE : MIF_MSG_ATTR_CONFLICT, w);
    s.storage_seen = true;
    s.attr().storage = code;
    tok_advance();
    return {};
}

stmt_error type_statement(attr_state& s) {
    stmt_error e;
    if (!equals(e)) return e;
    const mif_rec w = mif_current();
    std::uint32_t type = 0, size = 0;
    int enumeration = -1;
    bool private_enum = false;

    if (w.kind == TOK_IDENT) {
        for (const auto& t : k_types)
            if (w.text() == t.word) type = t.type;
        if (!type) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, w);
        // A size of 0 means "not settled yet" and occurs for strings only at this point. A size in
        // parentheses, the first literal value or an overlay can still settle it; the end of the
        // block refuses an attribute whose size is still 0.
        size = is_string_type(type) ? 0 : mif_fixed_size(type);
    } else if (w.kind == TOK_LITERAL) {
        const mif_model& m = mif_the_model();
        // Only shared enumerations can be named by a literal; one private to another attribute is
        // passed over.
        for (std::size_t i = 0; i < m.enums.size(); ++i)
            if (m.enums[i].shared && mif_view(m.enums[i].name) == w.text()) enumeration = static_cast<int>(i);
        if (enumeration < 0) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, w);
        type = MIF_DT_INTEGER;
        // Looks one token ahead without moving the cursor, so a Start followed by something else
        // is still reported at Start.
        size = 4;
    } else if (w.kind == TOK_KEYWORD && w.code == kw().start && w.token->next &&
               w.token->next->kind == TOK_KEYWORD && w.token->next->code == kw().enumeration) {
        private_enum = true;
        type = MIF_DT_INTEGER;
        size = 4;
    } else {
        return err(MIF_MSG_ATTR_ILLEGAL_VALUE, w);
    }

    // Tested before the rest of the statement is consumed, so a second private enumeration is
    // refused without being parsed into the model. Such a block always counts as a conflict, as
    // there is no index yet to compare. The string size is not compared either: String(5) after
    // String(10) is a duplicate.
    if (s.type_seen) {
        const mif_attribute& a = s.attr();
        const bool same = !private_enum && a.type == type && a.enumeration == enumeration;
        return err(same ? MIF_MSG_ATTR_DUPLICATE : MIF_MSG_ATTR_CONFLICT, w);
    }

    if (private_enum) {
        tok_advance();
        tok_advance();  // past Start Enumeration
        int index = -1;
        mif_enum_block(false, &index);
        // The nested block has ended, so the parser's current block is set back before more
        // attribute statements are read.
        mif_set_block(MIF_BLOCK_ATTRIBUTE);
        if (mif_fatal()) return {};
        // A broken private enumeration has reported its own error already.
        enumeration = index;
    } else {
        tok_advance();
        if (is_string_type(type) && mif_at_char('(')) {
            tok_advance();
            const mif_rec n = mif_current();
            if (n.kind != TOK_NUMBER) return err(MIF_MSG_ATTR_INTEGER, n);
            // The value's data block (the characters and their length word) must be
            // one the database can allocate; read without wrapping, so that a huge
            // number is refused rather than taken for a small one.
            const std::uint64_t declared = declared_size(n.text());
            // Compared in 64 bits before the cast, so neither the addition nor the narrowing below
            // can lose anything.
            if (declared > mif_max_value_size() - 4) return err(MIF_MSG_ATTR_VALUE_SIZE, n);
            // The stored size includes the 4-byte length word: String(10) becomes 14. String(0)
            // becomes 4 and so stays distinct from 0, the unsettled size.
            size = static_cast<std::uint32_t>(declared + 4);
            tok_advance();
            if (!mif_at_char(')')) return err(MIF_MSG_ATTR_TYPE_PAREN, mif_current());
            tok_advance();
        }
    }
    // Nothing is written to the entry until the whole statement has been accepted.
    mif_attribute& a = s.attr();
    s.type_seen = true;
    a.type = type;
    a.max_size = size;
    a.enumeration = enumeration;
    return {};
}

stmt_error value_statement(attr_state& s) {
    const mif_rec keyword = mif_current();
    if (s.attr().type == 0) return err(MIF_MSG_ATTR_NO_TYPE, keyword);
    stmt_error e;
    if (!equals(e)) return e;
    mif_attribute& a = s.attr();
    const mif_rec v = mif_current();
    const bool write_only = s.access() == MIF_ACCESS_WRITE_ONLY;
    mif_value nv;
    nv.present = true;

    if (v.kind == TOK_LITERAL) {
        if (write_only) return err(MIF_MSG_ATTR_WRITE_ONLY_VALUE, v);
        const std::string_view text = v.text();
        // The name of an enumeration item is stored as the item's 32-bit number, not as text.
        if (a.enumeration >= 0) {
            const mif_enum& en = mif_the_model().enums[static_cast<std::size_t>(a.enumeration)];
            const mif_enum_item* found = nullptr;
            for (const auto& it : en.items)
                if (mif_view(it.name) == text) {
                    found = &it;
                    break;
                }
            if (!found) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, v);
            mif_put32(nv.bytes, found->value);
        } else if (a.type == MIF_DT_DATE) {
            std::uint8_t date[28];
            if (text.empty()) {
                // An empty date becomes the current date for attribute 5 of group 1 only;
                // elsewhere it becomes the zero date.
                if (a.id == 5 && s.group().id == 1) {
                    mif_install_date(date);
                } else {
                    std::memset(date, 0, sizeof date);
                    std::memcpy(date, DMI_DATE_ZERO.data(), DMI_DATE_ZERO.size());
                }
            } else {
                if (!mif_check_date(text)) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, v);
                std::memset(date, 0, sizeof date);
                // The length of this copy is bounded only by mif_check_date, so that test must
                // stay ahead of it and must refuse text longer than the 28 bytes of the buffer.
                std::memcpy(date, text.data(), text.size());
            }
            nv.bytes.assign(date, date + 28);
        } else if (is_string_type(a.type)) {
            const std::uint64_t need = static_cast<std::uint64_t>(text.size()) + 4;
            if (a.max_size != 0) {
                // Both sides count the length word: with String(3), "abc" needs 7 of 7 and fits,
                // while "abcd" needs 8 and is refused.
                if (need > a.max_size) return err(MIF_MSG_ATTR_VALUE_SIZE, v);
            } else {
                if (need > mif_max_value_size()) return err(MIF_MSG_ATTR_VALUE_SIZE, v);
                // With no declared size the value sets the limit: "abc" makes it 7.
                a.max_size = static_cast<std::uint32_t>(need);
            }
            mif_put_counted(nv.bytes, text);
        } else {
            return err(MIF_MSG_ATTR_ILLEGAL_VALUE, v);
        }
        tok_advance();
    } else if ((v.kind == TOK_CHAR && v.code == '-') || v.kind == TOK_NUMBER) {
        if (write_only) return err(MIF_MSG_ATTR_WRITE_ONLY_VALUE, v);
        // The sign is a token of its own, so it is remembered here and applied after the digits
        // are converted. Only the two signed integer types accept it.
        const bool minus = v.kind == TOK_CHAR;
        if (minus) {
            if (a.type != MIF_DT_INTEGER && a.type != MIF_DT_INTEGER64) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, v);
            tok_advance();
        }
        const mif_rec n = mif_current();
        if (n.kind != TOK_NUMBER) return err(MIF_MSG_ATTR_VALUE_EXPECTED, n);
        if (!is_numeric_type(a.type)) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, n);
        // A number the type cannot hold would be stored as another number.
        if (!mif_number_fits(n.text(), minus, a.type)) return err(MIF_MSG_ATTR_ILLEGAL_VALUE, n);
        if (a.type == MIF_DT_COUNTER64 || a.type == MIF_DT_INTEGER64) {
            std::uint64_t x = mif_number64(n.text());
            // Subtracting from zero in unsigned arithmetic gives the two's complement pattern
            // without signed overflow; in the 32-bit case below, -5 is stored as FFFFFFFB hex.
            mif_put64(nv.bytes, minus ? 0 - x : x);
        } else {
            std::uint32_t x = mif_number(n.text());
            mif_put32(nv.bytes, minus ? 0u - x : x);
        }
        tok_advance();
    } else if (v.kind == TOK_CHAR && v.code == '*') {
        tok_advance();
        const mif_rec name = mif_current();
        if (name.kind != TOK_LITERAL) return err(MIF_MSG_ATTR_OVERLAY_NAME, name);
        // An overlay's literal is the name of a path, so its length says nothing about the size of
        // the value. Without a declared size the limit becomes MIF_TEXT_MAX, except under
        // Read-write, where the size must be declared.
        if (a.max_size == 0) {
            if (s.access() == MIF_ACCESS_READ_WRITE) return err(MIF_MSG_ATTR_NO_STRING_SIZE, name);
            a.max_size = static_cast<std::uint32_t>(MIF_TEXT_MAX);
        }
        if (find_path(name.text()) < 0) return err(MIF_MSG_ATTR_OVERLAY_NAME, name);
        mif_put_counted(nv.bytes, name.text());
        nv.overlay = true;
        tok_advance();
    } else if (v.kind == TOK_IDENT && (v.text() == "Unsupported" || v.text() == "Unknown")) {
        s.value_access = v.text() == "Unsupported" ? MIF_ACCESS_UNSUPPORTED : MIF_ACCESS_UNKNOWN;
        // Replaces any earlier value and returns before nv, already marked present, could be
        // stored. The end of the block then asks for no value, because access() reports the
        // special state.
        a.value = mif_value{};
        tok_advance();
        return {};
    } else {
        return err(MIF_MSG_ATTR_VALUE_EXPECTED, v);
    }
    a.value = std::move(nv);
    return {};
}

stmt_error description_statement(attr_state& s) {
    const mif_rec keyword = mif_current();
    // A second Description is a duplicate even if its text differs; only its keyword is looked at.
    if (s.attr().has_description) return err(MIF_MSG_ATTR_DUPLICATE, keyword);
    stmt_error e;
    if (!equals(e)) return e;
    const mif_rec v = mif_current();
    if (v.kind != TOK_LITERAL) return err(MIF_MSG_ATTR_LITERAL, v);
    s.attr().has_description = true;
    s.attr().description = mif_rec_string(v);
    tok_advance();
    return {};
}

}  // namespace

// Expects a valid group index. No entry is made when id and name cannot be read or the id is
// taken. After a statement error the partial entry stays; it is removed when the end keywords are
// missing or a final check fails.
void mif_attribute_block(int group_index) {
    mif_set_block(MIF_BLOCK_ATTRIBUTE);
    mif_model& m = mif_the_model();
    const mif_statement_result st = mif_statements("IL", {kw().id, kw().name});
    if (!st.ok) return;
    const std::uint32_t id = mif_number(st.value[0].text());
    mif_group& g = m.groups[static_cast<std::size_t>(group_index)];
    // Has to run before the new entry is appended, or the lookup could find that entry itself.
    if (mif_attribute_by_id(g, id)) {
        mif_error_at(st.value[0], MIF_MSG_ATTR_CONFLICT);
        mif_skip_to_end(MIF_BLOCK_ATTRIBUTE);
        return;
    }
    g.attributes.emplace_back();
    attr_state s{group_index, g.attributes.size() - 1};
    s.attr().id = id;
    s.attr().name = mif_rec_string(st.value[1]);

    auto drop = [&]() {
        auto& attrs = mif_the_model().groups[static_cast<std::size_t>(group_index)].attributes;
        // Removes the entry only while it is still the last one, so another attribute can never be
        // popped in its place.
        if (attrs.size() == s.attr_index + 1) attrs.pop_back();
    };

    for (;;) {
        if (mif_fatal()) return;
        stmt_error e;
        if (mif_at_keyword(kw().access)) e = access_statement(s);
        else if (mif_at_keyword(kw().storage)) e = storage_statement(s);
        else if (mif_at_keyword(kw().type)) e = type_statement(s);
        else if (mif_at_keyword(kw().value)) e = value_statement(s);
        else if (mif_at_keyword(kw().description)) e = description_statement(s);
        else break;
        // Comes before the look at e.code, because type_statement returns an empty error when a
        // fatal one has occurred.
        if (mif_fatal()) return;
        if (e.code) {
            // The entry stays as far as it got; the install fails anyway.
            mif_error_at(e.where, e.code);
            mif_skip_to_end(MIF_BLOCK_ATTRIBUTE);
            return;
        }
    }

    // Copied before the end keywords are consumed, so the final checks can still place their
    // errors at the end of the block.
    const mif_rec at_end = mif_current();
    if (!mif_match_keywords(kw().end, kw().attribute)) {
        mif_error_at(at_end, MIF_MSG_ATTR_STATEMENT);
        mif_skip_to_end(MIF_BLOCK_ATTRIBUTE);
        return drop();
    }
    mif_attribute& a = s.attr();
    if (a.storage < 0) a.storage = 0;
    a.access = s.access() ? s.access() : MIF_ACCESS_READ_ONLY;
    int code = 0;
    // At most one error is reported, the most basic first. A String with neither size nor value
    // fails on its size; an Integer without a value fails on the value, unless its group has id 0
    // or its access is Write-only, Unsupported or Unknown.
    if (a.type == 0) code = MIF_MSG_ATTR_NO_TYPE;
    else if (a.max_size == 0) code = MIF_MSG_ATTR_NO_STRING_SIZE;
    else if (!a.value.present && s.group().id != 0 && a.access != MIF_ACCESS_WRITE_ONLY &&
             a.access != MIF_ACCESS_UNSUPPORTED && a.access != MIF_ACCESS_UNKNOWN)
        code = MIF_MSG_ATTR_NO_VALUE;
    if (code) {
        mif_error_at(at_end, code);
        // No skip is needed here, unlike after the other errors, since the end keywords have
        // already been consumed.
        drop();
    }
}

bool mif_check_date(std::string_view text) { return dmi_date_check(text); }

void mif_install_date(std::uint8_t out[28]) {
    const dmi_date d = dmi_date_now();
    // value_statement does not clear its buffer before this call and stores all 28 bytes, so
    // dmi_date has to span the whole array.
    std::memcpy(out, d.data(), d.size());
}

// The largest value data block a database can hold: every page of a file of
// the largest size but the header page, the six pages of the slot and claim
// tables made at creation, and the page that holds at least the component,
// group, attribute and value records written before the block. Strings longer
// than a page are stored as a block that starts on a fresh page and covers the
// pages after it; a block beyond this can never be allocated, whatever the file
// holds already. One that does not fit the space left in this particular file
// fails at commit.
std::uint32_t mif_max_value_size() { return (PF_MAX_PAGES - 8) * PF_PAGE_SIZE; }
