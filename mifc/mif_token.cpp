// The token list, its arena and its cursor; keyword lookup.
//
// The arena is a chain of blocks of 512 bytes from sl_alloc, filled front to back
// and never freed one by one; a text longer than a block gets a block of its own
// size. Everything goes at once in tok_list_release.
#include "mifc/mif_token.h"

#include <cstring>
#include <span>

#include "mifc/mif_token_list.h"
#include "platform/bytes.h"
#include "base/sl_alloc.h"

namespace {

constexpr std::size_t kArenaBlock = 512;
static_assert(TOK_WRITER_MAX <= kArenaBlock / 2);

struct ArenaBlock {
    ArenaBlock* next;
    std::size_t size;  // usable bytes after the header
    std::size_t used;
};

constexpr std::size_t kHeader = (sizeof(ArenaBlock) + 15) / 16 * 16;

struct ListState {
    ArenaBlock* blocks = nullptr;   // newest first; the first is the one being filled
    std::size_t bytes = 0;
    mif_token* head = nullptr;
    mif_token* tail = nullptr;
    mif_token* cursor = nullptr;
    std::uint32_t serial = 0;
    std::size_t tail_room = 0;      // capacity of the last token's text (for joining)
};

ListState g_list;

std::uint8_t* block_data(ArenaBlock* b) { return reinterpret_cast<std::uint8_t*>(b) + kHeader; }

ArenaBlock* new_block(std::size_t size) {
    auto* b = static_cast<ArenaBlock*>(sl_alloc(kHeader + size));
    if (!b) return nullptr;
    b->size = size;
    b->used = 0;
    g_list.bytes += kHeader + size;
    return b;
}

// arena_alloc when the block being filled has no room.
void* arena_alloc_slow(std::size_t size) {
    ArenaBlock* b = g_list.blocks;
    if (size > kArenaBlock / 2) {
        // A big text: its own block, kept behind the one being filled so that
        // the small allocations still fill that one.
        ArenaBlock* big = new_block(size);
        if (!big) return nullptr;
        big->used = size;
        if (b) {
            big->next = b->next;
            b->next = big;
        } else {
            big->next = nullptr;
            g_list.blocks = big;
        }
        return block_data(big);
    }
    ArenaBlock* fresh = new_block(kArenaBlock);
    if (!fresh) return nullptr;
    fresh->next = g_list.blocks;
    g_list.blocks = fresh;
    fresh->used = size;
    return block_data(fresh);
}

// `size` bytes aligned to `align` (a power of two up to 16), or nullptr.
inline void* arena_alloc(std::size_t size, std::size_t align) {
    if (ArenaBlock* b = g_list.blocks) {
        std::size_t at = (b->used + align - 1) & ~(align - 1);
        if (at <= b->size && size <= b->size - at) {
            b->used = at + size;
            return block_data(b) + at;
        }
    }
    return arena_alloc_slow(size);
}

constexpr tok_char_table make_char_table() {
    tok_char_table t{};
    for (int i = 0; i < 256; ++i) t.text[i][0] = static_cast<char>(i);
    return t;
}

mif_token* link_token(void* place, mif_tok_kind kind, int code, int line, int column) {
    auto* t = static_cast<mif_token*>(place);
    t->serial = g_list.serial++;
    t->line = line;
    t->column = column;
    t->kind = kind;
    t->code = code;
    t->length = 0;
    t->text = "";
    t->prev = g_list.tail;
    t->next = nullptr;
    if (g_list.tail) g_list.tail->next = t;
    else g_list.head = t;
    g_list.tail = t;
    g_list.tail_room = 0;
    return t;
}

mif_token* new_token(mif_tok_kind kind, int code, int line, int column) {
    void* place = arena_alloc(sizeof(mif_token), alignof(mif_token));
    return place ? link_token(place, kind, code, line, column) : nullptr;
}

// A token with room for `length` bytes of text and a terminator (*text). A short
// text goes right behind its record: one allocation, and walking the list reads
// the arena in order. A long one goes where arena_alloc puts big texts.
mif_token* new_token_with_text(mif_tok_kind kind, int code, int line, int column,
                               std::size_t length, char** text) {
    constexpr std::size_t kRecord = sizeof(mif_token);
    static_assert(kRecord % alignof(mif_token) == 0);
    if (kRecord + length + 1 <= kArenaBlock / 2) {
        auto* place = static_cast<std::uint8_t*>(arena_alloc(kRecord + length + 1, alignof(mif_token)));
        if (!place) return nullptr;
        *text = reinterpret_cast<char*>(place + kRecord);
        return link_token(place, kind, code, line, column);
    }
    *text = static_cast<char*>(arena_alloc(length + 1, 1));
    if (!*text) return nullptr;
    return new_token(kind, code, line, column);
}

// ---- keywords -------------------------------------------------------------


struct Keyword {
    const char* word;
    std::uint8_t length;
    std::int16_t code;
};

// Normalised spellings: first letter upper case, the rest lower case.
constexpr Keyword kKeywords[] = {
    {"Access", 6, MIF_KW_ACCESS},           {"Attrib", 6, MIF_KW_ATTRIBUTE},
    {"Attribute", 9, MIF_KW_ATTRIBUTE},     {"Class", 5, MIF_KW_CLASS},
    {"Comment", 7, MIF_KW_COMMENT},         {"Component", 9, MIF_KW_COMPONENT},
    {"Description", 11, MIF_KW_DESCRIPTION}, {"End", 3, MIF_KW_END},
    {"Enum", 4, MIF_KW_ENUMERATION},        {"Enumeration", 11, MIF_KW_ENUMERATION},
    {"Env", 3, MIF_KW_ENV},                 {"Group", 5, MIF_KW_GROUP},
    {"Id", 2, MIF_KW_ID},                   {"Key", 3, MIF_KW_KEY},
    {"Language", 8, MIF_KW_LANGUAGE},       {"Name", 4, MIF_KW_NAME},
    {"Paths", 5, MIF_KW_PATH},              {"Path", 4, MIF_KW_PATH},
    {"Start", 5, MIF_KW_START},             {"Storage", 7, MIF_KW_STORAGE},
    {"Table", 5, MIF_KW_TABLE},             {"Type", 4, MIF_KW_TYPE},
    {"Value", 5, MIF_KW_VALUE},             {"Pragma", 6, MIF_KW_PRAGMA},
    {"Dos", 3, MIF_KW_DOS},                 {"Macos", 5, MIF_KW_MACOS},
    {"Os2", 3, MIF_KW_OS2},                 {"Unix", 4, MIF_KW_UNIX},
    {"Win16", 5, MIF_KW_WIN16},             {"Win32", 5, MIF_KW_WIN32},
    {"Win9x", 5, MIF_KW_WIN9X},             {"Winnt", 5, MIF_KW_WINNT},
};
static_assert(sizeof kKeywords / sizeof kKeywords[0] == 32);

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

void normalise(char* w, std::size_t n) {
    if (n == 0) return;
    w[0] = upper(w[0]);
    for (std::size_t i = 1; i < n; ++i) w[i] = lower(w[i]);
}

// normalise, while copying n >= 1 bytes from `from` to `to`.
inline void normalised_copy(char* to, const char* from, std::size_t n) {
    to[0] = upper(from[0]);
    for (std::size_t i = 1; i < n; ++i) to[i] = lower(from[i]);
}

constexpr tok_keyword_table make_keyword_table() {
    tok_keyword_table t{};
    for (const Keyword& k : kKeywords) {
        if (k.length > TOK_KEYWORD_LONGEST) throw "keyword longer than TOK_KEYWORD_LONGEST";
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(k.word[i]); };
        tok_keyword_slot& at = t.slot[tok_keyword_slot_of(b(0), b(1), b(k.length - 1), k.length)];
        if (at.length != 0) throw "two keywords share a slot: change tok_keyword_slot_of";
        for (std::size_t i = 0; i < k.length; ++i) at.word[i] = k.word[i];
        at.length = k.length;
        at.code = static_cast<std::int16_t>(k.code);
    }
    return t;
}

}  // namespace

