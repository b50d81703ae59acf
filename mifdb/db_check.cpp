// The bounded walk of a whole database (db_dump_read) and the invariant checks.
#include "mifdb/db_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <unordered_set>

#include "mifdb/mifdb_internal.h"

namespace {

// Reads a little-endian word, or 0 when the view is too short for it. A missing field thus looks
// the same as a stored 0, so callers check the record's size first where that matters.
std::uint32_t u32(zel::bytes_view r, std::size_t off) { return zel::get_le32(r, off).value_or(0); }

// The buffer has room for the longest text: two numbers of 10 digits, three punctuation characters
// and the terminator make 24 of its 40 bytes.
std::string at_text(db_link at) {
    char b[40];
    std::snprintf(b, sizeof b, "(%" PRIu32 ",%" PRIu32 ")", at.page, at.offset);
    return b;
}

// Turns a link into a byte position in the file, so that links can be compared, put in sets and
// measured against the cursor. The page is widened before the multiplication, so a damaged link
// with a huge page number does not wrap round to a small address.
std::uint64_t linear(db_link at) { return static_cast<std::uint64_t>(at.page) * PF_PAGE_SIZE + at.offset; }

// Fills one db_dump from the records reachable through component(), which descends into paths,
// enumerations, tables and groups. Damage does not stop the walk as a whole: a broken link is
// noted in `problems`, its branch ends there, and the siblings are still read. While walking,
// `extent` rises to the highest byte any accepted record or block covers. Both results decide
// later whether db_reclaim_tail may move the cursor.
class Walker {
public:
    // The dump's file_length must be set before the walker is made, since the budget comes from
    // it. A file of 1,000,000 bytes with nothing allocated beyond it gives 250,000 + 100,000 =
    // 350,000 steps. Space allocated since the open counts too, as it may not have reached the
    // file yet.
    explicit Walker(db_dump& d) : d_(d) {
        std::uint64_t real = std::max<std::uint64_t>(d.file_length, db_allocated_end());
        budget_ = real / 4 + 100000;
    }

    // The list is capped so that a badly damaged file cannot fill memory with messages. The cap
    // drops later texts only: a walk that met a problem still ends with a list that is not empty,
    // which db_reclaim_tail relies on.
    void problem(const std::string& s) {
        if (d_.problems.size() < 1000) d_.problems.push_back(s);
    }

    // Pays for work before it is done; false means the caller must give up its branch. The loop
    // check in chain() covers one chain at a time, so records shared between many chains could
    // still multiply the work, and this common budget is what bounds that. The message appears
    // once, while the budget drops to 0 so that later steps of cost 1 fail as well. A step of cost
    // 0 succeeds even then.
    bool step(std::uint64_t cost = 1) {
        if (budget_ < cost) {
            if (!exhausted_) problem("walk stopped: step budget exhausted (the file links far more than it holds)");
            exhausted_ = true;
            budget_ = 0;
            return false;
        }
        budget_ -= cost;
        return true;
    }

    // Callers pass ranges they have already checked, so that a wild link cannot push the extent
    // beyond the allocated space.
    void touch(db_link at, std::uint64_t size) { d_.extent = std::max(d_.extent, linear(at) + size); }

    // Walks a chain: fn(link, record) per record; stops at a broken link (reported),
    // at the first record seen twice (reported as a loop), or when the budget ends.
    template <class Fn>
    void chain(db_link head, std::uint32_t kind, std::uint32_t size, std::uint32_t next_off, const std::string& what,
               Fn fn) {
        // Seen addresses are kept per chain and not for the whole walk, because a record may
        // properly lie in two chains: a key cell is in its row and in its key column.
        std::unordered_set<std::uint64_t> seen;
        for (db_link at = head; !at.null();) {
            if (!step()) return;
            // With kind 0 the records carry no kind word to compare (enumeration items, row and
            // column headers, cells), so only their position and size can be checked.
            auto r = kind ? db_named_at(at, kind, size) : db_record_at(at, size);
            if (r.empty()) {
                // An empty result has two causes. The bounds are tested again here to tell a link
                // out of the allocated space from one that reaches a readable record of another
                // kind.
                if (at.offset + size > PF_PAGE_SIZE || !db_run_valid(at, size))
                    problem(what + ": link " + at_text(at) + " points outside the allocated space");
                else
                    problem(what + ": link " + at_text(at) + " names a record of kind " +
                            std::to_string(u32(db_record_at(at, size), NH_KIND)) + ", not a " + kind_name(kind, size) + " record");
                return;
            }
            if (!seen.insert(linear(at)).second) {
                problem(what + ": chain loops back to " + at_text(at));
                return;
            }
            touch(at, size);
            // The next link is taken while the page view is still good: fn reads other records,
            // and the view need not outlive that.
            db_link next = db_link_get(r, next_off);
            std::vector<std::uint8_t> copy(r.begin(), r.end());  // the span may not survive fn
            fn(at, zel::bytes_view(copy));
            at = next;
        }
    }

    bool string(db_link at, const std::string& what, std::string* out) {
        if (at.null()) return false;
        if (!step()) return false;
        if (db_string_read(at, out) != DB_OK) {
            problem(what + ": string link " + at_text(at) + " is outside the allocated space");
            return false;
        }
        // The length is known only after the read, so long strings are paid for afterwards, one
        // step per full page. The result can be ignored: if the budget ran out, the next record's
        // step ends the walk.
        step(out->size() / PF_PAGE_SIZE);
        // The 4 added bytes are the length word stored in front of the text.
        touch(at, 4 + out->size());
        return true;
    }

