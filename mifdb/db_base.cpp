// The database of the process: open / create / close / flush, the component slot
// table, component ids, the claim table, checked record access and lookup memos.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mifdb/db_compact.h"
#include "mifdb/db_flat_map.h"
#include "mifdb/mifdb_internal.h"

namespace {

// The open database of the process.
struct db_state {
    pf_handle h = 0;
    bool read_only = false;
    std::uint16_t slot_first = 0, slot_pages = 0;
    std::uint16_t claim_first = 0, claim_pages = 0, claim_entries = 0;
    std::uint64_t file_bytes_at_open = 0;  // for walk bounds
    std::uint64_t alloc_end = 0;           // highest linear end allocated since open
    std::string directory;                 // as given to db_open_code
};
db_state g_db;

// The component an install is writing in steps (db_component_create_unlisted).
// Its record exists, but its slot entry and the id counter stay unwritten until
// db_component_list: no slot reaches it, so a flush in between commits only
// records nothing reaches. Lookups by its id see it only while `shown` (the
// installer's own steps); for everyone else the id is free, and the memos of
// its groups, attributes and tables are misses.
struct unlisted_state {
    std::uint32_t id = 0;  // 0: none
    db_link rec;
    bool wrap = false;     // db_peek_component_id's wrap flag for the id
    bool shown = false;
};
unlisted_state g_unlisted;

// A table's geometry is usable when it lies on pages 1..65535 and holds its entries.
bool table_ok(std::uint32_t first, std::uint32_t pages, std::uint32_t entries, std::uint32_t per_page) {
    return first >= 1 && pages >= 1 && first + pages <= PF_MAX_PAGES && entries >= 1 &&
           entries <= pages * per_page;
}

bool overlap(std::uint32_t a, std::uint32_t an, std::uint32_t b, std::uint32_t bn) {
    return a < b + bn && b < a + an;
}

// Reads the table positions from the header into g_db; false when they are unusable
// (a damaged header must not make claim resets or slot writes land on other pages).
bool load_tables(pf_handle h) {
    std::uint16_t sf = 0, sp = 0, cf = 0, cp = 0, ce = 0;
    if (pf_get_slot_table(h, &sf, &sp) != DB_OK || pf_get_claim_table(h, &cf, &cp, &ce) != DB_OK) return false;
    if (!table_ok(sf, sp, static_cast<std::uint32_t>(sp) * 64, 64) || !table_ok(cf, cp, ce, 128)) return false;
    if (overlap(sf, sp, cf, cp)) return false;
    g_db.slot_first = sf;
    g_db.slot_pages = sp;
    g_db.claim_first = cf;
    g_db.claim_pages = cp;
    g_db.claim_entries = ce;
    return true;
}

// Table creation: align to a page, take `pages` zeroed pages, return the first page.
bool create_table(pf_handle h, std::uint32_t entries, std::uint32_t entry_size, std::uint16_t* first,
                  std::uint16_t* pages) {
    db_link cur;
    if (pf_get_cursor(h, &cur) != DB_OK) return false;
    if (!cur.null() && cur.offset + PF_PAGE_SIZE > PF_PAGE_SIZE) {
        cur = db_link{cur.page + 1, 0};
        if (pf_set_cursor(h, cur) != DB_OK) return false;
    }
    if (cur.page >= PF_MAX_PAGES) return false;
    std::uint32_t n = (entries * entry_size + PF_PAGE_SIZE - 1) / PF_PAGE_SIZE;
    for (std::uint32_t i = 0; i < n; ++i)
        if (pf_alloc_zeroed(h, PF_PAGE_SIZE).null()) return false;
    *first = static_cast<std::uint16_t>(cur.page);
    *pages = static_cast<std::uint16_t>(n);
    return true;
}

int create_database(const char* path) {
    pf_handle h = pf_create(path, DB_MAGIC, DB_IDENT);
    if (!h) return DB_FAULT;
    std::uint16_t sf = 0, sp = 0, cf = 0, cp = 0;
    bool ok = create_table(h, DB_TABLE_ENTRIES, 8, &sf, &sp) && pf_set_slot_table(h, sf, sp) == DB_OK &&
              pf_set_id_wrapped(h, 0) == DB_OK && pf_set_last_id(h, 0) == DB_OK &&
              create_table(h, DB_TABLE_ENTRIES, 4, &cf, &cp) &&
              pf_set_claim_table(h, cf, cp, static_cast<std::uint16_t>(DB_TABLE_ENTRIES)) == DB_OK;
    if (!ok || !load_tables(h)) {
        pf_close(h);
        return DB_FAULT;
    }
    // The new file is whole on the disk, and named in its directory, before use.
    if (pf_flush(h, false) != DB_OK || !pf_sync_directory(path)) {
        pf_close(h);
        return DB_FAULT;
    }
    g_db.h = h;
    return DB_OK;
}

std::string db_path(const char* directory);
}  // namespace

