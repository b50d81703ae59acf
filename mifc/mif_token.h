// The MIF compiler's token list: kinds, keyword codes, the token record, and the
// cursor the grammar moves over the list.
//
// The list is built in one go by mif_tokenize (mif_lex.h) before parsing starts:
// a TOK_START sentinel, every token of the file, then TOK_EOF. Records and texts
// live in one arena owned by the running install; mif_lex_reset releases it all.
// Pointers to tokens and their texts stay valid until that reset.
//
// Process-wide state: one install runs at a time (under the service lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Token kinds.
enum mif_tok_kind : std::int32_t {
    TOK_START = 1,    // sentinel at the head of the list
    TOK_CHAR = 2,     // one character; `code` holds it (0 to 255)
    TOK_IDENT = 3,    // a word that is no keyword; text in normalised spelling
    TOK_KEYWORD = 4,  // a keyword; `code` holds its keyword code, text its spelling
    TOK_LITERAL = 5,  // a quoted literal: text without quotes, escapes resolved
    TOK_NUMBER = 6,   // digits as written ("0x1F", "017", "42")
    TOK_EOF = 7,      // end of the file
};

// Keyword codes. Codes from MIF_KW_DOS up are environment keywords: code - 1000
// is the environment number 1 to 8.
enum mif_keyword : std::int32_t {
    MIF_KW_NONE = 0,
    MIF_KW_ACCESS = 1,
    MIF_KW_ATTRIBUTE = 2,  // "Attrib", "Attribute"
    MIF_KW_CLASS = 3,
    MIF_KW_COMMENT = 4,
    MIF_KW_COMPONENT = 5,
    MIF_KW_DESCRIPTION = 6,
    MIF_KW_END = 7,
    MIF_KW_ENUMERATION = 8,  // "Enum", "Enumeration"
    MIF_KW_ENV = 9,
    MIF_KW_GROUP = 10,
    MIF_KW_ID = 11,
    MIF_KW_KEY = 12,
    MIF_KW_LANGUAGE = 13,
    MIF_KW_NAME = 14,
    MIF_KW_PATH = 15,  // "Paths", "Path"
    MIF_KW_START = 16,
    MIF_KW_STORAGE = 17,
    MIF_KW_TABLE = 18,
    MIF_KW_TYPE = 19,
    MIF_KW_VALUE = 20,
    MIF_KW_PRAGMA = 21,
    MIF_KW_DOS = 1001,
    MIF_KW_MACOS = 1002,
    MIF_KW_OS2 = 1003,
    MIF_KW_UNIX = 1004,
    MIF_KW_WIN16 = 1005,
    MIF_KW_WIN32 = 1006,
    MIF_KW_WIN9X = 1007,
    MIF_KW_WINNT = 1008,
};

inline constexpr int MIF_KW_ENV_BASE = 1000;

// Longest text tok_text and tok_string copy out of a token.
inline constexpr std::size_t MIF_TOKEN_TEXT_MAX = 508;

// One token of the list. Every token has a text: the word, literal or digits; the
// character itself for TOK_CHAR; "" for TOK_START and TOK_EOF. `text` is
// NUL-terminated but may also hold NUL bytes of its own (a literal with "\x0"),
// so `length` is the measure. Texts are kept whole, however long; the 508-character
// limit applies only when a text is copied out (tok_text, tok_string).
struct mif_token {
    std::uint32_t serial;  // 0 for the sentinel, then 1, 2, ... in list order
    std::int32_t line;     // from 1
    std::int32_t column;   // of the first character, from 1
    mif_tok_kind kind;
    std::int32_t code;     // keyword code (TOK_KEYWORD) or character (TOK_CHAR), else 0
    std::uint32_t length;  // bytes of text
    const char* text;
    mif_token* prev;       // nullptr before the sentinel
    mif_token* next;       // nullptr after TOK_EOF
};

// The text of a token as a view (whole, not limited to 508 characters).
inline std::string_view tok_view(const mif_token* t) {
    return t ? std::string_view(t->text, t->length) : std::string_view();
}

// The sentinel at the head of the list, or nullptr when no list has been built.
mif_token* tok_first();

// Cursor. Before parsing it stands on the sentinel. All of these return nullptr
// only when no list has been built.
mif_token* tok_current();
// Moves to the next token and returns it; stays on TOK_EOF at the end (also when
// a fatal message cut the list short: the last token then acts as the end).
mif_token* tok_advance();
// Moves to the previous token and returns it; stays on the sentinel.
mif_token* tok_back();
// Returns the cursor position, for tok_reset (backtracking). Marks nest freely.
mif_token* tok_mark();
// Puts the cursor back on a token returned by tok_mark (or any token of the list).
void tok_reset(mif_token* mark);

// Copies at most min(508, size - 1) bytes of the token's text into `buf` and
// NUL-terminates it (nothing is written when size is 0). Returns the length of
// the whole text, so a caller can tell when it was cut.
std::size_t tok_text(const mif_token* t, char* buf, std::size_t size);

// The token's text (at most 508 bytes) as a newly allocated counted string: a
// 32-bit little-endian length and the bytes, in a block from sl_alloc that the
// caller releases with sl_free. nullptr when memory is short or t is nullptr.
std::uint8_t* tok_string(const mif_token* t);

// Keyword lookup. mif_keyword_code normalises `word` in place (a first lower-case
// letter to upper case, every further upper-case letter to lower case) and
// returns its keyword code, or 0. mif_keyword_lookup does the same on a copy.
int mif_keyword_code(char* word);
int mif_keyword_lookup(std::string_view word);
