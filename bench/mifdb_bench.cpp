// The MIF database against SQLite on the same data, in one run, with the ratios.
// Table sizes are benchmark arguments (1,000, 10,000 and 50,000 rows), so the
// growth of every figure shows.
//
// Data, in one database file on each side: 20 components of 4 scalar groups with 8
// attributes each, and three table components (21, 22, 23) of one keyed group of 4
// attributes (attribute 1 the integer key 7 * row + 3) with 1,000, 10,000 and
// 50,000 rows. SQLite holds the same values twice:
//   - `vals`: one WITHOUT ROWID table keyed by (component, group, attribute, row)
//     with an index on the values, so that a keyed read is a join (the shape of
//     the MIF model: rows of cells);
//   - `t21`, `t22`, `t23`: one WITHOUT ROWID table per group, the key as primary
//     key, one column per attribute (the shape a SQL designer would choose: a
//     keyed read is one point lookup).
// Every SQLite statement is prepared once; reads run inside one read transaction.
// Keys are drawn at random over the whole table (no hot set). Neither side syncs
// to disk: mifdb's syncs are turned off, SQLite runs with synchronous=OFF; both files lie in
// the system's page cache.
//
//   keyed_read/N           one attribute of the row whose key has a given value
//                          (mifdb: db_row_match + db_row_value + the value; SQLite:
//                          the join, and the point lookup).
//   set/N, set_then_read/N a keyed set of a non-key attribute in a random row,
//                          alone and followed by a keyed read of another random
//                          row (SQLite: the UPDATE by key, then the point lookup,
//                          in one transaction, as mifdb writes only its cache).
//                          The difference is the keyed read after a write; the
//                          target compares it with SQLite's point lookup: <= 2x.
//   first_read_after_open/N  opening the database and one keyed read: the key
//                          index is built from the file (target at most 50 ms at
//                          50,000 rows). SQLite: open, prepare, one lookup.
//   scalar_read            one attribute of a group without keys (target <= 0.25).
//   create_cells/N         N rows of 4 attributes (attribute 1 a key) into a new
//                          table, against as many inserts in one transaction.
//   compact/N              a file holding N rows behind N/2 deleted ones compacted
//                          (db_compact, synced), against reading the same file and
//                          writing one of the compacted size, fsync, rename and
//                          fsync of the directory (copy_sync_rename/N). Both sync.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mifdb/db_compact.h"
#include "mifdb/mifdb.h"

namespace {

constexpr std::uint32_t kComponents = 20, kGroups = 4, kAttrs = 8;
constexpr std::uint32_t kTableGroup = 5, kTableAttrs = 4;
constexpr std::uint32_t kSizes[] = {1000, 10000, 50000};
// 50,000 rows of 4 cells fill about 20 MB: the format ends at 65,536 pages (32 MiB).
constexpr std::uint32_t kCellAttrs = 4;

std::filesystem::path g_dir;
sqlite3* g_sql = nullptr;

std::uint32_t comp_of(std::uint32_t rows) { return rows == 1000 ? 21 : rows == 10000 ? 22 : 23; }

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    zel::put_le32(b, 0, v);
    return b;
}

std::vector<std::uint8_t> counted(const std::string& s) {
    std::vector<std::uint8_t> b(4 + s.size());
    zel::put_le32(b, 0, static_cast<std::uint32_t>(s.size()));
    std::copy(s.begin(), s.end(), b.begin() + 4);
    return b;
}

// Random rows over 1..n, the same sequence on both sides.
struct RandomRows {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::uint32_t next(std::uint32_t n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((x >> 33) % n) + 1;
    }
};

// The stored value of (attribute, row): an integer for odd attributes, a display
// string for even ones; the table's key is 7 * row + 3.
std::vector<std::uint8_t> value_of(std::uint32_t a, std::uint32_t row, std::uint32_t* type) {
    if (a == 1 && row) {
        *type = DT_INTEGER;
        return le32(7 * row + 3);
    }
    if (a % 2) {
        *type = DT_INTEGER;
        return le32(a * 1000 + row);
    }
    *type = DT_DISPLAYSTRING;
    return counted("value " + std::to_string(a) + "/" + std::to_string(row));
}

