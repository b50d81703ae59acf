// The MIF database sldb.dmi: the paged file with its page cache and allocator, the
// component slot and claim tables, and the records of the object model.
//
// Layering (narrow on purpose):
//   pf_*  paged file: 512-byte pages, a 32-buffer LRU cache shared by every open
//         paged file, the header page accessors and the bump allocator.
//   db_*  the one open database of the process: slot table, claim table, component
//         ids, and the creating / finding / deleting operations of the records.
//
// Everything here is process-wide and unlocked: callers hold the service lock.
// Each layer keeps its state to itself: the page layer its cache, cursor copy and
// write generation (pf_file.cpp); the database its header copy and claims
// (db_base.cpp); the lookup index its memos (db_base.cpp, db_model.cpp,
// db_index.cpp). What a failed install must undo in the header is one snapshot
// (pf_snapshot_take / pf_snapshot_restore).
//
// Record pointers are spans into the page cache (`zel::bytes_mut`). An empty span is
// the null pointer. A span stays valid only until 32 other distinct pages have been
// touched: read what you need, then re-find the record rather than keep the span
// across other database work. Read every field through platform/bytes.h. A change
// through a writable span must be made before the next database call (the library's
// in-memory lookup index is dropped at that call). The library's own writes keep
// the index instead: creating records, claims, and value writes in place.
//
// Links and offsets read from the file are never trusted: every link is checked to
// lie inside the allocated space of the file and to name a record of the expected
// kind before it is followed, and every walk along a chain is bounded, so a damaged
// file yields "not found" / DB_FAULT, never a crash or a hang.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

// ---------------------------------------------------------------------------
// Result codes, record kinds, data types, access codes
// ---------------------------------------------------------------------------

enum db_result : int {
    DB_OK = 0,             // success
    DB_NOT_FOUND = 1,      // not found; opening: cannot open, or the magic differs
    DB_FAULT = 2,          // an input/output operation or a page access failed
    DB_WRONG_VERSION = 3,  // the header's identification text differs (opening only)
    DB_NO_FILE = 4,        // no file handle was given
    DB_BAD_LINK = 5,       // a null link, or a record of the wrong kind / size
    DB_BAD_ID = 6,         // an id of zero or beyond the table
    DB_DAMAGED = 7,        // opening checked: the file fails its checks and was left as it is
    DB_BUSY = 8,           // db_roll_back: a commit in steps is between steps (nothing done)
};

enum db_kind : std::uint32_t {
    DB_ATTRIBUTE = 1,
    DB_COMPONENT = 2,
    DB_PATH = 3,
    DB_ENUMERATION = 4,
    DB_GROUP = 5,
    DB_TABLE = 6,
};

enum db_data_type : std::uint32_t {
    DT_COUNTER = 1,
    DT_COUNTER64 = 2,
    DT_GAUGE = 3,
    DT_INTEGER = 5,
    DT_INTEGER64 = 6,
    DT_OCTETSTRING = 7,
    DT_DISPLAYSTRING = 8,
    DT_DATE = 11,
};

// Value kind of a value whose data instrumentation supplies; its data block holds
// the overlay name as a counted string.
inline constexpr std::uint32_t DB_VALUE_OVERLAY = 0xFFFF0001u;
// db_type_size of a type without a fixed size (none, overlay, unknown codes).
inline constexpr std::uint32_t DB_NO_FIXED_SIZE = 0xFFFFu;

enum db_access : std::uint32_t {
    ACCESS_READ_ONLY = 1,
    ACCESS_READ_WRITE = 2,
    ACCESS_WRITE_ONLY = 3,
    ACCESS_UNSUPPORTED = 4,
    ACCESS_UNKNOWN = 5,
};
// Bit 31 of an attribute's access word: storage "Common" (clear: "Specific").
inline constexpr std::uint32_t DB_STORAGE_COMMON = 0x80000000u;

// Path kinds and environments of path records.
enum db_path_kind_code : std::uint32_t { DB_PATH_LIBRARY = 1, DB_PATH_DIRECT = 2 };
enum db_environment : std::uint32_t {
    DB_ENV_ANY = 0,  // lookups only: matches every environment
    DB_ENV_DOS = 1,
    DB_ENV_MACOS = 2,
    DB_ENV_OS2 = 3,
    DB_ENV_UNIX = 4,
    DB_ENV_WIN16 = 5,
    DB_ENV_WIN32 = 6,
    DB_ENV_WIN9X = 7,
    DB_ENV_WINNT = 8,
};

