// Row search by key values, with an in-memory index per table.
//
// The chains are linear by design; a keyed read would walk every row. The index maps
// the key values of each row to the first row (in chain order) that has them, which
// is exactly what a walk would choose. It lives only in memory, is built on the first
// search, and is dropped as soon as any page, row, cell or value may have changed.
#include <string>
#include <unordered_map>

#include "mifdb/mifdb_internal.h"

namespace {

std::uint32_t u32(zel::bytes_view r, std::size_t off) { return zel::get_le32(r, off).value_or(0); }

db_link group_table(std::uint32_t c, std::uint32_t g) {
    db_link t = db_link_get(db_named_at(db_group_find(c, g), DB_GROUP, DB_GROUP_SIZE), GRP_TABLE);
    if (!db_named_at(t, DB_TABLE, DB_TABLE_SIZE).empty()) return t;
    return db_table_find(c, g);
}

// The bytes a key comparison looks at: the type's size, or the current length for
// strings. False for an overlay value (never matches) or a damaged record.
bool key_bytes(db_link value, std::uint32_t type, std::string* out) {
    db_value_info v;
    if (db_value_info_get(value, &v) != DB_OK || v.kind == DB_VALUE_OVERLAY) return false;
    std::uint32_t n = db_type_size(type);
    if (n == DB_NO_FIXED_SIZE) return false;
    if (n == 0) n = v.length;
    if (n > v.block_size || (n && !db_run_valid(v.data, n))) return false;  // before allocating
    std::string b(n, '\0');
    if (db_value_read(value, 0, zel::bytes_mut(reinterpret_cast<std::uint8_t*>(b.data()), n)) != DB_OK) return false;
    std::uint8_t len[4];
    zel::put_le32(len, 0, n);
    out->append(reinterpret_cast<const char*>(len), 4);
    out->append(b);
    return true;
}

struct KeyAttr {
    std::uint32_t id;
    std::uint32_t type;
    db_link default_value;
};

struct Index {
    pf_handle h = 0;
    std::uint64_t gen = 0, key_gen = 0;
    std::vector<std::uint32_t> ids;
    std::unordered_map<std::string, std::uint32_t> rows;
};

std::unordered_map<std::uint64_t, Index>& indexes() {
    static std::unordered_map<std::uint64_t, Index> m;
    return m;
}

bool key_attrs(std::uint32_t c, std::uint32_t g, std::span<const db_key_value> keys, std::vector<KeyAttr>* out) {
    for (const db_key_value& k : keys) {
        auto a = db_named_at(db_attribute_find(c, g, k.attribute_id), DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE);
        if (a.empty()) return false;
        out->push_back(KeyAttr{k.attribute_id, u32(a, ATTR_TYPE), db_link_get(a, ATTR_VALUE)});
    }
    return true;
}

void build(Index& ix, db_link table, const std::vector<KeyAttr>& attrs) {
    ix.rows.clear();
    auto t = db_named_at(table, DB_TABLE, DB_TABLE_SIZE);
    std::uint64_t limit = db_walk_limit(DB_HEADER_REC_SIZE);
    db_link at = db_link_get(t, TBL_ROWS);
    for (std::uint64_t steps = 0; !at.null() && steps < limit; ++steps) {
        auto r = db_record_at(at, DB_HEADER_REC_SIZE);
        if (r.empty()) break;
        std::uint32_t row = u32(r, HDR_NUMBER);
        db_link next = db_link_get(r, HDR_NEXT);
        std::string tuple;
        bool ok = true;
        for (const KeyAttr& k : attrs) {
            db_link cell = db_row_cell_find(table, k.id, row);
            db_link value = cell.null() ? k.default_value : db_link_get(db_record_at(cell, DB_CELL_SIZE), CELL_VALUE);
            if (!key_bytes(value, k.type, &tuple)) { ok = false; break; }
        }
        if (ok) ix.rows.emplace(std::move(tuple), row);
        at = next;
    }
}

}  // namespace

void db_index_clear() { indexes().clear(); }

std::uint32_t db_row_match(std::uint32_t c, std::uint32_t g, std::span<const db_key_value> keys) {
    db_link table = group_table(c, g);
    if (table.null()) return 0;
    if (keys.empty()) return db_row_next_number(c, g, 0);
    std::vector<KeyAttr> attrs;
    if (!key_attrs(c, g, keys, &attrs)) return 0;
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
    std::uint64_t gen = pf_write_gen();
    Index& ix = indexes()[(static_cast<std::uint64_t>(table.page) << 32) | table.offset];
    std::vector<std::uint32_t> ids;
    for (const KeyAttr& k : attrs) ids.push_back(k.id);
    if (ix.h != g_db.h || ix.gen != gen || ix.key_gen != g_db_key_gen || ix.ids != ids) {
        build(ix, table, attrs);
        ix.h = g_db.h;
        ix.gen = pf_write_gen();
        ix.key_gen = g_db_key_gen;
        ix.ids = std::move(ids);
    }
    auto it = ix.rows.find(probe);
    return it == ix.rows.end() ? 0 : it->second;
}

std::uint32_t db_row_next_number(std::uint32_t c, std::uint32_t g, std::uint32_t row) {
    db_link table = group_table(c, g);
    if (table.null()) return 0;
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
    db_link v;
    if (db_memo_get(MEMO_ROW_VALUE, c, g, a, &v, row)) return v;
    db_link table = group_table(c, g);
    if (table.null()) return DB_NO_LINK;
    db_link cell = db_row_cell_find(table, a, row);
    if (!cell.null()) {
        v = db_link_get(db_record_at(cell, DB_CELL_SIZE), CELL_VALUE);
        if (db_record_at(v, DB_VALUE_SIZE).empty()) return DB_NO_LINK;
    } else {
        v = db_attribute_value_link(c, g, a);
        if (v.null()) return v;
    }
    db_memo_put(MEMO_ROW_VALUE, c, g, a, v, row);
    return v;
}