db_link make_value(std::uint32_t type, const std::vector<std::uint8_t>& v) {
    auto n = static_cast<std::uint32_t>(v.size());
    std::uint32_t cap = type == DT_DISPLAYSTRING ? 68 : n;
    return db_value_create(type, cap, cap, n, n, v);
}

void make_attr(std::uint32_t c, std::uint32_t g, std::uint32_t a) {
    db_link rec = db_attribute_create(c, g, a, "Attribute " + std::to_string(a));
    std::uint32_t type = 0;
    auto v = value_of(a, 0, &type);
    db_attribute_fill(rec, ACCESS_READ_WRITE, type, DB_NO_LINK, make_value(type, v), DB_NO_LINK);
}

void sql(const char* s) {
    char* err = nullptr;
    if (sqlite3_exec(g_sql, s, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        std::exit(1);
    }
}

sqlite3_stmt* prepare(const std::string& s) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(g_sql, s.c_str(), -1, &q, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(g_sql));
        std::exit(1);
    }
    return q;
}

void open_sql() {
    if (sqlite3_open((g_dir / "bench.sqlite").c_str(), &g_sql) != SQLITE_OK) std::exit(1);
    sql("PRAGMA synchronous=OFF");
}

void build() {
    std::filesystem::create_directories(g_dir);
    if (!db_open(g_dir.c_str())) std::exit(1);
    open_sql();
    sql("CREATE TABLE vals (comp INTEGER, grp INTEGER, attr INTEGER, row INTEGER, value BLOB,"
        " PRIMARY KEY (comp, grp, attr, row)) WITHOUT ROWID");
    sql("CREATE INDEX vals_by_value ON vals (comp, grp, attr, value)");
    sql("BEGIN");
    sqlite3_stmt* ins = prepare("INSERT INTO vals VALUES (?, ?, ?, ?, ?)");
    auto put = [&](std::uint32_t c, std::uint32_t g, std::uint32_t a, std::uint32_t row, const std::vector<std::uint8_t>& v) {
        sqlite3_bind_int(ins, 1, static_cast<int>(c));
        sqlite3_bind_int(ins, 2, static_cast<int>(g));
        sqlite3_bind_int(ins, 3, static_cast<int>(a));
        sqlite3_bind_int(ins, 4, static_cast<int>(row));
        sqlite3_bind_blob(ins, 5, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    };
    for (std::uint32_t c = 1; c <= kComponents; ++c) {
        db_component_create("Component " + std::to_string(c));
        for (std::uint32_t g = 1; g <= kGroups; ++g) {
            db_group_create(c, g, "Group " + std::to_string(g));
            for (std::uint32_t a = 1; a <= kAttrs; ++a) {
                make_attr(c, g, a);
                std::uint32_t type = 0;
                put(c, g, a, 0, value_of(a, 0, &type));
            }
        }
    }
    for (std::uint32_t rows : kSizes) {
        const std::uint32_t c = comp_of(rows), g = kTableGroup;
        db_component_create("Table " + std::to_string(rows));
        db_group_create(c, g, "Table");
        for (std::uint32_t a = 1; a <= kTableAttrs; ++a) make_attr(c, g, a);
        const std::uint32_t keys[] = {1};
        db_key_list_store(c, g, keys);
        db_link t = db_table_create(c, g, "Table");
        const std::string tn = "t" + std::to_string(c);
        sql(("CREATE TABLE " + tn + " (k INTEGER PRIMARY KEY, row INTEGER, a2 BLOB, a3 BLOB, a4 BLOB) WITHOUT ROWID").c_str());
        sqlite3_stmt* pk = prepare("INSERT INTO " + tn + " VALUES (?, ?, ?, ?, ?)");
        // Rows go in from the last to the first, as the compiler writes them.
        for (std::uint32_t row = rows; row >= 1; --row) {
            sqlite3_bind_int(pk, 1, static_cast<int>(7 * row + 3));
            sqlite3_bind_int(pk, 2, static_cast<int>(row));
            for (std::uint32_t a = 1; a <= kTableAttrs; ++a) {
                std::uint32_t type = 0;
                auto v = value_of(a, row, &type);
                db_cell_create(t, a, row, make_value(type, v));
                put(c, g, a, row, v);
                if (a > 1) sqlite3_bind_blob(pk, static_cast<int>(a + 1), v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            }
            sqlite3_step(pk);
            sqlite3_reset(pk);
        }
        sqlite3_finalize(pk);
    }
    sqlite3_finalize(ins);
    sql("COMMIT");
    db_flush();
}

// ---------------------------------------------------------------------------
// Keyed reads
// ---------------------------------------------------------------------------

// One keyed read of attribute 3; false when it failed.
bool mifdb_read(std::uint32_t c, std::uint32_t row, std::uint32_t* sink) {
    std::uint8_t key[4], buf[128];
    zel::put_le32(zel::bytes_mut(key, 4), 0, 7 * row + 3);
    db_key_value k[] = {{1, DT_INTEGER, zel::bytes_view(key, 4)}};
    const std::uint32_t r = db_row_match(c, kTableGroup, k);
    const db_link v = db_row_value(c, kTableGroup, 3, r);
    db_value_info info;
    if (r != row || db_value_info_get(v, &info) != DB_OK || info.length > sizeof buf ||
        db_value_read(v, 0, zel::bytes_mut(buf, info.length)) != DB_OK)
        return false;
    *sink += buf[0];
    return true;
}

void mifdb_keyed_read(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t c = comp_of(rows);
    RandomRows rnd;
    std::uint32_t sink = 0;
    for (auto _ : state) {
        if (!mifdb_read(c, rnd.next(rows), &sink)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    benchmark::DoNotOptimize(sink);
}

// The point lookup of the per-group table; false when no row came.
bool sqlite_point(sqlite3_stmt* q, std::uint32_t row, std::uint32_t* sink) {
    sqlite3_bind_int(q, 1, static_cast<int>(7 * row + 3));
    const bool ok = sqlite3_step(q) == SQLITE_ROW;
    if (ok) *sink += static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 0))[0];
    sqlite3_reset(q);
    return ok;
}

void sqlite_keyed_read_pk(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    sqlite3_stmt* q = prepare("SELECT a3 FROM t" + std::to_string(comp_of(rows)) + " WHERE k = ?1");
    sql("BEGIN");
    RandomRows rnd;
    std::uint32_t sink = 0;
    for (auto _ : state) {
        if (!sqlite_point(q, rnd.next(rows), &sink)) {
            state.SkipWithError("no row");
            break;
        }
    }
    sql("COMMIT");
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(sink);
}

void sqlite_keyed_read_join(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t c = comp_of(rows);
    sqlite3_stmt* q = prepare(
        "SELECT v.value FROM vals k JOIN vals v ON v.comp = k.comp AND v.grp = k.grp AND v.row = k.row"
        " AND v.attr = 3 WHERE k.comp = ?1 AND k.grp = ?2 AND k.attr = 1 AND k.value = ?3");
    sql("BEGIN");
    RandomRows rnd;
    std::uint32_t sink = 0;
    for (auto _ : state) {
        auto key = le32(7 * rnd.next(rows) + 3);
        sqlite3_bind_int(q, 1, static_cast<int>(c));
        sqlite3_bind_int(q, 2, kTableGroup);
        sqlite3_bind_blob(q, 3, key.data(), 4, SQLITE_STATIC);
        if (sqlite3_step(q) != SQLITE_ROW) {
            state.SkipWithError("no row");
            sqlite3_reset(q);
            break;
        }
        sink += static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 0))[0];
        sqlite3_reset(q);
    }
    sql("COMMIT");
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(sink);
}

