// The object model: strings, values, components, groups, attributes, paths,
// enumerations and tables, with their chains.
//
// Every link read from the file goes through db_record_at / db_named_at (range, page
// and kind checks), and every chain walk stops after db_walk_limit steps, so damaged
// chains end a walk instead of looping or reading out of bounds.
#include <algorithm>
#include <cstring>
#include "mifdb/db_flat_map.h"
#include "mifdb/mifdb_internal.h"

namespace {

std::uint32_t u32(zel::bytes_view r, std::size_t off) { return zel::get_le32(r, off).value_or(0); }

// A chain of records: kind 0 means the records carry no kind field.
struct Chain {
    std::uint32_t kind;
    std::uint32_t size;
    std::uint32_t next_off;
};
constexpr Chain GROUPS{DB_GROUP, DB_GROUP_SIZE, GRP_NEXT};
constexpr Chain ATTRS{DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE, ATTR_NEXT};
constexpr Chain PATHS{DB_PATH, DB_PATH_SIZE, PATH_NEXT};
constexpr Chain ENUMS{DB_ENUMERATION, DB_ENUM_SIZE, ENUM_NEXT};
constexpr Chain TABLES{DB_TABLE, DB_TABLE_SIZE, TBL_NEXT};
constexpr Chain ITEMS{0, DB_ENUM_ITEM_SIZE, ITEM_NEXT};
constexpr Chain HEADERS{0, DB_HEADER_REC_SIZE, HDR_NEXT};
constexpr Chain ROW_CELLS{0, DB_CELL_SIZE, CELL_ROW_NEXT};
constexpr Chain KEY_CELLS{0, DB_CELL_SIZE, CELL_KEY_NEXT};

zel::bytes_mut rec_at(db_link at, const Chain& c, int mode = PF_READ) {
    return c.kind ? db_named_at(at, c.kind, c.size, mode) : db_record_at(at, c.size, mode);
}

// Calls fn(link, record) for each record from `head` on, until fn returns true (that
// link is returned) or the chain ends, breaks or runs past its step bound (none).
// *sound is false when the chain broke or looped before fn stopped it.
template <class Fn>
db_link walk(db_link head, const Chain& c, Fn fn, bool* sound = nullptr) {
    std::uint64_t limit = db_walk_limit(c.size);
    db_link at = head;
    if (sound) *sound = false;
    for (std::uint64_t steps = 0; !at.null(); ++steps) {
        if (steps >= limit) return DB_NO_LINK;
        auto r = rec_at(at, c);
        if (r.empty()) return DB_NO_LINK;
        db_link next = db_link_get(r, c.next_off);
        if (fn(at, zel::bytes_view(r))) {
            if (sound) *sound = true;
            return at;
        }
        at = next;
    }
    if (sound) *sound = true;
    return DB_NO_LINK;
}

// The place of a link field: record `rec` (size `size` checked), field offset.
struct Field {
    db_link rec;
    std::uint32_t size;
    std::uint32_t off;
};

db_link field_get(const Field& f) { return db_link_get(db_record_at(f.rec, f.size), f.off); }
bool field_put(const Field& f, db_link v) { return db_link_put(db_record_at(f.rec, f.size, PF_WRITE), f.off, v); }

// The first and last records of a sorted chain, per chain head, so that inserting
// in ascending order (new tail) or descending order (new head, how the compiler
// writes tables) and the "does it exist yet" search before it cost one step
// instead of a walk. An entry exists only for a chain seen whole and strictly
// ascending; the insertions below keep it, checking the links it names before
// they rely on them, and it is trusted only within its write generation (any
// other change to the file drops it).
struct Ends {
    std::uint64_t gen = 0;
    pf_handle h = 0;
    db_link first, last;  // none for an empty chain
    std::uint32_t first_num = 0, last_num = 0;
};
// More remembered chains than this and they are all dropped (memory stays bounded).
constexpr std::size_t kEndsBound = 1u << 20;
db_flat_map<std::uint64_t, Ends, db_flat_hash64>& chain_ends() {
    static db_flat_map<std::uint64_t, Ends, db_flat_hash64> m;
    return m;
}
std::uint64_t field_key(const Field& f) {
    return (static_cast<std::uint64_t>(f.rec.page) << 32) | (static_cast<std::uint64_t>(f.rec.offset) << 16) | f.off;
}
const Ends* ends_get(const Field& head) {
    const Ends* e = chain_ends().find(field_key(head));
    if (!e || e->gen != pf_write_gen() || e->h != db_handle()) return nullptr;
    return e;
}
void ends_put(const Field& head, db_link first, std::uint32_t first_num, db_link last, std::uint32_t last_num) {
    auto& m = chain_ends();
    if (m.size() > kEndsBound) m.clear();
    m[field_key(head)] = Ends{pf_write_gen(), db_handle(), first, last, first_num, last_num};
}
void ends_drop(const Field& head) { chain_ends().erase(field_key(head)); }
}  // namespace

namespace {
using ends_map = db_flat_map<std::uint64_t, Ends, db_flat_hash64>;
ends_map::storage g_ends_spare;  // see db_memo_prepare
}  // namespace

void db_chain_ends_prepare(std::size_t more) {
    g_ends_spare = ends_map::make_storage(std::min<std::size_t>(more, kEndsBound));
}

void db_chain_ends_release() { chain_ends().release(); }
std::size_t db_chain_ends_size() { return chain_ends().size(); }

void db_chain_ends_reserve(std::size_t more) {
    auto& m = chain_ends();
    m.reserve(std::min<std::size_t>(m.size() + more, kEndsBound), &g_ends_spare);
    ends_map::storage().swap(g_ends_spare);
}

