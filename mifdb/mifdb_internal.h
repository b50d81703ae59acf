// What the mifdb sources share beyond the public interface: functions only. Each
// layer keeps its state to itself (the page layer in pf_file.cpp, the database of
// the process in db_base.cpp, the memos beside the code that uses them).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mifdb/mifdb.h"

// ---------------------------------------------------------------------------
// Page layer (pf_file.cpp)
// ---------------------------------------------------------------------------

// Write generation: advanced whenever a page may have changed in a way the lookup
// memos (and the cursor copy) cannot know about: a writable page span taken
// outside a quiet section (the holder may change the bytes until its next call),
// a file closed. Writes inside the library's own operations run quiet: they only
// add records, or change what they keep the memos of themselves.
std::uint64_t pf_write_gen();
void pf_quiet_begin();
void pf_quiet_end();
struct pf_quiet_writes {
    pf_quiet_writes() { pf_quiet_begin(); }
    ~pf_quiet_writes() { pf_quiet_end(); }
    pf_quiet_writes(const pf_quiet_writes&) = delete;
    pf_quiet_writes& operator=(const pf_quiet_writes&) = delete;
};

// Advanced by every write-back. A span taken for writing stays valid, and its
// buffer dirty, while this has not moved (a dirty buffer leaves the cache only
// through a write-back); after a write-back the span must be fetched again before
// it is written, or the change could stay in a buffer now marked clean.
std::uint64_t pf_write_backs();

// True when a buffer of the file (or its waiting cursor) has not been written yet.
bool pf_has_dirty(pf_handle h);

// pf_alloc that also gives the new space as a span when it lies in one page
// (requests of at most 512 bytes), empty otherwise. Valid like any page span.
db_link pf_alloc_span(pf_handle h, std::uint32_t size, zel::bytes_mut* space);
// The allocator's rule alone: where a request of `size` bytes lands with the cursor
// at `cursor`, and the cursor after it. False when it would reach past page 65535.
bool pf_alloc_place(db_link cursor, std::uint32_t size, db_link* at, db_link* next);

// Rollback journal (pf_journal.cpp). The page layer calls pf_journal_before_write
// before every write of pages first .. first + count - 1 of `h` (the committed
// content of old pages is saved and synced first), and pf_journal_commit at the end
// of every flush.
// `also`: other pages of the file that will be written before the commit (the
// dirty ones in the cache), saved in the same journal write when one is needed.
int pf_journal_before_write(pf_handle h, std::uint32_t first, std::uint32_t count,
                            std::span<const std::uint32_t> also);
// The commit's second half (pf_commit_sync): syncs the file when pages were
// written, empties the journal, and takes `c.cursor` as the committed cursor. Runs
// without the caller's lock: touches only the journal's state and descriptors.
int pf_journal_commit(const pf_commit& c);
// Marks a commit started (pf_commit_write) or ended (pf_commit_sync); writes of
// pages wait in pf_commit_wait while one is started.
void pf_commit_started(bool on);
void pf_commit_wait();
// This flush writes a single page and nothing was journaled since the last commit:
// the one 512-byte write replaces the page whole, so no journal is needed for it.
void pf_journal_single_write(pf_handle h, bool on);
// Pages first .. first + count - 1 of `h` hold nothing a rollback must restore (the
// claim table): never journaled, and not counted when a flush decides whether it
// writes a single page.
void pf_journal_exempt(pf_handle h, std::uint32_t first, std::uint32_t count);
// False for an exempt page of the journaled file `h`.
bool pf_journal_guards(pf_handle h, std::uint32_t page);
// Closes the journal of `h` (removing it when empty; a broken one first takes the
// committed bytes of a failed single-page commit, so the next open restores them).
void pf_journal_detach(pf_handle h);
// A commit of `h` failed (`what`, with errno): the journal is broken, no page is
// written and every commit fails until the file is closed. The first failure's
// text is kept.
void pf_journal_break(pf_handle h, const char* what);
// True when the journal of `h` is broken; *what (may be null) gets the first failure.
bool pf_journal_broken(pf_handle h, std::string* what);
// Closes `h` without writing anything: every buffer of the file is dropped, dirty
// or not (the rollback after a failed commit).
int pf_discard(pf_handle h);
// fdatasync of a descriptor, and fsync of the directory holding `path`, both only
// when syncing is on (pf_set_sync); true on success.
bool pf_sync_file(int fd);
// The write fault injection of pf_inject_write_fault: 0 to write *n bytes as asked,
// else the error to fail with after writing the (reduced) *n bytes.
int pf_fault_check(std::size_t* n);
// Whole-buffer file I/O of the page layer and the journal. pf_write_full writes all n
// bytes at `at` (an injected fault writes part of them, then fails); pf_read_full reads
// up to n bytes, *got tells how many (a short read at the end of the file is no error).
bool pf_write_full(int fd, const std::uint8_t* p, std::size_t n, off_t at);
bool pf_read_full(int fd, std::uint8_t* p, std::size_t n, off_t at, std::size_t* got);
bool pf_sync_directory(const char* path);