    // Reads a value record and the bytes it points to. `present` tells that the record itself was
    // readable; it stays true when the data block is bad or has size 0, and `data` is then empty.
    // The sizes are filled in before the block is looked at, so that the checks can still judge
    // them.
    db_dump_value value(db_link at, const std::string& what) {
        db_dump_value v;
        v.at = at;
        if (at.null() || !step()) return v;
        db_value_info info;
        if (db_value_info_get(at, &info) != DB_OK) {
            problem(what + ": value link " + at_text(at) + " does not name a value record");
            return v;
        }
        touch(at, DB_VALUE_SIZE);
        v.present = true;
        v.kind = info.kind;
        v.block_size = info.block_size;
        v.capacity = info.capacity;
        v.length = info.length;
        if (info.block_size == 0) return v;
        if (!db_link_valid(info.data)) {
            problem(what + ": data block link " + at_text(info.data) + " is outside the allocated space");
            return v;
        }
        // An overlay's block holds the overlay name; its length is the size the
        // instrumentation returns, so the whole block is what is stored.
        std::uint32_t n = info.kind == DB_VALUE_OVERLAY ? info.block_size : info.length;
        // The length must fit the block before anything is read by it. A length of 40 in a block
        // of 32, for instance, would take in 8 bytes of whatever follows the block.
        if (n > info.block_size) {
            problem(what + ": value length " + std::to_string(n) + " exceeds its block of " +
                    std::to_string(info.block_size));
            return v;
        }
        if (!step(n / PF_PAGE_SIZE)) return v;
        // The order inside the condition matters. The run is validated first, so the buffer is
        // allocated only for a size the database really holds; then it is sized to n, and
        // db_value_read fills exactly that many bytes.
        if (!db_run_valid(info.data, info.block_size) || (v.data.assign(n, 0), db_value_read(at, 0, v.data) != DB_OK)) {
            problem(what + ": data block " + at_text(info.data) + " of " + std::to_string(info.block_size) +
                    " bytes runs past the allocated space");
            v.data.clear();
            return v;
        }
        // The whole block counts as used, not just the bytes read. With a length of 10 in a block
        // of 64, the other 54 bytes still belong to the value and must stay below the cursor.
        touch(info.data, info.block_size);
        return v;
    }

    // Reads an enumeration and its items. `r` must be a copy and not a page view, because the name
    // is read first and r is used again afterwards. The stored count is kept beside the items
    // actually found, for db_check_dump to compare.
    db_dump_enum enumeration(db_link at, zel::bytes_view r, const std::string& what) {
        db_dump_enum e;
        e.at = at;
        string(db_link_get(r, NH_NAME), what, &e.name);
        e.type = u32(r, ENUM_TYPE);
        e.count = u32(r, ENUM_COUNT);
        std::string w = what + " enumeration \"" + e.name + "\"";
        chain(db_link_get(r, ENUM_ITEMS), 0, DB_ENUM_ITEM_SIZE, ITEM_NEXT, w + " items",
              [&](db_link, zel::bytes_view ir) {
                  db_dump_item it;
                  string(db_link_get(ir, ITEM_NAME), w + " item", &it.name);
                  it.value = value(db_link_get(ir, ITEM_VALUE), w + " item \"" + it.name + "\"");
                  e.items.push_back(std::move(it));
              });
        return e;
    }

    // Reads the rows or the key columns of a table, which share one header layout. The cell_next
    // argument says which of a cell's two next links to follow: CELL_ROW_NEXT goes along a row,
    // CELL_KEY_NEXT down a key column. The same cell is thus met twice, with the same `at`, and
    // check_table matches the two views by that address.
    void headers(db_link head, std::uint32_t cell_next, const std::string& what, std::vector<db_dump_header_rec>* out) {
        chain(head, 0, DB_HEADER_REC_SIZE, HDR_NEXT, what, [&](db_link at, zel::bytes_view hr) {
            db_dump_header_rec h;
            h.at = at;
            h.number = u32(hr, HDR_NUMBER);
            std::string w = what + " " + std::to_string(h.number);
            chain(db_link_get(hr, HDR_CELLS), 0, DB_CELL_SIZE, cell_next, w + " cells", [&](db_link cat, zel::bytes_view cr) {
                db_dump_cell c;
                c.at = cat;
                c.attribute_id = u32(cr, CELL_ATTR);
                c.row = u32(cr, CELL_ROW);
                // Cells of key columns are also in a row: their values are read once, there.
                if (cell_next == CELL_ROW_NEXT)
                    c.value = value(db_link_get(cr, CELL_VALUE), w + " cell " + std::to_string(c.attribute_id));
                h.cells.push_back(std::move(c));
            });
            out->push_back(std::move(h));
        });
    }