std::string db_file_path(const char* directory) { return db_path(directory); }

namespace {
std::string db_path(const char* directory) {
    if (!directory || !*directory) return DB_FILE_NAME;
    std::string p = directory;
    if (p.back() != '/') p += '/';
    return p + DB_FILE_NAME;
}

std::string journal_path(const std::string& db) { return db + "-journal"; }

// Guards the open database with its journal. The claim table needs none: its words
// are in no record, and every read-write open resets them, so a set (which also
// claims its component) still commits one page with one write.
int attach_journal(const std::string& journal) {
    if (int rc = pf_journal_attach(g_db.h, journal.c_str())) return rc;
    pf_journal_exempt(g_db.h, g_db.claim_first, g_db.claim_pages);
    return DB_OK;
}

// A cursor beyond the end of the file (a file that was cut, or written by a crash
// of an older version before its pages): the space up to it reads as zeros, and is
// made to hold them, so that every reader of the format finds the bytes it names.
int cover_cursor(pf_handle h) {
    db_link cur;
    if (pf_get_cursor(h, &cur) != DB_OK) return DB_FAULT;
    const long long len = pf_length(h);
    if (len < 0 || cur.page >= PF_MAX_PAGES) return DB_FAULT;
    const std::uint64_t end = std::uint64_t{cur.page} * PF_PAGE_SIZE + std::min<std::uint32_t>(cur.offset, PF_PAGE_SIZE);
    const std::uint64_t need = (end + PF_PAGE_SIZE - 1) / PF_PAGE_SIZE * PF_PAGE_SIZE;
    if (static_cast<std::uint64_t>(len) >= need) return DB_OK;
    return ::ftruncate(h, static_cast<off_t>(need)) == 0 ? DB_OK : DB_FAULT;
}

void reset_state() {
    g_db = db_state{};
    g_unlisted = unlisted_state{};
    db_memo_clear();
    db_index_clear();
    db_value_copies_clear();
}

// Opens an existing database; DB_OK, DB_NOT_FOUND (cannot open / other magic),
// DB_WRONG_VERSION, or DB_FAULT (unusable table positions).
int open_existing(const std::string& path, bool read_only) {
    pf_handle h = pf_open(path.c_str(), read_only ? 1 : 0, DB_MAGIC);
    if (!h) return DB_NOT_FOUND;
    std::string text;
    if (pf_get_text(h, &text) != DB_OK) {
        pf_close(h);
        return DB_NOT_FOUND;
    }
    if (text != DB_IDENT) {
        pf_close(h);
        return DB_WRONG_VERSION;
    }
    if (!load_tables(h)) {
        pf_close(h);
        return DB_FAULT;
    }
    g_db.h = h;
    g_db.read_only = read_only;
    long long len = pf_length(h);
    g_db.file_bytes_at_open = len > 0 ? static_cast<std::uint64_t>(len) : 0;
    return DB_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open, close, flush
// ---------------------------------------------------------------------------

namespace {
// db_open_code; without `may_create` a file that cannot be opened (or whose claims
// cannot be reset) is left as it is and DB_FAULT returned.
int open_in(const char* directory, bool may_create) {
    if (g_db.h) db_close();
    reset_state();
    std::string path = db_path(directory);
    const std::string journal = journal_path(path);
    // A compaction cut off before its rename left its new file: the old one is whole.
    ::unlink(db_compact_temp_path(path).c_str());
    // An install, delete or set cut off by a crash is undone first.
    if (pf_journal_recover(path.c_str(), journal.c_str(), nullptr) != DB_OK) return DB_FAULT;
    int rc = open_existing(path, false);
    if (rc == DB_WRONG_VERSION) return rc;  // another engine's file: left untouched
    if (rc == DB_OK) {
        if (cover_cursor(g_db.h) == DB_OK && attach_journal(journal) == DB_OK &&
            db_reset_claims() == DB_OK) {
            g_db.directory = directory ? directory : "";
            return DB_OK;
        }
        pf_close(g_db.h);
    }
    if (!may_create) {
        reset_state();
        return DB_FAULT;
    }
    // Missing, unreadable, another magic, or claims that cannot be reset: a new
    // database in the same file.
    reset_state();
    rc = create_database(path.c_str());
    if (rc == DB_OK && attach_journal(journal) != DB_OK) {
        pf_close(g_db.h);
        rc = DB_FAULT;
    }
    if (rc != DB_OK) reset_state();
    else g_db.directory = directory ? directory : "";
    return rc;
}

// A commit in steps is running (db_steps_begin); not part of the open database's
// state: a compaction inside such a commit reopens the database.
bool g_steps_running = false;
db_roll_back_hook g_roll_back_hook = nullptr;
}  // namespace

int db_open_code(const char* directory) { return open_in(directory, true); }

bool db_open(const char* directory) { return db_open_code(directory) == DB_OK; }

int db_open_read_only(const char* path) {
    if (g_db.h) db_close();
    reset_state();
    if (!path) return DB_NOT_FOUND;
    int rc = open_existing(path, true);
    if (rc != DB_OK) reset_state();
    return rc;
}

int db_close() {
    pf_handle h = g_db.h;
    reset_state();
    if (!h) return DB_NO_FILE;
    return pf_close(h);
}

int db_flush() {
    if (!g_db.h) return DB_NO_FILE;
    const int rc = pf_flush(g_db.h, false);
    if (rc != DB_OK && !g_db.read_only) db_roll_back();
    return rc;
}

void db_break_commits(const char* what) {
    if (g_db.h && !g_db.read_only) pf_journal_break(g_db.h, what);
}

void db_steps_begin() { g_steps_running = true; }
void db_steps_end() { g_steps_running = false; }
bool db_steps_running() { return g_steps_running; }
void db_set_roll_back_hook(db_roll_back_hook fn) { g_roll_back_hook = fn; }

int db_roll_back() {
    if (!g_db.h || g_db.read_only) return DB_NO_FILE;
    if (g_steps_running) return DB_BUSY;
    // Another thread's commit between its halves ends first (its pages are written).
    pf_commit_wait();
    std::string what;
    if (!pf_journal_broken(g_db.h, &what) || what.empty()) what = "changes not committed";
    const std::string directory = g_db.directory;
    const std::string path = db_path(directory.c_str());
    const std::vector<std::uint32_t> claims = db_claims_save();
    // Nothing of the cache reaches the file: what the journal restores is exactly
    // the last commit, and no reader sees the dropped changes again.
    const pf_handle h = g_db.h;
    reset_state();
    pf_discard(h);
    const int rc = open_in(directory.c_str(), false);
    if (rc == DB_OK) db_claims_restore(claims);
    if (g_roll_back_hook) g_roll_back_hook(path.c_str(), what.c_str(), rc);
    return rc;
}

int db_commit_write(pf_commit* c) {
    *c = pf_commit{};
    if (!g_db.h) return DB_NO_FILE;
    return pf_commit_write(g_db.h, c);
}

int db_commit_sync(pf_commit& c) { return pf_commit_sync(c); }

pf_handle db_handle() { return g_db.h; }
const std::string& db_open_directory() { return g_db.directory; }
bool db_is_read_only() { return g_db.read_only; }

db_link db_alloc(std::uint32_t size) { return db_alloc_span(size, nullptr); }

db_link db_alloc_span(std::uint32_t size, zel::bytes_mut* space) {
    if (space) *space = {};
    if (!g_db.h || g_db.read_only) return DB_NO_LINK;
    const db_link at = pf_alloc_span(g_db.h, size, space);
    if (!at.null())
        g_db.alloc_end = std::max<std::uint64_t>(g_db.alloc_end, std::uint64_t{at.page} * PF_PAGE_SIZE + at.offset + size);
    return at;
}

std::uint64_t db_allocated_end() { return g_db.alloc_end; }

std::uint64_t db_walk_limit(std::uint32_t size) {
    return db_space_end() / std::max<std::uint32_t>(size, 1) + 1;
}

// ---------------------------------------------------------------------------
// Component ids and the slot table
// ---------------------------------------------------------------------------

std::uint32_t db_max_component_id() {
    if (!g_db.h) return 0;
    std::uint32_t slots = static_cast<std::uint32_t>(g_db.slot_pages) * 64;
    std::uint32_t claims = g_db.claim_entries;
    std::uint32_t n = std::min(slots, claims);
    return n ? std::min<std::uint32_t>(n - 1, 0xFFFF) : 0;
}

std::uint32_t db_last_component_id() {
    std::uint16_t last = 0;
    if (!g_db.h || pf_get_last_id(g_db.h, &last) != DB_OK) return 0;
    return last;
}

db_link db_component_slot(std::uint32_t id) {
    if (id == 0 || id > db_max_component_id()) return DB_NO_LINK;
    return db_link{g_db.slot_first + id / 64, (id % 64) * 8};
}

namespace {
db_link read_slot(std::uint32_t id) {
    if (g_unlisted.id != 0 && id == g_unlisted.id) return g_unlisted.shown ? g_unlisted.rec : DB_NO_LINK;
    db_link at = db_component_slot(id);
    if (at.null()) return DB_NO_LINK;
    auto p = pf_page(g_db.h, at.page, at.offset, PF_READ);
    return db_link_get(p, 0);
}
}  // namespace

// The id the next component would get, without storing anything; 0 when none is
// available. Ids run upward while the counter has room in the tables; after that
// (and when the counter names a slot in use: a damaged header must not make an
// install overwrite a component) the first free slot is taken, so that deleted
// components give their ids back. *wrap is set when that id is not above the
// counter (the counter stays, the wrap flag is set, as at 0xFFFF).
std::uint32_t db_peek_component_id(bool* wrap) {
    *wrap = false;
    if (!g_db.h || g_db.read_only) return 0;
    std::uint16_t last = 0;
    if (pf_get_last_id(g_db.h, &last) != DB_OK) return 0;
    const std::uint32_t max = db_max_component_id();
    auto free_slot = [](std::uint32_t id) {
        if (id == g_unlisted.id) return false;  // taken, though its slot is still empty
        db_link at = db_component_slot(id);
        auto p = pf_page(g_db.h, at.page, at.offset, PF_READ);
        return p.size() >= 8 && db_link_get(p, 0).null();
    };
    if (last < 0xFFFF) {
        const std::uint32_t id = static_cast<std::uint32_t>(last) + 1;
        // An id beyond the tables would have its slot and claim word on foreign pages.
        if (id <= max && free_slot(id)) return id;
    }
    for (std::uint32_t id = 1; id <= max; ++id) {
        if (!free_slot(id)) continue;
        *wrap = last == 0xFFFF || id <= last;
        return id;
    }
    *wrap = last == 0xFFFF;
    return 0;
}

// Stores the assignment made by db_peek_component_id.
bool db_commit_component_id(std::uint32_t id, bool wrap) {
    if (wrap) return pf_set_id_wrapped(g_db.h, 1) == DB_OK;
    return pf_set_last_id(g_db.h, static_cast<std::uint16_t>(id)) == DB_OK;
}

std::uint32_t db_next_component_id() {
    bool wrap = false;
    return db_peek_component_id(&wrap);
}

std::uint32_t db_new_component_id() {
    bool wrap = false;
    std::uint32_t id = db_peek_component_id(&wrap);
    if (!id) {
        // The counter at 0xFFFF with every slot taken still records that it wrapped.
        if (wrap) pf_set_id_wrapped(g_db.h, 1);
        return 0;
    }
    return db_commit_component_id(id, wrap) ? id : 0;
}

bool db_unlisted_begin(std::uint32_t id, db_link rec, bool wrap) {
    if (g_unlisted.id != 0 || id == 0) return false;
    g_unlisted = unlisted_state{id, rec, wrap, true};
    return true;
}

void db_unlisted_show(bool shown) { g_unlisted.shown = shown; }
void db_unlisted_drop() { g_unlisted = unlisted_state{}; }
std::uint32_t db_unlisted_id() { return g_unlisted.id; }

int db_component_list(std::uint32_t id) {
    if (id == 0 || id != g_unlisted.id) return DB_BAD_ID;
    const unlisted_state u = g_unlisted;
    const db_link slot = db_component_slot(id);
    if (slot.null() || !db_commit_component_id(id, u.wrap)) return DB_FAULT;
    // The one write that makes the component reachable.
    if (!db_link_put(pf_page(g_db.h, slot.page, slot.offset, PF_WRITE), 0, u.rec)) return DB_FAULT;
    g_unlisted = unlisted_state{};
    return DB_OK;
}

db_link db_component_find(std::uint32_t id) {
    db_link at = read_slot(id);
    if (db_named_at(at, DB_COMPONENT, DB_COMPONENT_SIZE).empty()) return DB_NO_LINK;
    return at;
}

// ---------------------------------------------------------------------------
// Claims
// ---------------------------------------------------------------------------

namespace {
std::uint32_t max_claim_id() { return db_max_component_id(); }
zel::bytes_mut claim_word(std::uint32_t n, int mode) {
    return pf_page(g_db.h, g_db.claim_first + n / 128, (n % 128) * 4, mode);
}
}  // namespace

int db_get_claim(std::uint32_t id, std::uint32_t* out) {
    if (id == 0 || id > max_claim_id()) return DB_BAD_ID;
    if (!g_db.h || !g_db.claim_first) return DB_NOT_FOUND;
    auto v = zel::get_le32(claim_word(id, PF_READ), 0);
    if (!v) return DB_FAULT;
    *out = *v;
    return DB_OK;
}

int db_set_claim(std::uint32_t id, std::uint32_t owner) {
    if (id == 0 || id > max_claim_id()) return DB_BAD_ID;
    if (!g_db.h || !g_db.claim_first) return DB_BAD_LINK;
    // Claim words lie in no record a find could see: the lookup index stays.
    pf_quiet_writes quiet;
    return zel::put_le32(claim_word(id, PF_WRITE), 0, owner) ? DB_OK : DB_FAULT;
}

int db_claim_component(std::uint32_t id, std::uint32_t owner) {
    std::uint32_t cur = 0;
    if (db_get_claim(id, &cur) != DB_OK) return -1;
    if (cur != 0 && cur != owner) return 0;
    if (cur == owner) return 1;
    return db_set_claim(id, owner) == DB_OK ? 1 : -1;
}

int db_release_claim(std::uint32_t id) { return db_set_claim(id, 0); }

std::vector<std::uint32_t> db_claims_save() {
    std::vector<std::uint32_t> claims(db_max_component_id() + 1, 0);
    if (!g_db.h || !g_db.claim_first || claims.size() < 2) return claims;
    std::vector<std::uint8_t> pages(std::size_t{g_db.claim_pages} * PF_PAGE_SIZE);
    if (pf_read_pages(g_db.h, g_db.claim_first, pages) != DB_OK) return claims;
    for (std::uint32_t id = 1; id < claims.size(); ++id) claims[id] = zel::get_le32(pages, std::size_t{id} * 4).value_or(0);
    return claims;
}

void db_claims_restore(const std::vector<std::uint32_t>& claims) {
    for (std::uint32_t id = 1; id < claims.size(); ++id)
        if (claims[id]) db_set_claim(id, claims[id]);
}

int db_reset_claims() {
    if (!g_db.h) return DB_NO_FILE;
    if (!g_db.claim_first) return DB_FAULT;
    pf_quiet_writes quiet;  // claim words are in no record a find could see
    for (std::uint32_t n = 0; n < g_db.claim_entries; ++n)
        if (!zel::put_le32(claim_word(n, PF_WRITE), 0, 0)) return DB_FAULT;
    return DB_OK;
}

// ---------------------------------------------------------------------------
// Checked record access
// ---------------------------------------------------------------------------

namespace {
std::uint64_t space_end_of(db_link cur) {
    std::uint64_t e = static_cast<std::uint64_t>(std::min<std::uint32_t>(cur.page, PF_MAX_PAGES)) * PF_PAGE_SIZE +
                      std::min<std::uint32_t>(cur.offset, PF_PAGE_SIZE);
    // Past the end of the file, and of what was allocated since it was opened, there
    // are only zeros: nothing a link may name.
    std::uint64_t real = std::max<std::uint64_t>(g_db.file_bytes_at_open, g_db.alloc_end);
    return std::min(e, real);
}


// A link that may name a record at all: inside a page, not the header page, not
// in the slot or claim table.
bool link_shape_ok(db_link at) {
    if (!g_db.h || at.null() || at.offset >= PF_PAGE_SIZE || at.page == 0 || at.page >= PF_MAX_PAGES) return false;
    if (at.page >= g_db.slot_first && at.page < static_cast<std::uint32_t>(g_db.slot_first) + g_db.slot_pages) return false;
    if (at.page >= g_db.claim_first && at.page < static_cast<std::uint32_t>(g_db.claim_first) + g_db.claim_pages) return false;
    return true;
}
}  // namespace

std::uint64_t db_space_end() {
    db_link cur;
    if (!g_db.h || pf_get_cursor(g_db.h, &cur) != DB_OK) return 0;
    return space_end_of(cur);
}

bool db_run_valid(db_link at, std::uint64_t n) {
    if (!link_shape_ok(at)) return false;
    const std::uint64_t s = static_cast<std::uint64_t>(at.page) * PF_PAGE_SIZE + at.offset;
    const std::uint64_t end = db_space_end();
    return s < end && n <= end - s;
}

bool db_link_valid(db_link at) {
    if (!link_shape_ok(at)) return false;
    std::uint64_t s = static_cast<std::uint64_t>(at.page) * PF_PAGE_SIZE + at.offset;
    return s < db_space_end();
}

zel::bytes_mut db_record_at(db_link at, std::uint32_t size, int mode) {
    if (size == 0 || at.offset + size > PF_PAGE_SIZE || !db_run_valid(at, size)) return {};
    auto p = pf_page(g_db.h, at.page, at.offset, mode);
    if (p.size() < size) return {};
    return p.first(size);
}

zel::bytes_mut db_named_at(db_link at, std::uint32_t kind, std::uint32_t size, int mode) {
    auto r = db_record_at(at, size, mode);
    if (r.empty() || zel::get_le32(r, NH_KIND).value_or(0) != kind) return {};
    return r;
}

// ---------------------------------------------------------------------------
// Lookup memos
// ---------------------------------------------------------------------------

namespace {
struct MemoKey {
    std::uint32_t kind, a, b, c, d;
    bool operator==(const MemoKey&) const = default;
};
struct MemoHash {
    std::size_t operator()(const MemoKey& k) const noexcept {
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint32_t v : {k.kind, k.a, k.b, k.c, k.d}) h = (h ^ v) * 1099511628211ull;
        return db_flat_hash64{}(h);
    }
};
// The memos of one write generation: emptied when the generation moves, and at
// every open and close, so an entry needs no stamp of its own.
db_flat_map<MemoKey, db_link, MemoHash>& memo() {
    static db_flat_map<MemoKey, db_link, MemoHash> m;
    static std::uint64_t gen = 0;
    if (const std::uint64_t now = pf_write_gen(); now != gen) {
        m.clear();
        gen = now;
    }
    return m;
}

// The row headers of a table, by row number. Rows are numbered 1, 2, ... in
// source order, so the memos of one table's rows sit in one array, next to each
// other, instead of in random places of the big table (a processor cache miss
// for every row). All entries share one write generation: a put in a newer
// generation empties the array first, which is what the per-entry stamps of the
// map would say of the old entries anyway.
constexpr std::uint32_t kDenseRows = 1u << 16;
struct RowMemo {
    std::uint64_t gen = 0;
    pf_handle h = 0;
    bool complete = false;  // every row of the chain is in `rows`: a miss is an answer
    bool ascending = false; // ... and the chain runs in ascending order of numbers
    std::vector<db_link> rows;
};
db_flat_map<std::uint64_t, RowMemo, db_flat_hash64>& row_memo() {
    static db_flat_map<std::uint64_t, RowMemo, db_flat_hash64> m;
    return m;
}
std::uint64_t table_key(std::uint32_t page, std::uint32_t offset) {
    return (static_cast<std::uint64_t>(page) << 32) | offset;
}
bool dense(std::uint32_t kind, std::uint32_t row, std::uint32_t d) { return kind == MEMO_ROW && d == 0 && row < kDenseRows; }
}  // namespace

bool db_memo_get(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, db_link* out, std::uint32_t d) {
    // Memos keyed by the component id of an unlisted component answer only its installer.
    if (g_unlisted.id != 0 && a == g_unlisted.id && !g_unlisted.shown &&
        (kind == MEMO_GROUP || kind == MEMO_ATTR || kind == MEMO_VALUE || kind == MEMO_TABLE || kind == MEMO_GROUP_TABLE))
        return false;
    if (dense(kind, c, d)) {
        const RowMemo* r = row_memo().find(table_key(a, b));
        if (!r || r->gen != pf_write_gen() || r->h != g_db.h || c >= r->rows.size() || r->rows[c].null()) return false;
        *out = r->rows[c];
        return true;
    }
    const db_link* e = memo().find(MemoKey{kind, a, b, c, d});
    if (!e) return false;
    *out = *e;
    return true;
}

namespace {
using memo_map = db_flat_map<MemoKey, db_link, MemoHash>;
// Made by db_memo_prepare without the caller's lock; taken by db_memo_reserve.
memo_map::storage g_memo_spare;
}  // namespace

void db_memo_sizes(std::size_t* lookups, std::size_t* chains) {
    *lookups = memo().size();
    *chains = db_chain_ends_size();
}

void db_memo_prepare(std::size_t lookups, std::size_t chains) {
    // The live map is not read here: when it grew meanwhile beyond what the new
    // array holds, db_memo_reserve rehashes after all.
    g_memo_spare = memo_map::make_storage(lookups);
    db_chain_ends_prepare(chains);
}

void db_memo_release() {
    memo().release();
    row_memo().release();
    db_chain_ends_release();
}

void db_memo_reserve(std::size_t lookups, std::size_t chains) {
    memo().reserve(memo().size() + lookups, &g_memo_spare);
    memo_map::storage().swap(g_memo_spare);  // whatever was not taken
    db_chain_ends_reserve(chains);
}

void db_memo_put(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, db_link v, std::uint32_t d) {
    if (dense(kind, c, d)) {
        auto& tables = row_memo();
        if (tables.size() > 4096) tables.clear();  // tables of files long closed
        RowMemo& r = tables[table_key(a, b)];
        const std::uint64_t gen = pf_write_gen();
        if (r.gen != gen || r.h != g_db.h) r = RowMemo{gen, g_db.h, false, false, {}};
        if (c >= r.rows.size()) r.rows.resize(std::max<std::size_t>(c + 1, r.rows.size() * 2));
        r.rows[c] = v;
        return;
    }
    auto& m = memo();
    if (m.size() > (1u << 21)) m.clear();  // a bound on memory; everything can be found again
    m[MemoKey{kind, a, b, c, d}] = v;
}

bool db_rows_complete(db_link table) {
    const RowMemo* r = row_memo().find(table_key(table.page, table.offset));
    return r && r->complete && r->gen == pf_write_gen() && r->h == g_db.h;
}

void db_rows_set_complete(db_link table, bool ascending) {
    auto& tables = row_memo();
    if (tables.size() > 4096) tables.clear();
    RowMemo& r = tables[table_key(table.page, table.offset)];
    const std::uint64_t gen = pf_write_gen();
    if (r.gen != gen || r.h != g_db.h) r = RowMemo{gen, g_db.h, false, false, {}};
    r.complete = true;
    r.ascending = ascending;
}

bool db_rows_next(db_link table, std::uint32_t row, std::uint32_t* next) {
    const RowMemo* r = row_memo().find(table_key(table.page, table.offset));
    if (!r || !r->complete || !r->ascending || r->gen != pf_write_gen() || r->h != g_db.h) return false;
    *next = 0;
    for (std::size_t n = static_cast<std::size_t>(row) + 1; n < r->rows.size(); ++n)
        if (!r->rows[n].null()) {
            *next = static_cast<std::uint32_t>(n);
            break;
        }
    return true;
}

void db_memo_clear() {
    memo().clear();
    row_memo().clear();
}

void db_memo_prefetch(std::uint32_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    if (!dense(kind, c, d)) memo().prefetch(MemoKey{kind, a, b, c, d});
}