// ---------------------------------------------------------------------------
// The database of the process (db_base.cpp)
// ---------------------------------------------------------------------------

// True when the open database was opened read-only.
bool db_is_read_only();
// The clients' claims (entry 0 unused), read past the cache's buffers so that it
// works while no page can be written; and put back after a reopen (which resets
// them). For db_roll_back and db_compact.
std::vector<std::uint32_t> db_claims_save();
void db_claims_restore(const std::vector<std::uint32_t>& claims);
// The directory the open database was opened in (as given to db_open_code); empty
// when none is open or it was opened read-only by path.
const std::string& db_open_directory();
// Allocation in the open database (refused when read-only).
db_link db_alloc(std::uint32_t size);
// The same, also giving the zeroed space as a span when it lies in one page. The
// creating operations fill a new record through it before they touch other pages.
db_link db_alloc_span(std::uint32_t size, zel::bytes_mut* space);
// The highest linear end allocated since the database was opened (0 when none).
std::uint64_t db_allocated_end();

// db_named_create that also gives the new record (record_size bytes, name header
// filled) as a span, valid until other pages are touched.
db_link db_named_create_span(std::string_view name, std::uint32_t record_size, zel::bytes_mut* record);

// Upper bound of the number of records of `size` bytes a chain can visit: more
// steps than that means the chain loops.
std::uint64_t db_walk_limit(std::uint32_t size);

// End (linear, exclusive) of the space links may name: the cursor, clamped to the
// bytes the file really holds (its length at open, or what was allocated since).
std::uint64_t db_space_end();
// True when [at, at + n) lies inside the allocated space (link valid, end below the cursor).
bool db_run_valid(db_link at, std::uint64_t n);

// Component id assignment in two steps, so that a refused create stores nothing.
std::uint32_t db_peek_component_id(bool* wrap);
bool db_commit_component_id(std::uint32_t id, bool wrap);
// Records the component db_component_create_unlisted made (shown); false while
// another one is unlisted.
bool db_unlisted_begin(std::uint32_t id, db_link rec, bool wrap);

// Lookup memos, valid for one write generation.
enum db_memo_kind : std::uint32_t {
    MEMO_GROUP = 1, MEMO_ATTR, MEMO_TABLE, MEMO_ROW, MEMO_KEYCOL, MEMO_VALUE, MEMO_ROW_VALUE, MEMO_GROUP_TABLE
};
bool db_memo_get(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, db_link* out, std::uint32_t d = 0);
void db_memo_put(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, db_link v, std::uint32_t d = 0);
// Starts loading the memory a db_memo_put of that key will use (creating
// operations call it first, and do their page work meanwhile).
void db_memo_prefetch(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d = 0);
void db_memo_clear();
// Room for `more` chains' remembered ends (db_model.cpp); the array made ahead by
// db_chain_ends_prepare is taken when it is large enough.
void db_chain_ends_prepare(std::size_t more);
void db_chain_ends_reserve(std::size_t more);
void db_chain_ends_release();
std::size_t db_chain_ends_size();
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
// Drops every key index (the database was opened or closed).
void db_index_clear();

// What the key index of the tables must learn of (db_index.cpp): a table's rows or
// cells changed; a value record is about to be written in place, and has been
// (the row of a key cell moves to its new tuple; a key default makes the table's
// index stale); the key attributes or defaults of some table may have changed
// (every key index is rebuilt on use).
void db_index_table_changed(db_link table);
void db_index_value_writing(db_link value);
void db_index_value_written(db_link value);
void db_index_all_changed();
