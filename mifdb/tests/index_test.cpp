// The in-memory lookup index against the file: after every write of a random
// sequence (rows and cells created, values set, components created and deleted,
// claims taken and released, a record changed through a writable span), every
// lookup answers what a fresh walk of the file (db_dump_read) answers.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "mifdb/tests/db_fixture.h"

namespace {

// Applies random writes to a database and, after each one, compares the lookup functions with a
// full dump of the same database. The dump serves both as the source of live components and links
// for the next write and as the reference in check_all. Claims and deleted component ids are
// tracked beside it in the fixture, because they are checked against what the test did. A second
// test counts page cache misses to show that certain writes do not force the table to be read
// again.
constexpr std::uint32_t kTableGroup = 1, kScalarGroup = 2;
// Row numbers are drawn from 1 to 48, few enough that a run keeps coming back to rows that already
// exist.
constexpr std::uint32_t kMaxRow = 48;

// Builds a string value as a four-byte little-endian length followed by the characters: "a"
// becomes 1, 0, 0, 0, 97.
std::vector<std::uint8_t> counted(const std::string& s) {
    std::vector<std::uint8_t> b(4 + s.size());
    zel::put_le32(b, 0, static_cast<std::uint32_t>(s.size()));
    std::copy(s.begin(), s.end(), b.begin() + 4);
    return b;
}

class IndexTest : public DbTest {
protected:
    std::mt19937 rng_;
    // An owner of 0 means unclaimed. Reading a component that has no entry through operator[]
    // inserts that 0, so new components need no setup.
    std::map<std::uint32_t, std::uint32_t> claims_;  // component id -> owner
    std::set<std::uint32_t> deleted_;
    // Small: many rows share a key tuple. Large, with every key cell made: most
    // tuples are unique, and a key written in place moves one entry of the index.
    std::uint32_t key_domain_ = 4;
    bool all_keys_ = false;

    // The distribution includes both ends, hence n - 1. n must not be 0, since the subtraction
    // would wrap to the largest 32-bit value.
    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

    // Attribute 1 (integer) and 2 (string) are the keys; 3 is an integer.
    std::vector<std::uint8_t> random_value(std::uint32_t attr) {
        // With all_keys_ set the string is "a" for every draw, so the integer key alone decides
        // whether a tuple is unique. Strings are one character long either way, which keeps each
        // value of attribute 2 at five bytes.
        if (attr == 2) return counted(std::string(1, static_cast<char>('a' + (all_keys_ ? 0 : pick(3)))));
        return le32(attr == 1 ? pick(key_domain_) : pick(1000));
    }
    static db_link make_value(std::uint32_t attr, const std::vector<std::uint8_t>& v) {
        const auto n = static_cast<std::uint32_t>(v.size());
        if (attr == 2) return db_value_create(DT_DISPLAYSTRING, 20, 20, n, n, v);
        return db_value_create(DT_INTEGER, 4, 4, 4, 4, v);
    }

    std::uint32_t make_component() {
        db_link comp = db_component_create("Component");
        const std::uint32_t c = db_component_id(comp);
        EXPECT_NE(c, 0u);
        // Both groups get the same three attributes, but only the table group gets a key list and
        // a table. The scalar group thus covers lookups where no rows exist.
        for (std::uint32_t g : {kScalarGroup, kTableGroup}) {
            EXPECT_FALSE(db_group_create(c, g, "Group").null());
            for (std::uint32_t a = 1; a <= 3; ++a) {
                db_link rec = db_attribute_create(c, g, a, "Attribute");
                const std::uint32_t type = a == 2 ? DT_DISPLAYSTRING : DT_INTEGER;
                EXPECT_EQ(db_attribute_fill(rec, ACCESS_READ_WRITE, type, DB_NO_LINK, make_value(a, random_value(a)),
                                            DB_NO_LINK),
                          DB_OK);
            }
        }
        const std::uint32_t keys[] = {1, 2};
        EXPECT_FALSE(db_key_list_store(c, kTableGroup, keys).null());
        EXPECT_FALSE(db_table_create(c, kTableGroup, "Table").null());
        return c;
    }

    // ---- the writes ------------------------------------------------------