// ---------------------------------------------------------------------------
// File geometry and the header page
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t PF_PAGE_SIZE = 512;
inline constexpr std::uint32_t PF_MAX_PAGES = 65536;  // page numbers are 16-bit in the cache
inline constexpr std::uint32_t PF_CACHE_BUFFERS = 32;

inline constexpr std::uint16_t DB_MAGIC = 0x4259;
inline constexpr const char* DB_IDENT = "MIF Database Engine v3.00";
inline constexpr const char* DB_FILE_NAME = "sldb.dmi";
inline constexpr std::uint32_t DB_TABLE_ENTRIES = 256;  // slot and claim tables at creation

// Header field offsets on page 0.
inline constexpr std::uint32_t PFH_MAGIC = 0;          // u16
inline constexpr std::uint32_t PFH_TEXT = 2;           // 80 bytes, zero-padded
inline constexpr std::uint32_t PFH_TEXT_SIZE = 80;
inline constexpr std::uint32_t PFH_CREATED = 84;       // u32, seconds since 1970 UTC
inline constexpr std::uint32_t PFH_CURSOR_PAGE = 88;   // u32
inline constexpr std::uint32_t PFH_CURSOR_OFFSET = 92; // u32, 0..512
inline constexpr std::uint32_t PFH_SLOT_FIRST = 96;    // u16
inline constexpr std::uint32_t PFH_SLOT_PAGES = 98;    // u16
inline constexpr std::uint32_t PFH_ID_WRAPPED = 100;   // u32
inline constexpr std::uint32_t PFH_LAST_ID = 104;      // u16
inline constexpr std::uint32_t PFH_CLAIM_FIRST = 108;  // u16
inline constexpr std::uint32_t PFH_CLAIM_PAGES = 110;  // u16
inline constexpr std::uint32_t PFH_CLAIM_ENTRIES = 112;// u16

// Mode bits of pf_page and of the finding operations that take a mode.
inline constexpr int PF_READ = 0;
inline constexpr int PF_WRITE = 2;  // the buffer is marked dirty

// ---------------------------------------------------------------------------
// db_link: a place in the file (page, byte offset); (0, 0) is none.
// ---------------------------------------------------------------------------

struct db_link {
    std::uint32_t page = 0;
    std::uint32_t offset = 0;
    constexpr bool null() const noexcept { return page == 0 && offset == 0; }
    constexpr explicit operator bool() const noexcept { return !null(); }
    friend constexpr bool operator==(const db_link&, const db_link&) = default;
};
inline constexpr db_link DB_NO_LINK{};

// The link stored at `off` of a record (two little-endian words); none when it does
// not fit the span.
db_link db_link_get(zel::bytes_view rec, std::size_t off);
// Writes a link at `off`; false when it does not fit.
bool db_link_put(zel::bytes_mut rec, std::size_t off, db_link v);

// ---------------------------------------------------------------------------
// Paged file (pf_*)
// ---------------------------------------------------------------------------

// A paged file handle: a low-level file descriptor, never 0 (0 is "no handle").
using pf_handle = int;

