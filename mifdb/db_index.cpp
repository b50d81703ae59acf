// Row search by key values, with an in-memory index per table.
//
// The chains are linear by design; a keyed read would walk every row. The index maps
// the key values of each row to the first row (in chain order) that has them, which
// is exactly what a walk would choose. It lives only in memory and is built on the
// first search of a table, in one pass: the table's pages are read in large runs
// straight from the file (pf_read_pages, the cache's newer pages over them), so a
// build costs a few reads and a walk in memory, linear in the rows, whatever the
// 32-page cache holds. The same pass memoises every row header of the table.
//
// It is kept, not rebuilt, across the writes that do not change it: claims and
// writes of values that are no key of the table leave it as it is. A write of a
// key value, a new row or cell of the table, or a change of a group's keys marks
// the table's index stale (rebuilt on its next search); any write the library
// cannot follow (a writable span given out, a delete) moves the write generation,
// which drops it like every other memo.
#include <string>
#include <unordered_map>

#include "mifdb/db_flat_map.h"
#include "mifdb/mifdb_internal.h"

namespace {

std::uint32_t u32(zel::bytes_view r, std::size_t off) { return zel::get_le32(r, off).value_or(0); }
std::uint64_t link_key(db_link l) { return (static_cast<std::uint64_t>(l.page) << 32) | l.offset; }

// The group's table: the one its record links, else the one of the component's
// chain with the group's id. Memoised once found (a group gets a table only by
// db_table_create, which refuses a second one), so a keyed read touches no page.
db_link group_table(std::uint32_t c, std::uint32_t g) {
    db_link t;
    if (db_memo_get(MEMO_GROUP_TABLE, c, g, 0, &t)) return t;
    t = db_link_get(db_named_at(db_group_find(c, g), DB_GROUP, DB_GROUP_SIZE), GRP_TABLE);
    if (db_named_at(t, DB_TABLE, DB_TABLE_SIZE).empty()) t = db_table_find(c, g);
    if (!t.null()) db_memo_put(MEMO_GROUP_TABLE, c, g, 0, t);
    return t;
}

// The pages of one build, read in runs of kRunPages from the file and kept until
// the build ends. Every link is checked as db_record_at checks it.
class PageScan {
public:
    static constexpr std::uint32_t kRunPages = 128;

    zel::bytes_view rec(db_link at, std::uint32_t size) {
        if (size == 0 || at.offset + size > PF_PAGE_SIZE || !db_run_valid(at, size)) return {};
        const std::uint8_t* p = page(at.page);
        if (!p) return {};
        return zel::bytes_view(p + at.offset, size);
    }