constexpr tok_keyword_table tok_keywords = make_keyword_table();
constexpr tok_char_table tok_chars = make_char_table();

namespace {

int lookup_normalised(const char* w, std::size_t n) {
    if (n < 2 || n > TOK_KEYWORD_LONGEST) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(w[i]); };
    const tok_keyword_slot& kw = tok_keywords.slot[tok_keyword_slot_of(b(0), b(1), b(n - 1), n)];
    if (kw.length != n) return 0;
    // Words are short: a plain loop beats a call to memcmp.
    for (std::size_t i = 0; i < n; ++i)
        if (kw.word[i] != w[i]) return 0;
    return kw.code;
}

}  // namespace

// ---- building -------------------------------------------------------------

bool tok_list_begin() {
    tok_list_release();
    mif_token* s = new_token(TOK_START, 0, 0, 0);
    if (!s) return false;
    g_list.cursor = s;
    return true;
}

mif_token* tok_list_append(mif_tok_kind kind, int code, int line, int column,
                           const char* text, std::size_t length) {
    if (length > UINT32_MAX - 1) return nullptr;
    if (kind == TOK_CHAR) {
        mif_token* t = new_token(kind, code & 0xFF, line, column);
        if (!t) return nullptr;
        t->text = tok_chars.text[code & 0xFF];
        t->length = 1;
        return t;
    }
    if (length == 0) return new_token(kind, code, line, column);
    if (kind == TOK_NUMBER && length == 1) {
        // A digit shares its text with the character tokens (numbers are often one).
        mif_token* t = new_token(kind, code, line, column);
        if (!t) return nullptr;
        t->text = tok_chars.text[static_cast<unsigned char>(text[0])];
        t->length = 1;
        return t;
    }
    char* copy = nullptr;
    mif_token* t = new_token_with_text(kind, code, line, column, length, &copy);
    if (!t) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    t->text = copy;
    t->length = static_cast<std::uint32_t>(length);
    g_list.tail_room = length;
    return t;
}

