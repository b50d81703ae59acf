// The MIF source reader: the file in 10,240-byte blocks, one character at a time,
// carriage returns skipped, with one character of look-back for the scanner.
//
// Process-wide state (one install at a time). The position starts before the
// first character; the line starts at 1 and the column counts the characters
// read on the current line (the scanner moves to a new line when it consumes a
// newline, see mif_source_newline).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t MIF_SOURCE_BLOCK = 10240;
inline constexpr int MIF_EOF_CHAR = -1;

// Opens the file read-only and takes the block buffer. 0 on success, non-zero when
// the buffer cannot be had or the file cannot be opened (nothing is left open).
int mif_source_open(const char* path);

// The same reader over bytes in memory (tests, fuzzing, callers that hold the
// text already). The bytes are not copied: they must outlive the reading. Blocks
// are served with the same 10,240-byte logic as a file.
int mif_source_open_memory(const void* data, std::size_t size);

// Releases the file and the buffer; safe to call when nothing is open.
void mif_source_close();

// The reader's position and the loaded block, shared with the inline fast path
// of mif_read_char below (the scanner reads every character through it).
struct mif_source_cursor {
    const std::uint8_t* block = nullptr;  // the loaded block's bytes
    long long first = 0, end = 0;         // positions [first, end) held by `block`
    long long pos = -1;                   // last position consumed
    int line = 1;
    int column = 0;
};
extern mif_source_cursor g_mif_cursor;

// Everything but a plain byte of the loaded block: a block change, a carriage
// return, the end of the source.
int mif_read_char_slow();

// The next character (0 to 255), or MIF_EOF_CHAR at the end of the source (and
// when nothing is open). A block that cannot be read yields the character 0.
inline int mif_read_char() {
    mif_source_cursor& s = g_mif_cursor;
    const long long next = s.pos + 1;
    if (next >= s.first && next < s.end) {
        const int c = s.block[next - s.first];
        if (c != '\r') {
            s.pos = next;
            if (s.column < 0x7FFFFFFF) ++s.column;
            return c;
        }
    }
    return mif_read_char_slow();
}

// ---- runs of plain bytes ---------------------------------------------------
// The scanner takes words, literal text, comments and white space straight from
// the loaded block, a run at a time, and moves the position once per run instead
// of once per character. Anything else (a block change, a carriage return, the
// end) it leaves to mif_read_char.

// The bytes of the loaded block after the position: [return value, *to). nullptr
// when the next byte is not in the loaded block.
inline const std::uint8_t* mif_source_ahead(const std::uint8_t** to) {
    const mif_source_cursor& s = g_mif_cursor;
    const long long next = s.pos + 1;
    if (next < s.first || next >= s.end) return nullptr;
    *to = s.block + (s.end - s.first);
    return s.block + (next - s.first);
}

// The byte of the character read last, when the loaded block holds it (it does
// right after mif_read_char returned a character); nullptr otherwise.
inline const std::uint8_t* mif_source_here() {
    const mif_source_cursor& s = g_mif_cursor;
    if (s.pos < s.first || s.pos >= s.end) return nullptr;
    return s.block + (s.pos - s.first);
}

// The bytes of the run from mif_source_ahead before `next` are consumed; `line`
// and `column` are where the caller's count over them ended.
inline void mif_source_advance(const std::uint8_t* next, int line, int column) {
    mif_source_cursor& s = g_mif_cursor;
    s.pos = s.first + (next - s.block) - 1;
    s.line = line;
    s.column = column;
}

// Steps back over the last character read (and over carriage returns before it).
// Stepping back over the end of the source is allowed once, like any character.
void mif_unread_char();

// Current line (from 1) and column (0 before the first character of a line).
inline int mif_source_line() { return g_mif_cursor.line; }
inline int mif_source_column() { return g_mif_cursor.column; }

// The scanner consumed a newline: next line, column 0.
inline void mif_source_newline() {
    if (g_mif_cursor.line < 0x7FFFFFFF) ++g_mif_cursor.line;
    g_mif_cursor.column = 0;
}

// Length of the source in bytes (0 when nothing is open).
std::size_t mif_source_length();
