// The MIF source reader.
//
// Invariant: `pos` is the index of the last byte consumed (-1 before the first,
// `length` once the end has been read). The block holding `pos` is not always the
// loaded one: whichever byte is looked at next loads its own block first, so a
// step back over a block boundary re-reads the previous block.
#include "mifc/mif_source.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>

#include <sys/stat.h>

#include "mifdb/mifdb.h"
#include "base/sl_alloc.h"

namespace {

// Only regular files are sources: a directory or a device would "read" as a
// stream of failed blocks (zeros) and drown the client in messages.
bool regular_file(pf_handle h) {
    struct stat st;
    return ::fstat(h, &st) == 0 && S_ISREG(st.st_mode);
}

constexpr long long kBlock = static_cast<long long>(MIF_SOURCE_BLOCK);

struct SourceState {
    bool open = false;
    pf_handle file = 0;               // 0 when reading from memory
    const std::uint8_t* memory = nullptr;
    long long length = 0;
    std::uint8_t* buffer = nullptr;   // MIF_SOURCE_BLOCK bytes from sl_alloc
    long long loaded = -1;            // block number in `buffer`, -1 for none
};

SourceState g_src;
mif_source_cursor& cur = g_mif_cursor;

// Fills the buffer with block `block`. The buffer is cleared first so that a file
// that shrank since it was measured reads as zeros, not as the previous block; a
// failed read leaves it that way (the reader then sees character 0).
void load_block(long long block) {
    std::memset(g_src.buffer, 0, MIF_SOURCE_BLOCK);
    g_src.loaded = block;
    cur.block = g_src.buffer;
    cur.first = block * kBlock;
    cur.end = cur.first + std::min(kBlock, g_src.length - cur.first);
    std::span<std::uint8_t> buf(g_src.buffer, MIF_SOURCE_BLOCK);
    if (g_src.memory) {
        long long from = block * kBlock;
        long long n = g_src.length - from;
        if (n > kBlock) n = kBlock;
        if (n > 0) std::memcpy(g_src.buffer, g_src.memory + from, static_cast<std::size_t>(n));
        return;
    }
    if (block > UINT32_MAX) return;
    pf_read_block(g_src.file, static_cast<std::uint32_t>(block), buf);
}

inline int byte_at(long long pos) {
    long long block = pos / kBlock;
    if (block != g_src.loaded) load_block(block);
    return g_src.buffer[pos % kBlock];
}

bool take_buffer() {
    g_src.buffer = static_cast<std::uint8_t*>(sl_alloc(MIF_SOURCE_BLOCK));
    return g_src.buffer != nullptr;
}

}  // namespace

mif_source_cursor g_mif_cursor;

int mif_source_open(const char* path) {
    mif_source_close();
    if (!path || !take_buffer()) return 1;
    pf_handle h = pf_open(path, 1, 0);
    if (h == 0) {
        mif_source_close();
        return 1;
    }
    long long len = regular_file(h) ? pf_length(h) : -1;
    if (len < 0) {
        pf_close(h);
        mif_source_close();
        return 1;
    }
    g_src.file = h;
    g_src.length = len;
    g_src.open = true;
    return 0;
}

int mif_source_open_memory(const void* data, std::size_t size) {
    mif_source_close();
    if ((!data && size) || size > static_cast<std::size_t>(LLONG_MAX) || !take_buffer()) {
        mif_source_close();
        return 1;
    }
    static const std::uint8_t empty = 0;
    g_src.memory = data ? static_cast<const std::uint8_t*>(data) : &empty;
    g_src.length = static_cast<long long>(size);
    g_src.open = true;
    return 0;
}

void mif_source_close() {
    if (g_src.file != 0) pf_close(g_src.file);
    sl_free(g_src.buffer);
    g_src = SourceState{};
    cur = mif_source_cursor{};
}

int mif_read_char_slow() {
    if (!g_src.open) return MIF_EOF_CHAR;
    for (;;) {
        if (cur.pos + 1 >= g_src.length) {
            cur.pos = g_src.length;
            return MIF_EOF_CHAR;
        }
        ++cur.pos;
        int c = byte_at(cur.pos);
        if (c == '\r') continue;
        if (cur.column < INT_MAX) ++cur.column;
        return c;
    }
}

void mif_unread_char() {
    if (!g_src.open || cur.pos < 0) return;
    // The end of the source was never counted as a column.
    if (cur.pos < g_src.length && cur.column > 0) --cur.column;
    --cur.pos;
    while (cur.pos >= 0 && byte_at(cur.pos) == '\r') --cur.pos;
}


std::size_t mif_source_length() { return static_cast<std::size_t>(g_src.length); }
