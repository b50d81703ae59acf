// Matching primitives and the component, group, key, enumeration and path blocks.
#include "mifc/mif_grammar.h"

#include <algorithm>
#include <cstring>

namespace {

// Block kind that mif_statements reports errors for and recovers from. A nested block parser
// leaves its own kind here, so the outer parser has to set its kind again after the nested call,
// as the group and component loops do.
int g_block = MIF_BLOCK_NONE;
mif_keywords g_kw{};

const mif_token* cur() { return tok_current(); }

// The last token in the list counts as the end whatever its kind, so matching and skipping never
// consume it and a token's next can be read once this has returned false.
bool is_eof(const mif_token* t) { return !t || t->kind == TOK_EOF || !t->next; }

// Moves one token forward; false when already at the end.
bool step() {
    const mif_token* t = cur();
    if (is_eof(t)) return false;
    tok_advance();
    return true;
}

// A zero code or a null text in the argument accepts any token of the right kind; otherwise the
// match is exact, including letter case. Only upper case letters are known here, so callers
// convert optional ones first.
bool letter_fits(const mif_token* t, char letter, const mif_arg& a) {
    if (!t) return false;
    switch (letter) {
    case 'C': return t->kind == TOK_CHAR && (a.code == 0 || t->code == a.code);
    case 'K': return t->kind == TOK_KEYWORD && (a.code == 0 || t->code == a.code);
    case 'I': return t->kind == TOK_IDENT && (!a.text || tok_view(t) == a.text);
    case 'L': return t->kind == TOK_LITERAL && (!a.text || tok_view(t) == a.text);
    case 'N': return t->kind == TOK_NUMBER && (!a.text || tok_view(t) == a.text);
    default: return false;
    }
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// ---------------------------------------------------------------------------
// Block state and keywords
// ---------------------------------------------------------------------------

int mif_block_base(int block) {
    // Each block owns a range of message numbers: mif_statements adds MIF_SEV_ERROR and a small
    // number for the kind of mistake, so one routine serves the blocks with separate messages.
    switch (block) {
    case MIF_BLOCK_ATTRIBUTE: return 500;
    case MIF_BLOCK_COMPONENT: return 600;
    case MIF_BLOCK_ENUMERATION: return 550;
    case MIF_BLOCK_GROUP: return 700;
    case MIF_BLOCK_PATH: return 800;
    case MIF_BLOCK_TABLE: return 650;
    default: return 0;
    }
}

// An unlisted block yields 0, which letter_fits takes as "any keyword"; a skip to the end of such
// a block would stop at End followed by whatever keyword comes next.
int mif_block_keyword(int block) {
    switch (block) {
    case MIF_BLOCK_ATTRIBUTE: return g_kw.attribute;
    case MIF_BLOCK_COMPONENT: return g_kw.component;
    case MIF_BLOCK_ENUMERATION: return g_kw.enumeration;
    case MIF_BLOCK_GROUP: return g_kw.group;
    case MIF_BLOCK_PATH: return g_kw.path;
    case MIF_BLOCK_TABLE: return g_kw.table;
    default: return 0;
    }
}

int mif_current_block() { return g_block; }
void mif_set_block(int block) { g_block = block; }

const mif_keywords& mif_kw() { return g_kw; }

// Must run before any block is parsed, which mif_parse sees to: until then the codes are 0 and
// every keyword comparison by mif_match would act as a wildcard.
void mif_lookup_keywords() {
    g_kw.access = mif_keyword_lookup("Access");
    g_kw.attribute = mif_keyword_lookup("Attribute");
    g_kw.cls = mif_keyword_lookup("Class");
    g_kw.comment = mif_keyword_lookup("Comment");
    g_kw.component = mif_keyword_lookup("Component");
    g_kw.description = mif_keyword_lookup("Description");
    g_kw.end = mif_keyword_lookup("End");
    g_kw.enumeration = mif_keyword_lookup("Enumeration");
    g_kw.env = mif_keyword_lookup("Env");
    g_kw.group = mif_keyword_lookup("Group");
    g_kw.id = mif_keyword_lookup("Id");
    g_kw.key = mif_keyword_lookup("Key");
    g_kw.language = mif_keyword_lookup("Language");
    g_kw.name = mif_keyword_lookup("Name");
    g_kw.path = mif_keyword_lookup("Path");
    g_kw.start = mif_keyword_lookup("Start");
    g_kw.storage = mif_keyword_lookup("Storage");
    g_kw.table = mif_keyword_lookup("Table");
    g_kw.type = mif_keyword_lookup("Type");
    g_kw.value = mif_keyword_lookup("Value");
    g_kw.pragma = mif_keyword_lookup("Pragma");
}

// ---------------------------------------------------------------------------
// Tokens and messages
// ---------------------------------------------------------------------------

mif_rec mif_rec_of(const mif_token* t) {
    mif_rec r;
    if (!t) return r;
    r.token = t;
    r.line = t->line;
    r.column = t->column;
    r.kind = t->kind;
    r.code = t->code;
    return r;
}

mif_rec mif_current() { return mif_rec_of(cur()); }

bool mif_at_char(int c) {
    const mif_token* t = cur();
    return t && t->kind == TOK_CHAR && t->code == c;
}

bool mif_at_keyword(int code) {
    const mif_token* t = cur();
    return t && t->kind == TOK_KEYWORD && t->code == code;
}

mif_str mif_rec_string(const mif_rec& r) {
    // Longer text is cut to MIF_TEXT_MAX without a message, so names that are compared after
    // passing through here differ only if they differ within that length.
    std::string_view v = r.text();
    if (v.size() > MIF_TEXT_MAX) v = v.substr(0, MIF_TEXT_MAX);
    return mif_str(v.data(), v.size());
}

void mif_error_at(const mif_rec& r, int code) { mif_report(r.line, r.column, code); }
void mif_error_here(int code) { mif_error_at(mif_current(), code); }

// ---------------------------------------------------------------------------
// mif_match, mif_skip_to, mif_statements
// ---------------------------------------------------------------------------

mif_match_result mif_match(std::string_view pattern, std::initializer_list<mif_arg> args) {
    mif_match_result res;
    // A pattern of more than 10 letters, or one with fewer arguments than letters, fails before
    // any token is consumed.
    if (pattern.size() > 10 || args.size() < pattern.size()) return res;
    mif_token* start = tok_mark();
    const mif_arg* arg = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i, ++arg) {
        const char letter = pattern[i];
        // Upper case letters are required, lower case ones optional. With "cNCL" and the tokens 5
        // = "on", the c finds no minus and takes nothing, then N, C and L take the three tokens.
        // Records are stored by pattern position, so the number is in recs[1] with or without a
        // minus, while count is 3 here.
        const bool required = letter == upper(letter);
        const mif_token* t = cur();
        if (letter_fits(t, upper(letter), *arg) && !is_eof(t)) {
            res.recs[i] = mif_rec_of(t);
            ++res.count;
            tok_advance();
            continue;
        }
        if (required) {
            // A match is all or nothing: tokens already taken are given back, so the caller can
            // try another pattern from the same place.
            tok_reset(start);
            return mif_match_result{};
        }
    }
    res.ok = true;
    return res;
}

bool mif_match_keywords(int first, int second) {
    const mif_token* t = cur();
    if (!letter_fits(t, 'K', mif_arg(first)) || is_eof(t)) return false;
    // The second keyword is checked by looking ahead, and the cursor moves only when both fit. On
    // failure nothing has to be rewound.
    const mif_token* n = t->next;
    if (!letter_fits(n, 'K', mif_arg(second)) || is_eof(n)) return false;
    tok_advance();
    tok_advance();
    return true;
}

mif_match_result mif_skip_to(std::string_view pattern, std::initializer_list<mif_arg> args) {
    if (pattern.empty()) return {};
    // The first letter serves as a cheap filter before the full match is tried. It is treated as
    // required even when written in lower case, and args must hold at least one entry for it.
    const char first = upper(pattern[0]);
    const mif_arg& a0 = *args.begin();
    while (!mif_fatal()) {
        const mif_token* t = cur();
        if (!t) return {};
        if (is_eof(t)) {
            // Running out of tokens is reported here, so callers that use this for recovery need
            // not report it again.
            mif_error_at(mif_rec_of(t), MIF_MSG_SOURCE_EOF);
            return {};
        }
        if (letter_fits(t, first, a0)) {
            mif_match_result m = mif_match(pattern, args);
            if (m.ok) return m;
        }
        // Reached when the token does not fit or the full match failed and rewound, so the search
        // resumes exactly one token further and cannot miss a match that starts inside a failed
        // one.
        tok_advance();
    }
    return {};
}

bool mif_skip_to_end(int block) {
    // Nesting is not tracked: the first End with this block's keyword stops the scan, and End
    // lines of inner blocks of other kinds are passed over. The cursor is then behind the pair.
    return mif_skip_to("KK", {g_kw.end, mif_block_keyword(block)}).ok;
}

mif_statement_result mif_statements(std::string_view pattern, std::initializer_list<int> keywords) {
    mif_statement_result res;
    const int base = MIF_SEV_ERROR + mif_block_base(g_block);
    const std::size_t n = std::min<std::size_t>({pattern.size(), keywords.size(), 10});
    const int* kws = keywords.begin();

    // Reports, steps back one token and skips past the block's End, so the caller can simply
    // return. A table is the exception: its cursor stays one token back, and its caller has
    // error_keyword and error_after_equals to tell how far the statement got.
    auto fail = [&](const mif_rec& where, int number) {
        mif_error_at(where, base + number);
        tok_back();
        if (g_block != MIF_BLOCK_TABLE) mif_skip_to_end(g_block);
        res.ok = false;
        return res;
    };

    for (;;) {
        std::size_t i = 0;
        for (; i < n; ++i)
            if (mif_at_keyword(kws[i])) break;
        if (i == n) break;
        const mif_rec keyword = mif_current();
        // Set before the checks so that a failure names the statement it happened in and which
        // side of the equals sign it was on.
        res.error_keyword = kws[i];
        res.error_after_equals = false;
        if (res.seen[i]) return fail(keyword, MIF_BLOCK_DUPLICATE);
        tok_advance();
        if (!mif_at_char('=')) return fail(mif_current(), MIF_BLOCK_EQUALS);
        res.error_after_equals = true;
        tok_advance();
        const mif_rec v = mif_current();
        if (upper(pattern[i]) == 'I') {
            if (v.kind != TOK_NUMBER) return fail(v, MIF_BLOCK_INTEGER);
            // Zero is refused because it stands for "no id" elsewhere: mif_group_block stores 0
            // for a group that has no Id statement.
            if (mif_number(v.text()) == 0) return fail(v, MIF_BLOCK_ILLEGAL_VALUE);
        } else {
            if (v.kind != TOK_LITERAL) return fail(v, MIF_BLOCK_LITERAL);
            // The length must be 1 to 256; a longer literal is an error here and is not shortened.
            if (v.text().empty() || v.text().size() > 256) return fail(v, MIF_BLOCK_ILLEGAL_VALUE);
        }
        tok_advance();
        res.seen[i] = true;
        res.value[i] = v;
    }
    // No statement is in progress any more, so a failure for a missing compulsory one is reported
    // with error_keyword 0.
    res.error_keyword = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (pattern[i] == upper(pattern[i]) && !res.seen[i]) return fail(mif_current(), MIF_BLOCK_REQUIRED);
    res.ok = true;
    return res;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The prefix picks the base: 0x means 16, another leading 0 means 8, otherwise 10. So 0x1F gives
// 31, 017 gives 15 and 17 gives 17; a lone 0 leaves the loop nothing to do and gives 0. T sets the
// width at which the value wraps: 4294967296 is 0 in 32 bits and itself in 64.
template <class T>
T parse_number(std::string_view text) {
    T base = 10;
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
        i = 1;
    }
    T v = 0;
    for (; i < text.size(); ++i) {
        int d = digit_value(text[i]);
        if (d < 0) continue;
        v = static_cast<T>(v * base + static_cast<T>(d));  // wraps, as the stored width does
    }
    return v;
}

}  // namespace

