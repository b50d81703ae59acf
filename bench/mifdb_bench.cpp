// The MIF database against SQLite on the same data, in one run, with the ratios.
//
// Data: 20 components of 4 scalar groups with 8 attributes each; component 20 also
// has a table group of 4 attributes (attribute 1 the key) with 1,000 rows. SQLite
// holds the same values in one WITHOUT ROWID table keyed by (component, group,
// attribute, row), with an index on the key values so that its keyed search is as
// direct as it can be; every SQLite read runs inside one read transaction with a
// prepared statement.
//
//   keyed_read:   one attribute of the table row whose key has a given value.
//                 Target: mifdb / SQLite at most 1.0.
//   scalar_read:  one attribute of a group without keys. Target: at most 0.25.
//   create_cells: 100,000 cells (10,000 rows of 10 attributes, attribute 1 a key)
//                 against 100,000 inserts in one transaction. Reported.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mifdb/mifdb.h"

namespace {

constexpr std::uint32_t kComponents = 20, kGroups = 4, kAttrs = 8;
constexpr std::uint32_t kTableComp = 20, kTableGroup = 5, kTableAttrs = 4, kRows = 1000;
constexpr std::uint32_t kCellRows = 10000, kCellAttrs = 10;

std::filesystem::path g_dir;
sqlite3* g_sql = nullptr;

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

// The stored value of (group, attribute, row): an integer for odd attributes, a
// display string for even ones; the table's key is 7 * row + 3.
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
    db_attribute_create(c, g, a, "Attribute " + std::to_string(a));
    std::uint32_t type = 0;
    auto v = value_of(a, 0, &type);
    auto r = db_attribute_get(c, g, a);
    zel::put_le32(r, ATTR_ACCESS, ACCESS_READ_WRITE);
    zel::put_le32(r, ATTR_TYPE, type);
    db_link_put(r, ATTR_VALUE, make_value(type, v));
}

void sql(const char* s) {
    char* err = nullptr;
    if (sqlite3_exec(g_sql, s, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        std::exit(1);
    }
}

void build() {
    std::filesystem::create_directories(g_dir);
    if (!db_open(g_dir.c_str())) std::exit(1);
    if (sqlite3_open((g_dir / "bench.sqlite").c_str(), &g_sql) != SQLITE_OK) std::exit(1);
    sql("CREATE TABLE vals (comp INTEGER, grp INTEGER, attr INTEGER, row INTEGER, value BLOB,"
        " PRIMARY KEY (comp, grp, attr, row)) WITHOUT ROWID");
    sql("CREATE INDEX vals_by_value ON vals (comp, grp, attr, value)");
    sql("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(g_sql, "INSERT INTO vals VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr);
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
    std::uint32_t c = kTableComp, g = kTableGroup;
    db_group_create(c, g, "Table");
    for (std::uint32_t a = 1; a <= kTableAttrs; ++a) make_attr(c, g, a);
    const std::uint32_t keys[] = {1};
    db_key_list_store(c, g, keys);
    db_link t = db_table_create(c, g, "Table");
    for (std::uint32_t row = 1; row <= kRows; ++row)
        for (std::uint32_t a = 1; a <= kTableAttrs; ++a) {
            std::uint32_t type = 0;
            auto v = value_of(a, row, &type);
            db_cell_create(t, a, row, make_value(type, v));
            put(c, g, a, row, v);
        }
    sqlite3_finalize(ins);
    sql("COMMIT");
    db_flush();
}

// ---------------------------------------------------------------------------

void mifdb_keyed_read(benchmark::State& state) {
    std::uint8_t buf[128];
    std::uint32_t row = 1, sink = 0;
    for (auto _ : state) {
        auto key = le32(7 * row + 3);
        db_key_value k[] = {{1, DT_INTEGER, key}};
        std::uint32_t r = db_row_match(kTableComp, kTableGroup, k);
        db_link v = db_row_value(kTableComp, kTableGroup, 3, r);
        db_value_info info;
        if (db_value_info_get(v, &info) != DB_OK || db_value_read(v, 0, zel::bytes_mut(buf, info.length)) != DB_OK)
            state.SkipWithError("read failed");
        sink += buf[0];
        row = row % kRows + 1;
    }
    benchmark::DoNotOptimize(sink);
}

void sqlite_keyed_read(benchmark::State& state) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(g_sql,
                       "SELECT v.value FROM vals k JOIN vals v ON v.comp = k.comp AND v.grp = k.grp AND v.row = k.row"
                       " AND v.attr = ?4 WHERE k.comp = ?1 AND k.grp = ?2 AND k.attr = 1 AND k.value = ?3",
                       -1, &q, nullptr);
    sql("BEGIN");
    std::uint32_t row = 1, sink = 0;
    for (auto _ : state) {
        auto key = le32(7 * row + 3);
        sqlite3_bind_int(q, 1, kTableComp);
        sqlite3_bind_int(q, 2, kTableGroup);
        sqlite3_bind_blob(q, 3, key.data(), 4, SQLITE_STATIC);
        sqlite3_bind_int(q, 4, 3);
        if (sqlite3_step(q) != SQLITE_ROW) state.SkipWithError("no row");
        sink += static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 0))[0];
        sqlite3_reset(q);
        row = row % kRows + 1;
    }
    sql("COMMIT");
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(sink);
}