    void add_cells(const db_dump& d) {
        // pick needs at least one component here; remove_component keeps to that by never deleting
        // the last one.
        const db_dump_component& comp = d.components[pick(static_cast<std::uint32_t>(d.components.size()))];
        const std::uint32_t row = 1 + pick(kMaxRow);
        // Outside all_keys_ mode each cell is made with a chance of three in four. A row that
        // lacks a cell takes the attribute's default, so incomplete rows test that fallback, for
        // keys too. The same cell can be drawn twice; check_all goes by whatever the file holds
        // afterwards.
        for (std::uint32_t a = 1; a <= 3; ++a)
            if ((all_keys_ && a < 3) || pick(4) != 0)
                db_cell_create(db_table_find(comp.id, kTableGroup), a, row, make_value(a, random_value(a)));
    }

    // Every value record the component's table group can read: defaults and cells.
    static std::vector<std::pair<std::uint32_t, db_link>> values_of(const db_dump_component& comp) {
        // The attribute id travels with each link so that set_value can draw a new value of the
        // right type and length.
        std::vector<std::pair<std::uint32_t, db_link>> out;
        for (const db_dump_group& g : comp.groups) {
            for (const db_dump_attribute& a : g.attributes)
                if (a.value.present) out.push_back({a.id, a.value.at});
        }
        for (const db_dump_table& t : comp.tables)
            for (const db_dump_header_rec& r : t.rows)
                for (const db_dump_cell& c : r.cells)
                    if (c.value.present) out.push_back({c.attribute_id, c.value.at});
        return out;
    }

    void set_value(const db_dump& d) {
        auto vals = values_of(d.components[pick(static_cast<std::uint32_t>(d.components.size()))]);
        if (vals.empty()) return;
        auto [attr, link] = vals[pick(static_cast<std::uint32_t>(vals.size()))];
        // The new value has the same length as the old one, four bytes for integers and five for
        // strings. Writing a default changes what every row without its own cell reads, and may so
        // change the key of many rows at once.
        EXPECT_EQ(db_value_store(link, random_value(attr)), DB_OK);
    }

    void claim(const db_dump& d) {
        const std::uint32_t c = d.components[pick(static_cast<std::uint32_t>(d.components.size()))].id;
        if (pick(2) == 0) {
            const std::uint32_t owner = 1 + pick(3);
            const int got = db_claim_component(c, owner);
            const std::uint32_t held = claims_[c];
            // A claim succeeds if the component is free or already held by the same owner. If
            // owner 2 holds it and 3 asks, the result is 0 and the record stays at 2.
            EXPECT_EQ(got, held == 0 || held == owner ? 1 : 0);
            if (held == 0) claims_[c] = owner;
        } else {
            // Releasing names no owner and must also succeed on a component that nobody holds.
            EXPECT_EQ(db_release_claim(c), DB_OK);
            claims_[c] = 0;
        }
    }

    void remove_component(const db_dump& d) {
        if (d.components.size() < 2) return;
        const db_dump_component& comp = d.components[pick(static_cast<std::uint32_t>(d.components.size()))];
        EXPECT_EQ(db_component_delete(comp.at), DB_OK);
        // The id stays in this set for the rest of the seed, so check_all would also fail if a
        // later component were given the same id.
        deleted_.insert(comp.id);
    }

    // A change the library cannot follow: a new default value linked through a
    // writable span of the attribute record.
    void relink_default(const db_dump& d) {
        const std::uint32_t c = d.components[pick(static_cast<std::uint32_t>(d.components.size()))].id;
        const std::uint32_t a = 1 + pick(3);
        db_link v = make_value(a, random_value(a));
        // The change is made in the table group, where the default feeds rows that lack a cell, so
        // an outdated index would show in row values and key matches.
        db_link_put(db_attribute_get(c, kTableGroup, a), ATTR_VALUE, v);
    }

    // ---- what a fresh walk answers ------------------------------------------

    static bool same_key(const db_dump_value& v, const std::vector<std::uint8_t>& want) {
        // An absent or overlay value equals nothing, even if its bytes happen to agree.
        return v.present && v.kind != DB_VALUE_OVERLAY && v.data == want;
    }

    void check_all() {
        db_dump d;
        ASSERT_EQ(db_dump_read(&d), DB_OK);
        ASSERT_TRUE(d.problems.empty()) << d.problems.front();
        for (std::uint32_t id : deleted_) {
            EXPECT_TRUE(db_component_find(id).null());
            EXPECT_TRUE(db_group_find(id, kTableGroup).null());
            EXPECT_EQ(db_row_next_number(id, kTableGroup, 0), 0u);
        }
        for (const db_dump_component& comp : d.components) {
            std::uint32_t owner = 0;
            ASSERT_EQ(db_get_claim(comp.id, &owner), DB_OK);
            EXPECT_EQ(owner, claims_[comp.id]) << "claim of " << comp.id;
            for (const db_dump_group& g : comp.groups) check_group(comp, g);
        }
    }

