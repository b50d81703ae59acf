#include "mifc/mif_commit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <span>
#include <string>

#include "mifc/mif_grammar.h"
#include "mifc/mif_messages.h"
#include "mifdb/db_compact.h"
#include "mifdb/mifdb.h"

namespace {

int g_fail_at = 0;
int g_ops = 0;

// ---- Steps ----
//
// With a caller's lock (mif_db_lock) the commit gives the lock up between steps
// of about MIF_COMMIT_STEP_MS, at the step points below: the top of a loop over
// records, where the commit holds links and model data only, never a page span
// (a span is invalid once someone else has touched pages).
//
// What holds between two steps (and so in whatever another command's flush
// commits meanwhile, and in the file after a crash there):
//  - every record the commit wrote lies above the cursor of its snapshot and is
//    reached from no slot: the new component is unlisted (db_component_create_unlisted),
//    its slot entry and the id counter are written only by the last step
//    (db_component_list), the records before the snapshot cursor are unchanged;
//  - such records are only space: a later db_reclaim_tail (the delete of the last
//    component) or a rewrite with live records only hands it out again, and a
//    failed commit zeroes it and puts the cursor back (pf_snapshot_restore);
//  - nobody else allocates or frees space or ids in between (the caller keeps
//    such commands waiting until the install is over); lookups and in-place sets
//    of other components may run, and never see the new component;
//  - nobody rolls the database back (db_steps_begin): a commit of others that
//    fails meanwhile only breaks the journal, so this commit's next write fails
//    and the caller's final flush, after the run, fails and rolls back.
const mif_db_lock* g_lock = nullptr;
std::chrono::steady_clock::time_point g_step_began;
int g_steps = 0;
int g_since_clock = 0;
int g_step_ms = MIF_COMMIT_STEP_MS;
// What the commit will add to the database's lookup index.
std::size_t g_index_records = 0, g_index_chains = 0;

void lock_take() {
    g_lock->take(g_lock->context);
    g_step_began = std::chrono::steady_clock::now();
}

// Ends the step when it has run long enough: the others get the lock in between.
void step_point() {
    if (!g_lock || ++g_since_clock < 16) return;
    g_since_clock = 0;
    if (std::chrono::steady_clock::now() - g_step_began < std::chrono::milliseconds(g_step_ms)) return;
    db_unlisted_show(false);
    g_lock->give(g_lock->context);
    ++g_steps;
    lock_take();
    db_unlisted_show(true);
}

// Every database result passes through here: counts the operation and applies
// the injected fault.
bool ok(bool result) {
    ++g_ops;
    if (g_fail_at != 0 && g_ops == g_fail_at) return false;
    return result;
}
bool ok(db_link l) { return ok(!l.null()); }

zel::bytes_view view(const mif_bytes& b) { return {b.data(), b.size()}; }

std::string_view cut(const mif_str& s) {
    std::string_view v = mif_view(s);
    return v.size() > MIF_TEXT_MAX ? v.substr(0, MIF_TEXT_MAX) : v;
}

// Size of the value instrumentation returns for an overlay of this type.
std::uint32_t overlay_size(std::uint32_t type, std::uint32_t max_size) {
    if (type == MIF_DT_OCTETSTRING || type == MIF_DT_DISPLAYSTRING) return max_size;
    return mif_fixed_size(type);
}

// The value record of an attribute or a cell.
db_link make_value(std::uint32_t type, std::uint32_t max_size, int access, bool present,
                   bool overlay, const mif_bytes& bytes) {
    if (access == MIF_ACCESS_UNSUPPORTED || access == MIF_ACCESS_UNKNOWN || !present)
        return db_value_create(0, 0, max_size, 0, 0, {});
    const auto n = static_cast<std::uint32_t>(bytes.size());
    if (overlay) {
        const std::uint32_t sz = overlay_size(type, max_size);
        return db_value_create(DB_VALUE_OVERLAY, n, sz, sz, n, view(bytes));
    }
    if (type == MIF_DT_OCTETSTRING || type == MIF_DT_DISPLAYSTRING) {
        const std::uint32_t block = std::max(max_size, n);
        return db_value_create(type, block, block, n, n, view(bytes));
    }
    const std::uint32_t sz = mif_fixed_size(type);
    if (n < sz) return DB_NO_LINK;
    return db_value_create(type, sz, sz, sz, sz, view(bytes));
}

// A string stored for a record field; none for an absent text.
bool store_text(bool present, const mif_str& text, db_link* out) {
    *out = DB_NO_LINK;
    if (!present) return true;
    *out = db_string_store(cut(text));
    return ok(*out);
}

// A group that shares another group's attributes gets that chain's head only at
// the very end (part of the file layout: the group's own table is made while its
// chain is still its own). Every other field of a new record is filled through
// the database's own setters right away, while its page is still in the cache.
struct pending_link {
    db_link group;
    db_link attributes;
};
mif_vec<pending_link>* g_pending = nullptr;

bool apply_pending(const mif_vec<pending_link>& links) {
    for (const auto& l : links) {
        step_point();
        if (!ok(db_group_share_attributes(l.group, l.attributes) == DB_OK)) return false;
    }
    return true;
}

// The enumeration record an attribute refers to (creating it as needed).
bool make_enum(const mif_model& m, std::uint32_t comp, std::uint32_t gid, const mif_attribute& a,
               db_link* out) {
    *out = DB_NO_LINK;
    if (a.enumeration < 0) return true;
    const mif_enum& e = m.enums[static_cast<std::size_t>(a.enumeration)];
    char name[96];
    db_link link;
    if (e.uses < 2) {
        std::snprintf(name, sizeof name, "Enum(%lu, %lu, %lu)", static_cast<unsigned long>(comp),
                      static_cast<unsigned long>(gid), static_cast<unsigned long>(a.id));
        link = db_enum_create(0, name);
    } else {
        std::snprintf(name, sizeof name, "Enum%lu(%lu)", static_cast<unsigned long>(e.serial),
                      static_cast<unsigned long>(comp));
        link = db_enum_find(comp, name);
        if (!link.null()) {
            *out = link;
            return true;
        }
        link = db_enum_create(comp, name);
    }
    if (!ok(link)) return false;
    // The item type must be in place before items can be added.
    if (!ok(db_enum_set_type(link, DT_INTEGER) == DB_OK)) return false;
    for (const auto& it : e.items) {
        std::uint8_t v[4];
        zel::put_le32(zel::bytes_mut(v, 4), 0, it.value);
        if (!ok(db_enum_add_item(link, cut(it.name), zel::bytes_view(v, 4)))) return false;
    }
    *out = link;
    return true;
}

bool commit_paths(const mif_model& m, std::uint32_t comp) {
    for (const auto& p : m.paths)
        for (std::uint32_t env = 1; env <= 8; ++env) {
            const mif_path_env& e = p.env[env];
            if (e.kind == 0) continue;
            step_point();
            const db_link rec = db_path_create(comp, cut(p.name));
            if (!ok(rec)) return false;
            db_link lib;
            if (e.kind == 1) {
                lib = db_string_store(cut(e.library));
                if (!ok(lib)) return false;
            }
            if (!ok(db_path_set(rec, static_cast<std::uint32_t>(e.kind), env, lib) == DB_OK)) return false;
        }
    return true;
}

bool commit_attributes(const mif_model& m, std::uint32_t comp, const mif_group& g) {
    for (const mif_attribute* a : mif_sorted_attributes(m, g)) {
        step_point();
        const db_link rec = db_attribute_create(comp, g.id, a->id, cut(a->name));
        if (!ok(rec)) return false;
        db_link desc, en;
        if (!store_text(a->has_description, a->description, &desc)) return false;
        if (!make_enum(m, comp, g.id, *a, &en)) return false;
        const db_link val = make_value(a->type, a->max_size, a->access, a->value.present,
                                       a->value.overlay, a->value.bytes);
        if (!ok(val)) return false;
        std::uint32_t access = static_cast<std::uint32_t>(a->access);
        if (a->storage == 1) access |= DB_STORAGE_COMMON;
        if (!ok(db_attribute_fill(rec, access, a->type, en, val, desc) == DB_OK)) return false;
    }
    return true;
}

bool commit_rows(const mif_model& m, std::uint32_t comp, const mif_group& g) {
    const mif_table_data* data = nullptr;
    for (const auto& t : m.tables)
        if (t.table_id == g.id) data = &t;
    if (!data || data->cells.empty()) return true;
    const db_link table = db_table_create(comp, g.id, cut(g.name));
    if (!ok(table)) return false;
    const mif_group& tmpl = m.groups[static_cast<std::size_t>(g.tmpl)];
    const std::size_t n = data->cells.size();

    // The cell's own origin decides the kind: a row of overlays is stored as
    // overlays whatever the template's default is.
    mif_vec<db_link> values(n);
    for (std::size_t i = n; i-- > 0;) {
        step_point();
        const mif_cell& c = data->cells[i];
        const mif_attribute* a = mif_attribute_by_id(tmpl, c.attribute);
        if (!ok(a != nullptr)) return false;
        values[i] = make_value(a->type, a->max_size, MIF_ACCESS_READ_ONLY, true, c.origin == 1, c.value);
        if (!ok(values[i])) return false;
    }

    // The records go in from the last to the first, row headers and key cells
    // first, each kind packed on pages of its own; the chains come out the same
    // as in source order. This order is part of the file layout (it decides where
    // every record lies), and each record lands at the head of its sorted chain,
    // which the database inserts, and checks for duplicates, in one step.
    for (std::size_t i = n; i-- > 0;) {
        const std::uint32_t row = data->cells[i].row;
        if (i + 1 < n && data->cells[i + 1].row == row) continue;
        step_point();
        if (!ok(db_row_create(table, row))) return false;
    }
    auto is_key = [&](std::uint32_t attr) {
        return g.has_keys && std::binary_search(g.keys.begin(), g.keys.end(), attr);
    };
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = n; i-- > 0;) {
            const mif_cell& c = data->cells[i];
            if (is_key(c.attribute) != (pass == 0)) continue;
            step_point();
            if (!ok(db_cell_create(table, c.attribute, c.row, values[i]))) return false;
        }
    return true;
}