namespace {
// True when the chain's known ends prove that `num` is not in it.
bool outside(const Ends* e, std::uint32_t num) {
    return e && (e->first.null() || num < e->first_num || num > e->last_num);
}

// The record numbered `num` of a chain sorted by that number. The whole chain is
// searched (a damaged chain may be out of order) unless its known ends show that
// the number cannot be in it; a whole walk of an ascending chain records its ends.
db_link find_sorted(const Field& head, const Chain& c, std::uint32_t num_off, std::uint32_t num) {
    if (outside(ends_get(head), num)) return DB_NO_LINK;
    bool ascending = true, any = false, sound = false;
    std::uint32_t first_num = 0, last_num = 0;
    db_link first, last;
    db_link hit = walk(field_get(head), c, [&](db_link at, zel::bytes_view r) {
        std::uint32_t n = u32(r, num_off);
        if (n == num) return true;
        if (any && n <= last_num) ascending = false;
        if (!any) { first = at; first_num = n; }
        any = true;
        last_num = n;
        last = at;
        return false;
    }, &sound);
    if (hit.null() && sound && ascending) ends_put(head, first, first_num, last, last_num);
    return hit;
}

// Links `item` between `link_from` (the head field or a record's next field) and
// `after`, the record that field names now.
bool link_in(const Field& link_from, const Chain& c, db_link item, db_link after) {
    auto ir = db_record_at(item, c.size, PF_WRITE);
    if (ir.empty() || !db_link_put(ir, c.next_off, after)) return false;
    return field_put(link_from, item);
}

// Inserts `item` (number `num`) into the chain whose head is `head`, after the last
// record whose number is smaller (stopping at the first larger one), or at the head.
bool ordered_insert(const Field& head, const Chain& c, std::uint32_t num_off, db_link item, std::uint32_t num) {
    if (Ends* e = const_cast<Ends*>(ends_get(head)); outside(e, num)) {
        // The entry is updated in place (the map does not change while it is held).
        // Each record is fetched once, for writing; the two spans stay valid while
        // only these two pages are touched.
        if (e->first.null() || num < e->first_num) {
            // New head: the head field must still name the remembered first record.
            auto hr = db_record_at(head.rec, head.size, PF_WRITE);
            const std::uint64_t wb = pf_write_backs();
            if (!hr.empty() && db_link_get(hr, head.off) == e->first) {
                auto ir = db_record_at(item, c.size, PF_WRITE);
                if (pf_write_backs() != wb) hr = db_record_at(head.rec, head.size, PF_WRITE);
                if (!ir.empty() && !hr.empty() && db_link_put(ir, c.next_off, e->first) && db_link_put(hr, head.off, item)) {
                    if (e->first.null()) {
                        e->last = item;
                        e->last_num = num;
                    }
                    e->first = item;
                    e->first_num = num;
                    return true;
                }
            }
        } else {
            // New tail: the remembered last record must still be a whole record ending the chain.
            auto lr = rec_at(e->last, c, PF_WRITE);
            const std::uint64_t wb = pf_write_backs();
            if (!lr.empty() && db_link_get(lr, c.next_off).null()) {
                auto ir = db_record_at(item, c.size, PF_WRITE);
                if (pf_write_backs() != wb) lr = rec_at(e->last, c, PF_WRITE);
                if (!ir.empty() && !lr.empty() && db_link_put(ir, c.next_off, DB_NO_LINK) && db_link_put(lr, c.next_off, item)) {
                    e->last = item;
                    e->last_num = num;
                    return true;
                }
            }
        }
        ends_drop(head);  // the chain is not what was remembered: walk it
    }
    db_link prev;
    bool sound = false, larger = false, ascending = true, equal = false, any = false;
    std::uint32_t last_num = 0;
    walk(field_get(head), c, [&](db_link at, zel::bytes_view r) {
        std::uint32_t n = u32(r, num_off);
        if (n > num) { larger = true; return true; }
        if (any && n <= last_num) ascending = false;
        if (n == num) equal = true;
        any = true;
        last_num = n;
        if (n < num) prev = at;
        return false;
    }, &sound);
    if (!sound) return false;  // a broken or looping chain is not extended
    Field link_from = prev.null() ? head : Field{prev, c.size, c.next_off};
    if (!link_in(link_from, c, item, field_get(link_from))) return false;
    // The chain stays strictly ascending when the new number sat strictly between
    // its neighbours; its ends move only when it became the head or the tail.
    const Ends* e = ends_get(head);
    if (ascending && !equal && e) {
        const Ends k = *e;
        ends_put(head, prev.null() ? item : k.first, prev.null() ? num : k.first_num, larger ? k.last : item,
                 larger ? k.last_num : num);
    } else if (ascending && !equal && !larger && !any) {
        ends_put(head, item, num, item, num);
    } else {
        ends_drop(head);
    }
    return true;
}

// Appends `item` at the end of the chain whose head is `head`.
bool append(const Field& head, const Chain& c, db_link item) {
    db_link last;
    std::uint64_t limit = db_walk_limit(c.size), steps = 0;
    for (db_link at = field_get(head); !at.null(); ++steps) {
        auto r = rec_at(at, c);
        if (r.empty() || steps >= limit) return false;  // a broken or looping chain is not extended
        last = at;
        at = db_link_get(r, c.next_off);
    }
    return field_put(last.null() ? head : Field{last, c.size, c.next_off}, item);
}

db_link find_number(db_link head, const Chain& c, std::uint32_t num_off, std::uint32_t num) {
    return walk(head, c, [&](db_link, zel::bytes_view r) { return u32(r, num_off) == num; });
}

bool name_equals(zel::bytes_view rec, std::string_view name) {
    std::string s;
    return db_string_read(db_link_get(rec, NH_NAME), &s) == DB_OK && s == name;
}

zel::bytes_mut comp_rec(std::uint32_t id, int mode = PF_READ) {
    return db_named_at(db_component_find(id), DB_COMPONENT, DB_COMPONENT_SIZE, mode);
}

}  // namespace

namespace {
// Length word of the counted string at `at`, checked to lie with its bytes below the cursor.
bool string_length(db_link at, std::uint32_t* n) {
    if (!db_link_valid(at)) return false;
    std::uint8_t len[4];
    if (pf_read_bytes(db_handle(), at, len) != DB_OK) return false;
    *n = zel::get_le32(zel::bytes_view(len), 0).value_or(0);
    return db_run_valid(at, 4 + static_cast<std::uint64_t>(*n));
}
db_link plus(db_link at, std::uint32_t n) {
    std::uint64_t a = static_cast<std::uint64_t>(at.page) * PF_PAGE_SIZE + at.offset + n;
    return db_link{static_cast<std::uint32_t>(a / PF_PAGE_SIZE), static_cast<std::uint32_t>(a % PF_PAGE_SIZE)};
}
}  // namespace

// ---------------------------------------------------------------------------
// Strings and name headers
// ---------------------------------------------------------------------------

db_link db_string_store(std::string_view text) {
    if (text.size() > PF_MAX_PAGES * PF_PAGE_SIZE) return DB_NO_LINK;
    pf_quiet_writes quiet;
    auto n = static_cast<std::uint32_t>(text.size());
    zel::bytes_mut space;
    db_link at = db_alloc_span(n + 4, &space);
    if (at.null()) return at;
    if (!space.empty()) {
        zel::put_le32(space, 0, n);
        if (n) std::memcpy(space.data() + 4, text.data(), n);
        return at;
    }
    std::uint8_t len[4];
    zel::put_le32(len, 0, n);
    if (pf_write_bytes(db_handle(), at, len) != DB_OK) return DB_NO_LINK;
    if (n && pf_write_bytes(db_handle(), plus(at, 4), zel::as_bytes(text)) != DB_OK) return DB_NO_LINK;
    return at;
}


int db_string_free(db_link at) {
    if (at.null()) return DB_BAD_LINK;
    std::uint32_t n = 0;
    if (!string_length(at, &n)) return DB_BAD_LINK;
    return pf_zero_bytes(db_handle(), at, n + 4);
}