    // Reads one component through its slot. The id of the slot and the id in the record are kept
    // apart, so that a slot naming another component's record can be noticed by db_check_dump. A
    // component whose record is unreadable is left out of the dump, with a problem in its place.
    void component(std::uint32_t slot_id, db_link at) {
        db_dump_component c;
        c.at = at;
        c.slot_id = slot_id;
        auto r = db_named_at(at, DB_COMPONENT, DB_COMPONENT_SIZE);
        if (r.empty()) {
            problem("slot " + std::to_string(slot_id) + ": link " + at_text(at) + " does not name a component record");
            return;
        }
        touch(at, DB_COMPONENT_SIZE);
        // The record is copied for the same reason as in chain(): the many reads below may
        // invalidate the page view, while its links are needed until the end.
        std::vector<std::uint8_t> rec(r.begin(), r.end());
        c.id = u32(rec, COMP_ID);
        std::string w = "component " + std::to_string(slot_id);
        string(db_link_get(rec, NH_NAME), w + " name", &c.name);
        c.has_description = string(db_link_get(rec, COMP_DESC), w + " description", &c.description);
        chain(db_link_get(rec, COMP_PATHS), DB_PATH, DB_PATH_SIZE, PATH_NEXT, w + " paths", [&](db_link pat, zel::bytes_view pr) {
            db_dump_path p;
            p.at = pat;
            string(db_link_get(pr, NH_NAME), w + " path", &p.name);
            p.kind = u32(pr, PATH_KIND);
            p.environment = u32(pr, PATH_ENV);
            p.has_library = string(db_link_get(pr, PATH_LIBRARY), w + " path \"" + p.name + "\"", &p.library);
            c.paths.push_back(std::move(p));
        });
        chain(db_link_get(rec, COMP_ENUMS), DB_ENUMERATION, DB_ENUM_SIZE, ENUM_NEXT, w + " enumerations",
              [&](db_link eat, zel::bytes_view er) { c.enums.push_back(enumeration(eat, er, w)); });
        chain(db_link_get(rec, COMP_TABLES), DB_TABLE, DB_TABLE_SIZE, TBL_NEXT, w + " tables", [&](db_link tat, zel::bytes_view tr) {
            db_dump_table t;
            t.at = tat;
            string(db_link_get(tr, NH_NAME), w + " table", &t.name);
            t.id = u32(tr, TBL_ID);
            t.key_count = u32(tr, TBL_KEY_COUNT);
            t.row_count = u32(tr, TBL_ROW_COUNT);
            std::string tw = w + " table " + std::to_string(t.id);
            headers(db_link_get(tr, TBL_KEYS), CELL_KEY_NEXT, tw + " key column", &t.key_columns);
            headers(db_link_get(tr, TBL_ROWS), CELL_ROW_NEXT, tw + " row", &t.rows);
            c.tables.push_back(std::move(t));
        });
        // Groups come after the enumerations, because group() looks in c.enums to decide whether
        // an attribute's enumeration is a shared one.
        chain(db_link_get(rec, COMP_GROUPS), DB_GROUP, DB_GROUP_SIZE, GRP_NEXT, w + " groups", [&](db_link gat, zel::bytes_view gr) {
            c.groups.push_back(group(c, gat, gr, w));
        });
        d_.components.push_back(std::move(c));
    }

    // Reads a group with its key list and attributes. `c` is the component as filled so far. The
    // table is not followed from here: only its link is kept, for comparison with the component's
    // own table chain.
    db_dump_group group(const db_dump_component& c, db_link at, zel::bytes_view gr, const std::string& cw) {
        db_dump_group g;
        g.at = at;
        g.id = u32(gr, GRP_ID);
        std::string w = cw + " group " + std::to_string(g.id);
        string(db_link_get(gr, NH_NAME), w + " name", &g.name);
        g.has_class = string(db_link_get(gr, GRP_CLASS), w + " class", &g.class_string);
        g.has_description = string(db_link_get(gr, GRP_DESC), w + " description", &g.description);
        g.has_pragma = string(db_link_get(gr, GRP_PRAGMA), w + " pragma", &g.pragma);
        db_link keys = db_link_get(gr, GRP_KEYS);
        if (!keys.null()) {
            g.has_keys = true;
            std::uint8_t cnt[4];
            // The key list is a count word followed by that many ids of 4 bytes, with no record
            // header. The count is read on its own first, because the size of the rest depends on
            // it.
            if (!db_link_valid(keys) || pf_read_bytes(db_handle(), keys, cnt) != DB_OK) {
                problem(w + ": key list link " + at_text(keys) + " is outside the allocated space");
            } else {
                std::uint64_t n = u32(cnt, 0);
                std::vector<std::uint8_t> ids;
                // The ids begin 4 bytes after the list. When the count word ends exactly at the
                // page's end, the division carries into the next page and the offset becomes 0.
                db_link body{keys.page + (keys.offset + 4) / PF_PAGE_SIZE, (keys.offset + 4) % PF_PAGE_SIZE};
                // Validation and payment come before the resize, so a damaged count cannot cause a
                // huge allocation. The count is held in 64 bits, so 4 + n * 4 does not wrap even
                // for the largest 32-bit count. An empty list needs no second read.
                if (!db_run_valid(keys, 4 + n * 4) || !step(n / 128) ||
                    (ids.resize(n * 4), n && pf_read_bytes(db_handle(), body, ids) != DB_OK)) {
                    problem(w + ": key list of " + std::to_string(n) + " ids runs past the allocated space");
                } else {
                    for (std::uint64_t i = 0; i < n; ++i) g.keys.push_back(u32(ids, i * 4));
                    touch(keys, 4 + n * 4);
                }
            }
        }
        g.table_at = db_link_get(gr, GRP_TABLE);
        g.attributes_at = db_link_get(gr, GRP_ATTRS);
        chain(g.attributes_at, DB_ATTRIBUTE, DB_ATTRIBUTE_SIZE, ATTR_NEXT, w + " attributes", [&](db_link aat, zel::bytes_view ar) {
            db_dump_attribute a;
            a.at = aat;
            a.id = u32(ar, ATTR_ID);
            std::string aw = w + " attribute " + std::to_string(a.id);
            string(db_link_get(ar, NH_NAME), aw + " name", &a.name);
            std::uint32_t acc = u32(ar, ATTR_ACCESS);
            // One stored word holds the access mode and the common-storage flag. The flag bit is
            // taken out, so that `access` can be compared with the plain access constants.
            a.access = acc & ~DB_STORAGE_COMMON;
            a.common = (acc & DB_STORAGE_COMMON) != 0;
            a.type = u32(ar, ATTR_TYPE);
            a.has_description = string(db_link_get(ar, ATTR_DESC), aw + " description", &a.description);
            a.enum_at = db_link_get(ar, ATTR_ENUM);
            if (!a.enum_at.null()) {
                // Shared means that the enumeration also stands in the component's own chain. Its
                // item count is checked there, and db_check_dump skips it here so as not to report
                // it once for each attribute that uses it.
                a.enum_shared = std::any_of(c.enums.begin(), c.enums.end(), [&](const db_dump_enum& e) { return e.at == a.enum_at; });
                auto er = db_named_at(a.enum_at, DB_ENUMERATION, DB_ENUM_SIZE);
                if (er.empty()) {
                    problem(aw + ": enumeration link " + at_text(a.enum_at) + " does not name an enumeration record");
                } else if (step()) {
                    touch(a.enum_at, DB_ENUM_SIZE);
                    // enumeration() reads strings before it is done with the record, so it gets a
                    // copy. A shared enumeration is read again for each attribute, which costs
                    // budget each time.
                    std::vector<std::uint8_t> copy(er.begin(), er.end());
                    a.enumeration = enumeration(a.enum_at, copy, aw);
                }
            }
            a.value = value(db_link_get(ar, ATTR_VALUE), aw + " value");
            g.attributes.push_back(std::move(a));
        });
        return g;
    }

private:
    // Names the expected kind for a message. The chains of kind 0 have no name of their own and
    // are described by their record size.
    static std::string kind_name(std::uint32_t kind, std::uint32_t size) {
        switch (kind) {
            case DB_ATTRIBUTE: return "attribute";
            case DB_COMPONENT: return "component";
            case DB_PATH: return "path";
            case DB_ENUMERATION: return "enumeration";
            case DB_GROUP: return "group";
            case DB_TABLE: return "table";
            default: return std::to_string(size) + "-byte";
        }
    }