std::uint32_t mif_number(std::string_view text) { return parse_number<std::uint32_t>(text); }
std::uint64_t mif_number64(std::string_view text) { return parse_number<std::uint64_t>(text); }

// Tells whether the literal's value fits the type, which mif_number cannot do because it wraps
// silently. The sign is passed separately since it is a token of its own, and the text holds the
// magnitude only.
bool mif_number_fits(std::string_view text, bool minus, std::uint32_t type) {
    const bool decimal = !(text.size() >= 1 && text[0] == '0' && text.size() > 1);
    const unsigned base = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16
                          : decimal                                                              ? 10
                                                                                                 : 8;
    // The magnitude, or "too big for 64 bits".
    std::uint64_t v = 0;
    for (std::size_t i = base == 16 ? 2 : 0; i < text.size(); ++i) {
        const int d = digit_value(text[i]);
        if (d < 0) continue;
        // The test is made before multiplying, since afterwards the overflow would be lost. For
        // 18446744073709551616 the last digit is 6 and the limit is 1844674407370955160, but v is
        // already 1844674407370955161, so it is refused; with a last digit of 5 the limit is one
        // higher and the number passes.
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / base) return false;
        v = v * base + static_cast<std::uint64_t>(d);
    }
    const bool wide = type == MIF_DT_INTEGER64 || type == MIF_DT_COUNTER64;
    const bool is_signed = type == MIF_DT_INTEGER || type == MIF_DT_INTEGER64;
    const std::uint64_t width_max = wide ? UINT64_MAX : 0xFFFFFFFFull;
    const std::uint64_t signed_max = wide ? 0x7FFFFFFFFFFFFFFFull : 0x7FFFFFFFull;
    // The negative range reaches one further than the positive one: 2147483648 fits a 32-bit
    // signed type with a minus and not without. Unsigned types accept no minus at all.
    if (minus) return is_signed && v <= signed_max + 1;
    // Hexadecimal and octal literals are taken as bit patterns, so for a signed type they may use
    // the full width: 0xFFFFFFFF fits MIF_DT_INTEGER, while decimal 4294967295 does not.
    if (is_signed && decimal) return v <= signed_max;
    return v <= width_max;
}