int db_string_read(db_link at, std::string* out) {
    std::uint32_t n = 0;
    if (at.null() || !string_length(at, &n)) return DB_BAD_LINK;
    out->assign(n, '\0');
    if (!n) return DB_OK;
    return pf_read_bytes(db_handle(), plus(at, 4), zel::bytes_mut(reinterpret_cast<std::uint8_t*>(out->data()), n));
}

zel::bytes_mut db_string_at(db_link at, int mode) {
    auto head = db_record_at(at, 4);
    if (head.empty()) return {};
    std::uint64_t n = u32(head, 0);
    if (at.offset + 4 + n > PF_PAGE_SIZE) return {};
    return db_record_at(at, static_cast<std::uint32_t>(4 + n), mode);
}

db_link db_named_create(std::string_view name, std::uint32_t record_size) {
    return db_named_create_span(name, record_size, nullptr);
}

db_link db_named_create_span(std::string_view name, std::uint32_t record_size, zel::bytes_mut* record) {
    if (record) *record = {};
    if (name.empty()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    const std::uint32_t size = std::max<std::uint32_t>(record_size, DB_NAME_HEADER_SIZE);
    zel::bytes_mut r;
    db_link rec = db_alloc_span(size, &r);
    if (rec.null()) return rec;
    const std::uint64_t wb = pf_write_backs();
    db_link nm = db_string_store(name);
    if (nm.null()) return nm;
    // The name's pages may have pushed the record's page out, or written it back.
    if (pf_write_backs() != wb || r.empty()) r = db_record_at(rec, size, PF_WRITE);
    if (r.size() < DB_NAME_HEADER_SIZE) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, 0);
    db_link_put(r, NH_NAME, nm);
    db_link_put(r, NH_RESERVED, DB_NO_LINK);
    if (record) *record = r;
    return rec;
}

int db_named_free(db_link at) {
    if (at.null()) return DB_BAD_LINK;
    auto r = db_record_at(at, DB_NAME_HEADER_SIZE, PF_WRITE);
    if (r.empty()) return DB_BAD_LINK;
    db_link nm = db_link_get(r, NH_NAME);
    std::memset(r.data(), 0, DB_NAME_HEADER_SIZE);
    return nm.null() ? DB_OK : db_string_free(nm);
}

zel::bytes_mut db_record_name(zel::bytes_view record) { return db_string_at(db_link_get(record, NH_NAME)); }

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

std::uint32_t db_type_size(std::uint32_t t) {
    switch (t) {
        case DT_COUNTER: case DT_GAUGE: case DT_INTEGER: return 4;
        case DT_COUNTER64: case DT_INTEGER64: return 8;
        case DT_OCTETSTRING: case DT_DISPLAYSTRING: return 0;
        case DT_DATE: return 28;
        default: return DB_NO_FIXED_SIZE;
    }
}