// The group's record exists already (commit_all makes them all first).
bool commit_group(const mif_model& m, std::uint32_t comp, const mif_group& g, db_link rec) {
    db_link cls, desc, pragma;
    if (!store_text(true, g.class_string, &cls) ||
        !store_text(g.has_description, g.description, &desc) ||
        !store_text(g.has_pragma, g.pragma, &pragma) || !ok(db_group_set_texts(rec, cls, desc, pragma) == DB_OK))
        return false;
    if (g.has_keys && !g.keys.empty() &&
        !ok(db_key_list_store(comp, g.id, std::span<const std::uint32_t>(g.keys.data(), g.keys.size()))))
        return false;
    if (!commit_attributes(m, comp, g)) return false;

    // A table built on another stored group shows that group's attributes.
    db_link shared_attrs;
    const mif_group& tmpl = m.groups[static_cast<std::size_t>(g.tmpl)];
    const bool shares = &tmpl != &g && tmpl.id != 0 && tmpl.id < g.id;
    if (shares) {
        zel::bytes_mut t = db_named_at(db_group_find(comp, tmpl.id), DB_GROUP, DB_GROUP_SIZE);
        if (!ok(!t.empty())) return false;
        shared_attrs = db_link_get(t, GRP_ATTRS);
    }
    if (!commit_rows(m, comp, g)) return false;
    if (shares) g_pending->push_back(pending_link{rec, shared_attrs});
    return true;
}