// ---------------------------------------------------------------------------
// Class strings
// ---------------------------------------------------------------------------

void mif_check_class(std::string_view cls, std::uint32_t id, const mif_rec& where) {
    // The class is split at its first two bars. For DMTF|ComponentID|001 they are at 4 and 16,
    // giving the parts DMTF and ComponentID; what follows the second bar is not examined.
    const std::size_t bar1 = cls.find('|');
    const std::string_view first = cls.substr(0, bar1);
    std::string_view second;
    std::size_t bar2 = std::string_view::npos;
    if (bar1 != std::string_view::npos) {
        bar2 = cls.find('|', bar1 + 1);
        second = cls.substr(bar1 + 1, bar2 == std::string_view::npos ? std::string_view::npos
                                                                     : bar2 - bar1 - 1);
    }
    // Group 1 must identify the component, and both parts are compared as prefixes. Returning at
    // once keeps a wrong class here from being reported as ill-formed too.
    if (id == 1) {
        if (!first.starts_with("DMTF") || !second.starts_with("ComponentID")) {
            mif_error_at(where, MIF_MSG_COMPONENTID_CLASS_EXPECTED);
            return;
        }
    }
    if (first.empty() || bar1 == std::string_view::npos || second.empty() ||
        bar2 == std::string_view::npos)
        mif_error_at(where, MIF_MSG_CLASS_ILL_FORMED);
    // Templates all have id 0, so the class is what tells them apart. It is compared with every
    // group stored so far, templates or not; the caller adds the new group only afterwards, so it
    // cannot clash with itself.
    if (id == 0) {
        for (const auto& g : mif_the_model().groups)
            if (mif_view(g.class_string) == cls) {
                mif_error_at(where, MIF_MSG_TEMPLATE_CLASS_NOT_UNIQUE);
                break;
            }
    }
}