mif_token* tok_list_append_word(int line, int column, const char* word, std::size_t length) {
    if (length == 0 || length > UINT32_MAX - 1) return nullptr;
    char* copy = nullptr;
    mif_token* t = new_token_with_text(TOK_IDENT, 0, line, column, length, &copy);
    if (!t) return nullptr;
    normalised_copy(copy, word, length);
    copy[length] = '\0';
    t->text = copy;
    t->length = static_cast<std::uint32_t>(length);
    g_list.tail_room = length;
    if (int kw = lookup_normalised(copy, length)) {
        t->kind = TOK_KEYWORD;
        t->code = kw;
    }
    return t;
}

bool tok_list_join(const char* text, std::size_t length) {
    mif_token* t = g_list.tail;
    if (!t || t->kind != TOK_LITERAL) return false;
    if (length == 0) return true;
    std::size_t have = t->length;
    if (length > UINT32_MAX - 1 - have) return false;
    std::size_t need = have + length;
    if (need > g_list.tail_room) {
        // Grow geometrically: a long run of joined literals costs linear time.
        std::size_t room = need < 2 * g_list.tail_room ? 2 * g_list.tail_room : need;
        if (room > UINT32_MAX - 1) room = need;
        auto* grown = static_cast<char*>(arena_alloc(room + 1, 1));
        if (!grown) return false;
        std::memcpy(grown, t->text, have);
        t->text = grown;
        g_list.tail_room = room;
    }
    char* dst = const_cast<char*>(t->text);
    std::memcpy(dst + have, text, length);
    dst[need] = '\0';
    t->length = static_cast<std::uint32_t>(need);
    return true;
}

mif_token* tok_list_last() { return g_list.tail; }

void tok_list_rewind() { g_list.cursor = g_list.head; }

void tok_list_release() {
    // Newest first: malloc keeps the newest blocks, nearest the top of the heap,
    // for the next install rather than giving the heap back to the system (which
    // would cost a page fault per 4 KiB next time). Each block's link is a cache
    // miss on a big list; fetching the next block while this one is wiped hides it.
    ArenaBlock* b = g_list.blocks;
    while (b) {
        ArenaBlock* next = b->next;
        if (next) __builtin_prefetch(reinterpret_cast<std::uint8_t*>(next) - SL_ALLOC_HEADER, 1);
        sl_free(b);
        b = next;
    }
    g_list = ListState{};
}