// Opens (creating when missing, never truncating) the file read-write. With magic 0
// the handle is returned as it is; otherwise the header is written through the cache
// (magic, text, creation time, cursor page 1 offset 0). 0 on failure.
pf_handle pf_create(const char* path, std::uint16_t magic, const char* text);
// Mode 1 read-only, any other mode read-write (never through a symbolic link,
// like pf_create). With magic not 0 the magic of page 0
// must match, else the file is closed and 0 returned.
pf_handle pf_open(const char* path, int mode, std::uint16_t magic);
// Writes back and drops every buffer of the file, then closes it.
int pf_close(pf_handle h);
// The file length in bytes (-1 on failure or without a handle).
long long pf_length(pf_handle h);
// Reads buffer.size() bytes at block * buffer.size(). A short read is no error; the
// bytes past the end of the file keep their previous content.
int pf_read_block(pf_handle h, std::uint32_t block, zel::bytes_mut buffer);
// Writes the 512 bytes of `page` (exactly PF_PAGE_SIZE) at block * 512.
int pf_write_block(pf_handle h, std::uint32_t block, zel::bytes_view page);
// The cached copy of a page from byte `offset` (0..511) to the end of the page;
// empty on failure. `mode & PF_WRITE` marks the buffer dirty.
zel::bytes_mut pf_page(pf_handle h, std::uint32_t page, std::uint32_t offset, int mode);
// Reads consecutive pages from `first` on into `out` (a whole number of pages) as
// the cache would show them, without passing them through the cache: one read from
// the file, then the pages the cache holds copied over it. For scans that visit
// many pages once (the key index build); the cache keeps what it held.
int pf_read_pages(pf_handle h, std::uint32_t first, zel::bytes_mut out);
// Writes back every dirty buffer of the file; with `drop` the buffers are emptied.
// A commit (see pf_journal_attach): pf_commit_write, then pf_commit_sync.
int pf_flush(pf_handle h, bool drop);
// A commit in two halves, so that the sync need not hold the caller's lock.
// pf_commit_write (under the lock that guards the cache) writes every dirty page
// and starts the commit; pf_commit_sync (on the same thread, with or without that
// lock) syncs and ends it. Meanwhile other threads may use the cache, but a write
// of any page to the file waits until the commit has ended (it would land between
// the sync and the emptying of the journal, without its rollback). On failure of
// pf_commit_write nothing is started; pf_commit_sync must follow a success.
struct pf_commit {
    pf_handle h = 0;
    bool file_written = false;  // pages went to the file since the last sync
    db_link cursor;             // the committed cursor (what the journal must guard next)
    bool started = false;
};
int pf_commit_write(pf_handle h, pf_commit* c);
int pf_commit_sync(pf_commit& c);
// Bump allocation of `size` bytes. A request of at most 512 bytes never crosses a
// page; a larger one starts at a page boundary and covers consecutive pages (read
// and write it with pf_read_bytes / pf_write_bytes). Fails with (0, 0), nothing
// written, when the file has no cursor or the space would reach past page 65535.
db_link pf_alloc(pf_handle h, std::uint32_t size);
// As pf_alloc, with the bytes zeroed through the cache.
db_link pf_alloc_zeroed(pf_handle h, std::uint32_t size);
// How many allocations were refused because the space would reach past page 65535
// (the file is full). The compiler's commit compacts the file when this moves.
std::uint64_t pf_alloc_refusals();

// Byte runs that may cross page boundaries, page by page through the cache. The run
// starts at `at` and is out.size() / data.size() bytes long; it must lie below the
// allocation cursor (DB_BAD_LINK otherwise).
int pf_read_bytes(pf_handle h, db_link at, zel::bytes_mut out);
int pf_write_bytes(pf_handle h, db_link at, zel::bytes_view data);
int pf_zero_bytes(pf_handle h, db_link at, std::uint32_t size);

// Header accessors. Every write goes through pf_page(page 0, PF_WRITE).
int pf_get_magic(pf_handle h, std::uint16_t* out);
int pf_get_text(pf_handle h, std::string* out);  // up to the first NUL, at most 80 bytes
int pf_set_text(pf_handle h, std::string_view text);
int pf_get_created(pf_handle h, std::uint32_t* out);
int pf_get_cursor(pf_handle h, db_link* out);
int pf_set_cursor(pf_handle h, db_link cursor);
int pf_get_slot_table(pf_handle h, std::uint16_t* first_page, std::uint16_t* pages);
int pf_set_slot_table(pf_handle h, std::uint16_t first_page, std::uint16_t pages);
int pf_get_id_wrapped(pf_handle h, std::uint32_t* out);
int pf_set_id_wrapped(pf_handle h, std::uint32_t wrapped);
int pf_get_last_id(pf_handle h, std::uint16_t* out);
int pf_set_last_id(pf_handle h, std::uint16_t id);
int pf_get_claim_table(pf_handle h, std::uint16_t* first_page, std::uint16_t* pages,
                       std::uint16_t* entries);
int pf_set_claim_table(pf_handle h, std::uint16_t first_page, std::uint16_t pages,
                       std::uint16_t entries);

// What a failed install must undo in the page layer: the allocation cursor and
// the header's component counter and wrap flag, as they were before it began.
struct pf_snapshot {
    db_link cursor;
    std::uint16_t last_id = 0;
    std::uint32_t wrapped = 0;
    bool taken = false;
};
// DB_OK with the three fields in `out` (out->taken set), else the failing code.
int pf_snapshot_take(pf_handle h, pf_snapshot* out);
// Zeroes every byte allocated since the snapshot, then puts the cursor, the counter
// and the wrap flag back. Every lookup memo is dropped (the records are gone).
// DB_OK, or the first failing code (the rest is still attempted).
int pf_snapshot_restore(pf_handle h, const pf_snapshot& s);