// ---------------------------------------------------------------------------
// Enumeration block
// ---------------------------------------------------------------------------

namespace {

struct type_word {
    const char* word;
    std::uint32_t type;
};

// Words for types an enumeration cannot have are listed as well, so that they get the "not
// implemented" message and only unknown words get "illegal value". Comparison is case-sensitive.
constexpr type_word k_enum_types[] = {
    {"Counter", 1}, {"Counter32", 1}, {"Counter64", 2}, {"Gauge", 3},
    {"Int", 5},     {"Integer", 5},   {"Octetstring", 7}, {"String", 8},
};

}  // namespace

// Called with the cursor behind Start Enumeration. A shared enumeration needs a name; for an
// inline one a name is accepted but not kept. The enumeration is built in a local and joins the
// model only after a good End, so an error leaves the model as it was.
void mif_enum_block(bool shared, int* out_index) {
    // Set first because every error path just returns; mif_commit reads a negative index as "no
    // enumeration".
    if (out_index) *out_index = -1;
    mif_set_block(MIF_BLOCK_ENUMERATION);
    mif_model& m = mif_the_model();
    const mif_statement_result st = mif_statements(shared ? "L" : "l", {g_kw.name});
    if (!st.ok) return;
    mif_enum e;
    e.shared = shared;
    if (shared) {
        e.name = mif_rec_string(st.value[0]);
        for (const auto& other : m.enums)
            if (other.shared && mif_view(other.name) == mif_view(e.name)) {
                mif_error_at(st.value[0], MIF_MSG_ENUM_CONFLICT);
                mif_skip_to_end(MIF_BLOCK_ENUMERATION);
                return;
            }
    }

    auto fail = [&](const mif_rec& where, int code) {
        mif_error_at(where, code);
        mif_skip_to_end(MIF_BLOCK_ENUMERATION);
    };

    if (mif_at_keyword(g_kw.type)) {
        tok_advance();
        if (!mif_at_char('=')) return fail(mif_current(), MIF_MSG_ENUM_EQUALS);
        tok_advance();
        const mif_rec w = mif_current();
        std::uint32_t type = 0;
        if (w.kind == TOK_IDENT)
            for (const auto& t : k_enum_types)
                if (w.text() == t.word) type = t.type;
        if (type == 0) return fail(w, MIF_MSG_ENUM_ILLEGAL_VALUE);
        if (type != MIF_DT_INTEGER) return fail(w, MIF_MSG_ENUM_NOT_IMPLEMENTED);
        tok_advance();
    }

    for (;;) {
        mif_match_result item = mif_match("cNCL", {'-', nullptr, '=', nullptr});
        if (!item.ok) break;
        std::uint32_t v = mif_number(item.recs[1].text());
        // A minus is applied in 32-bit two's complement, so -1 is stored as 4294967295, and the
        // two spellings in one enumeration count as a duplicate value.
        if (item.recs[0].token) v = 0u - v;
        for (const auto& it : e.items)
            if (it.value == v) return fail(item.recs[1], MIF_MSG_ENUM_CONFLICT);
        e.items.push_back(mif_enum_item{mif_rec_string(item.recs[3]), v});
    }

    if (mif_match("KK", {g_kw.end, g_kw.enumeration}).ok) {
        // End Enumeration has already been consumed, so this error must not skip: a skip would run
        // on to the end of some later enumeration.
        if (e.items.empty()) {
            mif_error_at(mif_current(), MIF_MSG_ENUM_EMPTY);
            return;
        }
        m.enums.push_back(std::move(e));
        if (out_index) *out_index = static_cast<int>(m.enums.size() - 1);
        return;
    }
    // Say what the broken item lacks.
    const mif_rec here = mif_current();
    // Looks into the broken item only to choose the message, then rewinds so that recovery starts
    // at the item itself. After 5 x the equals sign is missing, after 5 = 7 the literal, and with
    // no number at all the value.
    mif_token* mark = tok_mark();
    if (mif_at_char('-')) tok_advance();
    int code = MIF_MSG_ENUM_VALUE_EXPECTED;
    if (cur() && cur()->kind == TOK_NUMBER) {
        tok_advance();
        code = mif_at_char('=') ? MIF_MSG_ENUM_LITERAL : MIF_MSG_ENUM_EQUALS;
    }
    tok_reset(mark);
    fail(here, code);
}