// ---------------------------------------------------------------------------
// Reads mixed with writes
// ---------------------------------------------------------------------------

// The set as the service makes it: the row by its key, then the value in place.
bool mifdb_set(std::uint32_t c, std::uint32_t row, std::uint32_t value) {
    std::uint8_t key[4];
    zel::put_le32(zel::bytes_mut(key, 4), 0, 7 * row + 3);
    db_key_value k[] = {{1, DT_INTEGER, zel::bytes_view(key, 4)}};
    const db_link v = db_row_value(c, kTableGroup, 3, db_row_match(c, kTableGroup, k));
    return db_value_store(v, le32(value)) == DB_OK;
}

void mifdb_set_loop(benchmark::State& state, bool then_read) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t c = comp_of(rows);
    RandomRows rnd;
    std::uint32_t sink = 0, n = 0;
    for (auto _ : state) {
        const bool ok = mifdb_set(c, rnd.next(rows), ++n);
        if (!ok || (then_read && !mifdb_read(c, rnd.next(rows), &sink))) {
            state.SkipWithError("set or read failed");
            break;
        }
    }
    benchmark::DoNotOptimize(sink);
}
void mifdb_set(benchmark::State& state) { mifdb_set_loop(state, false); }
void mifdb_set_then_read(benchmark::State& state) { mifdb_set_loop(state, true); }