    db_dump& d_;
    std::uint64_t budget_ = 0;
    bool exhausted_ = false;
};

}  // namespace

// Builds a dump of the open database: header fields first, then the components slot by slot. DB_OK
// means only that the header could be read; damage found on the way is in `problems`, so callers
// must look there as well. Slots are read straight from the table, so a component that is not
// listed yet does not appear.
int db_dump_read(db_dump* out) {
    *out = db_dump{};
    pf_handle h = db_handle();
    if (!h) return DB_NO_FILE;
    db_dump& d = *out;
    // Each getter returns 0 on success, so the chain stops at the first field that cannot be read.
    if (pf_get_magic(h, &d.magic) || pf_get_text(h, &d.text) || pf_get_created(h, &d.created) ||
        pf_get_cursor(h, &d.cursor) || pf_get_slot_table(h, &d.slot_first, &d.slot_pages) ||
        pf_get_id_wrapped(h, &d.id_wrapped) || pf_get_last_id(h, &d.last_id) ||
        pf_get_claim_table(h, &d.claim_first, &d.claim_pages, &d.claim_entries))
        return DB_FAULT;
    long long len = pf_length(h);
    d.file_length = len > 0 ? static_cast<std::uint64_t>(len) : 0;
    // With unwritten pages in the cache, the length of the file says nothing about what the
    // database holds, so the length checks are made only when this is set.
    d.file_complete = !pf_has_dirty(h);
    // The extent starts behind whichever table lies last. A database without components therefore
    // still counts its slot and claim tables as used, and reclaiming cannot put the cursor inside
    // them.
    d.extent = static_cast<std::uint64_t>(std::max(d.slot_first + d.slot_pages, d.claim_first + d.claim_pages)) * PF_PAGE_SIZE;
    Walker w(d);
    std::uint32_t max = db_max_component_id();
    // Entries past the usable ids (the table's last words) are read too: a link there
    // is a violation worth naming.
    std::uint32_t entries = static_cast<std::uint32_t>(d.slot_pages) * 64;
    // Slot 0 is skipped, as id 0 names no component. With 2 slot pages and 100 claim entries, the
    // loop runs over ids 1 to 127 while the usable ids end at 99; slots 100 to 127 are examined
    // for stray links but not followed.
    for (std::uint32_t id = 1; id < entries; ++id) {
        if (!w.step()) break;
        auto p = pf_page(h, d.slot_first + id / 64, (id % 64) * 8, PF_READ);
        db_link at = db_link_get(p, 0);
        if (at.null()) continue;
        if (id > max) {
            w.problem("slot " + std::to_string(id) + ": entry beyond the claim table holds " + at_text(at));
            continue;
        }
        w.component(id, at);
    }
    return DB_OK;
}

namespace {

// Checks that the numbers of a chain rise strictly, by comparing neighbours. For 1, 3, 3, 2 it
// reports "duplicate 3" and "2 after 3". Equal numbers that are not neighbours show up through the
// descent between them.
template <class T, class Num>
void sorted(const std::vector<T>& v, Num num, const std::string& what, std::vector<std::string>* out) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        std::uint32_t a = num(v[i - 1]), b = num(v[i]);
        if (a == b) out->push_back(what + ": duplicate " + std::to_string(b));
        else if (a > b) out->push_back(what + ": " + std::to_string(b) + " after " + std::to_string(a) + " (not ascending)");
    }
}

