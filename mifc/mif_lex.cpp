// The MIF scanner and tokeniser.
//
// The scanner works on one current character at a time, with one character of
// look-back (mif_unread_char) for the ends of words, numbers and a lone "/".
// Line and column come from the reader; the line moves on only when a newline is
// consumed as white space, so every newline must reach the white-space handling
// (a literal broken by a newline hands it back rather than swallowing it).
//
// Raw token texts have no length limit: the scanner's buffer grows as needed, the
// list keeps texts whole, and only copies out of the list are limited to 508
// characters (tok_text, tok_string). A fixed raw buffer would have to cut or split
// a long word or literal, and either would silently change the MIF's meaning.
#include "mifc/mif_lex.h"

#include <cstring>

#include "mifc/mif_messages.h"
#include "mifc/mif_source.h"
#include "mifc/mif_token_list.h"
#include "servicelayer/sl_alloc.h"

namespace {

// ---- character classes ------------------------------------------------------

struct ClassMembers {
    int cls;
    const char* members;
};

// The member-string classes; classes 1 and 7 are ranges (see build_classes).
constexpr ClassMembers kClassMembers[] = {
    {2, "\"'?0123456789ABFNRTVX\\abfnrtvx"},
    {3, "0123456789ABCDEFabcdef"},
    {4, "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"},
    {5, "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"},
    {6, "\""},
    {8, "0123456789"},
    {9, "0123456789ABCDEFabcdef"},
    {11, "\f\n\r\t\v "},
    {0, nullptr},
};

constexpr std::uint16_t bit(int cls) { return static_cast<std::uint16_t>(1u << cls); }

struct ClassTable {
    std::uint16_t of[256];
    constexpr ClassTable() : of{} {
        for (int c = 0; c < 256; ++c) {
            bool printable = (c >= 32 && c <= 126) || c >= 160;
            if (printable) of[c] |= bit(1) | bit(7);
            if ((c >= 32 && c <= 126) || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v')
                of[c] |= bit(0);
        }
        for (const ClassMembers* m = kClassMembers; m->members; ++m) {
            for (const char* p = m->members; *p; ++p) of[static_cast<unsigned char>(*p)] |= bit(m->cls);
        }
    }
};
constexpr ClassTable kClasses{};

inline bool in(int c, int cls) {
    return c >= 0 && c < 256 && (kClasses.of[c] & bit(cls)) != 0;
}

inline int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// ---- scanner state -----------------------------------------------------------

constexpr int kCtrlZ = 26;

struct ScanState {
    char* text = nullptr;   // from sl_alloc; always has room for a terminator
    std::size_t cap = 0;
    std::size_t len = 0;
};

ScanState g_scan;

bool grow() {
    std::size_t cap = g_scan.cap ? g_scan.cap * 2 : 512;
    if (cap <= g_scan.cap) return false;
    auto* bigger = static_cast<char*>(sl_alloc(cap));
    if (!bigger) return false;
    if (g_scan.len) std::memcpy(bigger, g_scan.text, g_scan.len);
    sl_free(g_scan.text);
    g_scan.text = bigger;
    g_scan.cap = cap;
    return true;
}

// Appends one byte; false (after the fatal message) when memory is short.
inline bool append(int c) {
    if (g_scan.len + 1 >= g_scan.cap && !grow()) {
        mif_report(0, 0, MIF_MSG_FILE_ERROR);
        return false;
    }
    g_scan.text[g_scan.len++] = static_cast<char>(c);
    return true;
}

inline void report_here(int code) { mif_report(mif_source_line(), mif_source_column(), code); }

void finish(mif_raw_token* out, mif_raw_kind kind, int line, int column) {
    out->kind = kind;
    out->line = line;
    out->column = column;
    out->ch = 0;
    out->length = g_scan.len;
    if (g_scan.text) g_scan.text[g_scan.len] = '\0';
    out->text = g_scan.text ? g_scan.text : const_cast<char*>("");
}

// ---- words and numbers -----------------------------------------------------------

bool scan_word(int c) {
    if (!append(c)) return false;
    for (;;) {
        int d = mif_read_char();
        if (!in(d, 5)) {
            mif_unread_char();
            return true;
        }
        if (!append(d)) return false;
    }
}

// A leading "0" means octal, "0x" or "0X" hexadecimal, anything else decimal. The
// number ends at the first character that is not a digit of its base, so "09" is
// 0 then 9 and "12AB" is 12 then a word.
bool scan_number(int c) {
    int base = c == '0' ? 8 : 10;
    if (!append(c)) return false;
    for (;;) {
        int d = mif_read_char();
        if (g_scan.len == 1 && base == 8 && (d == 'x' || d == 'X')) {
            base = 16;
        } else if (!in(d, 9) || digit_value(d) >= base) {
            mif_unread_char();
            return true;
        }
        if (!append(d)) return false;
    }
}

// ---- literals -------------------------------------------------------------------

enum class Lit { ok, dropped, fatal };

// A numeric escape: up to `limit` digits of `base`. Reports and adds nothing on a
// missing or bad digit or a value that is no character.
bool numeric_escape(int base, int limit, int esc_line, int esc_column) {
    unsigned value = 0;
    int digits = 0;
    while (digits < limit) {
        int d = mif_read_char();
        if (!in(d, 3)) {
            mif_unread_char();
            break;
        }
        int v = digit_value(d);
        if (v >= base) {
            report_here(MIF_MSG_ESC_DIGIT);
            return true;
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(v);
        ++digits;
    }
    if (digits == 0) {
        report_here(MIF_MSG_ESC_MISSING);
        return true;
    }
    if (value >= 256) {
        mif_report(esc_line, esc_column, MIF_MSG_ESC_VALUE);
        return true;
    }
    return append(static_cast<int>(value));
}

// After a backslash. false only when memory ran out.
bool scan_escape() {
    int esc_line = mif_source_line();
    int esc_column = mif_source_column();
    int e = mif_read_char();
    // A digit 1 to 9 passes the escape check but means nothing by itself: it is
    // dropped and the character after it is taken as the escape character.
    while (e >= '1' && e <= '9') e = mif_read_char();
    switch (e) {
        case '"': case '\'': case '?': case '\\': return append(e);
        case 'a': case 'A': return append(7);
        case 'b': case 'B': return append(8);
        case 'f': case 'F': return append(12);
        case 'n': case 'N': return append(10);
        case 'r': case 'R': return append(13);
        case 't': case 'T': return append(9);
        case 'v': case 'V': return append(11);
        case 'x': case 'X': return numeric_escape(16, 5, esc_line, esc_column);
        case '0': {
            int f = mif_read_char();
            if (f == 'x' || f == 'X') return numeric_escape(16, 5, esc_line, esc_column);
            mif_unread_char();
            return numeric_escape(8, 7, esc_line, esc_column);
        }
        default:
            report_here(MIF_MSG_ESC_CHAR);
            // A newline or the end is not swallowed by the escape: the literal
            // still has to see it, or the line count would go wrong and the
            // literal would run on into the next line.
            if (e == '\n' || e == MIF_EOF_CHAR) mif_unread_char();
            return true;
    }
}

Lit scan_literal() {
    for (;;) {
        int d = mif_read_char();
        if (d == '"') return Lit::ok;
        if (d == '\\') {
            if (!scan_escape() || mif_fatal()) return Lit::fatal;
            continue;
        }
        if (d == '\n') {
            report_here(MIF_MSG_LITERAL_NEWLINE);
            return Lit::dropped;  // the newline stays current
        }
        if (d == MIF_EOF_CHAR) {
            report_here(MIF_MSG_LITERAL_EOF);
            return Lit::fatal;
        }
        if (in(d, 7)) {
            if (!append(d)) return Lit::fatal;
            continue;
        }
        report_here(MIF_MSG_LITERAL_CHAR);
    }
}

// In a // comment: skips to the end of the line. Returns the newline or the end
// of the source, not consumed.
int skip_comment() {
    for (;;) {
        int d = mif_read_char();
        if (d == '\n' || d == MIF_EOF_CHAR) return d;
        if (!in(d, 1)) report_here(MIF_MSG_COMMENT_CHAR);
    }
}

}  // namespace

bool mif_char_class(int c, int cls) {
    if (cls < 0 || cls > 11 || cls == 10) return false;
    return in(c, cls);
}

int mif_scan_token(mif_raw_token* out) {
    g_scan.len = 0;
    if (mif_fatal()) return 1;
    int c = mif_read_char();
    for (;;) {
        // White space, the hot path: no position is needed until a token starts.
        while (in(c, 11)) {
            if (c == '\n') mif_source_newline();
            c = mif_read_char();
        }
        int line = mif_source_line();
        int column = mif_source_column();
        if (c == MIF_EOF_CHAR || c == kCtrlZ) {
            finish(out, MIF_RAW_EOF, line, column);
            return 0;
        }
        if (c == '/') {
            int d = mif_read_char();
            if (d == '/') {
                c = skip_comment();
                continue;
            }
            mif_unread_char();
            finish(out, MIF_RAW_CHAR, line, column);
            out->ch = '/';
            return 0;
        }
        if (in(c, 4)) {
            if (!scan_word(c)) return 1;
            finish(out, MIF_RAW_WORD, line, column);
            return 0;
        }
        if (in(c, 6)) {
            Lit r = scan_literal();
            if (r == Lit::fatal) return 1;
            if (r == Lit::ok) {
                finish(out, MIF_RAW_LITERAL, line, column);
                return 0;
            }
            g_scan.len = 0;
            c = '\n';  // the newline that broke the literal is still to be consumed
            continue;
        }
        if (in(c, 8)) {
            if (!scan_number(c)) return 1;
            finish(out, MIF_RAW_NUMBER, line, column);
            return 0;
        }
        if (in(c, 0)) {
            finish(out, MIF_RAW_CHAR, line, column);
            out->ch = c;
            return 0;
        }
        report_here(MIF_MSG_SOURCE_CHAR);
        c = mif_read_char();
    }
}

int mif_next_token(mif_raw_token* out, mif_tok_kind* kind, int* code) {
    if (mif_scan_token(out) != 0) return 1;
    *code = 0;
    switch (out->kind) {
        case MIF_RAW_CHAR: *kind = TOK_CHAR; *code = out->ch; break;
        case MIF_RAW_WORD: {
            int kw = mif_keyword_code_n(out->text, out->length);
            *kind = kw ? TOK_KEYWORD : TOK_IDENT;
            *code = kw;
            break;
        }
        case MIF_RAW_LITERAL: *kind = TOK_LITERAL; break;
        case MIF_RAW_NUMBER: *kind = TOK_NUMBER; break;
        case MIF_RAW_EOF: *kind = TOK_EOF; break;
    }
    return 0;
}

int mif_tokenize() {
    if (!tok_list_begin()) {
        mif_report(0, 0, MIF_MSG_FILE_ERROR);
        return mif_highest_severity();
    }
    mif_raw_token raw{};
    for (;;) {
        mif_tok_kind kind = TOK_EOF;
        int code = 0;
        if (mif_next_token(&raw, &kind, &code) != 0) break;
        mif_token* last = tok_list_last();
        bool ok = (kind == TOK_LITERAL && last && last->kind == TOK_LITERAL)
                      ? tok_list_join(raw.text, raw.length)
                      : tok_list_append(kind, code, raw.line, raw.column, raw.text, raw.length) != nullptr;
        if (!ok) {
            mif_report(0, 0, MIF_MSG_FILE_ERROR);
            break;
        }
        if (kind == TOK_EOF) break;
    }
    tok_list_rewind();
    return mif_highest_severity();
}

void mif_lex_reset() {
    tok_list_release();
    sl_free(g_scan.text);
    g_scan = ScanState{};
}

std::size_t mif_lex_arena_bytes() { return tok_list_bytes(); }