void sqlite_set_loop(benchmark::State& state, bool then_read) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const std::string tn = "t" + std::to_string(comp_of(rows));
    sqlite3_stmt* up = prepare("UPDATE " + tn + " SET a3 = ?2 WHERE k = ?1");
    sqlite3_stmt* q = prepare("SELECT a3 FROM " + tn + " WHERE k = ?1");
    sql("BEGIN");
    RandomRows rnd;
    std::uint32_t sink = 0, n = 0;
    for (auto _ : state) {
        auto v = le32(++n);
        sqlite3_bind_int(up, 1, static_cast<int>(7 * rnd.next(rows) + 3));
        sqlite3_bind_blob(up, 2, v.data(), 4, SQLITE_STATIC);
        const bool wrote = sqlite3_step(up) == SQLITE_DONE;
        sqlite3_reset(up);
        if (!wrote || (then_read && !sqlite_point(q, rnd.next(rows), &sink))) {
            state.SkipWithError("update or read failed");
            break;
        }
    }
    sql("ROLLBACK");
    sqlite3_finalize(up);
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(sink);
}
void sqlite_set(benchmark::State& state) { sqlite_set_loop(state, false); }
void sqlite_set_then_read(benchmark::State& state) { sqlite_set_loop(state, true); }

// ---------------------------------------------------------------------------
// The first read after opening
// ---------------------------------------------------------------------------

void mifdb_first_read_after_open(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    RandomRows rnd;
    std::uint32_t sink = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db_close();
        state.ResumeTiming();
        if (!db_open(g_dir.c_str()) || !mifdb_read(comp_of(rows), rnd.next(rows), &sink)) {
            state.SkipWithError("open or read failed");
            break;
        }
    }
    benchmark::DoNotOptimize(sink);
}

void sqlite_first_read_after_open(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    RandomRows rnd;
    std::uint32_t sink = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_close(g_sql);
        state.ResumeTiming();
        open_sql();
        sqlite3_stmt* q = prepare("SELECT a3 FROM t" + std::to_string(comp_of(rows)) + " WHERE k = ?1");
        const bool ok = sqlite_point(q, rnd.next(rows), &sink);
        sqlite3_finalize(q);
        if (!ok) {
            state.SkipWithError("no row");
            break;
        }
    }
    benchmark::DoNotOptimize(sink);
}

// ---------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------

void mifdb_scalar_read(benchmark::State& state) {
    std::uint8_t buf[128];
    std::uint32_t i = 0, sink = 0;
    for (auto _ : state) {
        std::uint32_t c = i % kComponents + 1, g = i % kGroups + 1, a = i % kAttrs + 1;
        db_link v = db_attribute_value_link(c, g, a);
        db_value_info info;
        if (db_value_info_get(v, &info) != DB_OK || db_value_read(v, 0, zel::bytes_mut(buf, info.length)) != DB_OK) {
            state.SkipWithError("read failed");
            break;
        }
        sink += buf[0];
        ++i;
    }
    benchmark::DoNotOptimize(sink);
}