db_link db_value_create(std::uint32_t kind, std::uint32_t block_size, std::uint32_t capacity, std::uint32_t length,
                        std::uint32_t copy_size, zel::bytes_view source) {
    if (copy_size > block_size || copy_size > source.size()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    zel::bytes_mut r;
    db_link rec = db_alloc_span(DB_VALUE_SIZE, &r);
    if (rec.null()) return rec;
    const std::uint64_t wb = pf_write_backs();
    db_link data;
    if (block_size) {
        zel::bytes_mut space;
        data = db_alloc_span(block_size, &space);
        if (data.null()) return data;
        if (copy_size && !space.empty()) std::memcpy(space.data(), source.data(), copy_size);
        else if (copy_size && pf_write_bytes(db_handle(), data, source.first(copy_size)) != DB_OK) return DB_NO_LINK;
    }
    // The data block's pages may have pushed the record's page out, or written it back.
    if (pf_write_backs() != wb || r.empty()) r = db_record_at(rec, DB_VALUE_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, VAL_KIND, kind);
    zel::put_le32(r, VAL_BLOCK_SIZE, block_size);
    zel::put_le32(r, VAL_CAPACITY, capacity);
    zel::put_le32(r, VAL_LENGTH, length);
    db_link_put(r, VAL_DATA, data);
    return rec;
}

bool db_value_fields(zel::bytes_view r, db_value_info* out) {
    if (r.size() < DB_VALUE_SIZE) return false;
    out->kind = u32(r, VAL_KIND);
    out->block_size = u32(r, VAL_BLOCK_SIZE);
    out->capacity = u32(r, VAL_CAPACITY);
    out->length = u32(r, VAL_LENGTH);
    out->data = db_link_get(r, VAL_DATA);
    return true;
}

// Copies of value records and of their data blocks up to kCopyBytes, part of the
// in-memory index: a read of a small stored value then touches no page. A value
// written through the library drops its own copy; any change the library cannot
// follow (a new write generation) drops them all, as does every open and close.
// 40 bytes hold the fixed-size types, dates and strings of up to 36 characters.
namespace {
constexpr std::uint32_t kCopyBytes = 40;
struct ValueCopy {
    db_value_info info;
    bool has_data = false;
    std::uint8_t data[kCopyBytes];
};
db_flat_map<std::uint64_t, ValueCopy, db_flat_hash64>& value_copies() {
    static db_flat_map<std::uint64_t, ValueCopy, db_flat_hash64> m;
    static std::uint64_t gen = 0;
    if (const std::uint64_t now = pf_write_gen(); now != gen) {
        m.clear();
        gen = now;
    }
    return m;
}
std::uint64_t link_key(db_link l) { return (static_cast<std::uint64_t>(l.page) << 32) | l.offset; }

const ValueCopy* value_copy(db_link value) {
    if (const ValueCopy* c = value_copies().find(link_key(value))) return c;
    auto r = db_record_at(value, DB_VALUE_SIZE);
    if (r.empty()) return nullptr;
    auto& m = value_copies();  // after the page access, which may have moved the generation
    if (m.size() > (1u << 20)) m.clear();  // a bound on memory; copies are made again
    ValueCopy& c = m[link_key(value)];
    c = ValueCopy{};
    db_value_fields(r, &c.info);
    if (c.info.block_size && c.info.block_size <= kCopyBytes && db_run_valid(c.info.data, c.info.block_size))
        c.has_data = pf_read_bytes(db_handle(), c.info.data, zel::bytes_mut(c.data, c.info.block_size)) == DB_OK;
    return &c;
}
}  // namespace

void db_value_copy_drop(db_link value) { value_copies().erase(link_key(value)); }

void db_value_copies_clear() {
    value_copies().clear();
    chain_ends().clear();
}

int db_value_info_get(db_link value, db_value_info* out) {
    if (value.null()) return DB_BAD_LINK;
    const ValueCopy* c = value_copy(value);
    if (!c) return DB_BAD_LINK;
    *out = c->info;
    return DB_OK;
}

int db_value_read(db_link value, std::uint32_t offset, zel::bytes_mut out) {
    if (value.null()) return DB_BAD_LINK;
    const ValueCopy* c = value_copy(value);
    if (!c) return DB_BAD_LINK;
    const db_value_info& v = c->info;
    if (offset > v.block_size || out.size() > v.block_size - offset) return DB_BAD_LINK;
    if (out.empty()) return DB_OK;
    if (c->has_data) {
        std::memcpy(out.data(), c->data + offset, out.size());
        return DB_OK;
    }
    db_link data = v.data;
    if (!db_link_valid(data)) return DB_BAD_LINK;
    return pf_read_bytes(db_handle(), plus(data, offset), out);
}

namespace {
// Writes into the value's data block in place. A write in place changes this
// value and nothing else: its copy goes, and a key index moves the row whose key
// it is (the caller brackets it with db_index_value_writing / _written).
int write_in_place(db_link value, const db_value_info& v, std::uint32_t offset, zel::bytes_view data) {
    pf_quiet_writes quiet;
    db_value_copy_drop(value);
    return pf_write_bytes(db_handle(), plus(v.data, offset), data);
}
}  // namespace

int db_value_write(db_link value, std::uint32_t offset, zel::bytes_view data) {
    db_value_info v;
    if (int rc = db_value_info_get(value, &v)) return rc;
    if (offset > v.block_size || data.size() > v.block_size - offset) return DB_BAD_LINK;
    if (data.empty()) return DB_OK;
    if (!db_link_valid(v.data)) return DB_BAD_LINK;
    db_index_value_writing(value);
    const int rc = write_in_place(value, v, offset, data);
    db_value_copy_drop(value);
    db_index_value_written(value);
    return rc;
}

int db_value_load(db_link value, std::vector<std::uint8_t>* out) {
    db_value_info v;
    if (int rc = db_value_info_get(value, &v)) return rc;
    if (v.length > v.block_size) return DB_BAD_LINK;
    if (v.length && !db_run_valid(v.data, v.length)) return DB_BAD_LINK;  // before allocating
    out->assign(v.length, 0);
    return db_value_read(value, 0, *out);
}

int db_value_store(db_link value, zel::bytes_view data) {
    db_value_info v;
    if (int rc = db_value_info_get(value, &v)) return rc;
    if (data.size() > v.block_size || data.size() > v.capacity) return DB_BAD_LINK;
    if (!data.empty() && !db_link_valid(v.data)) return DB_BAD_LINK;
    db_index_value_writing(value);
    int rc = data.empty() ? DB_OK : write_in_place(value, v, 0, data);
    if (rc == DB_OK) {
        pf_quiet_writes quiet;
        auto r = db_record_at(value, DB_VALUE_SIZE, PF_WRITE);
        if (r.empty()) rc = DB_FAULT;
        else zel::put_le32(r, VAL_LENGTH, static_cast<std::uint32_t>(data.size()));
    }
    db_value_copy_drop(value);
    db_index_value_written(value);
    return rc;
}

zel::bytes_mut db_attribute_value(zel::bytes_view attr, int mode) {
    return db_record_at(db_link_get(attr, ATTR_VALUE), DB_VALUE_SIZE, mode);
}

zel::bytes_mut db_value_data(zel::bytes_view value_record, int mode) {
    db_value_info v;
    if (!db_value_fields(value_record, &v) || v.block_size == 0) return {};
    // A writable span moves the write generation (pf_page): everything is re-read.
    return db_record_at(v.data, v.block_size, mode);
}

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------

db_link db_component_create(std::string_view name) {
    if (name.empty()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    bool wrap = false;
    std::uint32_t id = db_peek_component_id(&wrap);
    if (!id) {
        if (wrap) pf_set_id_wrapped(db_handle(), 1);  // only a writable database searches
        return DB_NO_LINK;
    }
    db_link rec = db_named_create(name, DB_COMPONENT_SIZE);
    if (rec.null() || !db_commit_component_id(id, wrap)) return DB_NO_LINK;
    db_link slot = db_component_slot(id);
    if (!db_link_put(pf_page(db_handle(), slot.page, slot.offset, PF_WRITE), 0, rec)) return DB_NO_LINK;
    auto r = db_record_at(rec, DB_COMPONENT_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, DB_COMPONENT);
    zel::put_le32(r, COMP_ID, id);
    std::memset(r.data() + COMP_DESC, 0, DB_COMPONENT_SIZE - COMP_DESC);
    return rec;
}

db_link db_component_create_unlisted(std::string_view name) {
    if (name.empty() || db_unlisted_id() != 0) return DB_NO_LINK;
    pf_quiet_writes quiet;
    bool wrap = false;
    const std::uint32_t id = db_peek_component_id(&wrap);
    if (!id) return DB_NO_LINK;
    db_link rec = db_named_create(name, DB_COMPONENT_SIZE);
    if (rec.null()) return DB_NO_LINK;
    auto r = db_record_at(rec, DB_COMPONENT_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, DB_COMPONENT);
    zel::put_le32(r, COMP_ID, id);
    std::memset(r.data() + COMP_DESC, 0, DB_COMPONENT_SIZE - COMP_DESC);
    return db_unlisted_begin(id, rec, wrap) ? rec : DB_NO_LINK;
}

std::uint32_t db_component_id(db_link component) {
    if (component.null()) return 0;
    return u32(db_record_at(component, DB_COMPONENT_SIZE), COMP_ID);
}

int db_component_delete(db_link component) {
    if (component.null()) return DB_BAD_LINK;
    auto r = db_named_at(component, DB_COMPONENT, DB_COMPONENT_SIZE);
    if (r.empty()) return DB_BAD_LINK;
    std::uint32_t id = u32(r, COMP_ID);
    db_link slot = db_component_slot(id);
    if (id == 0 || slot.null()) return DB_BAD_ID;
    if (!db_link_put(pf_page(db_handle(), slot.page, slot.offset, PF_WRITE), 0, DB_NO_LINK)) return DB_FAULT;
    r = db_record_at(component, DB_COMPONENT_SIZE, PF_WRITE);
    if (r.empty()) return DB_FAULT;
    zel::put_le32(r, COMP_ID, 0);
    db_link_put(r, COMP_PATHS, DB_NO_LINK);
    db_link_put(r, COMP_GROUPS, DB_NO_LINK);
    return db_named_free(component);
}

zel::bytes_mut db_component_get(std::uint32_t id) { return comp_rec(id, PF_WRITE); }

zel::bytes_mut db_component_next(std::uint32_t id) {
    std::uint32_t max = db_max_component_id();
    if (id > max) return {};
    std::uint32_t last = std::min(db_last_component_id(), max);
    for (std::uint32_t n = id + 1; n <= last; ++n) {
        auto r = comp_rec(n);
        if (!r.empty()) return r;
    }
    return {};
}

zel::bytes_mut db_component_description(std::uint32_t id) {
    return db_string_at(db_link_get(comp_rec(id), COMP_DESC));
}

int db_component_set_description(std::uint32_t id, db_link text) {
    pf_quiet_writes quiet;  // the description is in no chain and no memo
    auto r = comp_rec(id, PF_WRITE);
    if (r.empty()) return DB_BAD_ID;
    return db_link_put(r, COMP_DESC, text) ? DB_OK : DB_FAULT;
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

db_link db_group_first(std::uint32_t component_id) {
    db_link head = db_link_get(comp_rec(component_id), COMP_GROUPS);
    return db_named_at(head, DB_GROUP, DB_GROUP_SIZE).empty() ? DB_NO_LINK : head;
}

db_link db_group_next(db_link group) {
    db_link n = db_link_get(db_named_at(group, DB_GROUP, DB_GROUP_SIZE), GRP_NEXT);
    return db_named_at(n, DB_GROUP, DB_GROUP_SIZE).empty() ? DB_NO_LINK : n;
}

db_link db_group_find(std::uint32_t component_id, std::uint32_t group_id) {
    if (!component_id || !group_id) return DB_NO_LINK;
    db_link at;
    if (db_memo_get(MEMO_GROUP, component_id, group_id, 0, &at)) return at;
    at = find_sorted(Field{db_component_find(component_id), DB_COMPONENT_SIZE, COMP_GROUPS}, GROUPS, GRP_ID, group_id);
    if (!at.null()) db_memo_put(MEMO_GROUP, component_id, group_id, 0, at);
    return at;
}

std::uint32_t db_group_predecessor(std::uint32_t component_id, std::uint32_t group_id) {
    std::uint32_t best = 0;
    walk(db_link_get(comp_rec(component_id), COMP_GROUPS), GROUPS, [&](db_link, zel::bytes_view r) {
        std::uint32_t n = u32(r, GRP_ID);
        if (n <= group_id && n > best) best = n;
        return false;
    });
    return best;
}

db_link db_group_create(std::uint32_t component_id, std::uint32_t group_id, std::string_view name) {
    if (!group_id) return DB_NO_LINK;
    db_link comp = db_component_find(component_id);
    if (comp.null() || !db_group_find(component_id, group_id).null()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    zel::bytes_mut r;
    db_link rec = db_named_create_span(name, DB_GROUP_SIZE, &r);
    if (rec.null() || r.size() < DB_GROUP_SIZE) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, DB_GROUP);
    zel::put_le32(r, GRP_ID, group_id);
    if (!ordered_insert(Field{comp, DB_COMPONENT_SIZE, COMP_GROUPS}, GROUPS, GRP_ID, rec, group_id)) return DB_NO_LINK;
    // What a find would now return (the IDs in a chain are unique), so the first
    // find of a group in the middle of a long chain need not walk to it.
    db_memo_put(MEMO_GROUP, component_id, group_id, 0, rec);
    return rec;
}

zel::bytes_mut db_group_get(std::uint32_t component_id, std::uint32_t group_id) {
    return db_named_at(db_group_find(component_id, group_id), DB_GROUP, DB_GROUP_SIZE, PF_WRITE);
}

zel::bytes_mut db_group_next_record(std::uint32_t component_id, std::uint32_t group_id) {
    db_link at = group_id == 0 ? db_group_first(component_id) : db_group_next(db_group_find(component_id, group_id));
    return db_named_at(at, DB_GROUP, DB_GROUP_SIZE);
}

namespace {
zel::bytes_mut group_string(std::uint32_t c, std::uint32_t g, std::uint32_t off) {
    return db_string_at(db_link_get(db_named_at(db_group_find(c, g), DB_GROUP, DB_GROUP_SIZE), off));
}
}  // namespace

int db_group_set_texts(db_link group, db_link class_string, db_link description, db_link pragma) {
    pf_quiet_writes quiet;
    auto r = db_named_at(group, DB_GROUP, DB_GROUP_SIZE, PF_WRITE);
    if (r.empty()) return DB_BAD_LINK;
    db_link_put(r, GRP_CLASS, class_string);
    db_link_put(r, GRP_DESC, description);
    db_link_put(r, GRP_PRAGMA, pragma);
    return DB_OK;
}

int db_group_share_attributes(db_link group, db_link attributes) {
    auto r = db_named_at(group, DB_GROUP, DB_GROUP_SIZE);
    if (r.empty()) return DB_BAD_LINK;
    // A group without attributes of its own has no find of an attribute to forget;
    // replacing a chain it had drops every memo (the write is not quiet).
    bool ok = false;
    if (db_link_get(r, GRP_ATTRS).null()) {
        pf_quiet_writes quiet;
        ok = db_link_put(db_named_at(group, DB_GROUP, DB_GROUP_SIZE, PF_WRITE), GRP_ATTRS, attributes);
    } else {
        ok = db_link_put(db_named_at(group, DB_GROUP, DB_GROUP_SIZE, PF_WRITE), GRP_ATTRS, attributes);
    }
    ends_drop(Field{group, DB_GROUP_SIZE, GRP_ATTRS});
    db_index_all_changed();
    return ok ? DB_OK : DB_BAD_LINK;
}

zel::bytes_mut db_group_class(std::uint32_t c, std::uint32_t g) { return group_string(c, g, GRP_CLASS); }
zel::bytes_mut db_group_description(std::uint32_t c, std::uint32_t g) { return group_string(c, g, GRP_DESC); }
zel::bytes_mut db_group_pragma(std::uint32_t c, std::uint32_t g) { return group_string(c, g, GRP_PRAGMA); }

zel::bytes_mut db_group_keys(std::uint32_t c, std::uint32_t g) {
    db_link at = db_link_get(db_named_at(db_group_find(c, g), DB_GROUP, DB_GROUP_SIZE), GRP_KEYS);
    auto head = db_record_at(at, 4);
    if (head.empty()) return {};
    std::uint64_t bytes = 4 + static_cast<std::uint64_t>(u32(head, 0)) * 4;
    if (at.offset + bytes > PF_PAGE_SIZE) return {};
    return db_record_at(at, static_cast<std::uint32_t>(bytes));
}

bool db_group_key_ids(std::uint32_t c, std::uint32_t g, std::vector<std::uint32_t>* out) {
    out->clear();
    db_link at = db_link_get(db_named_at(db_group_find(c, g), DB_GROUP, DB_GROUP_SIZE), GRP_KEYS);
    if (at.null()) return true;
    std::uint8_t cnt[4];
    if (!db_run_valid(at, 4) || pf_read_bytes(db_handle(), at, cnt) != DB_OK) return false;
    std::uint64_t count = u32(cnt, 0);
    if (!db_run_valid(at, 4 + count * 4)) return false;  // before allocating
    std::vector<std::uint8_t> ids(count * 4);
    if (count && pf_read_bytes(db_handle(), plus(at, 4), ids) != DB_OK) return false;
    for (std::uint64_t i = 0; i < count; ++i) out->push_back(u32(ids, i * 4));
    return true;
}

db_link db_key_list_store(std::uint32_t c, std::uint32_t g, std::span<const std::uint32_t> key_ids) {
    db_link grp = db_group_find(c, g);
    if (grp.null() || key_ids.size() > 0xFFFF) return DB_NO_LINK;
    pf_quiet_writes quiet;
    auto bytes = static_cast<std::uint32_t>(4 + key_ids.size() * 4);
    db_link at = db_alloc(bytes);
    if (at.null()) return at;
    std::vector<std::uint8_t> buf(bytes);
    zel::put_le32(buf, 0, static_cast<std::uint32_t>(key_ids.size()));
    for (std::size_t i = 0; i < key_ids.size(); ++i) zel::put_le32(buf, 4 + i * 4, key_ids[i]);
    if (pf_write_bytes(db_handle(), at, buf) != DB_OK) return DB_NO_LINK;
    if (!field_put(Field{grp, DB_GROUP_SIZE, GRP_KEYS}, at)) return DB_NO_LINK;
    db_index_all_changed();
    return at;
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

namespace {
db_link attr_head(std::uint32_t c, std::uint32_t g) {
    return db_link_get(db_named_at(db_group_find(c, g), DB_GROUP, DB_GROUP_SIZE), GRP_ATTRS);
}
}  // namespace

db_link db_attribute_first(std::uint32_t c, std::uint32_t g) {
    db_link head = attr_head(c, g);
    return db_named_at(head, DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE).empty() ? DB_NO_LINK : head;
}

db_link db_attribute_next(db_link attribute) {
    db_link n = db_link_get(db_named_at(attribute, DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE), ATTR_NEXT);
    return db_named_at(n, DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE).empty() ? DB_NO_LINK : n;
}

db_link db_attribute_find(std::uint32_t c, std::uint32_t g, std::uint32_t a) {
    if (!c || !g || !a) return DB_NO_LINK;
    db_link at;
    if (db_memo_get(MEMO_ATTR, c, g, a, &at)) return at;
    at = find_sorted(Field{db_group_find(c, g), DB_GROUP_SIZE, GRP_ATTRS}, ATTRS, ATTR_ID, a);
    if (!at.null()) db_memo_put(MEMO_ATTR, c, g, a, at);
    return at;
}

std::uint32_t db_attribute_predecessor(std::uint32_t c, std::uint32_t g, std::uint32_t a) {
    std::uint32_t best = 0;
    walk(attr_head(c, g), ATTRS, [&](db_link, zel::bytes_view r) {
        std::uint32_t n = u32(r, ATTR_ID);
        if (n <= a && n > best) best = n;
        return false;
    });
    return best;
}

db_link db_attribute_create(std::uint32_t c, std::uint32_t g, std::uint32_t a, std::string_view name) {
    if (!c || !g || !a) return DB_NO_LINK;
    db_memo_prefetch(MEMO_ATTR, c, g, a, 0);
    db_link grp = db_group_find(c, g);
    if (grp.null()) return DB_NO_LINK;
    // The existence search of db_attribute_find, from the group found here: the
    // chain's known ends usually prove a new id absent without a memo lookup.
    const Field head{grp, DB_GROUP_SIZE, GRP_ATTRS};
    if (!find_sorted(head, ATTRS, ATTR_ID, a).null()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    zel::bytes_mut r;
    db_link rec = db_named_create_span(name, DB_ATTRIBUTE_SIZE, &r);
    if (rec.null() || r.size() < DB_ATTRIBUTE_SIZE) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, DB_ATTRIBUTE);
    zel::put_le32(r, ATTR_ID, a);
    if (!ordered_insert(head, ATTRS, ATTR_ID, rec, a)) return DB_NO_LINK;
    db_memo_put(MEMO_ATTR, c, g, a, rec);
    return rec;
}

zel::bytes_mut db_attribute_get(std::uint32_t c, std::uint32_t g, std::uint32_t a) {
    return db_named_at(db_attribute_find(c, g, a), DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE, PF_WRITE);
}

zel::bytes_mut db_attribute_next_record(std::uint32_t c, std::uint32_t g, std::uint32_t a) {
    db_link at = a == 0 ? db_attribute_first(c, g) : db_attribute_next(db_attribute_find(c, g, a));
    return db_named_at(at, DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE);
}

zel::bytes_mut db_attribute_description(std::uint32_t c, std::uint32_t g, std::uint32_t a) {
    return db_string_at(db_link_get(db_named_at(db_attribute_find(c, g, a), DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE), ATTR_DESC));
}

int db_attribute_fill(db_link attribute, std::uint32_t access, std::uint32_t type, db_link enumeration,
                      db_link value, db_link description) {
    pf_quiet_writes quiet;
    auto r = db_named_at(attribute, DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE, PF_WRITE);
    if (r.empty() || !db_link_get(r, ATTR_VALUE).null()) return DB_BAD_LINK;
    zel::put_le32(r, ATTR_ACCESS, access);
    zel::put_le32(r, ATTR_TYPE, type);
    db_link_put(r, ATTR_ENUM, enumeration);
    db_link_put(r, ATTR_VALUE, value);
    db_link_put(r, ATTR_DESC, description);
    db_index_all_changed();  // key types and defaults of a table may have changed
    return DB_OK;
}

db_link db_attribute_value_link(std::uint32_t c, std::uint32_t g, std::uint32_t a) {
    db_link v;
    if (db_memo_get(MEMO_VALUE, c, g, a, &v)) return v;
    v = db_link_get(db_named_at(db_attribute_find(c, g, a), DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE), ATTR_VALUE);
    if (db_record_at(v, DB_VALUE_SIZE).empty()) return DB_NO_LINK;
    db_memo_put(MEMO_VALUE, c, g, a, v);
    return v;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

db_link db_path_create(std::uint32_t c, std::string_view name) {
    db_link comp = db_component_find(c);
    if (comp.null()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    db_link rec = db_named_create(name, DB_PATH_SIZE);
    if (rec.null()) return rec;
    if (!append(Field{comp, DB_COMPONENT_SIZE, COMP_PATHS}, PATHS, rec)) return DB_NO_LINK;
    auto r = db_record_at(rec, DB_PATH_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, DB_PATH);
    std::memset(r.data() + PATH_KIND, 0, DB_PATH_SIZE - PATH_KIND);
    return rec;
}

int db_path_set(db_link path, std::uint32_t kind, std::uint32_t environment, db_link library) {
    pf_quiet_writes quiet;
    auto r = db_named_at(path, DB_PATH, DB_PATH_SIZE, PF_WRITE);
    if (r.empty()) return DB_BAD_LINK;
    zel::put_le32(r, PATH_KIND, kind);
    zel::put_le32(r, PATH_ENV, environment);
    db_link_put(r, PATH_LIBRARY, library);
    return DB_OK;
}

db_link db_path_first(std::uint32_t c) {
    db_link head = db_link_get(comp_rec(c), COMP_PATHS);
    return db_named_at(head, DB_PATH, DB_PATH_SIZE).empty() ? DB_NO_LINK : head;
}

db_link db_path_next(db_link path) {
    db_link n = db_link_get(db_named_at(path, DB_PATH, DB_PATH_SIZE), PATH_NEXT);
    return db_named_at(n, DB_PATH, DB_PATH_SIZE).empty() ? DB_NO_LINK : n;
}

zel::bytes_mut db_path_lookup(std::uint32_t c, std::uint32_t env, std::string_view name) {
    db_link hit = walk(db_link_get(comp_rec(c), COMP_PATHS), PATHS, [&](db_link, zel::bytes_view r) {
        return (env == 0 || u32(r, PATH_ENV) == env) && name_equals(r, name);
    });
    return db_string_at(db_link_get(db_named_at(hit, DB_PATH, DB_PATH_SIZE), PATH_LIBRARY));
}

std::uint32_t db_path_kind(std::uint32_t c, std::uint32_t env, std::string_view name) {
    db_link hit = walk(db_link_get(comp_rec(c), COMP_PATHS), PATHS,
                       [&](db_link, zel::bytes_view r) { return u32(r, PATH_ENV) == env && name_equals(r, name); });
    return u32(db_named_at(hit, DB_PATH, DB_PATH_SIZE), PATH_KIND);
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

db_link db_enum_create(std::uint32_t c, std::string_view name) {
    db_link comp;
    if (c) {
        comp = db_component_find(c);
        if (comp.null()) return DB_NO_LINK;
    }
    pf_quiet_writes quiet;
    db_link rec = db_named_create(name, DB_ENUM_SIZE);
    if (rec.null()) return rec;
    if (c && !append(Field{comp, DB_COMPONENT_SIZE, COMP_ENUMS}, ENUMS, rec)) return DB_NO_LINK;
    auto r = db_record_at(rec, DB_ENUM_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, DB_ENUMERATION);
    std::memset(r.data() + ENUM_TYPE, 0, DB_ENUM_SIZE - ENUM_TYPE);
    return rec;
}

int db_enum_set_type(db_link e, std::uint32_t data_type) {
    pf_quiet_writes quiet;  // item types are read afresh by every add; no memo holds them
    auto r = db_named_at(e, DB_ENUMERATION, DB_ENUM_SIZE, PF_WRITE);
    if (r.empty()) return DB_BAD_LINK;
    zel::put_le32(r, ENUM_TYPE, data_type);
    return DB_OK;
}

db_link db_enum_add_item(db_link e, std::string_view item_name, zel::bytes_view value) {
    auto r = db_named_at(e, DB_ENUMERATION, DB_ENUM_SIZE);
    if (r.empty()) return DB_NO_LINK;
    std::uint32_t type = u32(r, ENUM_TYPE);
    std::uint32_t size = db_type_size(type);
    if (size == DB_NO_FIXED_SIZE) return DB_NO_LINK;
    if (size == 0) {
        // A string item: the value is a whole counted string.
        auto n = zel::get_le32(value, 0);
        if (!n || *n > value.size() - 4) return DB_NO_LINK;
        size = 4 + *n;
    }
    if (value.size() < size) return DB_NO_LINK;
    pf_quiet_writes quiet;
    db_link nm = db_string_store(item_name);
    if (nm.null()) return nm;
    db_link val = db_value_create(type, size, size, size, size, value);
    if (val.null()) return val;
    db_link item = db_alloc(DB_ENUM_ITEM_SIZE);
    auto ir = db_record_at(item, DB_ENUM_ITEM_SIZE, PF_WRITE);
    if (ir.empty()) return DB_NO_LINK;
    db_link_put(ir, ITEM_NAME, nm);
    db_link_put(ir, ITEM_VALUE, val);
    db_link_put(ir, ITEM_NEXT, DB_NO_LINK);
    if (!append(Field{e, DB_ENUM_SIZE, ENUM_ITEMS}, ITEMS, item)) return DB_NO_LINK;
    r = db_named_at(e, DB_ENUMERATION, DB_ENUM_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, ENUM_COUNT, u32(r, ENUM_COUNT) + 1);
    return item;
}

db_link db_enum_find(std::uint32_t c, std::string_view name) {
    if (!c) return DB_NO_LINK;
    return walk(db_link_get(comp_rec(c), COMP_ENUMS), ENUMS, [&](db_link, zel::bytes_view r) { return name_equals(r, name); });
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

db_link db_table_find(std::uint32_t c, std::uint32_t t) {
    if (!c || !t) return DB_NO_LINK;
    db_link at;
    if (db_memo_get(MEMO_TABLE, c, t, 0, &at)) return at;
    at = find_number(db_link_get(comp_rec(c), COMP_TABLES), TABLES, TBL_ID, t);
    if (!at.null()) db_memo_put(MEMO_TABLE, c, t, 0, at);
    return at;
}

db_link db_table_create(std::uint32_t c, std::uint32_t g, std::string_view name) {
    db_link comp = db_component_find(c);
    db_link grp = db_group_find(c, g);
    if (comp.null() || grp.null() || !db_table_find(c, g).null()) return DB_NO_LINK;
    if (!field_get(Field{grp, DB_GROUP_SIZE, GRP_TABLE}).null()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    db_link rec = db_named_create(name, DB_TABLE_SIZE);
    if (rec.null()) return rec;
    if (!append(Field{comp, DB_COMPONENT_SIZE, COMP_TABLES}, TABLES, rec)) return DB_NO_LINK;
    if (!field_put(Field{grp, DB_GROUP_SIZE, GRP_TABLE}, rec)) return DB_NO_LINK;
    auto r = db_record_at(rec, DB_TABLE_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, NH_KIND, DB_TABLE);
    zel::put_le32(r, TBL_ID, g);
    std::memset(r.data() + TBL_KEY_COUNT, 0, DB_TABLE_SIZE - TBL_KEY_COUNT);
    std::vector<std::uint32_t> keys;
    if (!db_group_key_ids(c, g, &keys)) return DB_NO_LINK;
    if (keys.empty()) return rec;
    bool ok = true;
    walk(attr_head(c, g), ATTRS, [&](db_link, zel::bytes_view ar) {
        std::uint32_t id = u32(ar, ATTR_ID);
        if (std::find(keys.begin(), keys.end(), id) != keys.end() && db_key_column_create(rec, id).null()) ok = false;
        return !ok;
    });
    return ok ? rec : DB_NO_LINK;
}

namespace {
db_link header_create(db_link table, std::uint32_t number, std::uint32_t head_off, std::uint32_t count_off,
                      std::uint32_t memo_kind) {
    if (db_named_at(table, DB_TABLE, DB_TABLE_SIZE).empty() || number == 0) return DB_NO_LINK;
    db_memo_prefetch(memo_kind, table.page, table.offset, number, 0);
    if (!find_sorted(Field{table, DB_TABLE_SIZE, head_off}, HEADERS, HDR_NUMBER, number).null()) return DB_NO_LINK;
    pf_quiet_writes quiet;
    db_link rec = db_alloc(DB_HEADER_REC_SIZE);
    auto r = db_record_at(rec, DB_HEADER_REC_SIZE, PF_WRITE);
    if (r.empty()) return DB_NO_LINK;
    zel::put_le32(r, HDR_NUMBER, number);
    if (!ordered_insert(Field{table, DB_TABLE_SIZE, head_off}, HEADERS, HDR_NUMBER, rec, number)) return DB_NO_LINK;
    auto t = db_record_at(table, DB_TABLE_SIZE, PF_WRITE);
    if (t.empty()) return DB_NO_LINK;
    zel::put_le32(t, count_off, u32(t, count_off) + 1);
    db_memo_put(memo_kind, table.page, table.offset, number, rec);
    db_index_table_changed(table);
    return rec;
}

// The row header numbered `number`. A memo miss on a table whose rows are all
// memoised is the answer; otherwise the whole chain is walked once and every row
// on it memoised (the first of a number, as a search would find it), so that
// reading the rows one by one costs one walk in all, not one walk per row.
db_link rows_walk(db_link table, std::uint32_t number) {
    constexpr std::uint32_t kDense = 1u << 16;  // rows the table's memo array holds
    if (number < kDense && db_rows_complete(table)) return DB_NO_LINK;
    bool sound = false, dense = true, ascending = true;
    std::uint32_t last = 0;
    db_link hit;
    walk(db_link_get(db_named_at(table, DB_TABLE, DB_TABLE_SIZE), TBL_ROWS), HEADERS, [&](db_link at, zel::bytes_view r) {
        const std::uint32_t n = u32(r, HDR_NUMBER);
        db_link seen;
        if (n == 0 || n >= kDense) dense = false;
        if (n <= last) ascending = false;
        last = n;
        if (n != 0 && !db_memo_get(MEMO_ROW, table.page, table.offset, n, &seen)) {
            db_memo_put(MEMO_ROW, table.page, table.offset, n, at);
            if (n == number) hit = at;
        } else if (n == number && hit.null()) {
            hit = seen;
        }
        return false;
    }, &sound);
    if (sound && dense) db_rows_set_complete(table, ascending);
    return hit;
}

// `table_checked`: the caller has just read the table record (it is one).
db_link header_find(db_link table, std::uint32_t number, std::uint32_t head_off, std::uint32_t memo_kind,
                    bool table_checked = false) {
    if (number == 0) return DB_NO_LINK;
    db_link at;
    if (db_memo_get(memo_kind, table.page, table.offset, number, &at)) return at;
    if (!table_checked && db_named_at(table, DB_TABLE, DB_TABLE_SIZE).empty()) return DB_NO_LINK;
    if (memo_kind == MEMO_ROW) return rows_walk(table, number);
    at = find_sorted(Field{table, DB_TABLE_SIZE, head_off}, HEADERS, HDR_NUMBER, number);
    if (!at.null()) db_memo_put(memo_kind, table.page, table.offset, number, at);
    return at;
}
}  // namespace

db_link db_key_column_create(db_link table, std::uint32_t a) { return header_create(table, a, TBL_KEYS, TBL_KEY_COUNT, MEMO_KEYCOL); }
db_link db_row_create(db_link table, std::uint32_t row) { return header_create(table, row, TBL_ROWS, TBL_ROW_COUNT, MEMO_ROW); }
db_link db_key_column_find(db_link table, std::uint32_t a) { return header_find(table, a, TBL_KEYS, MEMO_KEYCOL); }
db_link db_row_find(db_link table, std::uint32_t row) { return header_find(table, row, TBL_ROWS, MEMO_ROW); }

db_link db_row_cell_find(db_link table, std::uint32_t a, std::uint32_t row) {
    if (!a || !row) return DB_NO_LINK;
    db_link hdr = db_row_find(table, row);
    if (hdr.null()) return DB_NO_LINK;
    return find_sorted(Field{hdr, DB_HEADER_REC_SIZE, HDR_CELLS}, ROW_CELLS, CELL_ATTR, a);
}

db_link db_key_column_cell_find(db_link table, std::uint32_t a, std::uint32_t row) {
    if (!a || !row) return DB_NO_LINK;
    db_link hdr = db_key_column_find(table, a);
    if (hdr.null()) return DB_NO_LINK;
    return find_sorted(Field{hdr, DB_HEADER_REC_SIZE, HDR_CELLS}, KEY_CELLS, CELL_ROW, row);
}

db_link db_cell_create(db_link table, std::uint32_t a, std::uint32_t row, db_link value) {
    if (!a || !row) return DB_NO_LINK;
    auto t = db_named_at(table, DB_TABLE, DB_TABLE_SIZE);
    if (t.empty()) return DB_NO_LINK;
    bool keyed = u32(t, TBL_KEY_COUNT) != 0;
    pf_quiet_writes quiet;
    db_index_table_changed(table);
    zel::bytes_mut cr;
    db_link cell = db_alloc_span(DB_CELL_SIZE, &cr);
    if (cell.null()) return cell;
    const std::uint64_t wb = pf_write_backs();
    db_link rh = db_row_find(table, row);
    if (rh.null()) rh = db_row_create(table, row);
    if (rh.null()) return DB_NO_LINK;
    // The same searches as db_row_cell_find and db_key_column_cell_find, from the
    // headers found here already.
    const Field row_head{rh, DB_HEADER_REC_SIZE, HDR_CELLS};
    if (!find_sorted(row_head, ROW_CELLS, CELL_ATTR, a).null()) return DB_NO_LINK;
    db_link kh = keyed ? header_find(table, a, TBL_KEYS, MEMO_KEYCOL, true) : DB_NO_LINK;
    const Field key_head{kh, DB_HEADER_REC_SIZE, HDR_CELLS};
    // Both refusals are decided before the cell is linked anywhere: a cell linked
    // into its row and then refused by its column would cut the row's chain.
    if (!kh.null() && !find_sorted(key_head, KEY_CELLS, CELL_ROW, row).null()) return DB_NO_LINK;
    // The searches may have pushed the cell's page out, or written it back.
    if (pf_write_backs() != wb || cr.empty()) cr = db_record_at(cell, DB_CELL_SIZE, PF_WRITE);
    if (cr.empty()) return DB_NO_LINK;
    zel::put_le32(cr, CELL_ATTR, a);
    zel::put_le32(cr, CELL_ROW, row);
    db_link_put(cr, CELL_VALUE, value);
    if (!ordered_insert(row_head, ROW_CELLS, CELL_ATTR, cell, a)) return DB_NO_LINK;
    if (!kh.null() && !ordered_insert(key_head, KEY_CELLS, CELL_ROW, cell, row)) return DB_NO_LINK;
    // The row's value of the attribute is now this cell's (db_row_value), where it
    // may have been the attribute's default before.
    db_memo_put(MEMO_ROW_VALUE, table.page, table.offset, a,
                db_record_at(value, DB_VALUE_SIZE).empty() ? DB_NO_LINK : value, row);
    return cell;
}