// ---------------------------------------------------------------------------
// Path block
// ---------------------------------------------------------------------------

void mif_path_block() {
    mif_set_block(MIF_BLOCK_PATH);
    mif_model& m = mif_the_model();
    const mif_statement_result st = mif_statements("L", {g_kw.name});
    if (!st.ok) return;
    const mif_str name = mif_rec_string(st.value[0]);
    // The vector's size means "not found". A name seen before is no error: several blocks may
    // describe one path, each adding environments.
    std::size_t index = m.paths.size();
    for (std::size_t i = 0; i < m.paths.size(); ++i)
        if (mif_view(m.paths[i].name) == mif_view(name)) index = i;
    const bool is_new = index == m.paths.size();
    if (is_new) {
        m.paths.emplace_back();
        m.paths.back().name = name;
    }
    // Marks the environments this block filled, by number 1 to 8 with entry 0 unused, so that drop
    // takes back these and leaves those from earlier blocks with the same name.
    bool set_here[9] = {};

    auto drop = [&](const mif_rec& where, int code) {
        mif_error_at(where, code);
        if (is_new) {
            m.paths.pop_back();
        } else {
            for (int e = 1; e <= 8; ++e)
                if (set_here[e]) m.paths[index].env[e] = mif_path_env{};
        }
        mif_skip_to_end(MIF_BLOCK_PATH);
    };

    for (;;) {
        // Code 0 accepts any keyword, so one that is not an environment still matches and is
        // refused by the range check below with its own message, not as a malformed statement.
        mif_match_result kc = mif_match("KC", {0, '='});
        if (!kc.ok) break;
        const int env = kc.recs[0].code - MIF_KW_ENV_BASE;
        if (env < 1 || env > 8) return drop(kc.recs[0], MIF_MSG_PATH_ENVIRONMENT);
        mif_path_env& slot = m.paths[index].env[env];
        // The slot may have been filled by this block or by an earlier one of the same name;
        // either way the first setting stands.
        if (slot.kind != 0) return drop(kc.recs[0], MIF_MSG_PATH_CONFLICT);
        const mif_rec v = mif_current();
        if (v.kind == TOK_LITERAL) {
            if (v.text().empty()) return drop(v, MIF_MSG_PATH_ILLEGAL_VALUE);
            // Kind 1 carries a library name, kind 2 is the direct interface without one, and 0
            // means unset, which commit_paths passes over.
            slot.kind = 1;
            slot.library = mif_rec_string(v);
        } else if (v.kind == TOK_IDENT && v.text() == "Direct-interface") {
            slot.kind = 2;
        } else {
            return drop(v, MIF_MSG_PATH_VALUE_EXPECTED);
        }
        set_here[env] = true;
        tok_advance();
    }

    const mif_rec at_end = mif_current();
    if (mif_match("KK", {g_kw.end, g_kw.path}).ok) {
        bool any = false;
        for (int e = 1; e <= 8; ++e) any = any || set_here[e];
        // Only what this block set counts. An existing path keeps its earlier environments, and
        // only a record made for this block is removed.
        if (!any) {
            mif_error_at(at_end, MIF_MSG_PATH_INCOMPLETE);
            if (is_new) m.paths.pop_back();
        }
        return;
    }
    int code = MIF_MSG_PATH_STATEMENT;
    if (at_end.kind == TOK_IDENT) {
        // An identifier followed by an equals sign is blamed on the value side, one without it on
        // the missing sign.
        code = (at_end.token->next && at_end.token->next->kind == TOK_CHAR &&
                at_end.token->next->code == '=')
                   ? MIF_MSG_PATH_LITERAL
                   : MIF_MSG_PATH_EQUALS;
    } else if (at_end.kind == TOK_KEYWORD && at_end.code == g_kw.end) {
        code = MIF_MSG_PATH_END_EXPECTED;
    }
    mif_error_at(at_end, code);
    if (is_new) m.paths.pop_back();
    mif_skip_to_end(MIF_BLOCK_PATH);
}