void sqlite_scalar_read(benchmark::State& state) {
    sqlite3_stmt* q = prepare("SELECT value FROM vals WHERE comp = ? AND grp = ? AND attr = ? AND row = 0");
    sql("BEGIN");
    std::uint32_t i = 0, sink = 0;
    for (auto _ : state) {
        sqlite3_bind_int(q, 1, static_cast<int>(i % kComponents + 1));
        sqlite3_bind_int(q, 2, static_cast<int>(i % kGroups + 1));
        sqlite3_bind_int(q, 3, static_cast<int>(i % kAttrs + 1));
        if (sqlite3_step(q) != SQLITE_ROW) {
            state.SkipWithError("no row");
            sqlite3_reset(q);
            break;
        }
        sink += static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 0))[0];
        sqlite3_reset(q);
        ++i;
    }
    sql("COMMIT");
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(sink);
}

// ---------------------------------------------------------------------------
// Creating cells
// ---------------------------------------------------------------------------

void mifdb_create_cells(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    auto dir = g_dir / "cells";
    for (auto _ : state) {
        state.PauseTiming();
        db_close();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        db_open(dir.c_str());
        db_component_create("Cells");
        db_group_create(1, 1, "Table");
        for (std::uint32_t a = 1; a <= kCellAttrs; ++a) make_attr(1, 1, a);
        const std::uint32_t keys[] = {1};
        db_key_list_store(1, 1, keys);
        db_link t = db_table_create(1, 1, "Table");
        state.ResumeTiming();
        bool ok = true;
        for (std::uint32_t row = 1; row <= rows && ok; ++row)
            for (std::uint32_t a = 1; a <= kCellAttrs && ok; ++a) {
                std::uint32_t type = 0;
                auto v = value_of(a, row, &type);
                ok = !db_cell_create(t, a, row, make_value(type, v)).null();
            }
        db_flush();
        if (!ok) {
            state.SkipWithError("cell refused");
            break;
        }
    }
    // Leave the shared database open for the other benchmarks.
    db_close();
    db_open(g_dir.c_str());
}

void sqlite_create_cells(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        sql("DROP TABLE IF EXISTS cells");
        sql("CREATE TABLE cells (comp INTEGER, grp INTEGER, attr INTEGER, row INTEGER, value BLOB,"
            " PRIMARY KEY (comp, grp, attr, row)) WITHOUT ROWID");
        state.ResumeTiming();
        sqlite3_stmt* ins = prepare("INSERT INTO cells VALUES (1, 1, ?, ?, ?)");
        sql("BEGIN");
        bool ok = true;
        for (std::uint32_t row = 1; row <= rows && ok; ++row)
            for (std::uint32_t a = 1; a <= kCellAttrs && ok; ++a) {
                std::uint32_t type = 0;
                auto v = value_of(a, row, &type);
                sqlite3_bind_int(ins, 1, static_cast<int>(a));
                sqlite3_bind_int(ins, 2, static_cast<int>(row));
                sqlite3_bind_blob(ins, 3, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                ok = sqlite3_step(ins) == SQLITE_DONE;
                sqlite3_reset(ins);
            }
        sql("COMMIT");
        sqlite3_finalize(ins);
        if (!ok) {
            state.SkipWithError("insert failed");
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Compaction
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::vector<std::uint8_t> b(std::filesystem::file_size(p));
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f || std::fread(b.data(), 1, b.size(), f) != b.size()) std::exit(1);
    std::fclose(f);
    return b;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size()) std::exit(1);
    std::fclose(f);
}