// Crash safety. A writable file may have a rollback journal (a file of its own, next
// to it): from then on every flush is a commit, and a crash between two flushes
// leaves the file as the last flush left it once pf_journal_recover has run.
// Attach right after opening; pf_close detaches (an empty journal is removed).
int pf_journal_attach(pf_handle h, const char* journal_path);
// True while changes since the last flush have overwritten pages of the file.
bool pf_journal_active(pf_handle h);
// Rolls an interrupted commit back: when `journal_path` holds a valid journal, its
// pages are written back into `db_path` and the file is cut to its committed length
// (synced), then the journal is removed. DB_OK also when there is no journal;
// *restored (may be null) gets the number of pages put back.
int pf_journal_recover(const char* db_path, const char* journal_path, std::uint32_t* restored);
// Syncing (on by default): a flush ends with fdatasync of the file, the journal is
// synced before a page it guards is overwritten, and creating or removing files
// syncs their directory. Off: the same writes in the same order, no syncs (what
// survives a killed process still survives, a power cut may lose the last commits).
void pf_set_sync(bool on);
bool pf_sync_enabled();
struct pf_sync_stats {
    std::uint64_t syncs = 0;           // fdatasync / fsync calls made
    std::uint64_t journal_writes = 0;  // appends to a journal
    std::uint64_t rollbacks = 0;       // journals rolled back
};
pf_sync_stats pf_sync_counters();

// Tests: after `writes` more writes to files (database and journal), the next one
// stores half its bytes and fails with `error` (e.g. ENOSPC), and so does every
// write after it until this is called again with writes < 0 (off), or, with
// `failing` > 0, until that many writes have failed (space came back).
void pf_inject_write_fault(int writes, int error, int failing = -1);
// Tests: after `syncs` more syncs of files (fdatasync of the database or journal),
// the next one fails with EIO, once; syncs < 0 turns it off.
void pf_inject_sync_fault(int syncs);

// Cache counters, for tests and benchmarks.
struct pf_cache_stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;      // page reads from the file
    std::uint64_t fresh = 0;       // pages past the file's end, filled with zeros unread
    std::uint64_t write_backs = 0; // dirty buffers written (eviction and flush)
};
pf_cache_stats pf_cache_counters();
// True when a buffer currently holds (h, page).
bool pf_cache_holds(pf_handle h, std::uint32_t page);

// ---------------------------------------------------------------------------
// The database of the process (db_*)
// ---------------------------------------------------------------------------

// Opens DIR/sldb.dmi ("sldb.dmi" for an empty or null directory), creating a new
// database when the file is missing, unreadable or has another magic. Fails, leaving
// the file untouched, when its identification text differs. True on success.
bool db_open(const char* directory);
// The same, returning the code: DB_OK, DB_WRONG_VERSION, or DB_FAULT when neither
// opening nor creating worked. A database already open is closed first.
int db_open_code(const char* directory);
// Opens the database file at `path` read-only (for tools that must not change a
// live service's file: no claim reset, no creation, creating operations fail).
// DB_OK, DB_NOT_FOUND (cannot open, other magic), DB_WRONG_VERSION, or DB_FAULT
// (unusable table positions in the header).
int db_open_read_only(const char* path);
int db_close();
// Commits every change (see pf_journal_attach). When it fails, the changes since
// the last commit are rolled back (db_roll_back) unless a commit in steps is
// between steps; the failure is returned either way.
int db_flush();
// db_flush in two halves (pf_commit_write / pf_commit_sync): the service writes
// under its lock and syncs without it. These do not roll back: after a failure the
// caller calls db_roll_back (under its lock).
int db_commit_write(pf_commit* c);
int db_commit_sync(pf_commit& c);
// After a failed commit: no change since the last commit may reach the file, nor
// be read again. Drops every cached page of the file unwritten, closes it and
// opens it again in the same directory (the journal's rollback restores the last
// commit; unlike db_open_code it never makes a new database in place of a file it
// cannot open), puts the clients' claims back and clears the failure. DB_OK; the
// reopen's failure (the database is then closed); DB_BUSY, nothing done, while a
// commit in steps is between steps (it holds links and a snapshot of the state it
// started from: its own final commit then fails and rolls back); DB_NO_FILE.
int db_roll_back();
// Told of every rollback, after the reopen (under the caller's lock): the file's
// path and what failed. One hook; null removes it.
using db_roll_back_hook = void (*)(const char* path, const char* what, int reopen_rc);
void db_set_roll_back_hook(db_roll_back_hook fn);
// A sync of the file made outside the library (ahead of a commit) failed: the
// pages it covered may be lost, and a later sync would not say so. Breaks the
// journal as a failed commit does: every commit fails until db_roll_back.
void db_break_commits(const char* what);
// A commit in steps (the compiler's, with the lock given up between steps) marks
// its whole run: db_roll_back refuses meanwhile.
void db_steps_begin();
void db_steps_end();
bool db_steps_running();
// Room in the in-memory lookup index for `lookups` more records and `chains` more
// chains, so that a creator that will add that many (an install in steps) does not
// stop for a rehash of the whole index in the middle of its work.
// db_memo_prepare, called first and without the caller's lock (it touches nothing
// the database shares: one caller at a time, such as the compiler under its own
// lock), makes the new arrays for that many entries in all (db_memo_sizes: what the
// index holds now), so that the reserve only moves the present entries.
void db_memo_sizes(std::size_t* lookups, std::size_t* chains);
void db_memo_prepare(std::size_t lookups, std::size_t chains);
void db_memo_reserve(std::size_t lookups, std::size_t chains);
// Empties the lookup index and gives its memory back (a failed install's entries
// name nothing any more); it fills again as it is used.
void db_memo_release();
// The path of the database file in `directory` (DIR/sldb.dmi, or "sldb.dmi").
std::string db_file_path(const char* directory);
// The open database's handle (0 when none).
pf_handle db_handle();