    // n bytes from `at` on (they may cross pages); the caller checked the run.
    bool bytes(db_link at, std::uint32_t n, std::string* out) {
        std::uint64_t a = static_cast<std::uint64_t>(at.page) * PF_PAGE_SIZE + at.offset;
        while (n > 0) {
            const std::uint8_t* p = page(static_cast<std::uint32_t>(a / PF_PAGE_SIZE));
            if (!p) return false;
            const auto off = static_cast<std::uint32_t>(a % PF_PAGE_SIZE);
            const std::uint32_t k = std::min(n, PF_PAGE_SIZE - off);
            out->append(reinterpret_cast<const char*>(p + off), k);
            a += k;
            n -= k;
        }
        return true;
    }

private:
    const std::uint8_t* page(std::uint32_t n) {
        if (n >= PF_MAX_PAGES) return nullptr;
        const std::uint32_t run = n / kRunPages;
        auto it = runs_.find(run);
        if (it == runs_.end()) {
            std::vector<std::uint8_t> b(static_cast<std::size_t>(kRunPages) * PF_PAGE_SIZE);
            if (pf_read_pages(db_handle(), run * kRunPages, b) != DB_OK) return nullptr;
            it = runs_.emplace(run, std::move(b)).first;
        }
        return it->second.data() + static_cast<std::size_t>(n % kRunPages) * PF_PAGE_SIZE;
    }

    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> runs_;
};

// Appends the bytes a key comparison looks at (length word, then the type's size,
// or the current length for strings). False for an overlay value (never matches)
// or a damaged record.
bool key_bytes(PageScan& scan, db_link value, std::uint32_t type, std::string* out) {
    zel::bytes_view r = scan.rec(value, DB_VALUE_SIZE);
    db_value_info v;
    if (!db_value_fields(r, &v) || v.kind == DB_VALUE_OVERLAY) return false;
    std::uint32_t n = db_type_size(type);
    if (n == DB_NO_FIXED_SIZE) return false;
    if (n == 0) n = v.length;
    if (n > v.block_size || (n && !db_run_valid(v.data, n))) return false;
    std::uint8_t len[4];
    zel::put_le32(len, 0, n);
    out->append(reinterpret_cast<const char*>(len), 4);
    return scan.bytes(v.data, n, out);
}

struct KeyAttr {
    std::uint32_t id;
    std::uint32_t type;
    db_link default_value;
};

struct Index {
    pf_handle h = 0;
    std::uint64_t gen = 0;
    bool stale = true;
    // Every row has a tuple of its own, and the chain ascends: a key written in
    // place then moves one entry (see db_index_value_writing).
    bool unique = false, ascending = false;
    std::vector<KeyAttr> attrs;  // the key attributes it was built for (types, defaults)
    std::unordered_map<std::string, std::uint32_t> rows;
};

std::unordered_map<std::uint64_t, Index>& indexes() {
    static std::unordered_map<std::uint64_t, Index> m;
    return m;
}

// Every value record a key index read, to the table whose index read it (kShared
// when several did: a default shared by tables of groups with one chain) and the
// one row whose key cell it is (0 for a default, which rows without a cell share).
constexpr std::uint64_t kShared = ~0ull;
struct KeyUse {
    std::uint64_t table = 0;
    std::uint32_t row = 0;
};
db_flat_map<std::uint64_t, KeyUse, db_flat_hash64>& key_values() {
    static db_flat_map<std::uint64_t, KeyUse, db_flat_hash64> m;
    return m;
}

void all_stale() {
    for (auto& [key, ix] : indexes()) ix.stale = true;
}

void note_key_value(db_link value, std::uint64_t table, std::uint32_t row) {
    auto& m = key_values();
    if (KeyUse* u = m.find(link_key(value))) {
        if (u->table != table) u->table = kShared;
        if (u->row != row) u->row = 0;
        return;
    }
    if (m.size() > (1u << 21)) {
        // Forgetting which values are keys would let a write miss its index.
        m.clear();
        all_stale();
    }
    m[link_key(value)] = KeyUse{table, row};
}

bool key_attrs(std::uint32_t c, std::uint32_t g, std::span<const db_key_value> keys, std::vector<KeyAttr>* out) {
    for (const db_key_value& k : keys) {
        auto a = db_named_at(db_attribute_find(c, g, k.attribute_id), DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE);
        if (a.empty()) return false;
        out->push_back(KeyAttr{k.attribute_id, u32(a, ATTR_TYPE), db_link_get(a, ATTR_VALUE)});
    }
    return true;
}

// One pass over the table's rows: the key tuple of each row (its first cell of
// each key attribute, else the attribute's default), and the row memo.
void build(Index& ix, db_link table, const std::vector<KeyAttr>& attrs) {
    constexpr std::uint32_t kDense = 1u << 16;
    ix.rows.clear();
    ix.unique = ix.ascending = false;
    const std::uint64_t tkey = link_key(table);
    for (const KeyAttr& k : attrs)
        if (!k.default_value.null()) note_key_value(k.default_value, tkey, 0);
    PageScan scan;
    zel::bytes_view t = scan.rec(table, DB_TABLE_SIZE);
    if (u32(t, NH_KIND) != DB_TABLE) return;
    const std::uint64_t row_limit = db_walk_limit(DB_HEADER_REC_SIZE);
    const std::uint64_t cell_limit = db_walk_limit(DB_CELL_SIZE);
    std::vector<db_link> found(attrs.size());
    bool sound = false, dense = true, ascending = true, unique = true;
    std::uint32_t last = 0;
    std::uint64_t steps = 0;
    db_link at = db_link_get(t, TBL_ROWS);
    for (; !at.null() && steps < row_limit; ++steps) {
        zel::bytes_view r = scan.rec(at, DB_HEADER_REC_SIZE);
        if (r.empty()) break;
        const std::uint32_t row = u32(r, HDR_NUMBER);
        if (row == 0 || row >= kDense) dense = false;
        if (row <= last) ascending = false;
        last = row;
        db_link seen;
        if (row != 0 && !db_memo_get(MEMO_ROW, table.page, table.offset, row, &seen))
            db_memo_put(MEMO_ROW, table.page, table.offset, row, at);
        // The row's cells: the first of each key attribute, as a search finds it.
        std::fill(found.begin(), found.end(), DB_NO_LINK);
        std::uint64_t cs = 0;
        for (db_link cl = db_link_get(r, HDR_CELLS); !cl.null() && cs < cell_limit; ++cs) {
            zel::bytes_view cr = scan.rec(cl, DB_CELL_SIZE);
            if (cr.empty()) break;
            const std::uint32_t a = u32(cr, CELL_ATTR);
            for (std::size_t i = 0; i < attrs.size(); ++i)
                if (attrs[i].id == a && found[i].null()) found[i] = db_link_get(cr, CELL_VALUE);
            cl = db_link_get(cr, CELL_ROW_NEXT);
        }
        std::string tuple;
        bool ok = true;
        for (std::size_t i = 0; i < attrs.size() && ok; ++i) {
            const db_link value = found[i].null() ? attrs[i].default_value : found[i];
            if (!found[i].null()) note_key_value(value, tkey, row);
            ok = key_bytes(scan, value, attrs[i].type, &tuple);
        }
        if (ok && row != 0 && !ix.rows.emplace(std::move(tuple), row).second) unique = false;
        at = db_link_get(r, HDR_NEXT);
    }
    sound = at.null();
    ix.unique = unique && sound;
    ix.ascending = ascending && sound;
    if (sound && dense) db_rows_set_complete(table, ascending);
}

}  // namespace