// A database with a table component of `rows` rows behind another of half as many
// rows that was deleted: a hole half as large as what is kept, in the middle of the
// file (50,000 rows and a hole of 25,000 fill most of the format's 32 MiB).
struct holed_file {
    std::vector<std::uint8_t> bytes;
    std::uint64_t compacted = 0;  // length of the compacted file
};
const holed_file& holed(std::uint32_t rows) {
    static std::map<std::uint32_t, holed_file> made;
    if (auto it = made.find(rows); it != made.end()) return it->second;
    const auto dir = g_dir / ("holed" + std::to_string(rows));
    std::filesystem::create_directories(dir);
    db_close();
    if (!db_open(dir.c_str())) std::exit(1);
    for (const char* name : {"Deleted", "Kept"}) {
        const std::uint32_t c = db_component_id(db_component_create(name));
        const std::uint32_t n = c == 1 ? rows / 2 : rows;
        db_group_create(c, 1, "Table");
        for (std::uint32_t a = 1; a <= kCellAttrs; ++a) make_attr(c, 1, a);
        const std::uint32_t keys[] = {1};
        db_key_list_store(c, 1, keys);
        db_link t = db_table_create(c, 1, "Table");
        for (std::uint32_t row = n; row >= 1; --row)
            for (std::uint32_t a = 1; a <= kCellAttrs; ++a) {
                std::uint32_t type = 0;
                auto v = value_of(a, row, &type);
                if (db_cell_create(t, a, row, make_value(type, v)).null()) std::exit(1);
            }
    }
    db_component_delete(db_component_find(1));
    db_close();
    holed_file& h = made[rows];
    h.bytes = read_file(dir / DB_FILE_NAME);
    std::vector<std::uint8_t> img;
    db_compact_stats st;
    std::string problem;
    if (db_compact_image(h.bytes, &img, &st, &problem) != DB_OK) std::exit(1);
    h.compacted = img.size();
    db_open(g_dir.c_str());
    return h;
}

// db_compact of the holed file: commit, read, walk and place, write the new file,
// sync it, open and check it, rename it over the old one, sync the directory, open.
void mifdb_compact(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const holed_file& h = holed(rows);
    const auto dir = g_dir / ("holed" + std::to_string(rows));
    db_compact_stats st;
    for (auto _ : state) {
        state.PauseTiming();
        db_close();
        write_file(dir / DB_FILE_NAME, h.bytes);
        db_open(dir.c_str());
        state.ResumeTiming();
        std::string problem;
        if (db_compact(&st, &problem) != DB_OK || !st.rewritten) {
            state.SkipWithError(("compaction failed: " + problem).c_str());
            break;
        }
    }
    state.counters["MB_before"] = static_cast<double>(h.bytes.size()) / 1e6;
    state.counters["MB_after"] = static_cast<double>(st.bytes_after) / 1e6;
    db_close();
    db_open(g_dir.c_str());
}

// The yardstick: the same file read, a file as long as the compacted one written
// beside it, synced, renamed over it, the directory synced (the I/O a compaction
// cannot do without, with the same durability).
void copy_sync_rename(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const holed_file& h = holed(rows);
    const auto dir = g_dir / ("copy" + std::to_string(rows));
    std::filesystem::create_directories(dir);
    const auto file = dir / DB_FILE_NAME, temp = dir / "sldb.dmi-compact";
    for (auto _ : state) {
        state.PauseTiming();
        write_file(file, h.bytes);
        state.ResumeTiming();
        std::vector<std::uint8_t> b = read_file(file);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        bool ok = fd >= 0 && ::write(fd, b.data(), h.compacted) == static_cast<ssize_t>(h.compacted) && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
        const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ok = ok && d >= 0 && ::fsync(d) == 0;
        if (d >= 0) ::close(d);
        if (!ok) {
            state.SkipWithError("copy failed");
            break;
        }
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::uint32_t n : kSizes) b->Arg(n);
}