// Compares a value with the data type declared for it. An absent value is no problem at this
// point; check_table reports it for cells, where a value is required.
void check_value(const db_dump_value& v, std::uint32_t type, const std::string& what, std::vector<std::string>* out) {
    if (!v.present) return;
    // Two kinds are right for any type: 0, which means no value is stored, and the overlay, whose
    // block holds a name instead of data. The size checks below apply only to a value of the
    // declared type itself.
    if (v.kind != 0 && v.kind != DB_VALUE_OVERLAY && v.kind != type)
        out->push_back(what + ": value kind " + std::to_string(v.kind) + " differs from the data type " + std::to_string(type));
    std::uint32_t fixed = db_type_size(type);
    if (v.kind == type && fixed != DB_NO_FIXED_SIZE && fixed != 0 && v.block_size < fixed)
        out->push_back(what + ": value block of " + std::to_string(v.block_size) + " bytes is smaller than the type's " +
                       std::to_string(fixed));
    // A type size of 0 marks types stored with a length word in front. The value's length includes
    // that word: a text of 5 characters has the word 5 and the length 9. The sum is made in 64
    // bits, so a damaged word near the 32-bit maximum cannot wrap into a match.
    if (v.kind == type && fixed == 0 && v.data.size() >= 4) {
        std::uint32_t n = u32(v.data, 0);
        if (static_cast<std::uint64_t>(n) + 4 != v.length)
            out->push_back(what + ": string length " + std::to_string(n) + " does not match the value length " +
                           std::to_string(v.length));
    }
}

// Checks one table against its group and its cells against each other. A table belongs to the
// group that has the same id, and the link must hold in both directions. Without such a group the
// remaining checks still run, except those that need the group's key list.
void check_table(const db_dump_component& c, const db_dump_table& t, std::vector<std::string>* out) {
    std::string w = "component " + std::to_string(c.slot_id) + " table " + std::to_string(t.id);
    auto g = std::find_if(c.groups.begin(), c.groups.end(), [&](const db_dump_group& x) { return x.id == t.id; });
    if (g == c.groups.end()) {
        out->push_back(w + ": no group with the table's id");
    } else if (g->table_at != t.at) {
        out->push_back(w + ": group " + std::to_string(t.id) + " does not link this table");
    }
    if (t.key_count != t.key_columns.size())
        out->push_back(w + ": key column count " + std::to_string(t.key_count) + " but " + std::to_string(t.key_columns.size()) +
                       " key columns");
    if (t.row_count != t.rows.size())
        out->push_back(w + ": row count " + std::to_string(t.row_count) + " but " + std::to_string(t.rows.size()) + " rows");
    auto num = [](const db_dump_header_rec& h) { return h.number; };
    sorted(t.key_columns, num, w + " key columns", out);
    sorted(t.rows, num, w + " rows", out);
    // Gives the type of an attribute of the table's group, or -1 when there is none. The result is
    // 64 bits wide so that -1 cannot be mistaken for a stored 32-bit type.
    auto attr_type = [&](std::uint32_t id) -> std::int64_t {
        if (g == c.groups.end()) return -1;
        for (const auto& a : g->attributes)
            if (a.id == id) return a.type;
        return -1;
    };
    // Must be filled from the rows completely before the key columns are examined. Cells are
    // compared by address and not by row and attribute number, since a copy with the same numbers
    // would not be the same cell.
    std::unordered_set<std::uint64_t> row_cells;  // linear addresses of cells found in rows
    for (const auto& r : t.rows) {
        std::string rw = w + " row " + std::to_string(r.number);
        sorted(r.cells, [](const db_dump_cell& x) { return x.attribute_id; }, rw + " cells", out);
        for (const auto& cell : r.cells) {
            row_cells.insert(linear(cell.at));
            if (cell.row != r.number)
                out->push_back(rw + ": cell of attribute " + std::to_string(cell.attribute_id) + " says row " + std::to_string(cell.row));
            std::int64_t type = attr_type(cell.attribute_id);
            if (type < 0) out->push_back(rw + ": cell of attribute " + std::to_string(cell.attribute_id) + " has no attribute in the group");
            else check_value(cell.value, static_cast<std::uint32_t>(type), rw + " cell " + std::to_string(cell.attribute_id), out);
            if (!cell.value.present) out->push_back(rw + ": cell of attribute " + std::to_string(cell.attribute_id) + " has no value");
        }
    }
    for (const auto& k : t.key_columns) {
        std::string kw = w + " key column " + std::to_string(k.number);
        if (g != c.groups.end() && std::find(g->keys.begin(), g->keys.end(), k.number) == g->keys.end())
            out->push_back(kw + ": attribute is not in the group's key list");
        // Within a key column the cells are ordered by row number, while within a row they are
        // ordered by attribute id.
        sorted(k.cells, [](const db_dump_cell& x) { return x.row; }, kw + " cells", out);
        for (const auto& cell : k.cells) {
            if (cell.attribute_id != k.number)
                out->push_back(kw + ": cell of attribute " + std::to_string(cell.attribute_id) + " in the column");
            if (!row_cells.count(linear(cell.at)))
                out->push_back(kw + ": cell of row " + std::to_string(cell.row) + " is not in its row");
        }
        // Every row cell of a key attribute is in the column.
        std::unordered_set<std::uint64_t> col;
        for (const auto& cell : k.cells) col.insert(linear(cell.at));
        for (const auto& r : t.rows)
            for (const auto& cell : r.cells)
                if (cell.attribute_id == k.number && !col.count(linear(cell.at)))
                    out->push_back(kw + ": cell of row " + std::to_string(r.number) + " is missing from the column");
    }
    if (g != c.groups.end())
        for (std::uint32_t key : g->keys) {
            // A key that names no attribute of the group is passed over here; a missing column is
            // reported only for keys whose attribute exists.
            bool attr = attr_type(key) >= 0;
            bool column = std::any_of(t.key_columns.begin(), t.key_columns.end(), [&](const auto& k) { return k.number == key; });
            if (attr && !column) out->push_back(w + ": key attribute " + std::to_string(key) + " has no key column");
        }
}

}  // namespace

