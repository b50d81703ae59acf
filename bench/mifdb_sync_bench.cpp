// What durable acknowledgements cost. Each iteration is one acknowledged change as
// the service makes it: the change, then the flush that must end before the client
// hears of it.
//
//   mifdb_set/1, /0       a 4-byte value stored and flushed, with syncs (one
//                         fdatasync: a one-page commit needs no journal) / without
//   sqlite_set/1, /0      the yardstick: UPDATE of one row in its own transaction,
//                         rollback journal, synchronous=FULL / OFF
//   mifdb_install/1, /0   a component with a 500-row table installed and flushed,
//                         then deleted, its space given back, and flushed, as the
//                         service does it (two commits; the delete journals the
//                         pages it changes)
//   sqlite_install/1, /0  the yardstick: 500 rows inserted in one transaction,
//                         then deleted in another
//
// Prints acknowledged sets per second with and without syncs, and the ratios
// against SQLite at the same durability. The figures depend on the disk under the
// temporary directory (TMPDIR): on a RAM disk a sync costs nearly nothing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/bench_ratio.h"
#include "mifc/mifc.h"
#include "mifdb/db_check.h"
#include "mifdb/mifdb.h"

namespace {

constexpr int kRows = 500;
std::filesystem::path g_dir;
sqlite3* g_sql = nullptr;
std::string g_mif;

std::string table_mif() {
    std::ostringstream m;
    m << "Start Component\n  Name = \"Sync Bench\"\n"
         "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|001\"\n    Id = 1\n"
         "    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n      Type = String(32)\n"
         "      Value = \"ZEL\"\n    End Attribute\n  End Group\n"
         "  Start Group\n    Name = \"Entry\"\n    Class = \"ZEL|Entry|1\"\n    Key = 1\n"
         "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
         "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Type = String(32)\n      Value = \"\"\n"
         "    End Attribute\n  End Group\n"
         "  Start Table\n    Name = \"Entries\"\n    Class = \"ZEL|Entry|1\"\n    Id = 2\n";
    for (int r = 1; r <= kRows; ++r) m << "    { " << r << ", \"row " << r << "\" }\n";
    m << "  End Table\nEnd Component\n";
    return m.str();
}

void sql(const char* s) {
    char* err = nullptr;
    if (sqlite3_exec(g_sql, s, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        std::exit(1);
    }
}

void mifdb_set(benchmark::State& state) {
    pf_set_sync(state.range(0) != 0);
    std::uint32_t id = 0;
    if (mif_install_memory(g_mif.data(), g_mif.size(), nullptr, &id) != MIF_INSTALLED || db_flush() != DB_OK)
        state.SkipWithError("install failed");
    const db_link v = db_attribute_value_link(id, 1, 1);
    std::uint8_t text[8] = {4, 0, 0, 0, 'Z', 'E', 'L', '0'};
    const auto before = pf_sync_counters().syncs;
    for (auto _ : state) {
        ++text[7];
        if (db_value_store(v, text) != DB_OK || db_flush() != DB_OK) state.SkipWithError("set failed");
    }
    state.counters["syncs/set"] = static_cast<double>(pf_sync_counters().syncs - before) / static_cast<double>(state.iterations());
    db_component_delete(db_component_find(id));
    db_flush();
    pf_set_sync(true);
}

void sqlite_set(benchmark::State& state) {
    sql(state.range(0) ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(g_sql, "UPDATE one SET v = ? WHERE k = 1", -1, &q, nullptr);
    int n = 0;
    for (auto _ : state) {
        sqlite3_bind_int(q, 1, ++n);
        if (sqlite3_step(q) != SQLITE_DONE) state.SkipWithError("update failed");
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
}

void fresh_database() {
    db_close();
    std::filesystem::remove(g_dir / DB_FILE_NAME);
    if (!db_open(g_dir.c_str())) std::exit(1);
}

void mifdb_install(benchmark::State& state) {
    fresh_database();
    pf_set_sync(state.range(0) != 0);
    const auto before = pf_sync_counters().syncs;
    for (auto _ : state) {
        std::uint32_t id = 0;
        const int rc = mif_install_memory(g_mif.data(), g_mif.size(), nullptr, &id);
        if (rc != MIF_INSTALLED || db_flush() != DB_OK) {
            state.SkipWithError(("install failed: " + std::to_string(rc)).c_str());
            break;
        }
        // As the service deletes: the space at the end goes back in the same commit.
        std::uint64_t back = 0;
        if (db_component_delete(db_component_find(id)) != DB_OK || db_reclaim_tail(&back) != DB_OK || db_flush() != DB_OK)
            state.SkipWithError("delete failed");
    }
    state.counters["syncs"] = static_cast<double>(pf_sync_counters().syncs - before) / static_cast<double>(state.iterations());
    pf_set_sync(true);
}

void sqlite_install(benchmark::State& state) {
    sql(state.range(0) ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(g_sql, "INSERT INTO rows VALUES (?, ?)", -1, &ins, nullptr);
    for (auto _ : state) {
        sql("BEGIN");
        for (int r = 1; r <= kRows; ++r) {
            const std::string label = "row " + std::to_string(r);
            sqlite3_bind_int(ins, 1, r);
            sqlite3_bind_text(ins, 2, label.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sql("COMMIT");
        sql("DELETE FROM rows");
    }
    sqlite3_finalize(ins);
}

BENCHMARK(mifdb_set)->Arg(1)->Arg(0);
BENCHMARK(sqlite_set)->Arg(1)->Arg(0);
BENCHMARK(mifdb_install)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(sqlite_install)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200);

void ratio(const RatioReporter& r, const std::string& ours, const std::string& theirs, const char* what) {
    const double a = r.time_of(ours), b = r.time_of(theirs);
    if (a > 0 && b > 0) std::printf("%-52s %8.2f (reported)\n", what, a / b);
}

}  // namespace

int main(int argc, char** argv) {
    g_dir = std::filesystem::temp_directory_path() / ("mifdb_sync_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_dir);
    g_mif = table_mif();
    if (!db_open(g_dir.c_str())) return 1;
    if (sqlite3_open((g_dir / "bench.sqlite").c_str(), &g_sql) != SQLITE_OK) return 1;
    sql("PRAGMA journal_mode=DELETE");
    sql("CREATE TABLE one (k INTEGER PRIMARY KEY, v INTEGER)");
    sql("INSERT INTO one VALUES (1, 0)");
    sql("CREATE TABLE rows (k INTEGER PRIMARY KEY, label TEXT)");
    benchmark::Initialize(&argc, argv);
    RatioReporter r;
    benchmark::RunSpecifiedBenchmarks(&r);
    benchmark::Shutdown();
    db_close();
    sqlite3_close(g_sql);
    std::filesystem::remove_all(g_dir);
    for (int sync : {1, 0}) {
        const double t = r.time_of("mifdb_set/" + std::to_string(sync));  // nanoseconds
        if (t > 0) std::printf("%-52s %8.0f\n", sync ? "acknowledged sets per second, synced" : "acknowledged sets per second, no syncs", 1e9 / t);
    }
    ratio(r, "mifdb_set/1", "mifdb_set/0", "set: synced / no syncs");
    ratio(r, "mifdb_set/1", "sqlite_set/1", "set synced / SQLite synchronous=FULL");
    ratio(r, "mifdb_set/0", "sqlite_set/0", "set no syncs / SQLite synchronous=OFF");
    ratio(r, "mifdb_install/1/iterations:200", "mifdb_install/0/iterations:200", "install + delete: synced / no syncs");
    ratio(r, "mifdb_install/1/iterations:200", "sqlite_install/1/iterations:200", "install + delete synced / SQLite FULL");
    ratio(r, "mifdb_install/0/iterations:200", "sqlite_install/0/iterations:200", "install + delete no syncs / SQLite OFF");
    return 0;
}