BENCHMARK(mifdb_keyed_read)->Apply(sizes);
BENCHMARK(sqlite_keyed_read_join)->Apply(sizes);
BENCHMARK(sqlite_keyed_read_pk)->Apply(sizes);
BENCHMARK(mifdb_set)->Apply(sizes);
BENCHMARK(mifdb_set_then_read)->Apply(sizes);
BENCHMARK(sqlite_set)->Apply(sizes);
BENCHMARK(sqlite_set_then_read)->Apply(sizes);
BENCHMARK(mifdb_first_read_after_open)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(sqlite_first_read_after_open)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(mifdb_scalar_read);
BENCHMARK(sqlite_scalar_read);
BENCHMARK(mifdb_create_cells)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(sqlite_create_cells)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(mifdb_compact)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(copy_sync_rename)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(5);

void ratio(const RatioReporter& r, const std::string& ours, const std::string& theirs, const std::string& what,
           double target) {
    const double a = r.time_of(ours), b = r.time_of(theirs);
    if (a <= 0 || b <= 0) return;
    const double x = a / b;
    if (target > 0)
        std::printf("%-58s %7.3f (target <= %.2f): %s\n", what.c_str(), x, target, x <= target ? "met" : "NOT met");
    else
        std::printf("%-58s %7.3f (reported)\n", what.c_str(), x);
}

}  // namespace

int main(int argc, char** argv) {
    pf_set_sync(false);  // the yardstick does not sync either
    g_dir = std::filesystem::temp_directory_path() / ("mifdb_bench_" + std::to_string(::getpid()));
    build();
    benchmark::Initialize(&argc, argv);
    RatioReporter r;
    benchmark::RunSpecifiedBenchmarks(&r);
    benchmark::Shutdown();
    db_close();
    sqlite3_close(g_sql);
    std::filesystem::remove_all(g_dir);
    for (std::uint32_t n : kSizes) {
        const std::string s = "/" + std::to_string(n), rows = " (" + std::to_string(n) + " rows)";
        ratio(r, "mifdb_keyed_read" + s, "sqlite_keyed_read_join" + s, "keyed read / SQLite join" + rows, 1.0);
        ratio(r, "mifdb_keyed_read" + s, "sqlite_keyed_read_pk" + s, "keyed read / SQLite point lookup" + rows, 0);
        const double after = r.time_of("mifdb_set_then_read" + s) - r.time_of("mifdb_set" + s);
        const double pk = r.time_of("sqlite_keyed_read_pk" + s);
        if (after > 0 && pk > 0)
            std::printf("%-58s %7.3f (target <= 2.00): %s\n", ("keyed read after a set / SQLite point lookup" + rows).c_str(),
                        after / pk, after / pk <= 2.0 ? "met" : "NOT met");
        ratio(r, "mifdb_set" + s, "sqlite_set" + s, "keyed set / SQLite update" + rows, 0);
        ratio(r, "mifdb_set_then_read" + s, "sqlite_set_then_read" + s, "set + keyed read / SQLite update + lookup" + rows, 0);
        ratio(r, "mifdb_first_read_after_open" + s + "/iterations:20", "sqlite_first_read_after_open" + s + "/iterations:20",
              "open + first keyed read / SQLite open + lookup" + rows, 0);
        ratio(r, "mifdb_create_cells" + s + "/iterations:2", "sqlite_create_cells" + s + "/iterations:2",
              "cells created / SQLite inserts" + rows, 0);
        ratio(r, "mifdb_compact" + s + "/iterations:5", "copy_sync_rename" + s + "/iterations:5",
              "compaction / copy + fsync + rename" + rows, 0);
    }
    // In the benchmark's unit, milliseconds.
    const double first = r.time_of("mifdb_first_read_after_open/50000/iterations:20");
    if (first > 0)
        std::printf("%-58s %7.2f ms (target <= 50 ms): %s\n", "open + first keyed read at 50,000 rows", first,
                    first <= 50 ? "met" : "NOT met");
    const double k1 = r.time_of("mifdb_keyed_read/1000"), k50 = r.time_of("mifdb_keyed_read/50000");
    if (k1 > 0 && k50 > 0) std::printf("%-58s %7.3f (reported)\n", "keyed read growth, 50,000 / 1,000 rows", k50 / k1);
    ratio(r, "mifdb_scalar_read", "sqlite_scalar_read", "scalar read / SQLite", 0.25);
    return 0;
}
