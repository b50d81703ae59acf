// Building the token list (used by the tokeniser only; the grammar reads the list
// through mif_token.h).
#pragma once

#include <cstddef>

#include "mifc/mif_token.h"

// Starts an empty list holding only the sentinel. false when memory is short.
bool tok_list_begin();

// Appends a token whose text (length bytes, copied into the arena) is `text`.
// TOK_CHAR tokens share static one-character texts. nullptr when memory is short.
mif_token* tok_list_append(mif_tok_kind kind, int code, int line, int column,
                           const char* text, std::size_t length);

// Appends a word (length >= 1 bytes): its text normalised as mif_keyword_code
// does, TOK_KEYWORD with the code when it is a keyword, TOK_IDENT otherwise.
// nullptr when memory is short.
mif_token* tok_list_append_word(int line, int column, const char* word, std::size_t length);

// Appends `text` to the text of the last token, which must be a literal.
// false when memory is short (the token keeps its old text).
bool tok_list_join(const char* text, std::size_t length);

// The last token of the list (nullptr when there is none).
mif_token* tok_list_last();

// Puts the cursor on the sentinel.
void tok_list_rewind();

// Releases the arena and forgets the list.
void tok_list_release();

// Bytes the arena holds, block overhead included.
std::size_t tok_list_bytes();

// mif_keyword_code over a counted word (the scanner's words may hold no NUL).
int mif_keyword_code_n(char* word, std::size_t length);
