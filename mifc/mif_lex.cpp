// The MIF scanner and tokeniser.
//
// The scanner works on one current character at a time, with one character of
// look-back (mif_unread_char) for the ends of words, numbers and a lone "/".
// Line and column come from the reader; the line moves on only when a newline is
// consumed as white space, so every newline must reach the white-space handling
// (a literal broken by a newline hands it back rather than swallowing it).
//
// Plain stretches (white space, word and number characters, literal text without
// escapes, comment text) are taken a run at a time straight from the reader's
// block (mif_source_ahead); the character-at-a-time path above handles the rest:
// carriage returns, block changes, escapes, the end. Both paths give the same
// tokens, positions and messages. A token's text stays a view of the block while
// it lies in one run; the first character that comes any other way moves it into
// the scanner's buffer, before the reader can load another block over the view.
//
// mif_tokenize goes further: the common tokens (short words, numbers and plain
// literals, single characters) it scans and appends to the list in one loop over
// the loaded block (fast_run), and calls the scanner only for the rest.
//
// Raw token texts have no length limit: the scanner's buffer grows as needed, the
// list keeps texts whole, and only copies out of the list are limited to 508
// characters (tok_text, tok_string). A fixed raw buffer would have to cut or split
// a long word or literal, and either would silently change the MIF's meaning.
#include "mifc/mif_lex.h"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mifc/mif_messages.h"
#include "mifc/mif_source.h"
#include "mifc/mif_token_list.h"
#include "base/sl_alloc.h"