void db_index_clear() {
    indexes().clear();
    key_values().clear();
}

void db_index_table_changed(db_link table) {
    auto& m = indexes();
    if (m.empty()) return;
    if (auto it = m.find(link_key(table)); it != m.end()) it->second.stale = true;
}

namespace {

// A key write in progress: the row whose entry was taken out before the write.
struct KeyMove {
    db_link value;
    std::uint64_t table = 0;
    std::uint32_t row = 0;
};
KeyMove g_move;

// The key tuple of one row as a build computes it, read through the cache.
bool row_tuple(db_link table, std::uint32_t row, const std::vector<KeyAttr>& attrs, std::string* out) {
    for (const KeyAttr& k : attrs) {
        const db_link cell = db_row_cell_find(table, k.id, row);
        const db_link value = cell.null() ? k.default_value : db_link_get(db_record_at(cell, DB_CELL_SIZE), CELL_VALUE);
        db_value_info v;
        if (db_value_info_get(value, &v) != DB_OK || v.kind == DB_VALUE_OVERLAY) return false;
        std::uint32_t n = db_type_size(k.type);
        if (n == DB_NO_FIXED_SIZE) return false;
        if (n == 0) n = v.length;
        if (n > v.block_size || (n && !db_run_valid(v.data, n))) return false;
        std::string bytes(n, '\0');
        if (n && db_value_read(value, 0, zel::bytes_mut(reinterpret_cast<std::uint8_t*>(bytes.data()), n)) != DB_OK)
            return false;
        std::uint8_t len[4];
        zel::put_le32(len, 0, n);
        out->append(reinterpret_cast<const char*>(len), 4);
        out->append(bytes);
    }
    return true;
}

// The index of `table` when it is current (not stale, this generation).
Index* current_index(std::uint64_t table) {
    auto it = indexes().find(table);
    if (it == indexes().end()) return nullptr;
    Index& ix = it->second;
    return !ix.stale && ix.h == db_handle() && ix.gen == pf_write_gen() ? &ix : nullptr;
}

void mark_stale(std::uint64_t table) {
    if (table == kShared) {
        all_stale();
        return;
    }
    if (auto it = indexes().find(table); it != indexes().end()) it->second.stale = true;
}

}  // namespace

void db_index_value_writing(db_link value) {
    g_move = KeyMove{};
    const KeyUse* u = key_values().find(link_key(value));
    if (!u) return;
    Index* ix = u->table == kShared ? nullptr : current_index(u->table);
    if (!ix) {
        mark_stale(u->table);
        return;
    }
    // A default (rows without a cell share it), a table with rows of one tuple or
    // an unordered chain: the table's index is built again on its next search.
    const db_link table{static_cast<std::uint32_t>(u->table >> 32), static_cast<std::uint32_t>(u->table)};
    std::string old;
    if (u->row == 0 || !ix->unique || !ix->ascending || !row_tuple(table, u->row, ix->attrs, &old)) {
        ix->stale = true;
        return;
    }
    auto it = ix->rows.find(old);
    if (it == ix->rows.end() || it->second != u->row) {
        ix->stale = true;
        return;
    }
    ix->rows.erase(it);
    g_move = KeyMove{value, u->table, u->row};
}