// A failed commit in steps zeroes what it wrote from the top down, a slice per
// step, and moves the cursor down behind each slice: between steps the records
// below the cursor are still ones no slot reaches, the space above it zeros.
void undo_in_steps(const pf_snapshot& s) {
    constexpr std::uint64_t kSlice = 256 * 1024;
    auto linear = [](db_link l) { return std::uint64_t{l.page} * PF_PAGE_SIZE + l.offset; };
    auto link_at = [](std::uint64_t at) {
        return db_link{static_cast<std::uint32_t>(at / PF_PAGE_SIZE), static_cast<std::uint32_t>(at % PF_PAGE_SIZE)};
    };
    db_link now;
    if (pf_get_cursor(db_handle(), &now) != DB_OK) return;
    for (std::uint64_t end = linear(now); end > linear(s.cursor) + kSlice; end -= kSlice) {
        const db_link from = link_at(end - kSlice);
        if (pf_zero_bytes(db_handle(), from, static_cast<std::uint32_t>(kSlice)) != DB_OK ||
            pf_set_cursor(db_handle(), from) != DB_OK)
            return;  // pf_snapshot_restore does the rest in one go
        g_since_clock = 16;
        step_point();
    }
}

// Undoes a failed commit: the slot entry of the new component, then (the page
// layer's snapshot) every byte allocated since, the cursor and the ID counter.
void restore(const pf_snapshot& s, std::uint32_t comp) {
    db_unlisted_drop();
    if (!s.taken) return;
    if (comp != 0) {
        const db_link slot = db_component_slot(comp);
        if (!slot.null()) pf_zero_bytes(db_handle(), slot, 8);
    }
    if (g_lock) undo_in_steps(s);
    pf_snapshot_restore(db_handle(), s);
}