// The next component id (0 on failure). Ids run upward from 1 while the counter
// has a free entry after it inside the slot and claim tables; then (or once the
// counter stands at 0xFFFF) the first free slot is taken: the ids of deleted
// components come back. A reused id at or below the counter leaves the counter and
// sets the wrapped flag. 0, with the counter left as it was, when every slot is
// taken.
std::uint32_t db_new_component_id();
// The id db_new_component_id would give now, storing nothing (0: none left).
std::uint32_t db_next_component_id();
// The highest component id that has both a slot entry and a claim word (255 for
// the tables made at creation); 0 without a database.
std::uint32_t db_max_component_id();
// The last assigned component id from the header (0 when none / no database).
std::uint32_t db_last_component_id();
// The place of the slot-table entry of `id` (not its content); none when the id has
// no entry inside the table.
db_link db_component_slot(std::uint32_t id);

// Claims: 0 = nobody, otherwise the holding client's identifier.
int db_get_claim(std::uint32_t id, std::uint32_t* out);
int db_set_claim(std::uint32_t id, std::uint32_t owner);
// -1 invalid id or failed write; 0 held by another owner; 1 now held by `owner`.
int db_claim_component(std::uint32_t id, std::uint32_t owner);
int db_release_claim(std::uint32_t id);
int db_reset_claims();

// ---------------------------------------------------------------------------
// Record sizes and field offsets
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t DB_NAME_HEADER_SIZE = 20;  // kind, name link, reserved link
inline constexpr std::uint32_t DB_COMPONENT_SIZE = 64;
inline constexpr std::uint32_t DB_GROUP_SIZE = 80;
inline constexpr std::uint32_t DB_ATTRIBUTE_SIZE = 64;
inline constexpr std::uint32_t DB_VALUE_SIZE = 24;
inline constexpr std::uint32_t DB_PATH_SIZE = 44;
inline constexpr std::uint32_t DB_ENUM_SIZE = 44;
inline constexpr std::uint32_t DB_ENUM_ITEM_SIZE = 24;
inline constexpr std::uint32_t DB_TABLE_SIZE = 56;
inline constexpr std::uint32_t DB_HEADER_REC_SIZE = 20;  // row and key column headers
inline constexpr std::uint32_t DB_CELL_SIZE = 32;

// Name header
inline constexpr std::uint32_t NH_KIND = 0, NH_NAME = 4, NH_RESERVED = 12;
// Component
inline constexpr std::uint32_t COMP_ID = 20, COMP_DESC = 24, COMP_PATHS = 32, COMP_ENUMS = 40,
                               COMP_TABLES = 48, COMP_GROUPS = 56;
// Group
inline constexpr std::uint32_t GRP_ID = 20, GRP_CLASS = 24, GRP_KEYS = 32, GRP_DESC = 40,
                               GRP_PRAGMA = 48, GRP_NEXT = 56, GRP_ATTRS = 64, GRP_TABLE = 72;
// Attribute
inline constexpr std::uint32_t ATTR_ID = 20, ATTR_ACCESS = 24, ATTR_TYPE = 28, ATTR_ENUM = 32,
                               ATTR_VALUE = 40, ATTR_DESC = 48, ATTR_NEXT = 56;
// Value
inline constexpr std::uint32_t VAL_KIND = 0, VAL_BLOCK_SIZE = 4, VAL_CAPACITY = 8,
                               VAL_LENGTH = 12, VAL_DATA = 16;
