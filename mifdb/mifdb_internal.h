// Shared state of the mifdb sources (not part of the public interface).
#pragma once

#include <cstdint>

#include "mifdb/mifdb.h"

// Write generation: advanced whenever a page may have changed in a way the lookup
// memos (and the cursor copy) cannot know about. Writes inside the library's own
// creating operations run "quiet": they only add records, which leaves every earlier
// find result true, and they keep the memos themselves.
extern std::uint64_t g_pf_write_gen;
extern int g_pf_quiet_writes;
// Set when a writable page span went to a caller: the caller may change the bytes
// at any time until its next call, so the next generation read advances.
extern bool g_pf_write_pending;

// The current write generation (consumes a pending caller write).
inline std::uint64_t pf_write_gen() {
    if (g_pf_write_pending) {
        g_pf_write_pending = false;
        ++g_pf_write_gen;
    }
    return g_pf_write_gen;
}

struct pf_quiet_writes {
    pf_quiet_writes() { ++g_pf_quiet_writes; }
    ~pf_quiet_writes() { --g_pf_quiet_writes; }
    pf_quiet_writes(const pf_quiet_writes&) = delete;
    pf_quiet_writes& operator=(const pf_quiet_writes&) = delete;
};

// The cursor is read on every link check, so its value is kept beside page 0 for
// the last file that used it. The copy is trusted only while no page was written
// behind the allocator's back (the write generation is unchanged).
struct pf_cursor_copy {
    pf_handle h = 0;
    db_link cur;
    std::uint64_t gen = 0;
};
extern pf_cursor_copy g_cursor;

// pf_get_cursor without the call when the copy is current.
inline int pf_cursor_of(pf_handle h, db_link* out) {
    if (h && g_cursor.h == h && g_cursor.gen == pf_write_gen()) {
        *out = g_cursor.cur;
        return DB_OK;
    }
    return pf_get_cursor(h, out);
}

// Advanced by every write-back. A span taken for writing stays valid, and its
// buffer dirty, while this has not moved (a dirty buffer leaves the cache only
// through a write-back); after a write-back the span must be fetched again before
// it is written, or the change could stay in a buffer now marked clean.
extern std::uint64_t g_pf_write_backs;

// pf_alloc that also gives the new space as a span when it lies in one page
// (requests of at most 512 bytes), empty otherwise. Valid like any page span.
db_link pf_alloc_span(pf_handle h, std::uint32_t size, zel::bytes_mut* space);

// The open database of the process.
struct db_state {
    pf_handle h = 0;
    bool read_only = false;
    std::uint16_t slot_first = 0, slot_pages = 0;
    std::uint16_t claim_first = 0, claim_pages = 0, claim_entries = 0;
    std::uint64_t file_bytes_at_open = 0;  // for walk bounds
    std::uint64_t alloc_end = 0;           // highest linear end allocated since open
};
extern db_state g_db;

// Allocation in the open database (refused when read-only).
db_link db_alloc(std::uint32_t size);
// The same, also giving the zeroed space as a span when it lies in one page. The
// creating operations fill a new record through it before they touch other pages.
db_link db_alloc_span(std::uint32_t size, zel::bytes_mut* space);

// db_named_create that also gives the new record (record_size bytes, name header
// filled) as a span, valid until other pages are touched.
db_link db_named_create_span(std::string_view name, std::uint32_t record_size, zel::bytes_mut* record);

// Upper bound of the number of records of `size` bytes a chain can visit: more
// steps than that means the chain loops.
std::uint64_t db_walk_limit(std::uint32_t size);

// Lookup memos, valid for one write generation.
enum db_memo_kind : std::uint32_t { MEMO_GROUP = 1, MEMO_ATTR, MEMO_TABLE, MEMO_ROW, MEMO_KEYCOL, MEMO_VALUE, MEMO_ROW_VALUE };
bool db_memo_get(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, db_link* out, std::uint32_t d = 0);
void db_memo_put(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, db_link v, std::uint32_t d = 0);
// Starts loading the memory a db_memo_put of that key will use (creating
// operations call it first, and do their page work meanwhile).
void db_memo_prefetch(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d = 0);
// The row memo of a table holds every row of its chain (rows numbered below 65,536
// only), so that a memo miss means "no such row" without a walk. Set after a whole
// walk of a sound chain; kept by row creation; lost with the write generation.
// With `ascending` (numbers strictly rising along the chain, kept so by the sorted
// inserts) the row after a row is the next memoised number: db_rows_next answers
// it (0 at the end) and returns true, or returns false when the memo cannot say.
bool db_rows_complete(db_link table);
void db_rows_set_complete(db_link table, bool ascending);
bool db_rows_next(db_link table, std::uint32_t row, std::uint32_t* next);
// Drops the copy of one value record (its record or data block was written).
void db_value_copy_drop(db_link value);
// Drops the copies of value records and small data blocks.
void db_value_copies_clear();
void db_memo_clear();
// Drops every key index (the database was opened or closed).
void db_index_clear();

// Component id assignment in two steps, so that a refused create stores nothing.
std::uint32_t db_peek_component_id(bool* wrap);
bool db_commit_component_id(std::uint32_t id, bool wrap);

// What the key index of the tables must learn of (db_index.cpp): a table's rows or
// cells changed; a value record was written in place; the key attributes or
// defaults of some table may have changed (every key index is rebuilt on use).
void db_index_table_changed(db_link table);
void db_index_value_changed(db_link value);
void db_index_all_changed();

// End (linear, exclusive) of the space links may name: the cursor, clamped to the
// bytes the file really holds (its length at open, or what was allocated since).
// Every record access asks, so the common case (the cursor copy is current) is
// answered inline.
std::uint64_t db_space_end_of(db_link cursor);
std::uint64_t db_space_end_slow();
inline std::uint64_t db_space_end() {
    if (g_db.h && g_cursor.h == g_db.h && !g_pf_write_pending && g_cursor.gen == g_pf_write_gen)
        return db_space_end_of(g_cursor.cur);
    return db_space_end_slow();
}

// A link that may name a record at all: inside a page, not the header page, not
// in the slot or claim table.
inline bool db_link_shape_ok(db_link at) {
    if (!g_db.h || at.null() || at.offset >= PF_PAGE_SIZE || at.page == 0 || at.page >= PF_MAX_PAGES) return false;
    if (at.page >= g_db.slot_first && at.page < static_cast<std::uint32_t>(g_db.slot_first) + g_db.slot_pages) return false;
    if (at.page >= g_db.claim_first && at.page < static_cast<std::uint32_t>(g_db.claim_first) + g_db.claim_pages) return false;
    return true;
}

// True when [at, at + n) lies inside the allocated space (link valid, end below the cursor).
inline bool db_run_valid(db_link at, std::uint64_t n) {
    if (!db_link_shape_ok(at)) return false;
    const std::uint64_t s = static_cast<std::uint64_t>(at.page) * PF_PAGE_SIZE + at.offset;
    const std::uint64_t end = db_space_end();
    return s < end && n <= end - s;
}