// Turns a dump into a list of violations, empty when none were found. It reads nothing from the
// database, so it also works on a dump whose database has been closed. The order matters to
// db_open_checked, which shows the first entry as the reason.
std::vector<std::string> db_check_dump(const db_dump& d) {
    std::vector<std::string> out;
    std::uint64_t cur = linear(d.cursor);
    // What the file itself holds (known only when the cache has nothing unwritten):
    // first, since a cut file breaks the links the walk reports below.
    if (d.file_complete && d.file_length < PF_PAGE_SIZE)
        out.push_back("file: " + std::to_string(d.file_length) + " bytes, shorter than its header page");
    else if (d.file_complete && cur > d.file_length)
        out.push_back("header: cursor " + at_text(d.cursor) + " lies beyond the end of the file (" +
                      std::to_string(d.file_length) + " bytes)");
    out.insert(out.end(), d.problems.begin(), d.problems.end());
    if (d.magic != DB_MAGIC) out.push_back("header: magic is not 0x4259");
    if (d.text != DB_IDENT) out.push_back("header: identification text is \"" + d.text + "\"");
    if (d.cursor.offset > PF_PAGE_SIZE) out.push_back("header: cursor offset " + std::to_string(d.cursor.offset) + " beyond the page");
    // The cursor is where the next record goes, so it may equal the extent but not lie below it: a
    // new record would then overwrite an existing one.
    if (d.extent > cur)
        out.push_back("header: cursor " + at_text(d.cursor) + " is not beyond every record (records reach byte " +
                      std::to_string(d.extent) + ")");
    if (d.id_wrapped > 1) out.push_back("header: wrapped flag is " + std::to_string(d.id_wrapped));
    for (const auto& c : d.components) {
        std::string w = "component " + std::to_string(c.slot_id);
        if (c.id != c.slot_id) out.push_back(w + ": record holds id " + std::to_string(c.id));
        // The counter bounds the ids only until it wraps. After that, ids are taken from free
        // slots and the counter stays where it is.
        if (!d.id_wrapped && c.slot_id > d.last_id)
            out.push_back(w + ": id above the last assigned id " + std::to_string(d.last_id));
        if (c.name.empty()) out.push_back(w + ": no name");
        auto gid = [](const db_dump_group& g) { return g.id; };
        sorted(c.groups, gid, w + " groups", &out);
        for (const auto& e : c.enums)
            if (e.count != e.items.size())
                out.push_back(w + " enumeration \"" + e.name + "\": item count " + std::to_string(e.count) + " but " +
                              std::to_string(e.items.size()) + " items");
        for (const auto& p : c.paths) {
            if (p.kind != DB_PATH_LIBRARY && p.kind != DB_PATH_DIRECT)
                out.push_back(w + " path \"" + p.name + "\": kind " + std::to_string(p.kind));
            if (p.environment < DB_ENV_DOS || p.environment > DB_ENV_WINNT)
                out.push_back(w + " path \"" + p.name + "\": environment " + std::to_string(p.environment));
        }
        for (const auto& g : c.groups) {
            std::string gw = w + " group " + std::to_string(g.id);
            if (g.id == 0) out.push_back(gw + ": id 0");
            sorted(g.attributes, [](const db_dump_attribute& a) { return a.id; }, gw + " attributes", &out);
            // Equal neighbours are reported too, since a key may be listed only once.
            for (std::size_t i = 1; i < g.keys.size(); ++i)
                if (g.keys[i - 1] >= g.keys[i]) out.push_back(gw + ": key list not ascending");
            for (const auto& a : g.attributes) {
                std::string aw = gw + " attribute " + std::to_string(a.id);
                if (a.enum_at && a.enumeration.count != a.enumeration.items.size() && !a.enum_shared)
                    out.push_back(aw + " enumeration: item count " + std::to_string(a.enumeration.count) + " but " +
                                  std::to_string(a.enumeration.items.size()) + " items");
                check_value(a.value, a.type, aw, &out);
            }
            // The reverse of the test in check_table: there a table looks for its group, here a
            // group's link must lead to a table of the same component.
            if (g.table_at && std::none_of(c.tables.begin(), c.tables.end(), [&](const db_dump_table& t) { return t.at == g.table_at; }))
                out.push_back(gw + ": table link " + at_text(g.table_at) + " is not in the component's table chain");
        }
        // Tables need not be in order of their ids, only distinct, so each id is looked up among
        // those before it instead of being compared with its neighbour.
        std::vector<std::uint32_t> tids;
        for (const auto& t : c.tables) {
            if (std::find(tids.begin(), tids.end(), t.id) != tids.end()) out.push_back(w + ": two tables with id " + std::to_string(t.id));
            tids.push_back(t.id);
            check_table(c, t, &out);
        }
    }
    return out;
}