    void check_group(const db_dump_component& comp, const db_dump_group& g) {
        const std::uint32_t c = comp.id;
        EXPECT_EQ(db_group_find(c, g.id), g.at);
        std::map<std::uint32_t, const db_dump_attribute*> attrs;
        for (const db_dump_attribute& a : g.attributes) {
            // These pointers reach into the caller's dump, which must stay alive and unchanged
            // while the group is checked.
            attrs[a.id] = &a;
            EXPECT_EQ(db_attribute_find(c, g.id, a.id), a.at);
            EXPECT_EQ(db_attribute_value_link(c, g.id, a.id), a.value.at);
            std::vector<std::uint8_t> now;
            ASSERT_EQ(db_value_load(a.value.at, &now), DB_OK);
            EXPECT_EQ(now, a.value.data);
        }
        const db_dump_table* table = nullptr;
        // The table is paired with its group by record location. The scalar group finds none and
        // returns below.
        for (const db_dump_table& t : comp.tables)
            if (t.at == g.table_at) table = &t;
        if (!table) return;

        // Rows in chain order, their values, and the first row of each key tuple.
        std::uint32_t walked = db_row_next_number(c, g.id, 0);
        for (std::size_t i = 0; i < table->rows.size(); ++i) {
            const db_dump_header_rec& r = table->rows[i];
            // Starting from 0 gives the first row, and each row number gives the next one. A chain
            // of 5 and 12 must answer 5, 12 and then 0.
            EXPECT_EQ(walked, r.number) << "row walk at " << i;
            walked = db_row_next_number(c, g.id, r.number);
            EXPECT_EQ(db_row_find(table->at, r.number), r.at);
            std::vector<std::vector<std::uint8_t>> key(g.keys.size());
            bool matchable = true;
            for (std::uint32_t a = 1; a <= 3; ++a) {
                auto cell = std::find_if(r.cells.begin(), r.cells.end(), [&](const auto& x) { return x.attribute_id == a; });
                const db_dump_value& v = cell != r.cells.end() ? cell->value : attrs.at(a)->value;
                EXPECT_EQ(db_row_value(c, g.id, a, r.number), v.at) << "row " << r.number << " attribute " << a;
                EXPECT_EQ(db_row_cell_find(table->at, a, r.number), cell != r.cells.end() ? cell->at : DB_NO_LINK);
                auto k = std::find(g.keys.begin(), g.keys.end(), a);
                if (k == g.keys.end()) continue;
                // The slot is the attribute's position in the group's key list, not its id, so the
                // tuple keeps the order of the key list.
                key[k - g.keys.begin()] = v.data;
                matchable = matchable && v.present && v.kind != DB_VALUE_OVERLAY;
            }
            if (!matchable) continue;
            // Several rows can share one tuple, and a match must give the earliest in the chain.
            // If rows 3 and 9 follow in that order with equal keys, looking up the keys of 9 must
            // answer 3.
            std::uint32_t first = 0;
            for (const db_dump_header_rec& o : table->rows) {
                bool all = true;
                for (std::size_t k = 0; k < g.keys.size() && all; ++k) {
                    auto cell = std::find_if(o.cells.begin(), o.cells.end(),
                                             [&](const auto& x) { return x.attribute_id == g.keys[k]; });
                    all = same_key(cell != o.cells.end() ? cell->value : attrs.at(g.keys[k])->value, key[k]);
                }
                if (all) {
                    first = o.number;
                    break;
                }
            }
            // The ids and types are fixed here, which relies on make_component storing exactly the
            // keys 1 and 2 in that order.
            db_key_value kv[] = {{1, DT_INTEGER, key[0]}, {2, DT_DISPLAYSTRING, key[1]}};
            EXPECT_EQ(db_row_match(c, g.id, kv), first) << "keys of row " << r.number;
        }
        // After the last row the walk must have ended; for an empty table this tests the very
        // first call.
        EXPECT_EQ(walked, 0u);
        const auto absent_int = le32(99);
        const auto any_string = counted("a");
        db_key_value absent[] = {{1, DT_INTEGER, absent_int}, {2, DT_DISPLAYSTRING, any_string}};
        EXPECT_EQ(db_row_match(c, g.id, absent), 0u);
    }
};

TEST_F(IndexTest, EveryLookupAgreesWithAFreshWalkAfterEveryWrite) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rng_.seed(seed);
        // Seeds 1 to 4 run with many shared keys, 5 and 6 with a wide key range and every key cell
        // present.
        key_domain_ = seed > 4 ? 100000 : 4;
        all_keys_ = seed > 4;
        claims_.clear();
        deleted_.clear();
        open_db();
        make_component();
        make_component();
        // A failed ASSERT in a helper only leaves that helper, so the loop has to ask for fatal
        // failures itself.
        for (int step = 0; step < 160 && !HasFatalFailure(); ++step) {
            db_dump d;
            ASSERT_EQ(db_dump_read(&d), DB_OK);
            // Of 100 draws, 40 add cells, 30 set a value, 18 claim or release, 5 relink a default,
            // 3 remove a component and 4 create one. A draw of 92 falls below 93 and relinks.
            switch (const std::uint32_t op = pick(100); op < 40 ? 0 : op < 70 ? 1 : op < 88 ? 2 : op < 93 ? 3 : op < 96 ? 4 : 5) {
            case 0: add_cells(d); break;
            case 1: set_value(d); break;
            case 2: claim(d); break;
            case 3: relink_default(d); break;
            case 4: remove_component(d); break;
            default: make_component(); break;
            }
            check_all();
        }
        ASSERT_EQ(db_close(), DB_OK);
        // The next seed opens the same path, so the closed file is removed to let it start from an
        // empty database.
        std::filesystem::remove(file());
    }
}

