// Installing a large MIF (200 groups of 20 attributes and a keyed table of 2,000
// rows) into a fresh sldb.dmi, against the yardstick of SQLite importing the
// same component, groups, attributes and cells into a fresh file in one
// transaction. Neither side syncs to disk (mifdb's syncs are off; SQLite runs
// with synchronous=OFF). Prints the ratio; the target is at most 1.0.
#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mifc/mifc.h"
#include "mifdb/mifdb.h"

namespace {

// Builds one synthetic MIF in memory, writes it to a temporary directory and times two ways of
// loading that content into a new database file. main creates the directory and the MIF before any
// benchmark runs, and passes their paths through two globals. One benchmark installs the MIF
// through mifdb; the other never reads it, but regenerates matching rows with the same formulas
// and inserts them through prepared SQLite statements. A change to the generator therefore needs
// the same change in the SQLite loop, or the ratio compares different work.
constexpr int kGroups = 200, kAttrs = 20, kRows = 2000;

std::filesystem::path g_dir;
std::string g_mif;

// Shared by both sides so that their text values have equal bytes and length: group 3, attribute 6
// gives "value 3.6".
std::string attr_value(int g, int a) { return "value " + std::to_string(g) + "." + std::to_string(a); }

std::string make_mif() {
    std::string m = "Start Component\n  Name = \"Benchmark\"\n  Description = \"Generated\"\n";
    for (int g = 1; g <= kGroups; ++g) {
        m += "  Start Group\n    Name = \"Group " + std::to_string(g) + "\"\n";
        m += g == 1 ? "    Class = \"DMTF|ComponentID|001\"\n" : "    Class = \"ZEL|Bench" + std::to_string(g) + "|1\"\n";
        m += "    Id = " + std::to_string(g) + "\n";
        for (int a = 1; a <= kAttrs; ++a) {
            m += "    Start Attribute\n      Name = \"Attribute " + std::to_string(a) + "\"\n      Id = " +
                 std::to_string(a) + "\n      Access = Read-Write\n";
            // Odd attributes are integers and even ones strings, ten of each per group. Group 3,
            // attribute 5 holds 3 * 100 + 5 = 305; sqlite_import repeats this split and formula.
            if (a % 2)
                m += "      Type = Integer\n      Value = " + std::to_string(g * 100 + a) + "\n";
            else
                m += "      Type = DisplayString(64)\n      Value = \"" + attr_value(g, a) + "\"\n";
            m += "    End Attribute\n";
        }
        m += "  End Group\n";
    }
    // This group has a Key but no Id; the table below refers to it by the same Class string, so
    // the two must stay equal. Id 201 is kGroups + 1 written out, and also stands in
    // sqlite_import's cell insert: change all of them together.
    m += "  Start Group\n    Name = \"Row\"\n    Class = \"ZEL|Row|1\"\n    Key = 1\n"
         "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
         "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Type = String(32)\n      Value = \"\"\n    End Attribute\n"
         "    Start Attribute\n      Name = \"Size\"\n      Id = 3\n      Type = Counter64\n      Value = 0\n    End Attribute\n"
         "  End Group\n  Start Table\n    Name = \"Rows\"\n    Class = \"ZEL|Row|1\"\n    Id = 201\n";
    // The ull suffix makes the product 64-bit, to suit the Counter64 column; row 2000 gives
    // 8192000.
    for (int r = 1; r <= kRows; ++r)
        m += "    { " + std::to_string(r) + ", \"row " + std::to_string(r) + "\", " + std::to_string(r * 4096ull) + " }\n";
    m += "  End Table\nEnd Component\n";
    return m;
}

void mifc_install(benchmark::State& state) {
    const std::string dir = (g_dir / "dmi").string();
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        // Makes each pass start without a database. On the first pass there is nothing to delete,
        // which remove reports by returning false rather than by throwing. The deletion is timed
        // here, as it is in sqlite_import.
        std::filesystem::remove(dir + "/" + DB_FILE_NAME);
        if (!db_open(dir.c_str())) state.SkipWithError("db_open failed");
        std::uint32_t id = 0;
        if (mif_install(g_mif.c_str(), nullptr, &id) != MIF_INSTALLED) state.SkipWithError("install failed");
        // Flushing and closing stay inside the timed loop, as COMMIT and close do on the SQLite
        // side.
        db_flush();
        db_close();
    }
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void sqlite_import(benchmark::State& state) {
    const std::string file = (g_dir / "yardstick.sqlite").string();
    for (auto _ : state) {
        std::filesystem::remove(file);
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) state.SkipWithError("sqlite open failed");
        // Has to come before BEGIN, because SQLite does not change this setting inside a
        // transaction.
        exec(db, "PRAGMA synchronous=OFF");
        exec(db,
             "CREATE TABLE component(id INTEGER PRIMARY KEY, name TEXT, description TEXT);"
             "CREATE TABLE grp(comp INTEGER, id INTEGER, name TEXT, class TEXT, PRIMARY KEY(comp, id));"
             "CREATE TABLE attribute(comp INTEGER, grp INTEGER, id INTEGER, name TEXT, access INTEGER,"
             " type INTEGER, value BLOB, PRIMARY KEY(comp, grp, id));"
             "CREATE TABLE cell(comp INTEGER, tbl INTEGER, row INTEGER, attr INTEGER, value BLOB,"
             " PRIMARY KEY(comp, tbl, row, attr));");
        // One transaction covers all the inserts; otherwise each would commit by itself and the
        // yardstick would be far slower.
        exec(db, "BEGIN");
        exec(db, "INSERT INTO component VALUES(1, 'Benchmark', 'Generated')");
        sqlite3_stmt *g = nullptr, *a = nullptr, *c = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO grp VALUES(1, ?, ?, ?)", -1, &g, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO attribute VALUES(1, ?, ?, ?, 2, ?, ?)", -1, &a, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO cell VALUES(1, 201, ?, ?, ?)", -1, &c, nullptr);
        // Runs one pass beyond kGroups: pass 201 stands for the table's group and gets 3
        // attributes instead of 20, so 200 * 20 + 3 = 4003 attribute rows are inserted.
        for (int gi = 1; gi <= kGroups + 1; ++gi) {
            const std::string name = "Group " + std::to_string(gi), cls = "ZEL|Bench" + std::to_string(gi) + "|1";
            sqlite3_bind_int(g, 1, gi);
            sqlite3_bind_text(g, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(g, 3, cls.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(g);
            // A stepped statement must be reset before new values can be bound to it in the next
            // pass.
            sqlite3_reset(g);
            const int attrs = gi <= kGroups ? kAttrs : 3;
            for (int ai = 1; ai <= attrs; ++ai) {
                const std::string an = "Attribute " + std::to_string(ai), v = attr_value(gi, ai);
                sqlite3_bind_int(a, 1, gi);
                sqlite3_bind_int(a, 2, ai);
                sqlite3_bind_text(a, 3, an.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(a, 4, ai % 2 ? 5 : 8);
                if (ai % 2) sqlite3_bind_int(a, 5, gi * 100 + ai);
                else sqlite3_bind_text(a, 5, v.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(a);
                sqlite3_reset(a);
            }
        }
        for (int r = 1; r <= kRows; ++r) {
            const std::string label = "row " + std::to_string(r);
            // Three cells per row make 6000 inserts. Columns 1 to 3 hold what the MIF row holds:
            // row 2 gives 2, "row 2" and 8192.
            for (int ai = 1; ai <= 3; ++ai) {
                sqlite3_bind_int(c, 1, r);
                sqlite3_bind_int(c, 2, ai);
                if (ai == 1) sqlite3_bind_int(c, 3, r);
                else if (ai == 2) sqlite3_bind_text(c, 3, label.c_str(), -1, SQLITE_TRANSIENT);
                else sqlite3_bind_int64(c, 3, static_cast<sqlite3_int64>(r) * 4096);
                sqlite3_step(c);
                sqlite3_reset(c);
            }
        }
        // All statements must be finalized before sqlite3_close, which otherwise refuses with
        // SQLITE_BUSY and leaves the connection open.
        sqlite3_finalize(g);
        sqlite3_finalize(a);
        sqlite3_finalize(c);
        if (!exec(db, "COMMIT")) state.SkipWithError("commit failed");
        sqlite3_close(db);
    }
}

// Both benchmarks use the same unit because main divides one time by the other.
BENCHMARK(mifc_install)->Unit(benchmark::kMillisecond);
BENCHMARK(sqlite_import)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    pf_set_sync(false);  // the yardstick does not sync either
    // The process id keeps simultaneous runs out of each other's directories.
    g_dir = std::filesystem::temp_directory_path() / ("mifc_install_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_dir);
    g_mif = (g_dir / "large.mif").string();
    const std::string text = make_mif();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a benchmark opens it.
    std::ofstream(g_mif, std::ios::binary) << text;
    std::printf("generated MIF: %zu bytes, %d groups x %d attributes, %d rows\n", text.size(), kGroups, kAttrs, kRows);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);

    const double m = reporter.time_of("mifc_install"), s = reporter.time_of("sqlite_import");
    // Without two positive times, for instance when a filter left one benchmark out, no ratio is
    // printed. With 30 ms against 40 ms it would be 0.75, "met".
    if (m > 0 && s > 0) {
        const double ratio = m / s;
        std::printf("mifc_install / sqlite_import = %.2f (target <= 1.00): %s\n", ratio, ratio <= 1.0 ? "met" : "NOT met");
    }
    return 0;
}