// Path
inline constexpr std::uint32_t PATH_KIND = 20, PATH_ENV = 24, PATH_LIBRARY = 28, PATH_NEXT = 36;
// Enumeration and its items
inline constexpr std::uint32_t ENUM_TYPE = 20, ENUM_COUNT = 24, ENUM_ITEMS = 28, ENUM_NEXT = 36;
inline constexpr std::uint32_t ITEM_NAME = 0, ITEM_VALUE = 8, ITEM_NEXT = 16;
// Table
inline constexpr std::uint32_t TBL_ID = 20, TBL_KEY_COUNT = 24, TBL_ROW_COUNT = 28,
                               TBL_KEYS = 32, TBL_ROWS = 40, TBL_NEXT = 48;
// Row header and key column header
inline constexpr std::uint32_t HDR_NUMBER = 0, HDR_CELLS = 4, HDR_NEXT = 12;
// Cell
inline constexpr std::uint32_t CELL_ATTR = 0, CELL_ROW = 4, CELL_VALUE = 8, CELL_ROW_NEXT = 16,
                               CELL_KEY_NEXT = 24;

// ---------------------------------------------------------------------------
// Checked record access (what every operation below uses)
// ---------------------------------------------------------------------------

// The `size` bytes of the record at `at`, when the link lies inside the allocated
// space and the record fits its page; empty otherwise.
zel::bytes_mut db_record_at(db_link at, std::uint32_t size, int mode = PF_READ);
// As db_record_at, also requiring the record kind at offset 0.
zel::bytes_mut db_named_at(db_link at, std::uint32_t kind, std::uint32_t size, int mode = PF_READ);
// True when `at` may name a byte of the allocated space (below the cursor, on a
// page after the fixed tables, offset below 512).
bool db_link_valid(db_link at);

// ---------------------------------------------------------------------------
// Strings and name headers
// ---------------------------------------------------------------------------

// Stores `text` as a counted string (length + 4 bytes, may span pages).
db_link db_string_store(std::string_view text);
// Zeroes the string's bytes and sets its length to 0.
int db_string_free(db_link at);
// Reads a whole counted string, also one that spans pages. DB_BAD_LINK for a null or
// out-of-range link, or a length running past the allocated space.
int db_string_read(db_link at, std::string* out);
// The counted string at `at` as a span (length word included) when it lies in one
// page; empty otherwise (use db_string_read).
zel::bytes_mut db_string_at(db_link at, int mode = PF_READ);

// Allocates max(record_size, 20) bytes and then the name; writes kind 0, the name
// link and the reserved link. Fails for an empty name.
db_link db_named_create(std::string_view name, std::uint32_t record_size);
int db_named_free(db_link at);
// The name string of a named record (span of the counted string), or empty.
zel::bytes_mut db_record_name(zel::bytes_view record);

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// Fixed value size of a data type (DB_NO_FIXED_SIZE for none, overlay and unknown
// codes; 0 for the counted-string types).
std::uint32_t db_type_size(std::uint32_t data_type);

// Allocates a 24-byte value record and, when block_size is not 0, a data block of
// that size (zero-filled) into which copy_size bytes of `source` are copied.
// copy_size must not exceed block_size nor source.size().
db_link db_value_create(std::uint32_t kind, std::uint32_t block_size, std::uint32_t capacity,
                        std::uint32_t length, std::uint32_t copy_size, zel::bytes_view source);

// The fields of a value record.
struct db_value_info {
    std::uint32_t kind = 0;
    std::uint32_t block_size = 0;
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
    db_link data;
};
// Reads the value record at `value` (24 bytes, checked).
int db_value_info_get(db_link value, db_value_info* out);
// Decodes a value record span (e.g. from db_attribute_value); false when short.
bool db_value_fields(zel::bytes_view value_record, db_value_info* out);
// Reads out.size() bytes of the value's data block from byte `offset` on, page by
// page (works for blocks larger than a page). DB_BAD_LINK when the run leaves the
// block or the block has no valid link.
int db_value_read(db_link value, std::uint32_t offset, zel::bytes_mut out);
// Writes `data` into the data block from `offset` on; same bounds as db_value_read.
int db_value_write(db_link value, std::uint32_t offset, zel::bytes_view data);
// The current value: `length` bytes of the data block (for strings the whole counted
// string). DB_BAD_LINK when the length exceeds the block.
int db_value_load(db_link value, std::vector<std::uint8_t>* out);
// Replaces the current value: writes `data` at the start of the block and sets the
// length to data.size(). DB_BAD_LINK when it exceeds the block or the capacity.
int db_value_store(db_link value, zel::bytes_view data);