// Gives back the space between the last reachable byte and the cursor by moving the cursor down.
// Gaps between records stay. Since the walk begins at the slots, the records of a component still
// being installed count as unreached, so none may be in progress when this is called.
int db_reclaim_tail(std::uint64_t* reclaimed) {
    *reclaimed = 0;
    pf_handle h = db_handle();
    if (!h || db_is_read_only()) return DB_NO_FILE;
    db_dump d;
    if (int rc = db_dump_read(&d)) return rc;
    // Only a walk that reached everything may decide what nobody reaches.
    if (!d.problems.empty()) return DB_FAULT;
    const std::uint64_t cur = linear(d.cursor);
    // A cursor with an impossible offset is left alone, and so is one with nothing behind the last
    // record. Both return DB_OK with *reclaimed at 0.
    if (d.cursor.offset > PF_PAGE_SIZE || d.extent >= cur) return DB_OK;
    // The extent is split into page and offset again. An extent of 5 pages and 100 bytes gives the
    // link (5,100); with the cursor at (7,0), two pages less 100 bytes are reclaimed. An extent
    // ending exactly on a page boundary gives offset 0 of the next page.
    const db_link back{static_cast<std::uint32_t>(d.extent / PF_PAGE_SIZE), static_cast<std::uint32_t>(d.extent % PF_PAGE_SIZE)};
    if (int rc = pf_set_cursor(h, back)) return rc;
    *reclaimed = cur - d.extent;
    return DB_OK;
}

// Opens the database for writing only after it has been examined. The checks have to come first
// because db_open_code creates a new database in place of a file it cannot use, and the old
// contents would be lost. On a refusal found here, *problem holds the reason; DB_DAMAGED tells of
// a file that should not be opened as it is, DB_FAULT of one that could not be examined or
// restored.
int db_open_checked(const char* directory, std::string* problem) {
    problem->clear();
    if (db_handle()) db_close();
    const std::string path = db_file_path(directory);
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is recognised instead of followed. A
    // missing file is no error: the open at the end creates it.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) *problem = "it is a symbolic link";
        else if (!S_ISREG(st.st_mode)) *problem = "it is not a regular file";
        else if (st.st_uid != ::geteuid())
            *problem = "it belongs to user " + std::to_string(st.st_uid) + ", not to " + std::to_string(::geteuid());
        if (!problem->empty()) return DB_DAMAGED;
    } else if (errno != ENOENT) {
        *problem = std::string("it cannot be examined: ") + std::strerror(errno);
        return DB_FAULT;
    }
    const std::string journal = path + "-journal";
    // An interrupted commit is undone before the check. Otherwise its half-written pages would be
    // reported as damage, though the journal can still restore them.
    if (pf_journal_recover(path.c_str(), journal.c_str(), nullptr) != DB_OK) {
        *problem = "its journal " + journal + " cannot be rolled back: " + std::strerror(errno);
        return DB_FAULT;
    }
    // A missing or empty file has nothing to check and goes directly to db_open_code. The check
    // itself uses a read-only open, which leaves the claims as they are, whereas a read-write open
    // resets them.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        const int rc = db_open_read_only(path.c_str());
        if (rc == DB_WRONG_VERSION) {
            std::string text(PFH_TEXT_SIZE, '\0');
            // The failed open has closed its handle, so the text is read from the file directly. A
            // short read clears it, which leads to the answer for damage below.
            if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
                if (std::fseek(f, PFH_TEXT, SEEK_SET) != 0 || std::fread(text.data(), 1, text.size(), f) != text.size())
                    text.clear();
                std::fclose(f);
            }
            // Cuts the text at its first zero byte. A field filled to the end has none, and then
            // the terminator of the std::string itself stops strlen.
            text.resize(std::strlen(text.c_str()));
            // Another version names the engine; anything else in its place is damage.
            if (text.rfind("MIF Database Engine ", 0) != 0) {
                *problem = "its header page holds no identification text";
                return DB_DAMAGED;
            }
            *problem = "it was written by another version of the database engine (\"" + text + "\")";
            return rc;
        }
        if (rc == DB_NOT_FOUND) *problem = "its header page does not begin with the database's magic 0x4259";
        else if (rc != DB_OK) *problem = "its header names unusable table positions";
        if (rc != DB_OK) return DB_DAMAGED;
        const std::vector<std::string> v = db_check();
        // The read-only handle has to go before the database is opened for writing. The messages
        // are copies and outlive it.
        db_close();
        if (!v.empty()) {
            *problem = v.front();
            if (v.size() > 1) *problem += " (and " + std::to_string(v.size() - 1) + " more)";
            return DB_DAMAGED;
        }
    }
    return db_open_code(directory);
}