// ---------------------------------------------------------------------------
// Group block and key statement
// ---------------------------------------------------------------------------

namespace {

// "Key" "=" number {"," number}. The cursor stands on "Key".
void key_statement(mif_group& g) {
    tok_advance();
    if (!mif_at_char('=')) {
        mif_error_here(MIF_MSG_KEY_EQUALS);
        mif_error_here(MIF_MSG_KEY_EQUALS_FATAL);
        return;
    }
    mif_vec<std::uint32_t> keys;
    bool bad = false;
    for (;;) {
        tok_advance();  // past "=" or ","
        const mif_rec n = mif_current();
        if (n.kind != TOK_NUMBER) {
            mif_error_at(n, MIF_MSG_KEY_ID_EXPECTED);
            mif_error_at(n, MIF_MSG_KEY_ID_EXPECTED_FATAL);
            return;
        }
        tok_advance();
        const std::uint32_t id = mif_number(n.text());
        if (!bad) {
            // One search finds both a duplicate and the insertion point, so the list 3, 1, 2 is
            // kept as 1, 2, 3. The order must hold: commit_rows looks keys up with binary_search.
            auto pos = std::lower_bound(keys.begin(), keys.end(), id);
            if (id == 0 || (pos != keys.end() && *pos == id)) {
                mif_error_at(n, MIF_MSG_KEY_DUPLICATE_ID);
                bad = true;  // the rest of the list is read but no keys are kept
            } else {
                keys.insert(pos, id);
            }
        }
        if (!mif_at_char(',')) break;
    }
    if (bad) return;
    // Checked only after the whole list is read, so the cursor is behind the statement. The first
    // key list stays and the group is not dropped.
    if (g.has_keys) {
        mif_error_here(MIF_MSG_GROUP_DUPLICATE);
        return;
    }
    g.has_keys = true;
    g.keys = std::move(keys);
}

}  // namespace

