// The MIF scanner and tokeniser.
//
// mif_tokenize turns the open source (mif_source.h) into the token list of
// mif_token.h. Lexical messages go through mif_report (mif_messages.h) with the
// current reading position; a fatal one (end of file inside a literal, no memory)
// ends the tokenising at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mifc/mif_token.h"

// Raw token kinds of the scanner.
enum mif_raw_kind : std::int32_t {
    MIF_RAW_CHAR = 1,
    MIF_RAW_WORD = 2,
    MIF_RAW_LITERAL = 3,
    MIF_RAW_NUMBER = 4,
    MIF_RAW_EOF = 5,
};

// One raw token. `text` points into the scanner's own buffer and is valid until
// the next scan; it is NUL-terminated and `length` long (no length limit: the
// buffer grows, see mif_lex.cpp). For MIF_RAW_CHAR, `ch` is the character.
struct mif_raw_token {
    std::int32_t line;
    std::int32_t column;
    mif_raw_kind kind;
    std::int32_t ch;
    std::size_t length;
    char* text;
};

// Character classes of the scanner (0 to 9 and 11); false for other classes.
bool mif_char_class(int c, int cls);

// Scans one raw token from the open source. Returns 0, or non-zero when a fatal
// message ended the scan (the token is then not valid).
int mif_scan_token(mif_raw_token* out);

// Scans and classifies one token (word -> keyword or identifier, normalised).
// Returns 0, or non-zero as mif_scan_token.
int mif_next_token(mif_raw_token* out, mif_tok_kind* kind, int* code);

// Builds the whole list from the open source: the sentinel, every token, TOK_EOF;
// a literal directly after a literal joins it. Leaves the cursor on the sentinel.
// Returns the highest severity reported so far (mif_highest_severity): 0 clean,
// 1000/2000 information or warning only, 3000 error, 4000 a fatal message ended it
// (the list then ends at the last token made, without TOK_EOF).
int mif_tokenize();

// Releases the token arena and clears the list, the cursor and the scanner state
// (not the source: mif_source_close does that). Call at the start and at the end
// of every install.
void mif_lex_reset();

// Bytes the arena holds right now (blocks included); 0 after mif_lex_reset.
std::size_t mif_lex_arena_bytes();