// Renames the database file so that a new one can be created under its name, and returns the new
// path in *moved_to. It refuses while a database is open, because the open handle would go on
// writing to the moved file. DB_NOT_FOUND means there was nothing to move.
int db_move_aside(const char* directory, std::string* moved_to) {
    moved_to->clear();
    if (db_handle()) return DB_FAULT;
    const std::string path = db_file_path(directory);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? DB_NOT_FOUND : DB_FAULT;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The stamp is in UTC, so the names sort by time whatever the local time zone is.
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // The first try has no number, the later ones end in -1 to -99. That covers several moves
    // within the same second, which share one stamp.
    for (int n = 0; n < 100; ++n) {
        std::string to = path + ".damaged-" + stamp + (n ? "-" + std::to_string(n) : "");
        // Never over another file: a hard link first, then the old name goes.
        if (::link(path.c_str(), to.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return DB_FAULT;
        }
        if (::unlink(path.c_str()) != 0) return DB_FAULT;
        const std::string journal = path + "-journal";
        // The journal must follow its database. Left under the old name, it would be found by the
        // next open, whose recovery would apply the old file's pages to the new one.
        if (::lstat(journal.c_str(), &st) == 0) ::rename(journal.c_str(), (to + "-journal").c_str());
        // The directory is synced last, after the names of both files have changed, so that the
        // move as a whole survives a crash.
        if (!pf_sync_directory(path.c_str())) return DB_FAULT;
        *moved_to = to;
        return DB_OK;
    }
    return DB_FAULT;
}

// Checks the open database. Failing to read it gives a message too, so an empty list means that a
// check took place and found nothing.
std::vector<std::string> db_check() {
    db_dump d;
    int rc = db_dump_read(&d);
    if (rc == DB_NO_FILE) return {"no database is open"};
    if (rc != DB_OK) return {"header: cannot be read"};
    return db_check_dump(d);
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

const char* db_type_name(std::uint32_t t) {
    switch (t) {
        case DT_COUNTER: return "Counter";
        case DT_COUNTER64: return "Counter64";
        case DT_GAUGE: return "Gauge";
        case DT_INTEGER: return "Integer";
        case DT_INTEGER64: return "Integer64";
        case DT_OCTETSTRING: return "OctetString";
        case DT_DISPLAYSTRING: return "DisplayString";
        case DT_DATE: return "Date";
        default: return "?";
    }
}

const char* db_access_name(std::uint32_t a) {
    switch (a) {
        case ACCESS_READ_ONLY: return "Read-Only";
        case ACCESS_READ_WRITE: return "Read-Write";
        case ACCESS_WRITE_ONLY: return "Write-Only";
        case ACCESS_UNSUPPORTED: return "Unsupported";
        case ACCESS_UNKNOWN: return "Unknown";
        default: return "?";
    }
}

const char* db_environment_name(std::uint32_t e) {
    static const char* names[] = {"?", "Dos", "Macos", "Os2", "Unix", "Win16", "Win32", "Win9x", "Winnt"};
    // The bound matches the table above, whose indexes run from 0 to 8; larger numbers come from
    // damaged records and must not index it.
    return e <= 8 ? names[e] : "?";
}

// Formats a value for display. The bytes are read according to the `type` argument and not the
// value's own kind, except for the kinds 0 and overlay. A `break` in the switch means the data is
// too short or contradicts itself, and leads to "(unreadable)" at the end.
std::string db_value_text(std::uint32_t type, const db_dump_value& v) {
    if (!v.present) return "(none)";
    if (v.kind == 0) return "(no value)";
    const auto& b = v.data;
    if (v.kind == DB_VALUE_OVERLAY) {
        auto n = zel::get_le32(b, 0);
        // Once the length word has been read, b holds at least 4 bytes, so the subtraction cannot
        // wrap. The order of the two tests is therefore needed, here and in the string cases
        // below.
        if (!n || *n > b.size() - 4) return "overlay (unreadable name)";
        return "overlay " + std::string(b.begin() + 4, b.begin() + 4 + *n);
    }
    // Large enough for any 64-bit number: 20 characters, sign included, and the terminator.
    char buf[32];
    switch (type) {
        case DT_COUNTER: case DT_GAUGE:
            if (b.size() < 4) break;
            std::snprintf(buf, sizeof buf, "%" PRIu32, u32(b, 0));
            return buf;
        case DT_INTEGER:
            if (b.size() < 4) break;
            // The stored word is taken as signed: 0xFFFFFFFF prints as -1 here, but as 4294967295
            // for a counter or gauge.
            std::snprintf(buf, sizeof buf, "%" PRId32, static_cast<std::int32_t>(u32(b, 0)));
            return buf;
        case DT_COUNTER64:
            if (b.size() < 8) break;
            std::snprintf(buf, sizeof buf, "%" PRIu64, *zel::get_le64(b, 0));
            return buf;
        case DT_INTEGER64:
            if (b.size() < 8) break;
            std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<std::int64_t>(*zel::get_le64(b, 0)));
            return buf;
        case DT_DATE: {
            // A date has no length word; its characters begin at byte 0, and at most 25 of them
            // are shown.
            std::size_t n = std::min<std::size_t>(b.size(), 25);
            return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        }
        case DT_DISPLAYSTRING: {
            auto n = zel::get_le32(b, 0);
            if (!n || *n > b.size() - 4) break;
            return std::string(b.begin() + 4, b.begin() + 4 + *n);
        }
        case DT_OCTETSTRING: {
            auto n = zel::get_le32(b, 0);
            if (!n || *n > b.size() - 4) break;
            // Two hex digits per byte, without separators: the length word 2 followed by the bytes
            // 0x0a and 0xff gives "0aff". An empty string gives an empty text and not
            // "(unreadable)".
            std::string hex;
            for (std::uint32_t i = 0; i < *n; ++i) {
                std::snprintf(buf, sizeof buf, "%02x", b[4 + i]);
                hex += buf;
            }
            return hex;
        }
        default: break;
    }
    return "(unreadable)";
}