void mif_group_block() {
    mif_set_block(MIF_BLOCK_GROUP);
    mif_model& m = mif_the_model();
    const mif_statement_result st = mif_statements("LiL", {g_kw.cls, g_kw.id, g_kw.name});
    if (!st.ok) return;
    // A group without an Id statement is a template and gets id 0, which the commit never stores
    // as a group of its own.
    const std::uint32_t id = st.seen[1] ? mif_number(st.value[1].text()) : 0;
    if (id != 0 && mif_group_by_id(m, id)) {
        mif_error_at(st.value[1], MIF_MSG_GROUP_CONFLICT);
        mif_skip_to_end(MIF_BLOCK_GROUP);
        return;
    }
    mif_check_class(st.value[0].text(), id, st.value[0]);
    if (mif_fatal()) return;

    m.groups.emplace_back();
    const int gi = static_cast<int>(m.groups.size() - 1);
    {
        mif_group& g = m.groups.back();
        // Kept at full length, unlike the name, because mif_check_class compares later template
        // classes with the whole text.
        g.class_string = mif_str(st.value[0].text().data(), st.value[0].text().size());
        g.name = mif_rec_string(st.value[2]);
        g.id = id;
        // A group starts as its own template; commit_group takes a different index as the sign
        // that attributes may be shared with another group.
        g.tmpl = gi;
    }
    // Fetched by index at each use, since a reference held across nested blocks would dangle if
    // the vector grew.
    auto group = [&]() -> mif_group& { return m.groups[static_cast<std::size_t>(gi)]; };
    // Removes the group only while it is still the last one, so a failed block can never take
    // another group with it.
    auto drop = [&]() {
        if (m.groups.size() == static_cast<std::size_t>(gi) + 1) m.groups.pop_back();
    };

    for (;;) {
        if (mif_fatal()) return;
        if (mif_match_keywords(g_kw.start, g_kw.attribute)) {
            mif_attribute_block(gi);
            mif_set_block(MIF_BLOCK_GROUP);
            continue;
        }
        if (mif_at_keyword(g_kw.key)) {
            key_statement(group());
            continue;
        }
        const bool is_pragma = mif_at_keyword(g_kw.pragma);
        if (is_pragma || mif_at_keyword(g_kw.description)) {
            const mif_rec kw = mif_current();
            mif_group& g = group();
            bool& has = is_pragma ? g.has_pragma : g.has_description;
            if (has) {
                mif_error_at(kw, MIF_MSG_GROUP_DUPLICATE);
                mif_skip_to_end(MIF_BLOCK_GROUP);
                return drop();
            }
            tok_advance();
            if (!mif_at_char('=')) {
                mif_error_here(MIF_MSG_GROUP_EQUALS);
                mif_skip_to_end(MIF_BLOCK_GROUP);
                return drop();
            }
            tok_advance();
            if (mif_current().kind != TOK_LITERAL) {
                mif_error_here(MIF_MSG_GROUP_LITERAL);
                mif_skip_to_end(MIF_BLOCK_GROUP);
                return drop();
            }
            // Set only once the literal has been seen, so the flag never stands without its text.
            has = true;
            (is_pragma ? g.pragma : g.description) = mif_rec_string(mif_current());
            tok_advance();
            continue;
        }
        break;
    }

    const mif_rec at_end = mif_current();
    if (!mif_match_keywords(g_kw.end, g_kw.group)) {
        mif_error_at(at_end, at_end.kind == TOK_KEYWORD && at_end.code == g_kw.start ? MIF_MSG_GROUP_BLOCK_STATEMENT : MIF_MSG_GROUP_STATEMENT);
        mif_skip_to_end(MIF_BLOCK_GROUP);
        return drop();
    }
    const mif_group& g = group();
    if (g.attributes.empty()) {
        mif_error_at(at_end, MIF_MSG_GROUP_NO_ATTRIBUTES);
        return drop();
    }
    // Key ids can be checked only at the end, because a Key statement may come before the
    // Attribute blocks it refers to. From here on the End is consumed, so failures drop the group
    // without skipping.
    for (std::uint32_t k : g.keys)
        if (!mif_attribute_by_id(g, k)) {
            mif_error_at(at_end, MIF_MSG_KEY_UNKNOWN_ATTRIBUTE);
            return drop();
        }
    if (g.id == 0 && !g.has_keys) {
        mif_error_at(at_end, MIF_MSG_TEMPLATE_NOT_KEYED);
        return drop();
    }
}

// ---------------------------------------------------------------------------
// Component body and file
// ---------------------------------------------------------------------------

