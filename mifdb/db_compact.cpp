// Compaction: the live records of a database moved together into a new file (see
// db_compact.h). The image is built from the file's bytes alone, in three steps:
//
//   1. walk: from every slot entry, follow every link field of every record kind,
//      noting each record (place, size, kind) once, however many links name it;
//   2. place: in the order the records lie in the file, give each the place the
//      allocator's own rule (pf_alloc_place) gives it with the cursor after the
//      previous one; the first lands where it would in a new database;
//   3. copy: the header and table pages as they are, each record's bytes at its new
//      place, then every link field (and slot entry) rewritten to the new places.
//
// Order is kept, so everything that depends on where records lie relative to each
// other stays true (a component's records follow one another; the last installed
// component's records lie highest), and a record never moves up.
#include "mifdb/db_compact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>

#include "mifdb/db_check.h"
#include "mifdb/db_flat_map.h"
#include "mifdb/mifdb_internal.h"

namespace {

// What a link leads to. Named records start with a kind word and a name link.
enum class rec : std::uint8_t {
    component, path, enumeration, item, group, attribute, value, table, header, cell,
    string, key_list, block,
};

struct link_field {
    std::uint16_t off;
    rec target;
};

struct rec_shape {
    std::uint32_t size;        // fixed size; 0 for strings, key lists and blocks
    std::uint32_t named_kind;  // kind word of a named record, 0 for the others
    std::span<const link_field> links;
    const char* name;
};

constexpr link_field kComponent[] = {{COMP_DESC, rec::string}, {COMP_PATHS, rec::path}, {COMP_ENUMS, rec::enumeration},
                                     {COMP_TABLES, rec::table}, {COMP_GROUPS, rec::group}};
constexpr link_field kPath[] = {{PATH_LIBRARY, rec::string}, {PATH_NEXT, rec::path}};
constexpr link_field kEnum[] = {{ENUM_ITEMS, rec::item}, {ENUM_NEXT, rec::enumeration}};
constexpr link_field kItem[] = {{ITEM_NAME, rec::string}, {ITEM_VALUE, rec::value}, {ITEM_NEXT, rec::item}};
constexpr link_field kGroup[] = {{GRP_CLASS, rec::string}, {GRP_KEYS, rec::key_list}, {GRP_DESC, rec::string},
                                 {GRP_PRAGMA, rec::string}, {GRP_NEXT, rec::group},   {GRP_ATTRS, rec::attribute},
                                 {GRP_TABLE, rec::table}};
constexpr link_field kAttribute[] = {{ATTR_ENUM, rec::enumeration}, {ATTR_VALUE, rec::value}, {ATTR_DESC, rec::string},
                                     {ATTR_NEXT, rec::attribute}};
constexpr link_field kValue[] = {{VAL_DATA, rec::block}};
constexpr link_field kTable[] = {{TBL_KEYS, rec::header}, {TBL_ROWS, rec::header}, {TBL_NEXT, rec::table}};
constexpr link_field kHeader[] = {{HDR_CELLS, rec::cell}, {HDR_NEXT, rec::header}};
constexpr link_field kCell[] = {{CELL_VALUE, rec::value}, {CELL_ROW_NEXT, rec::cell}, {CELL_KEY_NEXT, rec::cell}};
constexpr link_field kName[] = {{NH_NAME, rec::string}};

rec_shape shape_of(rec k) {
    switch (k) {
        case rec::component: return {DB_COMPONENT_SIZE, DB_COMPONENT, kComponent, "component"};
        case rec::path: return {DB_PATH_SIZE, DB_PATH, kPath, "path"};
        case rec::enumeration: return {DB_ENUM_SIZE, DB_ENUMERATION, kEnum, "enumeration"};
        case rec::item: return {DB_ENUM_ITEM_SIZE, 0, kItem, "enumeration item"};
        case rec::group: return {DB_GROUP_SIZE, DB_GROUP, kGroup, "group"};
        case rec::attribute: return {DB_ATTRIBUTE_SIZE, DB_ATTRIBUTE, kAttribute, "attribute"};
        case rec::value: return {DB_VALUE_SIZE, 0, kValue, "value"};
        case rec::table: return {DB_TABLE_SIZE, DB_TABLE, kTable, "table"};
        case rec::header: return {DB_HEADER_REC_SIZE, 0, kHeader, "row or key column header"};
        case rec::cell: return {DB_CELL_SIZE, 0, kCell, "cell"};
        case rec::string: return {0, 0, {}, "string"};
        case rec::key_list: return {0, 0, {}, "key list"};
        case rec::block: return {0, 0, {}, "value data block"};
    }
    return {0, 0, {}, "?"};
}

std::uint64_t linear(db_link l) { return std::uint64_t{l.page} * PF_PAGE_SIZE + l.offset; }
db_link link_of(std::uint64_t at) {
    return db_link{static_cast<std::uint32_t>(at / PF_PAGE_SIZE), static_cast<std::uint32_t>(at % PF_PAGE_SIZE)};
}
std::string at_text(std::uint64_t at) {
    char b[48];
    std::snprintf(b, sizeof b, "(%" PRIu64 ",%" PRIu64 ")", at / PF_PAGE_SIZE, at % PF_PAGE_SIZE);
    return b;
}

struct record {
    std::uint64_t old_at = 0, new_at = 0;
    std::uint32_t size = 0;
    rec kind = rec::string;
};

// Steps 1 to 3 over the bytes of one file.
class compactor {
public:
    compactor(zel::bytes_view file, std::string* problem) : f_(file), problem_(*problem) {}