namespace {

// ---- character classes ------------------------------------------------------

struct ClassMembers {
    int cls;
    const char* members;
};

// The member-string classes; classes 1 and 7 are ranges (see ClassTable).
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

// Two more bits for the runs: literal text that needs no second look (class 7
// without the quote and the backslash), and the octal digits.
constexpr int kPlainText = 12;
constexpr int kOctal = 13;
// And what may go on with a number of one digit: after "0", an octal digit, an "x"
// or "X"; after another digit, a decimal digit; after either, a carriage return
// (returns vanish, so more digits may follow it).
constexpr int kOctalGoesOn = 14;
constexpr int kDecimalGoesOn = 15;

constexpr std::uint16_t bit(int cls) { return static_cast<std::uint16_t>(1u << cls); }

// What a character starts in scanner state 0.
enum Start : std::uint8_t { kOther, kWhite, kSlash, kWord, kQuote, kNumber, kChar, kEnd };

struct ClassTable {
    std::uint16_t of[256];
    Start start[256];
    constexpr ClassTable() : of{}, start{} {
        for (int c = 0; c < 256; ++c) {
            bool printable = (c >= 32 && c <= 126) || c >= 160;
            if (printable) of[c] |= bit(1) | bit(7);
            if ((c >= 32 && c <= 126) || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v')
                of[c] |= bit(0);
            if (printable && c != '"' && c != '\\') of[c] |= bit(kPlainText);
            if (c >= '0' && c <= '7') of[c] |= bit(kOctal);
            if ((c >= '0' && c <= '7') || c == 'x' || c == 'X' || c == '\r') of[c] |= bit(kOctalGoesOn);
            if ((c >= '0' && c <= '9') || c == '\r') of[c] |= bit(kDecimalGoesOn);
        }
        for (const ClassMembers* m = kClassMembers; m->members; ++m) {
            for (const char* p = m->members; *p; ++p) of[static_cast<unsigned char>(*p)] |= bit(m->cls);
        }
        // In the order the scanner tries them.
        for (int c = 0; c < 256; ++c) {
            std::uint16_t k = of[c];
            start[c] = (k & bit(11))  ? kWhite
                       : c == 26      ? kEnd
                       : c == '/'     ? kSlash
                       : (k & bit(4)) ? kWord
                       : (k & bit(6)) ? kQuote
                       : (k & bit(8)) ? kNumber
                       : (k & bit(0)) ? kChar
                                      : kOther;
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

// The end of the run of bytes in `mask` from p on (at most `to`).
inline const std::uint8_t* run_end(const std::uint8_t* p, const std::uint8_t* to, std::uint16_t mask) {
    while (p < to && (kClasses.of[*p] & mask)) ++p;
    return p;
}

// ---- runs, 16 bytes at a time -----------------------------------------------------
//
// Runs are short and of every length, so a byte loop mispredicts its own end
// almost every time. With SSE2 (always there on x86-64) a run end inside 16 bytes
// costs one compare and no guess; elsewhere the byte loops do it all.
#if defined(__SSE2__)

using v16 = __m128i;

inline v16 splat(char c) { return _mm_set1_epi8(c); }
// Bytes in [lo, hi]; both in 0..127, so a signed compare is right (bytes of 128
// and more are negative and fall outside).
inline v16 within(v16 v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, splat(static_cast<char>(lo - 1))),
                         _mm_cmpgt_epi8(splat(static_cast<char>(hi + 1)), v));
}
inline unsigned bits(v16 v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

// Class 5: "-", digits, letters, "_".
inline unsigned word_bits(v16 v) {
    v16 letter = within(_mm_or_si128(v, splat(0x20)), 'a', 'z');
    v16 other = _mm_or_si128(_mm_cmpeq_epi8(v, splat('-')), _mm_cmpeq_epi8(v, splat('_')));
    return bits(_mm_or_si128(_mm_or_si128(letter, within(v, '0', '9')), other));
}

// Literal text that needs no second look: 32 to 126 and 160 to 255, without the
// quote and the backslash.
inline unsigned plain_text_bits(v16 v) {
    v16 low = within(v, ' ', '~');
    v16 high = _mm_cmpgt_epi8(_mm_xor_si128(v, splat(static_cast<char>(0x80))), splat(31));
    v16 stop = _mm_or_si128(_mm_cmpeq_epi8(v, splat('"')), _mm_cmpeq_epi8(v, splat('\\')));
    return bits(_mm_andnot_si128(stop, _mm_or_si128(low, high)));
}

template <unsigned (*Members)(v16)>
inline const std::uint8_t* wide_run_end(const std::uint8_t* p, const std::uint8_t* to, std::uint16_t mask) {
    while (to - p >= 16) {
        unsigned out = ~Members(_mm_loadu_si128(reinterpret_cast<const v16*>(p))) & 0xFFFFu;
        if (out) return p + __builtin_ctz(out);
        p += 16;
    }
    return run_end(p, to, mask);
}

inline const std::uint8_t* word_end(const std::uint8_t* p, const std::uint8_t* to) {
    return wide_run_end<word_bits>(p, to, bit(5));
}
inline const std::uint8_t* plain_text_end(const std::uint8_t* p, const std::uint8_t* to) {
    return wide_run_end<plain_text_bits>(p, to, bit(kPlainText));
}

#else

inline const std::uint8_t* word_end(const std::uint8_t* p, const std::uint8_t* to) {
    return run_end(p, to, bit(5));
}
inline const std::uint8_t* plain_text_end(const std::uint8_t* p, const std::uint8_t* to) {
    return run_end(p, to, bit(kPlainText));
}

#endif

// White space from p on (at most to), counting lines and columns as the reader
// and the white-space state would: a newline moves to the next line at column 0,
// a carriage return counts nothing, anything else one column. (Both counts stop
// at INT_MAX; clamping once at the end gives the same as clamping every step.)
inline const std::uint8_t* white_end(const std::uint8_t* p, const std::uint8_t* to, int* line, int* column) {
    long long l = *line, c = *column;
    for (; p < to && (kClasses.of[*p] & bit(11)); ++p) {
        if (*p == '\n') {
            ++l;
            c = 0;
        } else {
            c += *p != '\r';
        }
    }
    *line = l > INT_MAX ? INT_MAX : static_cast<int>(l);
    *column = c > INT_MAX ? INT_MAX : static_cast<int>(c);
    return p;
}

inline int add_columns(int column, long long n) {
    long long c = column + n;
    return c > INT_MAX ? INT_MAX : static_cast<int>(c);
}

// Consumes the run [p, q), none of it a newline or a carriage return.
inline void take_run(const std::uint8_t* p, const std::uint8_t* q) {
    mif_source_advance(q, mif_source_line(), add_columns(mif_source_column(), q - p));
}

// A token ended before a plain byte that the run saw but did not take. The
// character path would have read that byte and stepped back over it, which
// changes the column only when it is stuck at its limit.
inline void end_before_next() {
    if (g_mif_cursor.column == INT_MAX) --g_mif_cursor.column;
}

// ---- scanner state -----------------------------------------------------------

constexpr int kCtrlZ = 26;

struct ScanState {
    char* text = nullptr;   // from sl_alloc; always has room for a terminator
    std::size_t cap = 0;
    std::size_t len = 0;
    // The token's text while it is a view of the loaded block (not buffered).
    const std::uint8_t* view = nullptr;
    std::size_t view_len = 0;
    bool buffered = false;
};

ScanState g_scan;

// The scanned token (the public raw token copies its text into the buffer).
struct Scanned {
    mif_raw_kind kind;
    int line, column, ch;
    const char* text;
    std::size_t length;
};

void reset_text() {
    g_scan.len = 0;
    g_scan.view = nullptr;
    g_scan.view_len = 0;
    g_scan.buffered = false;
}

// Room for `more` bytes and a terminator.
bool reserve(std::size_t more) {
    if (more < g_scan.cap && g_scan.len < g_scan.cap - more) return true;
    std::size_t cap = g_scan.cap ? g_scan.cap : 512;
    while (more >= cap || g_scan.len >= cap - more) {
        if (cap > SIZE_MAX / 2) return false;
        cap *= 2;
    }
    auto* bigger = static_cast<char*>(sl_alloc(cap));
    if (!bigger) return false;
    if (g_scan.len) std::memcpy(bigger, g_scan.text, g_scan.len);
    sl_free(g_scan.text);
    g_scan.text = bigger;
    g_scan.cap = cap;
    return true;
}

bool out_of_memory() {
    mif_report(0, 0, MIF_MSG_FILE_ERROR);
    return false;
}

// Moves a view into the buffer (before any read that might load another block).
// false (after the fatal message) when memory is short.
bool to_buffer() {
    if (g_scan.buffered) return true;
    g_scan.buffered = true;
    if (g_scan.view_len == 0) return true;
    if (!reserve(g_scan.view_len)) return out_of_memory();
    std::memcpy(g_scan.text + g_scan.len, g_scan.view, g_scan.view_len);
    g_scan.len += g_scan.view_len;
    g_scan.view = nullptr;
    g_scan.view_len = 0;
    return true;
}

// Appends one byte; false (after the fatal message) when memory is short.
inline bool append(int c) {
    if (!to_buffer()) return false;
    if (g_scan.len + 1 >= g_scan.cap && !reserve(1)) return out_of_memory();
    g_scan.text[g_scan.len++] = static_cast<char>(c);
    return true;
}

// Appends the run [p, q) of the loaded block: it extends the view while the
// text is one, so a token that lies in one run is never copied here.
inline bool append_run(const std::uint8_t* p, const std::uint8_t* q) {
    std::size_t n = static_cast<std::size_t>(q - p);
    if (n == 0) return true;
    if (!g_scan.buffered) {
        if (!g_scan.view) {
            g_scan.view = p;
            g_scan.view_len = n;
            return true;
        }
        if (g_scan.view + g_scan.view_len == p) {
            g_scan.view_len += n;
            return true;
        }
        if (!to_buffer()) return false;
    }
    if (!reserve(n)) return out_of_memory();
    std::memcpy(g_scan.text + g_scan.len, p, n);
    g_scan.len += n;
    return true;
}

// The first character of a word or number, just read.
inline bool start_text(int c) {
    const std::uint8_t* here = mif_source_here();
    if (here && !g_scan.buffered && !g_scan.view) {
        g_scan.view = here;
        g_scan.view_len = 1;
        return true;
    }
    return append(c);
}

inline void finish_view(Scanned* out, mif_raw_kind kind, int line, int column, const std::uint8_t* from,
                        const std::uint8_t* to, int ch) {
    out->kind = kind;
    out->line = line;
    out->column = column;
    out->ch = ch;
    out->text = reinterpret_cast<const char*>(from);
    out->length = static_cast<std::size_t>(to - from);
}

inline void report_here(int code) { mif_report(mif_source_line(), mif_source_column(), code); }

void finish(Scanned* out, mif_raw_kind kind, int line, int column, int ch = 0) {
    out->kind = kind;
    out->line = line;
    out->column = column;
    out->ch = ch;
    if (g_scan.buffered) {
        out->text = g_scan.text ? g_scan.text : "";
        out->length = g_scan.len;
    } else {
        out->text = g_scan.view ? reinterpret_cast<const char*>(g_scan.view) : "";
        out->length = g_scan.view_len;
    }
}

// ---- white space and comments -----------------------------------------------------

// From the white-space character `c` (consumed) on: returns the first character
// that is no white space, consumed (or the end of the source).
int skip_white(int c) {
    for (;;) {
        if (c == '\n') mif_source_newline();
        const std::uint8_t* to;
        const std::uint8_t* p = mif_source_ahead(&to);
        if (p) {
            int line = mif_source_line();
            int column = mif_source_column();
            const std::uint8_t* q = white_end(p, to, &line, &column);
            if (q < to) {
                mif_source_advance(q + 1, line, column < INT_MAX ? column + 1 : column);
                return *q;
            }
            mif_source_advance(to, line, column);
        }
        c = mif_read_char();
        if (!in(c, 11)) return c;
    }
}

// In a // comment: skips to the end of the line. Returns the newline or the end
// of the source, consumed (the newline is handled as white space).
int skip_comment() {
    for (;;) {
        const std::uint8_t* to;
        if (const std::uint8_t* p = mif_source_ahead(&to)) take_run(p, run_end(p, to, bit(1)));
        int d = mif_read_char();
        if (d == '\n' || d == MIF_EOF_CHAR) return d;
        if (!in(d, 1)) report_here(MIF_MSG_COMMENT_CHAR);
    }
}

// ---- words and numbers -----------------------------------------------------------

// Takes the run of `mask` bytes ahead into the text. true when the token ends
// there, before a plain byte of the block that is not in the run.
inline bool run_into_text(std::uint16_t mask, bool* ok) {
    const std::uint8_t* to;
    const std::uint8_t* p = mif_source_ahead(&to);
    *ok = true;
    if (!p) return false;
    const std::uint8_t* q = run_end(p, to, mask);
    if (!append_run(p, q)) {
        *ok = false;
        return false;
    }
    take_run(p, q);
    if (q < to && *q != '\r') {
        end_before_next();
        return true;
    }
    return false;
}

bool scan_word(int c) {
    if (!start_text(c)) return false;
    for (;;) {
        bool ok;
        if (run_into_text(bit(5), &ok)) return true;
        if (!ok || !to_buffer()) return false;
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
    if (!start_text(c)) return false;
    if (base == 8) {
        const std::uint8_t* to;
        const std::uint8_t* p = mif_source_ahead(&to);
        if (p && (*p == 'x' || *p == 'X')) {
            if (!append_run(p, p + 1)) return false;
            take_run(p, p + 1);
            base = 16;
        } else if (!p || *p == '\r') {
            if (!to_buffer()) return false;
            int d = mif_read_char();
            if (d == 'x' || d == 'X') {
                if (!append(d)) return false;
                base = 16;
            } else {
                mif_unread_char();
            }
        }
    }
    const std::uint16_t digits = base == 8 ? bit(kOctal) : base == 10 ? bit(8) : bit(9);
    for (;;) {
        bool ok;
        if (run_into_text(digits, &ok)) return true;
        if (!ok || !to_buffer()) return false;
        int d = mif_read_char();
        if (!in(d, 9) || digit_value(d) >= base) {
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

// After a backslash (the text is in the buffer by then). false only when memory
// ran out.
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

// After the opening quote.
Lit scan_literal() {
    for (;;) {
        const std::uint8_t* to;
        if (const std::uint8_t* p = mif_source_ahead(&to)) {
            const std::uint8_t* q = plain_text_end(p, to);
            if (!append_run(p, q)) return Lit::fatal;
            if (q < to && *q == '"') {
                take_run(p, q + 1);
                return Lit::ok;
            }
            take_run(p, q);
        }
        if (!to_buffer()) return Lit::fatal;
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

// ---- one token -----------------------------------------------------------------

// Scans one raw token. 0, or non-zero when a fatal message ended the scan.
int scan(Scanned* out) {
    reset_text();
    if (mif_fatal()) return 1;
    int c = mif_read_char();
    for (;;) {
        if (in(c, 11)) c = skip_white(c);
        int line = mif_source_line();
        int column = mif_source_column();
        if (c == MIF_EOF_CHAR) {
            finish(out, MIF_RAW_EOF, line, column);
            return 0;
        }
        switch (kClasses.start[c]) {
            case kEnd:
                finish(out, MIF_RAW_EOF, line, column);
                return 0;
            case kSlash: {
                int d = mif_read_char();
                if (d == '/') {
                    c = skip_comment();
                    continue;
                }
                mif_unread_char();
                finish(out, MIF_RAW_CHAR, line, column, '/');
                return 0;
            }
            case kWord:
                if (!scan_word(c)) return 1;
                finish(out, MIF_RAW_WORD, line, column);
                return 0;
            case kQuote: {
                Lit r = scan_literal();
                if (r == Lit::fatal) return 1;
                if (r == Lit::ok) {
                    finish(out, MIF_RAW_LITERAL, line, column);
                    return 0;
                }
                reset_text();
                c = '\n';  // the newline that broke the literal is still to be consumed
                continue;
            }
            case kNumber:
                if (!scan_number(c)) return 1;
                finish(out, MIF_RAW_NUMBER, line, column);
                return 0;
            case kChar:
            case kWhite:  // not after skip_white
                finish(out, MIF_RAW_CHAR, line, column, c);
                return 0;
            case kOther:
                break;
        }
        report_here(MIF_MSG_SOURCE_CHAR);
        c = mif_read_char();
    }
}

// ---- the common token, in one go -------------------------------------------------

// White space and then a whole word, number, plain literal or one-character token
// inside the loaded block: the position is kept in locals and stored once. false
// when the token is anything else (a comment, an escape, a carriage return or the
// block's end in it): the white space before it is then consumed and the general
// scan takes the token from its first character.
bool scan_plain(Scanned* out) {
    mif_source_cursor& s = g_mif_cursor;
    const long long next = s.pos + 1;
    if (next < s.first || next >= s.end) return false;
    const std::uint8_t* const base = s.block - s.first;  // base + position = its byte
    const std::uint8_t* p = base + next;
    const std::uint8_t* const to = s.block + (s.end - s.first);
    int line = s.line;
    int column = s.column;
    p = white_end(p, to, &line, &column);
    s.line = line;
    s.column = column;
    s.pos = (p - base) - 1;
    if (p == to) return false;
    const int first_column = column < INT_MAX ? column + 1 : column;
    const std::uint8_t* text = p;  // the token's text is [text, q)
    const std::uint8_t* q;         // the first byte after the token
    mif_raw_kind kind;
    int ch = 0;
    switch (kClasses.start[*p]) {
        case kWord:
            kind = MIF_RAW_WORD;
            q = word_end(p + 1, to);
            if (q == to || *q == '\r') return false;
            break;
        case kNumber:
            kind = MIF_RAW_NUMBER;
            if (*p != '0') {
                q = run_end(p + 1, to, bit(8));
            } else if (p + 1 == to || p[1] == '\r') {
                return false;
            } else if (p[1] == 'x' || p[1] == 'X') {
                q = run_end(p + 2, to, bit(9));
            } else {
                q = run_end(p + 1, to, bit(kOctal));
            }
            if (q == to || *q == '\r') return false;
            break;
        case kQuote: {
            kind = MIF_RAW_LITERAL;
            text = p + 1;
            const std::uint8_t* close = plain_text_end(text, to);
            if (close == to || *close != '"') return false;
            q = close;
            // The closing quote is consumed as well.
            s.pos = (close - base);
            s.column = add_columns(first_column, close - p);
            finish_view(out, kind, line, first_column, text, q, 0);
            return true;
        }
        case kChar:
            kind = MIF_RAW_CHAR;
            ch = *p;
            text = q = p + 1;
            s.pos = (p - base);
            s.column = first_column;
            finish_view(out, kind, line, first_column, text, q, ch);
            return true;
        default:
            return false;
    }
    // A word or a number, ended before the plain byte at q.
    s.pos = (q - base) - 1;
    s.column = add_columns(first_column, q - p - 1);
    end_before_next();
    finish_view(out, kind, line, first_column, text, q, ch);
    return true;
}

// ---- appending what was scanned ------------------------------------------------

// Appends one scanned token; a literal right after a literal joins it. false
// when memory is short.
bool append_scanned(const Scanned& s) {
    switch (s.kind) {
        case MIF_RAW_WORD:
            return tok_list_append_word(s.line, s.column, s.text, s.length) != nullptr;
        case MIF_RAW_CHAR:
            return tok_list_append(TOK_CHAR, s.ch, s.line, s.column, nullptr, 0) != nullptr;
        case MIF_RAW_LITERAL:
            if (tok_list_last()->kind == TOK_LITERAL) return tok_list_join(s.text, s.length);
            return tok_list_append(TOK_LITERAL, 0, s.line, s.column, s.text, s.length) != nullptr;
        case MIF_RAW_NUMBER:
            return tok_list_append(TOK_NUMBER, 0, s.line, s.column, s.text, s.length) != nullptr;
        case MIF_RAW_EOF:
            return tok_list_append(TOK_EOF, 0, s.line, s.column, nullptr, 0) != nullptr;
    }
    return false;
}

// ---- the fast path: whole tokens from the loaded block into the list -------------
//
// Most of a MIF is short words, numbers, plain literals and single characters
// between spaces and line ends. fast_run takes as many of those as lie wholly in
// the loaded block and appends them to the list straight away, with the position
// and the list's tail in locals. Lines and columns come from a line base: the
// column of the byte at offset i of the block is i - base + 1, and a newline at
// offset x makes the base x + 1, so nothing is counted per character. It hands
// back to the general scan, before the token it cannot take (the white space
// before it consumed), at a comment, an escape, a carriage return in the way, an
// odd character or the block's end. It reports nothing, so it makes the same
// list as the general scan would.

enum class Fast { handed_back, no_memory };

// Far enough from INT_MAX that no count within one block reaches it (the general
// scan clamps its counts there; the fast path never gets so far).
constexpr int kFastLimit = INT_MAX - 4 * static_cast<int>(MIF_SOURCE_BLOCK);

#if defined(__SSE2__)

inline v16 load16(const void* p) { return _mm_loadu_si128(static_cast<const v16*>(p)); }
inline void store16(void* p, v16 v) { _mm_storeu_si128(static_cast<v16*>(p), v); }

// Class 11: "\t" to "\r", and the space.
inline unsigned white_bits(v16 v) {
    return bits(_mm_or_si128(within(v, '\t', '\r'), _mm_cmpeq_epi8(v, splat(' '))));
}

// A word's spelling as the list keeps it: upper-case letters to lower case, then
// a lower-case first letter to upper case.
inline v16 normalised16(v16 v) {
    v = _mm_or_si128(v, _mm_and_si128(within(v, 'A', 'Z'), splat(0x20)));
    v16 first = _mm_and_si128(within(v, 'a', 'z'), _mm_cvtsi32_si128(0x20));
    return _mm_xor_si128(v, first);
}

constexpr std::size_t kRecord = sizeof(mif_token);

// Bytes of a record with n bytes of text and the terminator behind it.
constexpr std::size_t record_size(std::size_t n) { return (kRecord + n + 1 + 7) & ~std::size_t{7}; }

// Appends a number or literal of n bytes at `from` (readable up to `to`). A
// short text is copied 16 bytes at a time (its record is added with room for
// that); a longer one, or one too near the block's end, goes the general way.
// false when memory is short.
inline bool append_text(tok_writer& w, mif_tok_kind kind, int line, int column, const std::uint8_t* from,
                        const std::uint8_t* to, std::size_t n) {
    if (n < 32 && to - from >= 32) {
        mif_token* t = tok_writer_add(w, record_size(n), kRecord + 32, kind, 0, line, column);
        if (!t) return false;
        auto* dst = reinterpret_cast<char*>(t + 1);
        store16(dst, load16(from));
        store16(dst + 16, load16(from + 16));
        dst[n] = '\0';
        t->length = static_cast<std::uint32_t>(n);
        return true;
    }
    tok_writer_close(w);
    mif_token* t = tok_list_append(kind, 0, line, column, reinterpret_cast<const char*>(from), n);
    w = tok_writer_open();
    return t != nullptr;
}

// Appends the word of n bytes at `from` (readable up to `to`), normalised, as a
// keyword or an identifier. A short word is normalised, stored and matched
// against the one keyword it can be 16 bytes at a time. false when memory is short.
inline bool append_word(tok_writer& w, int line, int column, const std::uint8_t* from, const std::uint8_t* to,
                        std::size_t n) {
    if (n < 16 && to - from >= 16) {
        mif_token* t = tok_writer_add(w, record_size(n), kRecord + 16, TOK_IDENT, 0, line, column);
        if (!t) return false;
        auto* dst = reinterpret_cast<char*>(t + 1);
        const v16 word = normalised16(load16(from));
        store16(dst, word);
        dst[n] = '\0';
        t->length = static_cast<std::uint32_t>(n);
        // It is the keyword of its slot when the lengths agree and so do the
        // first n bytes. The last letter is lowered from the source rather than
        // read back from the text just stored (a byte out of a 16-byte store can
        // stall); that is wrong only for a one-letter word, and no keyword is
        // that short. Keywords and identifiers alternate with no pattern a
        // branch could learn, so the kind and code are computed, not chosen.
        const unsigned head = static_cast<unsigned>(_mm_cvtsi128_si32(word));
        unsigned last = from[n - 1];
        last |= static_cast<unsigned>(last - 'A' < 26u) << 5;
        const tok_keyword_slot& kw =
            tok_keywords.slot[tok_keyword_slot_of(head & 0xFF, (head >> 8) & 0xFF, last & 0xFF, n)];
        const unsigned same = bits(_mm_cmpeq_epi8(word, load16(kw.word)));
        const unsigned want = (1u << n) - 1;
        const int hit = static_cast<int>((kw.length == n) & ((same & want) == want));
        static_assert(TOK_KEYWORD == TOK_IDENT + 1);
        t->kind = static_cast<mif_tok_kind>(TOK_IDENT + hit);
        t->code = kw.code & -hit;
        return true;
    }
    tok_writer_close(w);
    mif_token* t = tok_list_append_word(line, column, reinterpret_cast<const char*>(from), n);
    w = tok_writer_open();
    return t != nullptr;
}

// A word or number has run into the carriage return at q. Returns vanish, so
// "ab\rcd" is one word: it ends at q only when the byte after is there and can
// neither go on with it nor be another return (then, in a CR LF file, it ends
// the line as it would without the return).
inline bool ends_at_return(const std::uint8_t* q, const std::uint8_t* to) {
    return to - q >= 2 && q[1] != '\r' && !(kClasses.of[q[1]] & bit(5));
}

Fast fast_run() {
    mif_source_cursor& s = g_mif_cursor;
    const long long next = s.pos + 1;
    if (next < s.first || next >= s.end) return Fast::handed_back;
    if (s.line > kFastLimit || s.column > kFastLimit) return Fast::handed_back;
    const std::uint8_t* const blk = s.block;
    const std::uint8_t* const to = blk + (s.end - s.first);
    const std::uint8_t* p = blk + (next - s.first);
    int line = s.line;
    long long base = (p - blk) - s.column;
    tok_writer w = tok_writer_open();
    Fast result = Fast::handed_back;
    for (;;) {
        // White space, 16 bytes at a time. The token starts at byte n of the
        // last 16 loaded (`chunk`), which often hold its end as well.
        const std::uint8_t* chunk;
        v16 v;
        unsigned n;
        if (to - p < 16) goto out;
        if (!(kClasses.of[*p] & bit(11))) {
            // A token right behind the last one ("1,2"): one byte tells, and the
            // branch is taken or not in long runs, so the next token's start does
            // not wait for a 16-byte scan.
            chunk = p;
            v = load16(p);
            n = 0;
        } else for (;;) {
            if (to - p < 16) goto out;
            chunk = p;
            v = load16(p);
            const unsigned stop = ~white_bits(v) & 0xFFFFu;
            n = stop ? static_cast<unsigned>(__builtin_ctz(stop)) : 16;
            const unsigned run = (1u << n) - 1;
            const unsigned nl = bits(_mm_cmpeq_epi8(v, splat('\n'))) & run;
            unsigned cr = bits(_mm_cmpeq_epi8(v, splat('\r'))) & run;
            if (nl) {
                const unsigned last = 31u - static_cast<unsigned>(__builtin_clz(nl));
                cr &= ~((2u << last) - 1);  // one before the last newline counts for nothing
                if (cr) goto out;
                ++line;
                for (unsigned more = nl & (nl - 1); more; more &= more - 1) ++line;
                base = (p - blk) + last + 1;
            } else if (cr) {
                goto out;  // it would have to be left out of the column
            }
            p += n;
            if (n < 16) break;
        }
        const int column = static_cast<int>((p - blk) - base + 1);
        switch (kClasses.start[*p]) {
            case kWord: {
                const unsigned ends = ~word_bits(v) & 0xFFFFu & ~((2u << n) - 1);
                const std::uint8_t* q = ends ? chunk + __builtin_ctz(ends) : word_end(chunk + 16, to);
                if (q == to || (*q == '\r' && !ends_at_return(q, to))) goto out;  // it may go on
                if (!append_word(w, line, column, p, to, static_cast<std::size_t>(q - p))) goto no_memory;
                p = q;
                continue;
            }
            case kNumber: {
                // One digit, the most common number: its text is shared as a
                // single character's is. The byte after it neither goes on with
                // it nor is a return (which could hide more digits).
                if (!(kClasses.of[p[1]] & (*p == '0' ? bit(kOctalGoesOn) : bit(kDecimalGoesOn)))) {
                    mif_token* t = tok_writer_add(w, kRecord, kRecord, TOK_NUMBER, 0, line, column);
                    if (!t) goto no_memory;
                    t->text = tok_chars.text[*p];
                    t->length = 1;
                    ++p;
                    continue;
                }
                // The digits of its base: in the 16 bytes loaded, then on through the block.
                unsigned digits;
                std::uint16_t cls;
                const std::uint8_t* from;  // the first byte that may end it
                if (*p != '0') {
                    digits = bits(within(v, '0', '9'));
                    cls = bit(8);
                    from = p + 1;
                } else if (p + 1 == to || p[1] == '\r') {
                    goto out;  // "0", "\r", "x" is hexadecimal too
                } else if (p[1] == 'x' || p[1] == 'X') {
                    const v16 letter = within(_mm_or_si128(v, splat(0x20)), 'a', 'f');
                    digits = bits(_mm_or_si128(within(v, '0', '9'), letter));
                    cls = bit(9);
                    from = p + 2;
                } else {
                    digits = bits(within(v, '0', '7'));
                    cls = bit(kOctal);
                    from = p + 1;
                }
                const auto skip = static_cast<unsigned>(from - chunk);  // at most 17
                const unsigned ends = skip < 16 ? ~digits & 0xFFFFu & ~((1u << skip) - 1) : 0;
                const std::uint8_t* q =
                    ends ? chunk + __builtin_ctz(ends) : run_end(from > chunk + 16 ? from : chunk + 16, to, cls);
                if (q == to || (*q == '\r' && !ends_at_return(q, to))) goto out;
                if (!append_text(w, TOK_NUMBER, line, column, p, to, static_cast<std::size_t>(q - p)))
                    goto no_memory;
                p = q;
                continue;
            }
            case kQuote: {
                const std::uint8_t* text = p + 1;
                const unsigned ends = ~plain_text_bits(v) & 0xFFFFu & ~((2u << n) - 1);
                const std::uint8_t* close = ends ? chunk + __builtin_ctz(ends) : plain_text_end(chunk + 16, to);
                if (close == to || *close != '"') goto out;
                const auto len = static_cast<std::size_t>(close - text);
                if (w.tail->kind == TOK_LITERAL) {
                    tok_writer_close(w);
                    bool joined = tok_list_join(reinterpret_cast<const char*>(text), len);
                    w = tok_writer_open();
                    if (!joined) goto no_memory;
                } else if (!append_text(w, TOK_LITERAL, line, column, text, to, len)) {
                    goto no_memory;
                }
                p = close + 1;
                continue;
            }
            case kChar: {
                mif_token* t = tok_writer_add(w, kRecord, kRecord, TOK_CHAR, *p, line, column);
                if (!t) goto no_memory;
                t->text = tok_chars.text[*p];
                t->length = 1;
                ++p;
                continue;
            }
            default:
                goto out;
        }
    }
no_memory:
    result = Fast::no_memory;
out:
    tok_writer_close(w);
    s.pos = s.first + (p - blk) - 1;
    s.line = line;
    s.column = static_cast<int>((p - blk) - base);
    return result;
}

#else

// Without 16-byte operations: the common token in one go, then the general append.
Fast fast_run() {
    for (Scanned s; scan_plain(&s);)
        if (!append_scanned(s)) return Fast::no_memory;
    return Fast::handed_back;
}

#endif

}  // namespace

bool mif_char_class(int c, int cls) {
    if (cls < 0 || cls > 11 || cls == 10) return false;
    return in(c, cls);
}

namespace {

inline int scan_token(Scanned* out) {
    if (!mif_fatal() && scan_plain(out)) return 0;
    return scan(out);
}

}  // namespace

int mif_scan_token(mif_raw_token* out) {
    Scanned s;
    if (scan_token(&s) != 0) return 1;
    // The raw token's text is the scanner's own, writable buffer.
    if (s.text != g_scan.text) {
        g_scan.len = 0;
        if (!reserve(s.length)) {
            mif_report(0, 0, MIF_MSG_FILE_ERROR);
            return 1;
        }
        if (s.length) std::memcpy(g_scan.text, s.text, s.length);
        g_scan.len = s.length;
    }
    g_scan.text[g_scan.len] = '\0';
    out->kind = s.kind;
    out->line = s.line;
    out->column = s.column;
    out->ch = s.ch;
    out->length = g_scan.len;
    out->text = g_scan.text;
    return 0;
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
    // Only the general scan reports, so only it can end the phase: the fast path
    // needs no look at the message state of its own.
    bool fatal = mif_fatal();
    for (;;) {
        if (!fatal && fast_run() == Fast::no_memory) {
            mif_report(0, 0, MIF_MSG_FILE_ERROR);
            break;
        }
        Scanned s;
        if (scan(&s) != 0) break;
        fatal = mif_fatal();
        if (!append_scanned(s)) {
            mif_report(0, 0, MIF_MSG_FILE_ERROR);
            break;
        }
        if (s.kind == MIF_RAW_EOF) break;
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