namespace {

void component_body() {
    mif_set_block(MIF_BLOCK_COMPONENT);
    mif_model& m = mif_the_model();
    const mif_statement_result st = mif_statements("L", {g_kw.name});
    if (!st.ok) return;
    // mif_commit refuses a model without this flag, so a component whose opening statements fail
    // is never written.
    m.has_name = true;
    m.name = mif_rec_string(st.value[0]);

    for (;;) {
        if (mif_fatal()) return;
        mif_set_block(MIF_BLOCK_COMPONENT);
        // A failed match rewinds, so each of these attempts sees the same Start token again.
        if (mif_match("KK", {g_kw.start, g_kw.enumeration}).ok) {
            mif_enum_block(true, nullptr);
            continue;
        }
        if (mif_match("KK", {g_kw.start, g_kw.path}).ok) {
            mif_path_block();
            continue;
        }
        if (mif_match("KK", {g_kw.start, g_kw.group}).ok) {
            mif_group_block();
            continue;
        }
        if (mif_match("KK", {g_kw.start, g_kw.table}).ok) {
            mif_table_block();
            continue;
        }
        if (mif_at_keyword(g_kw.description)) {
            const mif_rec kw = mif_current();
            int code = 0;
            if (m.has_description) {
                code = MIF_MSG_COMP_DUPLICATE;
            } else {
                tok_advance();
                if (!mif_at_char('=')) {
                    code = MIF_MSG_COMP_EQUALS;
                } else {
                    tok_advance();
                    if (mif_current().kind != TOK_LITERAL) code = MIF_MSG_COMP_LITERAL;
                }
            }
            if (code) {
                // A repeated description is reported at its keyword, the other mistakes at the
                // token where something else was expected.
                mif_error_at(code == MIF_MSG_COMP_DUPLICATE ? kw : mif_current(), code);
                mif_skip_to_end(MIF_BLOCK_COMPONENT);
                return;
            }
            m.has_description = true;
            m.description = mif_rec_string(mif_current());
            tok_advance();
            continue;
        }
        break;
    }

    const mif_rec at_end = mif_current();
    if (!mif_match("KK", {g_kw.end, g_kw.component}).ok) {
        mif_error_at(at_end, at_end.kind == TOK_KEYWORD && at_end.code == g_kw.start ? MIF_MSG_COMP_BLOCK_STATEMENT : MIF_MSG_COMP_STATEMENT);
        mif_skip_to_end(MIF_BLOCK_COMPONENT);
        return;
    }
    // At most one of these is reported, in this order: a component with nothing but templates is
    // told that it has no groups, not that a template is unused or that group 1 is missing.
    bool any_id = false, unused_template = false, has_one = false;
    for (const auto& g : m.groups) {
        if (g.id != 0) any_id = true;
        if (g.id == 1) has_one = true;
        if (g.id == 0 && !g.used_as_template) unused_template = true;
    }
    if (!any_id) mif_error_at(at_end, MIF_MSG_COMP_NO_GROUPS);
    else if (unused_template) mif_error_at(at_end, MIF_MSG_TEMPLATE_UNUSED);
    else if (!has_one) mif_error_at(at_end, MIF_MSG_NO_COMPONENTID_GROUP);
}

}  // namespace

int mif_parse() {
    mif_lookup_keywords();
    mif_set_block(MIF_BLOCK_NONE);
    if (!tok_first()) return mif_highest_severity();
    tok_reset(tok_first());
    tok_advance();  // off the sentinel, onto the first token of the file

    // All three letters are optional, so this cannot fail and a file without a language line
    // simply goes on.
    mif_match("kcl", {g_kw.language, '=', nullptr});
    // This position is kept in the model because mif_commit reports database faults there, when no
    // token is at hand.
    const mif_rec start = mif_current();
    mif_the_model().line = start.line;
    mif_the_model().column = start.column;
    if (mif_match("KK", {g_kw.start, g_kw.component}).ok) {
        component_body();
    } else {
        mif_set_block(MIF_BLOCK_COMPONENT);
        mif_error_at(start, MIF_MSG_COMPONENT_EXPECTED);
        mif_skip_to_end(MIF_BLOCK_COMPONENT);
    }
    if (mif_fatal()) return mif_highest_severity();
    // One stray token after End Component is tolerated; anything more is a
    // second component or garbage.
    step();
    const mif_token* t = cur();
    if (t && !is_eof(t)) mif_error_at(mif_rec_of(t), MIF_MSG_ONE_COMPONENT_ONLY);
    return mif_highest_severity();
}