    int run(std::vector<std::uint8_t>* out, db_compact_stats* st) {
        if (!read_header()) return DB_DAMAGED;
        st->bytes_before = f_.size();
        st->cursor_before = cursor_;
        std::vector<std::pair<std::uint32_t, std::size_t>> slots;  // id, record index
        // About one record per 48 bytes in a file of tables (a cell, its value and block).
        recs_.reserve(static_cast<std::size_t>(space_end_ / 48));
        links_.reserve(static_cast<std::size_t>(space_end_ / 32));
        for (std::uint32_t id = 1; id < slot_entries_; ++id) {
            const std::uint64_t at = std::uint64_t{slot_first_} * PF_PAGE_SIZE + std::uint64_t{id} * 8;
            const db_link l = db_link_get(f_.subspan(static_cast<std::size_t>(at), 8), 0);
            if (l.null()) continue;
            if (id > max_id_) return fail("slot " + std::to_string(id) + " lies beyond the claim table and holds a link");
            std::size_t i = 0;
            if (!note(l, rec::component, 0, origin{id, kNoRecord}, &i)) return DB_DAMAGED;
            slots.emplace_back(id, i);
        }
        st->components = static_cast<std::uint32_t>(slots.size());
        for (std::size_t next = 0; next < recs_.size(); ++next)
            if (!follow(next)) return DB_DAMAGED;
        if (!place()) return DB_DAMAGED;
        copy(slots, out);
        st->records = recs_.size();
        st->cursor_after = new_cursor_;
        st->bytes_after = out->size();
        return DB_OK;
    }

private:
    // Where a link was read: a slot entry, or a record (texts are made only for a
    // problem: the walk visits every record of the file).
    static constexpr std::size_t kNoRecord = ~std::size_t{0};
    struct origin {
        std::uint32_t slot;
        std::size_t rec;
    };
    std::string text_of(origin o) const {
        if (o.rec == kNoRecord) return "slot " + std::to_string(o.slot);
        return std::string(shape_of(recs_[o.rec].kind).name) + " at " + at_text(recs_[o.rec].old_at);
    }

    int fail(const std::string& what) {
        if (problem_.empty()) problem_ = what;
        return DB_DAMAGED;
    }
    bool refuse(const std::string& what) {
        fail(what);
        return false;
    }
    std::uint32_t u32(std::uint64_t at) const {
        return at + 4 <= f_.size() ? zel::get_le32(f_, static_cast<std::size_t>(at)).value_or(0) : 0;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(u32(at) & 0xFFFF); }