// A claim and a value write leave the index in place, and a key written in place
// moves its row: the reads after them need no page of the table's chains (the
// cache is emptied first, so a read of any of them would count as a miss).
TEST_F(IndexTest, ClaimsAndValueWritesKeepTheIndex) {
    open_db();
    rng_.seed(7);
    const std::uint32_t c = make_component();
    db_link t = db_table_find(c, kTableGroup);
    std::vector<db_link> plain;
    for (std::uint32_t row = 1; row <= 400; ++row) {
        db_cell_create(t, 1, row, make_value(1, le32(row)));
        db_cell_create(t, 2, row, make_value(2, counted("k")));
        // Keeps the link of each plain value, so plain[9] below is the value of row 10 and can be
        // written without a lookup.
        plain.push_back(make_value(3, le32(row)));
        db_cell_create(t, 3, row, plain.back());
    }
    const auto k = counted("k");
    auto match = [&](std::uint32_t v) {
        const auto b = le32(v);
        db_key_value kv[] = {{1, DT_INTEGER, b}, {2, DT_DISPLAYSTRING, k}};
        return db_row_match(c, kTableGroup, kv);
    };
    // These lookups run before the counters are read, so the cost of building the index is not
    // charged to the writes measured below.
    for (std::uint32_t row = 1; row <= 400; ++row) {
        ASSERT_EQ(match(row), row);
        ASSERT_FALSE(db_row_value(c, kTableGroup, 3, row).null());
    }
    ASSERT_EQ(db_flush(), DB_OK);
    ASSERT_EQ(pf_flush(db_handle(), true), DB_OK);
    const pf_cache_stats before = pf_cache_counters();
    EXPECT_EQ(db_claim_component(c, 5), 1);
    EXPECT_EQ(db_value_store(plain[9], le32(77)), DB_OK);
    EXPECT_EQ(db_release_claim(c), DB_OK);
    // A key written in place: its row moves to the new key, the others stay.
    EXPECT_EQ(db_value_store(db_row_value(c, kTableGroup, 1, 20), le32(1000)), DB_OK);
    EXPECT_EQ(match(1000), 20u);
    // The old key must stop matching; an index that only added the new entry would still answer 20
    // here.
    EXPECT_EQ(match(20), 0u);
    EXPECT_EQ(db_value_store(db_row_value(c, kTableGroup, 1, 20), le32(20)), DB_OK);
    for (std::uint32_t row = 1; row <= 400; ++row) ASSERT_EQ(match(row), row);
    // Steps of 7 from 1 end exactly on 400, so the last row's answer of 0 is tested as well.
    for (std::uint32_t row = 1; row <= 400; row += 7) ASSERT_EQ(db_row_next_number(c, kTableGroup, row), row < 400 ? row + 1 : 0);
    // The claim word, the value written and the records around the lookups
    // (component, group, table, attributes) are a handful of pages, not 400 rows'.
    EXPECT_LE(pf_cache_counters().misses - before.misses, 12u);
    std::vector<std::uint8_t> now;
    ASSERT_EQ(db_value_load(db_row_value(c, kTableGroup, 3, 10), &now), DB_OK);
    EXPECT_EQ(now, le32(77));
}

}  // namespace