// Compacts the database after a commit found the file full; true when the cursor
// moved back (the commit is worth another try).
bool room_by_compaction() {
    db_compact_stats st;
    std::string problem;
    return db_compact(&st, &problem) == DB_OK && st.rewritten &&
           std::uint64_t{st.cursor_after.page} * PF_PAGE_SIZE + st.cursor_after.offset <
               std::uint64_t{st.cursor_before.page} * PF_PAGE_SIZE + st.cursor_before.offset;
}

bool commit_all(const mif_model& m, std::uint32_t* comp_out) {
    const db_link comp_rec = db_component_create_unlisted(cut(m.name));
    const std::uint32_t comp = db_component_id(comp_rec);
    *comp_out = comp;  // known before the check, so that a failure can clear its slot
    if (!ok(comp_rec) || comp == 0) return false;
    if (m.has_description) {
        const db_link d = db_string_store(cut(m.description));
        if (!ok(d) || !ok(db_component_set_description(comp, d) == DB_OK)) return false;
    }
    mif_vec<const mif_group*> groups;
    for (const auto& g : m.groups)
        if (g.id != 0) groups.push_back(&g);
    std::stable_sort(groups.begin(), groups.end(),
                     [](const mif_group* a, const mif_group* b) { return a->id < b->id; });
    mif_vec<pending_link> pending;
    g_pending = &pending;
    struct stop_deferring {
        ~stop_deferring() { g_pending = nullptr; }
    } stop;
    if (!commit_paths(m, comp)) return false;
    // Group records first, from the highest ID down (part of the file layout):
    // each lands at the head of the sorted chain, an insert of one step.
    mif_vec<db_link> records(groups.size());
    for (std::size_t i = groups.size(); i-- > 0;) {
        step_point();
        records[i] = db_group_create(comp, groups[i]->id, cut(groups[i]->name));
        if (!ok(records[i])) return false;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        step_point();
        if (!commit_group(m, comp, *groups[i], records[i])) return false;
    }
    g_pending = nullptr;
    if (!apply_pending(pending)) return false;
    // The last step: the one slot write that makes the component reachable.
    return ok(db_component_list(comp) == DB_OK);
}

}  // namespace

namespace {
bool commit_locked(std::uint32_t* id);
}  // namespace

void mif_number_enums(mif_model& m) {
    for (auto& e : m.enums) {
        e.uses = 0;
        e.serial = 0;
    }
    mif_vec<const mif_group*> groups;
    for (const auto& g : m.groups)
        if (g.id != 0) groups.push_back(&g);
    std::stable_sort(groups.begin(), groups.end(),
                     [](const mif_group* a, const mif_group* b) { return a->id < b->id; });
    std::uint32_t serial = 0;
    for (const mif_group* g : groups)
        for (const mif_attribute* a : mif_sorted_attributes(m, *g)) {
            if (a->enumeration < 0 || static_cast<std::size_t>(a->enumeration) >= m.enums.size()) continue;
            mif_enum& e = m.enums[static_cast<std::size_t>(a->enumeration)];
            if (e.uses++ == 0) e.serial = ++serial;
        }
}