    bool read_header() {
        if (f_.size() < PF_PAGE_SIZE || u16(PFH_MAGIC) != DB_MAGIC) return refuse("the header page is missing or has no magic");
        cursor_ = db_link{u32(PFH_CURSOR_PAGE), u32(PFH_CURSOR_OFFSET)};
        slot_first_ = u16(PFH_SLOT_FIRST);
        const std::uint32_t slot_pages = u16(PFH_SLOT_PAGES);
        const std::uint32_t claim_first = u16(PFH_CLAIM_FIRST), claim_pages = u16(PFH_CLAIM_PAGES);
        const std::uint32_t claim_entries = u16(PFH_CLAIM_ENTRIES);
        if (cursor_.offset > PF_PAGE_SIZE || cursor_.page >= PF_MAX_PAGES) return refuse("the cursor lies outside the pages");
        if (slot_first_ == 0 || slot_pages == 0 || claim_first == 0 || claim_pages == 0)
            return refuse("the header names no slot or claim table");
        // Records go after both tables; everything before them is copied as it is.
        tables_end_ = std::max(slot_first_ + slot_pages, claim_first + claim_pages);
        if (std::uint64_t{tables_end_} * PF_PAGE_SIZE > f_.size()) return refuse("the file ends inside its tables");
        slot_entries_ = slot_pages * 64;
        const std::uint32_t n = std::min(slot_entries_, claim_entries);
        max_id_ = n ? std::min<std::uint32_t>(n - 1, 0xFFFF) : 0;
        space_end_ = std::min<std::uint64_t>(linear(cursor_), f_.size());
        low_ = std::uint64_t{tables_end_} * PF_PAGE_SIZE;
        return true;
    }

    // Notes the record a link names (once), checking that it lies wholly in the
    // allocated space after the tables, has the kind it must have, and agrees with
    // what an earlier link to the same place said. *index gets its number.
    bool note(db_link l, rec kind, std::uint32_t size, origin o, std::size_t* index) {
        const rec_shape sh = shape_of(kind);
        auto from = [&] { return text_of(o); };
        if (l.offset >= PF_PAGE_SIZE || l.page >= PF_MAX_PAGES)
            return refuse(from() + ": link " + at_text(linear(l)) + " is not a place in a page");
        const std::uint64_t at = linear(l);
        if (at < low_ || at >= space_end_)
            return refuse(from() + ": link " + at_text(at) + " lies outside the allocated space");
        if (sh.size) size = sh.size;
        else if (kind == rec::string) size = string_size(at);
        else if (kind == rec::key_list) size = key_list_size(at);
        if (size == 0 || size > space_end_ - at)
            return refuse(from() + ": the " + sh.name + " at " + at_text(at) + " runs past the allocated space");
        // Fixed records are read in one page; the allocator never lets them cross one.
        if (sh.size && l.offset + size > PF_PAGE_SIZE)
            return refuse(from() + ": the " + sh.name + " at " + at_text(at) + " crosses a page");
        if (sh.named_kind && u32(at + NH_KIND) != sh.named_kind)
            return refuse(from() + ": link " + at_text(at) + " does not name a " + sh.name + " record");
        std::size_t& known = where_[at];  // the record's index + 1, 0 when new
        if (known != 0) {
            const record& r = recs_[known - 1];
            if (r.kind != kind || r.size != size)
                return refuse(from() + ": " + at_text(at) + " is reached as a " + sh.name + " and as a " + shape_of(r.kind).name);
            *index = known - 1;
            return true;
        }
        known = recs_.size() + 1;
        // Distinct records cannot hold more bytes than the space: a bound on memory
        // for a file that names the same bytes in many ways.
        total_ += size;
        if (total_ > space_end_) return refuse("the records reached hold more bytes than the file");
        recs_.push_back(record{at, 0, size, kind});
        *index = recs_.size() - 1;
        return true;
    }

    std::uint32_t string_size(std::uint64_t at) const {
        if (at + 4 > space_end_) return 0;
        const std::uint64_t n = 4 + std::uint64_t{u32(at)};
        return n <= space_end_ - at ? static_cast<std::uint32_t>(n) : 0;
    }
    std::uint32_t key_list_size(std::uint64_t at) const {
        if (at + 4 > space_end_) return 0;
        const std::uint64_t n = 4 + 4 * std::uint64_t{u32(at)};
        return n <= space_end_ - at ? static_cast<std::uint32_t>(n) : 0;
    }