void mifdb_scalar_read(benchmark::State& state) {
    std::uint8_t buf[128];
    std::uint32_t i = 0, sink = 0;
    for (auto _ : state) {
        std::uint32_t c = i % kComponents + 1, g = i % kGroups + 1, a = i % kAttrs + 1;
        db_link v = db_attribute_value_link(c, g, a);
        db_value_info info;
        if (db_value_info_get(v, &info) != DB_OK || db_value_read(v, 0, zel::bytes_mut(buf, info.length)) != DB_OK)
            state.SkipWithError("read failed");
        sink += buf[0];
        ++i;
    }
    benchmark::DoNotOptimize(sink);
}

void sqlite_scalar_read(benchmark::State& state) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(g_sql, "SELECT value FROM vals WHERE comp = ? AND grp = ? AND attr = ? AND row = 0", -1, &q, nullptr);
    sql("BEGIN");
    std::uint32_t i = 0, sink = 0;
    for (auto _ : state) {
        sqlite3_bind_int(q, 1, static_cast<int>(i % kComponents + 1));
        sqlite3_bind_int(q, 2, static_cast<int>(i % kGroups + 1));
        sqlite3_bind_int(q, 3, static_cast<int>(i % kAttrs + 1));
        if (sqlite3_step(q) != SQLITE_ROW) state.SkipWithError("no row");
        sink += static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 0))[0];
        sqlite3_reset(q);
        ++i;
    }
    sql("COMMIT");
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(sink);
}

void mifdb_create_cells(benchmark::State& state) {
    auto dir = g_dir / "cells";
    for (auto _ : state) {
        state.PauseTiming();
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
        for (std::uint32_t row = 1; row <= kCellRows; ++row)
            for (std::uint32_t a = 1; a <= kCellAttrs; ++a) {
                std::uint32_t type = 0;
                auto v = value_of(a, row, &type);
                if (db_cell_create(t, a, row, make_value(type, v)).null()) state.SkipWithError("cell refused");
            }
        db_flush();
        state.PauseTiming();
        db_close();
        state.ResumeTiming();
    }
    // Leave the shared database open for the other benchmarks.
    db_open(g_dir.c_str());
}

void sqlite_create_cells(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        sql("DROP TABLE IF EXISTS cells");
        sql("CREATE TABLE cells (comp INTEGER, grp INTEGER, attr INTEGER, row INTEGER, value BLOB,"
            " PRIMARY KEY (comp, grp, attr, row)) WITHOUT ROWID");
        state.ResumeTiming();
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(g_sql, "INSERT INTO cells VALUES (1, 1, ?, ?, ?)", -1, &ins, nullptr);
        sql("BEGIN");
        for (std::uint32_t row = 1; row <= kCellRows; ++row)
            for (std::uint32_t a = 1; a <= kCellAttrs; ++a) {
                std::uint32_t type = 0;
                auto v = value_of(a, row, &type);
                sqlite3_bind_int(ins, 1, static_cast<int>(a));
                sqlite3_bind_int(ins, 2, static_cast<int>(row));
                sqlite3_bind_blob(ins, 3, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
                sqlite3_reset(ins);
            }
        sql("COMMIT");
        sqlite3_finalize(ins);
    }
}

BENCHMARK(mifdb_keyed_read);
BENCHMARK(sqlite_keyed_read);
BENCHMARK(mifdb_scalar_read);
BENCHMARK(sqlite_scalar_read);
BENCHMARK(mifdb_create_cells)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sqlite_create_cells)->Unit(benchmark::kMillisecond)->Iterations(3);


void ratio(const RatioReporter& r, const char* ours, const char* theirs, const char* what, double target) {
    double a = r.time_of(ours), b = r.time_of(theirs);
    if (a <= 0 || b <= 0) return;
    double x = a / b;
    if (target > 0)
        std::printf("%-44s %6.3f (target <= %.2f): %s\n", what, x, target, x <= target ? "met" : "NOT met");
    else
        std::printf("%-44s %6.3f (reported)\n", what, x);
}

}  // namespace

int main(int argc, char** argv) {
    g_dir = std::filesystem::temp_directory_path() / ("mifdb_bench_" + std::to_string(::getpid()));
    build();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    db_close();
    sqlite3_close(g_sql);
    std::filesystem::remove_all(g_dir);
    ratio(reporter, "mifdb_keyed_read", "sqlite_keyed_read", "keyed table read, mifdb / SQLite", 1.0);
    ratio(reporter, "mifdb_scalar_read", "sqlite_scalar_read", "scalar read, mifdb / SQLite", 0.25);
    ratio(reporter, "mifdb_create_cells/iterations:3", "sqlite_create_cells/iterations:3",
          "100,000 cells created, mifdb / SQLite", 0);
    return 0;
}
