// Building the token list (used by the tokeniser only; the grammar reads the list
// through mif_token.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mifc/mif_token.h"

// Starts an empty list holding only the sentinel. false when memory is short.
bool tok_list_begin();

// Appends a token whose text (length bytes, copied into the arena) is `text`.
// TOK_CHAR tokens and one-digit numbers share static one-character texts.
// nullptr when memory is short.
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

// The one-character texts of TOK_CHAR tokens: text[c] is c and a NUL.
struct tok_char_table {
    char text[256][2];
};
extern const tok_char_table tok_chars;

// ---- the keyword table ---------------------------------------------------------
//
// Keywords hashed on their length and three letters of their normalised
// spelling; the hash gives every keyword a slot of its own (checked when the
// table is built), so a word is compared with one keyword at most. A slot's word
// is padded with NULs to 16 bytes, so that it can be compared 16 bytes at once;
// an empty slot has length 0.
inline constexpr std::size_t TOK_KEYWORD_SLOTS = 64;
inline constexpr std::size_t TOK_KEYWORD_LONGEST = 11;

struct tok_keyword_slot {
    alignas(16) char word[16];
    std::uint8_t length;
    std::int16_t code;
};

struct tok_keyword_table {
    tok_keyword_slot slot[TOK_KEYWORD_SLOTS];
};

extern const tok_keyword_table tok_keywords;

// The slot of a normalised word of n >= 1 bytes: first, second and last byte.
constexpr std::size_t tok_keyword_slot_of(unsigned char first, unsigned char second, unsigned char last,
                                          std::size_t n) {
    return (5u * first + 6u * second + 11u * last + n) % TOK_KEYWORD_SLOTS;
}

// ---- appending in bulk ------------------------------------------------------
//
// The tokeniser's fast path appends most tokens through a writer that holds the
// list's tail and the free room of the arena block being filled in locals, so
// that a token costs a few stores rather than calls and global updates. Between
// tok_writer_open and tok_writer_close nothing else may touch the list.
//
// The writer goes to the functions below by value, never by address: a writer
// whose address is taken lives in memory, and a token's stores through
// mif_token pointers might then change its tail, so every token would wait for
// the last one's fields to come back from memory. Passed by value it stays in
// registers.
//
// Records are 8-byte aligned, and every allocation is a multiple of 8 bytes, so
// `at` stays aligned.
struct tok_writer {
    std::uint8_t* at;      // free room of the block being filled: [at, end)
    std::uint8_t* end;
    mif_token* tail;       // the last token of the list
    std::uint32_t serial;  // of the next token
};

static_assert(sizeof(mif_token) % 8 == 0 && alignof(mif_token) <= 8);

// The list's state, for a writer (the list must have been begun).
tok_writer tok_writer_open();

// Puts the state back.
void tok_writer_close(tok_writer w);

// Free room of a block.
struct tok_room {
    std::uint8_t* at;
    std::uint8_t* end;
};

// A fresh block, for `size` bytes (at most TOK_WRITER_MAX) that do not fit the
// writer's room; the block being filled keeps what it holds, up to `at`. Returns
// the new block's room, or {nullptr, nullptr} when memory is short.
tok_room tok_writer_refill(std::uint8_t* at, std::size_t size);

// The biggest allocation the writer makes in the block being filled; longer
// texts go through tok_list_append / tok_list_append_word.
inline constexpr std::size_t TOK_WRITER_MAX = 256;

// A record of `size` bytes (a multiple of 8, at most TOK_WRITER_MAX: the record
// and its text behind it), linked at the end of the list with the fields given;
// its text pointer is set to the bytes behind the record, its length to 0.
// `reserve` (at most TOK_WRITER_MAX) is what must be writable from the record on:
// a caller that stores its text 16 bytes at a time asks for more than it keeps.
// nullptr when memory is short (w unchanged).
inline mif_token* tok_writer_add(tok_writer& w, std::size_t size, std::size_t reserve, mif_tok_kind kind,
                                 int code, int line, int column) {
    if (reserve < size) reserve = size;
    if (static_cast<std::size_t>(w.end - w.at) < reserve) [[unlikely]] {
        const tok_room room = tok_writer_refill(w.at, reserve);
        if (!room.at) return nullptr;
        w.at = room.at;
        w.end = room.end;
    }
    auto* t = reinterpret_cast<mif_token*>(w.at);
    w.at += size;
    t->serial = w.serial++;
    t->line = line;
    t->column = column;
    t->kind = kind;
    t->code = code;
    t->length = 0;
    t->text = reinterpret_cast<const char*>(t + 1);
    t->prev = w.tail;
    t->next = nullptr;
    w.tail->next = t;
    w.tail = t;
    return t;
}