    // Notes every record the links of record `i` name.
    bool follow(std::size_t i) {
        const record r = recs_[i];
        const rec_shape sh = shape_of(r.kind);
        const origin o{0, i};
        auto from = [&] { return text_of(o); };
        std::size_t target = 0;
        if (sh.named_kind) {
            if (!db_link_get(f_.subspan(static_cast<std::size_t>(r.old_at), r.size), NH_RESERVED).null())
                return refuse(from() + ": its reserved link is set (nothing here knows what it names)");
            const db_link name = db_link_get(f_.subspan(static_cast<std::size_t>(r.old_at), r.size), NH_NAME);
            if (!name.null()) {
                if (!note(name, rec::string, 0, o, &target)) return false;
                links_.push_back(link_use{static_cast<std::uint32_t>(i), NH_NAME, static_cast<std::uint32_t>(target)});
            }
        }
        for (const link_field& lf : sh.links) {
            const db_link l = db_link_get(f_.subspan(static_cast<std::size_t>(r.old_at), r.size), lf.off);
            std::uint32_t size = 0;
            if (lf.target == rec::block) {
                size = u32(r.old_at + VAL_BLOCK_SIZE);
                if (size == 0 && !l.null()) return refuse(from() + ": a data block link with a block size of 0");
            }
            if (l.null()) continue;
            if (!note(l, lf.target, size, o, &target)) return false;
            links_.push_back(link_use{static_cast<std::uint32_t>(i), lf.off, static_cast<std::uint32_t>(target)});
        }
        return true;
    }

    // Step 2: new places, in file order, by the allocator's rule.
    bool place() {
        order_.resize(recs_.size());
        for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return recs_[a].old_at < recs_[b].old_at; });
        // Where a new database's first record lands: right after its tables.
        db_link cur{tables_end_ - 1, PF_PAGE_SIZE};
        std::uint64_t prev_end = 0;
        for (std::size_t i : order_) {
            record& r = recs_[i];
            if (r.old_at < prev_end) return refuse("records overlap at " + at_text(r.old_at));
            prev_end = r.old_at + r.size;
            db_link at, next;
            if (!pf_alloc_place(cur, r.size, &at, &next)) return refuse("the records do not fit a file");
            r.new_at = linear(at);
            cur = next;
        }
        new_cursor_ = cur;
        return true;
    }


    // Step 3.
    void copy(const std::vector<std::pair<std::uint32_t, std::size_t>>& slots, std::vector<std::uint8_t>* out) const {
        // Whole pages up to the one the cursor is on (a cursor at the end of a page
        // still names that page).
        const std::uint64_t pages = new_cursor_.page + 1;
        std::vector<std::uint8_t>& img = *out;
        img.assign(static_cast<std::size_t>(pages * PF_PAGE_SIZE), 0);
        std::memcpy(img.data(), f_.data(), static_cast<std::size_t>(low_));
        for (std::size_t i : order_)  // in file order: both files are read and written forward
            std::memcpy(img.data() + recs_[i].new_at, f_.data() + recs_[i].old_at, recs_[i].size);
        for (const link_use& u : links_)
            db_link_put(zel::bytes_mut(img.data() + recs_[u.rec].new_at + u.off, 8), 0, link_of(recs_[u.target].new_at));
        for (const auto& [id, i] : slots)
            db_link_put(zel::bytes_mut(img.data() + std::uint64_t{slot_first_} * PF_PAGE_SIZE + std::uint64_t{id} * 8, 8), 0,
                        link_of(recs_[i].new_at));
        zel::put_le32(img, PFH_CURSOR_PAGE, new_cursor_.page);
        zel::put_le32(img, PFH_CURSOR_OFFSET, new_cursor_.offset);
    }

    zel::bytes_view f_;
    std::string& problem_;
    db_link cursor_, new_cursor_;
    std::uint32_t slot_first_ = 0, slot_entries_ = 0, tables_end_ = 0, max_id_ = 0;
    std::uint64_t space_end_ = 0, low_ = 0, total_ = 0;
    std::vector<record> recs_;
    // Every link field met: in which record, at which offset, naming which record.
    struct link_use {
        std::uint32_t rec, off, target;
    };
    std::vector<link_use> links_;
    db_flat_map<std::uint64_t, std::size_t, db_flat_hash64> where_;
    std::vector<std::size_t> order_;
};

std::uint64_t g_compactions = 0;
db_compact_stats g_last;

bool sync_always(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

bool sync_directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    const bool ok = sync_always(d);
    ::close(d);
    return ok;
}

