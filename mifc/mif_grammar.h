// The MIF grammar: matching primitives over the token list and the
// recursive-descent parser that fills the compiler model (mif_model.h).
//
// Every syntax error is reported with a code that says block and kind
// (3000 + block base + number), then the parser skips to the end of the block
// and goes on, so one run reports as many errors as it can. A fatal message
// (class 4000) ends the parse at once: every parse function returns as soon as
// mif_fatal() is set. Recovery always consumes tokens or stops at TOK_EOF, so
// the parse ends on any input.
#pragma once

#include <cstdint>
#include <string_view>

#include "mifc/mif_messages.h"
#include "mifc/mif_model.h"
#include "mifc/mif_token.h"

// Block kinds and their message bases.
enum mif_block : int {
    MIF_BLOCK_NONE = 0,
    MIF_BLOCK_ATTRIBUTE = 1,    // base 500
    MIF_BLOCK_COMPONENT = 2,    // base 600
    MIF_BLOCK_ENUMERATION = 3,  // base 550
    MIF_BLOCK_GROUP = 4,        // base 700
    MIF_BLOCK_PATH = 5,         // base 800
    MIF_BLOCK_TABLE = 6,        // base 650
};
int mif_block_base(int block);
int mif_block_keyword(int block);  // the keyword code that follows End
int mif_current_block();
void mif_set_block(int block);

// Keyword codes the grammar uses (looked up by word at the start of a compile).
struct mif_keywords {
    int access, attribute, cls, comment, component, description, end, enumeration, env, group, id,
        key, language, name, path, start, storage, table, type, value, pragma;
};
const mif_keywords& mif_kw();
void mif_lookup_keywords();

// One argument of a pattern letter: a character / keyword code (0 = any) or a
// text (null = any).
struct mif_arg {
    int code = 0;
    const char* text = nullptr;
    mif_arg(int c) : code(c) {}
    mif_arg(const char* t) : text(t) {}
    mif_arg(std::nullptr_t) {}
};

// A token recorded by a match.
struct mif_rec {
    const mif_token* token = nullptr;  // null: not matched (an optional letter)
    int line = 0, column = 0;
    int kind = 0;
    int code = 0;  // keyword code or character
    std::string_view text() const { return tok_view(token); }
};
mif_rec mif_rec_of(const mif_token* t);

// recs[i] belongs to letter i of the pattern; an optional letter that did not
// match leaves its record empty (token null).
struct mif_match_result {
    bool ok = false;
    int count = 0;  // tokens matched
    mif_rec recs[10];
};

// Matches `pattern` (at most 10 letters C I K L N; lower case = optional) at the
// cursor. On success the cursor stands after the matched tokens; on failure it is
// back where it started.
mif_match_result mif_match(std::string_view pattern, std::initializer_list<mif_arg> args);

// mif_match("KK", {first, second}).ok without building a match result: the
// block openings and endings the parser tries at every statement.
bool mif_match_keywords(int first, int second);

// Skips forward to the first place where `pattern` matches and matches it; at
// TOK_EOF reports 4406 (fatal) and fails.
mif_match_result mif_skip_to(std::string_view pattern, std::initializer_list<mif_arg> args);
// Skips to "End" and the keyword of the given block.
bool mif_skip_to_end(int block);

// Header statements Keyword = value, in any order. `pattern` letters: I integer,
// L literal; upper case required. `keywords` gives the keyword code per letter.
struct mif_statement_result {
    bool ok = false;
    bool seen[10] = {};
    mif_rec value[10];
    // On failure: the statement keyword at which the error was found, if any, and
    // whether "=" followed it (tables build their own recovery message from it).
    int error_keyword = 0;
    bool error_after_equals = false;
};
mif_statement_result mif_statements(std::string_view pattern, std::initializer_list<int> keywords);

// Number texts: "0x" hexadecimal, leading "0" octal, otherwise decimal; letters
// count as hexadecimal digits. 32-bit and 64-bit results wrap.
std::uint32_t mif_number(std::string_view text);
std::uint64_t mif_number64(std::string_view text);
// Whether a value of data type `type` can hold the number `text` (after a "-"
// when `minus`) without wrapping: Integer -2147483648..2147483647, Counter and
// Gauge 0..4294967295, Integer64 -2^63..2^63-1, Counter64 0..2^64-1. A
// hexadecimal or octal number is a bit pattern: it fits when it fits the
// type's width (0xFFFFFFFF is an Integer -1).
bool mif_number_fits(std::string_view text, bool minus, std::uint32_t type);

// Token helpers.
mif_str mif_rec_string(const mif_rec& r);  // the text, at most 508 characters, as stored
mif_rec mif_current();                     // the token at the cursor
bool mif_at_char(int c);                   // the cursor token is the character c
bool mif_at_keyword(int code);             // the cursor token is that keyword

// Reports `code` at the position of `r` (or of the cursor token).
void mif_error_at(const mif_rec& r, int code);
void mif_error_here(int code);

// Class string check of a group (at the literal `where`).
void mif_check_class(std::string_view cls, std::uint32_t id, const mif_rec& where);

// Parses the whole token list into the model. Returns the highest severity seen.
int mif_parse();

// Block parsers (called by the component and group bodies).
void mif_enum_block(bool shared, int* out_index);  // private: out_index gets the new entry or -1
void mif_path_block();
void mif_group_block();
void mif_attribute_block(int group_index);
void mif_table_block();

// Attribute values and dates.
bool mif_check_date(std::string_view text);
void mif_install_date(std::uint8_t out[28]);

// The largest counted string (length word included) one stored value may hold:
// a value's data block must fit in one database page.
std::uint32_t mif_max_value_size();