std::size_t tok_list_bytes() { return g_list.bytes; }

// ---- appending in bulk ----------------------------------------------------

tok_writer tok_writer_open() {
    tok_writer w{nullptr, nullptr, g_list.tail, g_list.serial};
    if (ArenaBlock* b = g_list.blocks) {
        std::size_t at = (b->used + 7) & ~std::size_t{7};
        if (at > b->size) at = b->size;
        w.at = block_data(b) + at;
        w.end = block_data(b) + b->size;
    }
    return w;
}

void tok_writer_close(tok_writer w) {
    if (ArenaBlock* b = g_list.blocks; b && w.at) b->used = static_cast<std::size_t>(w.at - block_data(b));
    if (w.tail != g_list.tail) {
        // The writer's last token holds exactly its text (and the terminator).
        g_list.tail_room = w.tail->length;
        g_list.tail = w.tail;
    }
    g_list.serial = w.serial;
}

tok_room tok_writer_refill(std::uint8_t* at, std::size_t size) {
    if (size > TOK_WRITER_MAX) return {nullptr, nullptr};
    ArenaBlock* fresh = new_block(kArenaBlock);
    if (!fresh) return {nullptr, nullptr};
    if (ArenaBlock* b = g_list.blocks; b && at) b->used = static_cast<std::size_t>(at - block_data(b));
    fresh->next = g_list.blocks;
    g_list.blocks = fresh;
    return {block_data(fresh), block_data(fresh) + kArenaBlock};
}

// ---- cursor ---------------------------------------------------------------

mif_token* tok_first() { return g_list.head; }

mif_token* tok_current() { return g_list.cursor; }

mif_token* tok_advance() {
    if (g_list.cursor && g_list.cursor->next) g_list.cursor = g_list.cursor->next;
    return g_list.cursor;
}

mif_token* tok_back() {
    if (g_list.cursor && g_list.cursor->prev) g_list.cursor = g_list.cursor->prev;
    return g_list.cursor;
}

mif_token* tok_mark() { return g_list.cursor; }

void tok_reset(mif_token* mark) {
    if (mark) g_list.cursor = mark;
}

// ---- texts ----------------------------------------------------------------

std::size_t tok_text(const mif_token* t, char* buf, std::size_t size) {
    std::size_t len = t ? t->length : 0;
    if (!buf || size == 0) return len;
    std::size_t n = len < MIF_TOKEN_TEXT_MAX ? len : MIF_TOKEN_TEXT_MAX;
    if (n > size - 1) n = size - 1;
    if (n) std::memcpy(buf, t->text, n);
    buf[n] = '\0';
    return len;
}

std::uint8_t* tok_string(const mif_token* t) {
    if (!t) return nullptr;
    std::size_t n = t->length < MIF_TOKEN_TEXT_MAX ? t->length : MIF_TOKEN_TEXT_MAX;
    auto* block = static_cast<std::uint8_t*>(sl_alloc(4 + n));
    if (!block) return nullptr;
    std::span<std::uint8_t> out(block, 4 + n);
    zel::put_le32(out, 0, static_cast<std::uint32_t>(n));
    if (n) std::memcpy(block + 4, t->text, n);
    return block;
}

// ---- keywords -------------------------------------------------------------

int mif_keyword_code_n(char* word, std::size_t length) {
    if (!word) return 0;
    normalise(word, length);
    return lookup_normalised(word, length);
}

int mif_keyword_code(char* word) {
    if (!word) return 0;
    return mif_keyword_code_n(word, std::strlen(word));
}

int mif_keyword_lookup(std::string_view word) {
    if (word.size() < 2 || word.size() > TOK_KEYWORD_LONGEST) return 0;
    char copy[TOK_KEYWORD_LONGEST];
    std::memcpy(copy, word.data(), word.size());
    return mif_keyword_code_n(copy, word.size());
}