// Writes the image as a new file at `temp` (never over anything, never through a
// link) and syncs it: whatever the syncing setting, the rename must not make a file
// whose bytes are not on the disk yet.
bool write_new_file(const std::string& temp, const std::vector<std::uint8_t>& img, std::string* problem) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *problem = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = pf_write_full(fd, img.data(), img.size(), 0) && sync_always(fd);
    if (!ok) *problem = "cannot write " + temp + ": " + std::strerror(errno);
    if (::close(fd) != 0 && ok) {
        *problem = "cannot write " + temp + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// The new file must pass every check before it replaces the old one.
bool new_file_sound(const std::string& temp, std::uint32_t components, std::string* problem) {
    if (db_open_read_only(temp.c_str()) != DB_OK) {
        *problem = "the compacted file cannot be opened";
        return false;
    }
    db_dump d;
    std::vector<std::string> v;
    if (db_dump_read(&d) != DB_OK) v.push_back("header: cannot be read");
    else v = db_check_dump(d);
    db_close();
    if (!v.empty()) {
        *problem = "the compacted file fails its check: " + v.front();
        return false;
    }
    if (d.components.size() != components) {
        *problem = "the compacted file holds " + std::to_string(d.components.size()) + " components, not " +
                   std::to_string(components);
        return false;
    }
    return true;
}

}  // namespace

std::string db_compact_temp_path(const std::string& db_path) { return db_path + "-compact"; }

int db_compact_image(zel::bytes_view file, std::vector<std::uint8_t>* out, db_compact_stats* stats, std::string* problem) {
    *stats = db_compact_stats{};
    problem->clear();
    out->clear();
    compactor c(file, problem);
    const int rc = c.run(out, stats);
    if (rc != DB_OK) out->clear();
    return rc;
}

int db_compact(db_compact_stats* stats, std::string* problem) {
    *stats = db_compact_stats{};
    problem->clear();
    const pf_handle h = db_handle();
    if (!h || db_is_read_only()) return DB_NO_FILE;
    const std::string directory = db_open_directory();
    const std::string path = db_file_path(directory.c_str());
    if (db_flush() != DB_OK) {
        *problem = "the database cannot be committed before compaction";
        return DB_FAULT;
    }
    // Claims live in the claim table, which an open resets; clients keep theirs.
    const std::vector<std::uint32_t> claims = db_claims_save();
    auto restore_claims = [&] { db_claims_restore(claims); };

    const long long len = pf_length(h);
    if (len < 0) return DB_FAULT;
    const std::uint64_t pages = std::min<std::uint64_t>((static_cast<std::uint64_t>(len) + PF_PAGE_SIZE - 1) / PF_PAGE_SIZE, PF_MAX_PAGES);
    std::vector<std::uint8_t> old(static_cast<std::size_t>(pages * PF_PAGE_SIZE));
    if (pf_read_pages(h, 0, old) != DB_OK) {
        *problem = "cannot read " + path;
        return DB_FAULT;
    }
    old.resize(static_cast<std::size_t>(len));
    std::vector<std::uint8_t> img;
    if (int rc = db_compact_image(old, &img, stats, problem)) return rc;
    stats->path = path;
    const bool gain = linear(stats->cursor_after) < linear(stats->cursor_before) || img.size() < old.size();
    if (!gain) {
        stats->bytes_after = stats->bytes_before;
        stats->cursor_after = stats->cursor_before;
        return DB_OK;
    }
    old = {};

    const std::string temp = db_compact_temp_path(path);
    ::unlink(temp.c_str());  // a left-over of a compaction cut off: the old file is whole
    if (!write_new_file(temp, img, problem)) return DB_FAULT;
    img = {};
    db_close();
    auto reopen_old = [&](int rc) {
        ::unlink(temp.c_str());
        if (db_open_code(directory.c_str()) == DB_OK) restore_claims();
        return rc;
    };
    if (!new_file_sound(temp, stats->components, problem)) return reopen_old(DB_DAMAGED);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        *problem = "cannot rename " + temp + " over " + path + ": " + std::strerror(errno);
        return reopen_old(DB_FAULT);
    }
    // The rename is the commit; the directory holds it once synced.
    const bool dir_synced = sync_directory_of(path);
    if (db_open_code(directory.c_str()) != DB_OK) {
        *problem = "the compacted " + path + " cannot be opened again";
        return DB_FAULT;
    }
    restore_claims();
    stats->rewritten = true;
    ++g_compactions;
    g_last = *stats;
    if (!dir_synced) {
        *problem = "the directory of " + path + " cannot be synced";
        return DB_FAULT;
    }
    return DB_OK;
}

std::uint64_t db_compactions() { return g_compactions; }
db_compact_stats db_last_compaction() { return g_last; }