// The value record of an attribute record (24-byte span), or empty.
zel::bytes_mut db_attribute_value(zel::bytes_view attribute_record, int mode);
// The data block of a value record, when it lies in one page (span of block_size
// bytes); empty otherwise: use db_value_read / db_value_write for multi-page blocks.
zel::bytes_mut db_value_data(zel::bytes_view value_record, int mode);

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------

// Creates a component with a new id and writes it into the slot table. Refused,
// with nothing allocated and the id counter unchanged, when no id is available.
db_link db_component_create(std::string_view name);
// A component written in steps, with the lock over the database given up in
// between (the service's installs): it gets its id and its record, but neither
// its slot entry nor the id counter is written, so no lookup and no flush in
// between reaches it. Lookups by its id see it only while db_unlisted_show(true)
// (the installer's own steps; shown after the create); for everyone else the id
// is free and its memos are misses, yet no other create is given that id. One at
// a time: refused (nothing allocated) while another is unlisted.
db_link db_component_create_unlisted(std::string_view name);
void db_unlisted_show(bool shown);
// The unlisted component's id (0: none).
std::uint32_t db_unlisted_id();
// Writes the id counter and then the slot entry (one 8-byte write in one slot
// page): the component becomes reachable. DB_BAD_ID when `id` is not unlisted.
int db_component_list(std::uint32_t id);
// Forgets the unlisted component; a failed install undoes its records itself
// (pf_snapshot_restore).
void db_unlisted_drop();
// The slot's content for ids 1..db_max_component_id(); none otherwise.
db_link db_component_find(std::uint32_t id);
std::uint32_t db_component_id(db_link component);
// Clears the slot, zeroes the id and the path and group heads, frees the name.
int db_component_delete(db_link component);
zel::bytes_mut db_component_get(std::uint32_t id);  // writing mode
// The first existing component with an id above `id` and not above the last
// assigned id; empty when none or when id is beyond the table. 0: the first one.
zel::bytes_mut db_component_next(std::uint32_t id);
zel::bytes_mut db_component_description(std::uint32_t id);
// Sets the description link of a component (the compiler stores the string first).
int db_component_set_description(std::uint32_t id, db_link text);

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

db_link db_group_create(std::uint32_t component_id, std::uint32_t group_id, std::string_view name);
db_link db_group_first(std::uint32_t component_id);
db_link db_group_next(db_link group);
db_link db_group_find(std::uint32_t component_id, std::uint32_t group_id);
// The largest existing group id not above `group_id`, 0 when none.
std::uint32_t db_group_predecessor(std::uint32_t component_id, std::uint32_t group_id);
zel::bytes_mut db_group_get(std::uint32_t component_id, std::uint32_t group_id);  // writing mode
// group_id 0: the first group; otherwise the group after that group.
zel::bytes_mut db_group_next_record(std::uint32_t component_id, std::uint32_t group_id);
zel::bytes_mut db_group_class(std::uint32_t component_id, std::uint32_t group_id);
zel::bytes_mut db_group_description(std::uint32_t component_id, std::uint32_t group_id);
zel::bytes_mut db_group_pragma(std::uint32_t component_id, std::uint32_t group_id);
// The key list (count, then ids), or empty when the group has none.
zel::bytes_mut db_group_keys(std::uint32_t component_id, std::uint32_t group_id);
// Stores the key list (ascending attribute ids) and sets the group's key-list link.
db_link db_key_list_store(std::uint32_t component_id, std::uint32_t group_id,
                          std::span<const std::uint32_t> key_ids);
// Sets the class, description and pragma links of a group record (none for an
// absent text). These fields are in no chain and no lookup memo, so the lookup
// memos stay valid (the compiler fills each record right after creating it).
int db_group_set_texts(db_link group, db_link class_string, db_link description, db_link pragma);
// Sets the head of a group's attribute chain to another group's chain (a table
// built on a stored group shows that group's attributes).
int db_group_share_attributes(db_link group, db_link attributes);
// The key ids of a group (empty when none); false on a damaged key list.
bool db_group_key_ids(std::uint32_t component_id, std::uint32_t group_id,
                      std::vector<std::uint32_t>* out);

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

db_link db_attribute_create(std::uint32_t component_id, std::uint32_t group_id,
                            std::uint32_t attribute_id, std::string_view name);
db_link db_attribute_first(std::uint32_t component_id, std::uint32_t group_id);
db_link db_attribute_next(db_link attribute);
db_link db_attribute_find(std::uint32_t component_id, std::uint32_t group_id,
                          std::uint32_t attribute_id);
std::uint32_t db_attribute_predecessor(std::uint32_t component_id, std::uint32_t group_id,
                                       std::uint32_t attribute_id);