bool mif_commit(std::uint32_t* id, const mif_db_lock* lock) {
    if (!lock || !lock->take || !lock->give) return commit_locked(id);
    const mif_model& m = mif_the_model();
    g_index_records = g_index_chains = 0;
    for (const auto& t : m.tables) {
        g_index_records += t.cells.size();
        for (std::size_t i = 0; i < t.cells.size(); ++i)  // a row, and its cell chain
            g_index_chains += i == 0 || t.cells[i].row != t.cells[i - 1].row;
    }
    g_index_records += g_index_chains;
    for (const auto& g : m.groups) {
        g_index_records += 1 + g.attributes.size();
        g_index_chains += 1 + g.keys.size();
    }
    // No file holds more cells (32 bytes and a 24-byte value each) than this.
    constexpr std::size_t kMostRecords = std::size_t{PF_MAX_PAGES} * PF_PAGE_SIZE / 56;
    g_index_records = std::min(g_index_records, kMostRecords);
    g_index_chains = std::min(g_index_chains, kMostRecords);
    // The index's arrays for all of it are made without the lock: only its present
    // size is read under it.
    std::size_t have_records = 0, have_chains = 0;
    lock->take(lock->context);
    db_memo_sizes(&have_records, &have_chains);
    lock->give(lock->context);
    db_memo_prepare(have_records + g_index_records, have_chains + g_index_chains);
    g_lock = lock;
    g_steps = 0;
    g_since_clock = 0;
    lock_take();
    // Marked for the whole run (under the lock at both ends): a commit of others
    // that fails between two steps must not roll the database back under it.
    db_steps_begin();
    const bool done = commit_locked(id);
    db_steps_end();
    g_lock = nullptr;
    lock->give(lock->context);
    return done;
}

int mif_commit_steps() { return g_steps; }
void mif_commit_step_ms(int ms) { g_step_ms = ms < 0 ? MIF_COMMIT_STEP_MS : ms; }

namespace {
bool commit_locked(std::uint32_t* id) {
    *id = 0;
    g_ops = 0;
    mif_model& m = mif_the_model();
    if (!m.has_name) return false;
    if (db_handle() == 0) return false;
    // No component ID left inside the slot table: refuse before writing anything.
    if (db_next_component_id() == 0) {
        mif_report(m.line, m.column, MIF_MSG_DB_FAULT);
        return false;
    }
    mif_number_enums(m);
    // The lookups of every record the commit makes are remembered as it goes: the
    // index grows once here (its arrays made before the lock), not by doubling in
    // the middle of a step.
    if (g_lock) db_memo_reserve(g_index_records, g_index_chains);
    std::uint32_t comp = 0;
    for (bool compacted = false;;) {
        pf_snapshot snap;
        if (pf_snapshot_take(db_handle(), &snap) != DB_OK) return false;
        const std::uint64_t full_before = pf_alloc_refusals();
        bool done = false;
        try {
            done = commit_all(m, &comp);
        } catch (const std::bad_alloc&) {
            done = false;  // no memory for the commit's own lists: undo like a fault
        }
        if (done) break;
        restore(snap, comp);
        // The file is full: what deleted components held in its middle comes back
        // when it is rewritten with the live records only. Once; then the commit
        // fails as it would have.
        if (!compacted && pf_alloc_refusals() != full_before && room_by_compaction()) {
            compacted = true;
            comp = 0;
            continue;
        }
        // What the index learnt of the undone records is of no use: its memory goes.
        if (g_lock) db_memo_release();
        if (comp == 0) mif_report(m.line, m.column, MIF_MSG_DB_FAULT);  // the database refused the component
        return false;
    }
    *id = comp;
    return true;
}
}  // namespace

void mif_commit_fail_at(int n) { g_fail_at = n; }
int mif_commit_operations() { return g_ops; }