void db_index_value_written(db_link value) {
    const KeyMove m = g_move;
    g_move = KeyMove{};
    if (m.value.null() || m.value != value) return;
    Index* ix = current_index(m.table);
    if (!ix) return;
    const db_link table{static_cast<std::uint32_t>(m.table >> 32), static_cast<std::uint32_t>(m.table)};
    std::string now;
    if (!row_tuple(table, m.row, ix->attrs, &now)) return;  // unmatchable now, as a build leaves it
    auto [it, added] = ix->rows.emplace(std::move(now), m.row);
    if (added) return;
    // Another row has that tuple: the first of the two in the (ascending) chain.
    it->second = std::min(it->second, m.row);
    ix->unique = false;
}

void db_index_all_changed() { all_stale(); }

std::uint32_t db_row_match(std::uint32_t c, std::uint32_t g, std::span<const db_key_value> keys) {
    db_link table = group_table(c, g);
    if (table.null()) return 0;
    if (keys.empty()) return db_row_next_number(c, g, 0);
    // The key attributes as the table's index knows them while it is valid (their
    // types and defaults change only through writes that make it stale).
    const std::uint64_t gen = pf_write_gen();
    Index& ix = indexes()[link_key(table)];
    bool fresh = !ix.stale && ix.h == db_handle() && ix.gen == gen && ix.attrs.size() == keys.size();
    for (std::size_t i = 0; fresh && i < keys.size(); ++i) fresh = ix.attrs[i].id == keys[i].attribute_id;
    std::vector<KeyAttr> looked_up;
    if (!fresh && !key_attrs(c, g, keys, &looked_up)) return 0;
    const std::vector<KeyAttr>& attrs = fresh ? ix.attrs : looked_up;
    std::string probe;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::uint32_t n = db_type_size(attrs[i].type);
        if (n == DB_NO_FIXED_SIZE) return 0;
        if (n == 0) n = static_cast<std::uint32_t>(keys[i].value.size());
        if (keys[i].value.size() < n) return 0;
        std::uint8_t len[4];
        zel::put_le32(len, 0, n);
        probe.append(reinterpret_cast<const char*>(len), 4);
        probe.append(reinterpret_cast<const char*>(keys[i].value.data()), n);
    }
    if (!fresh) {
        build(ix, table, looked_up);
        ix.h = db_handle();
        ix.gen = pf_write_gen();
        ix.stale = false;
        ix.attrs = std::move(looked_up);
    }
    auto it = ix.rows.find(probe);
    return it == ix.rows.end() ? 0 : it->second;
}

std::uint32_t db_row_next_number(std::uint32_t c, std::uint32_t g, std::uint32_t row) {
    db_link table = group_table(c, g);
    if (table.null()) return 0;
    std::uint32_t known = 0;
    if (db_rows_next(table, row, &known)) {
        // From the memo only for row 0 or a row that exists, as the walk below.
        db_link hdr;
        if (row == 0 || db_memo_get(MEMO_ROW, table.page, table.offset, row, &hdr)) return known;
    }
    db_link next;
    if (row == 0) {
        next = db_link_get(db_named_at(table, DB_TABLE, DB_TABLE_SIZE), TBL_ROWS);
    } else {
        db_link hdr = db_row_find(table, row);
        if (hdr.null()) return 0;
        next = db_link_get(db_record_at(hdr, DB_HEADER_REC_SIZE), HDR_NEXT);
    }
    return u32(db_record_at(next, DB_HEADER_REC_SIZE), HDR_NUMBER);
}

db_link db_row_value(std::uint32_t c, std::uint32_t g, std::uint32_t a, std::uint32_t row) {
    db_link table = group_table(c, g);
    if (table.null()) return DB_NO_LINK;
    // Keyed by the table, so that a new cell (db_cell_create) can put its value here.
    db_link v;
    if (db_memo_get(MEMO_ROW_VALUE, table.page, table.offset, a, &v, row)) return v;
    db_link cell = db_row_cell_find(table, a, row);
    if (!cell.null()) {
        v = db_link_get(db_record_at(cell, DB_CELL_SIZE), CELL_VALUE);
        if (db_record_at(v, DB_VALUE_SIZE).empty()) return DB_NO_LINK;
    } else {
        v = db_attribute_value_link(c, g, a);
        if (v.null()) return v;
    }
    db_memo_put(MEMO_ROW_VALUE, table.page, table.offset, a, v, row);
    return v;
}