zel::bytes_mut db_attribute_get(std::uint32_t component_id, std::uint32_t group_id,
                                std::uint32_t attribute_id);  // writing mode
zel::bytes_mut db_attribute_next_record(std::uint32_t component_id, std::uint32_t group_id,
                                        std::uint32_t attribute_id);
zel::bytes_mut db_attribute_description(std::uint32_t component_id, std::uint32_t group_id,
                                        std::uint32_t attribute_id);
// Fills the fields of an attribute that has no value yet (as db_attribute_create
// leaves it): access (with DB_STORAGE_COMMON), data type, enumeration,
// value record and description. DB_BAD_LINK for anything but an attribute
// record without a value; an attribute that has one keeps it. The lookup memos
// stay valid: no memo can hold a value the attribute never had.
int db_attribute_fill(db_link attribute, std::uint32_t access, std::uint32_t type, db_link enumeration,
                      db_link value, db_link description);
// The link of an attribute's value record (none when absent or damaged).
db_link db_attribute_value_link(std::uint32_t component_id, std::uint32_t group_id,
                                std::uint32_t attribute_id);

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

db_link db_path_create(std::uint32_t component_id, std::string_view name);
// Sets a path record's kind (DB_PATH_LIBRARY / DB_PATH_DIRECT), environment and
// library string. Path lookups walk the chain every time, so no memo is dropped.
int db_path_set(db_link path, std::uint32_t kind, std::uint32_t environment, db_link library);
db_link db_path_first(std::uint32_t component_id);
db_link db_path_next(db_link path);
// Library path string of the first path named `name` with that environment (0: any).
zel::bytes_mut db_path_lookup(std::uint32_t component_id, std::uint32_t environment,
                              std::string_view name);
// Path kind of the first path with exactly that environment and name, or 0.
std::uint32_t db_path_kind(std::uint32_t component_id, std::uint32_t environment,
                           std::string_view name);

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

// component_id 0: a private enumeration, linked nowhere.
db_link db_enum_create(std::uint32_t component_id, std::string_view name);
// Appends an item. `value` is the item's value bytes: the fixed size of the
// enumeration's type, or a whole counted string for a string type.
db_link db_enum_add_item(db_link enumeration, std::string_view item_name, zel::bytes_view value);
db_link db_enum_find(std::uint32_t component_id, std::string_view name);
// Sets the data type of the item values (the compiler stores DT_INTEGER).
int db_enum_set_type(db_link enumeration, std::uint32_t data_type);

// ---------------------------------------------------------------------------
// Tables (a sparse matrix of cells: row chains and key-column chains)
// ---------------------------------------------------------------------------

db_link db_table_create(std::uint32_t component_id, std::uint32_t group_id, std::string_view name);
db_link db_table_find(std::uint32_t component_id, std::uint32_t table_id);
db_link db_key_column_create(db_link table, std::uint32_t attribute_id);
db_link db_row_create(db_link table, std::uint32_t row_number);
db_link db_key_column_find(db_link table, std::uint32_t attribute_id);
db_link db_row_find(db_link table, std::uint32_t row_number);
db_link db_cell_create(db_link table, std::uint32_t attribute_id, std::uint32_t row_number,
                       db_link value);
db_link db_row_cell_find(db_link table, std::uint32_t attribute_id, std::uint32_t row_number);
db_link db_key_column_cell_find(db_link table, std::uint32_t attribute_id, std::uint32_t row_number);

// One key of a row search: the key attribute, its data type and its value bytes
// (the type's size, or the whole counted string for string types).
struct db_key_value {
    std::uint32_t attribute_id = 0;
    std::uint32_t type = 0;
    zel::bytes_view value;
};
// The number of the first row (ascending) of the group's table whose key cells all
// equal `keys` (a row without a cell for a key compares the key attribute's default
// value; an overlay value never matches). 0 when none matches. Answered from an
// in-memory index of the table, built in one pass on the first search and kept up
// to date by the library's own writes (see docs/database.md).
std::uint32_t db_row_match(std::uint32_t component_id, std::uint32_t group_id,
                           std::span<const db_key_value> keys);
// The number of the row after `row_number` in the group's table (0: the first), 0 at the end.
std::uint32_t db_row_next_number(std::uint32_t component_id, std::uint32_t group_id,
                                 std::uint32_t row_number);
// The value record of `attribute_id` in row `row_number` of the group's table: the
// row's cell, or the attribute's default value record when the row has no cell.
db_link db_row_value(std::uint32_t component_id, std::uint32_t group_id,
                     std::uint32_t attribute_id, std::uint32_t row_number);
