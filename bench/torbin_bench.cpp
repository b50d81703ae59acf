// Walks of DMI objects through the whole stack against the yardsticks of the
// same size, with net-snmp's snmpwalk and snmpbulkwalk (-Cr25) over loopback, v2c:
//
//   torbin    dpiagent + Torbin + Kavel: a table of ROWS rows x 3 columns in a
//             MIF file (integer key, a text, a counter), mapped by torbin.map
//   dpisub    dpiagent + dpitestsub: the same 3,000 values from a DPI subagent
//             that holds them itself (the engine and the DPI hop alone)
//   agentx    snmpd + agent_table_agent, an AgentX subagent on net-snmp's library
//   floor     agent_table_agent as master: the table inside the SNMP process
//
// and the cost per object of the torbin path at 100, 300 and 1,000 rows, and
// the resident memory of Kavel + Torbin + dpiagent against one stock snmpd.
// Everything runs in a private network namespace of this process on loopback.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "agent/tests/agent_harness.h"
#include "bench/bench_ratio.h"
#include "kavel/tests/kavel_harness.h"

using namespace agenttest;

namespace {

// The same OID goes into torbin.map and into the walks of the torbin path, so the mapping and the
// measurement cannot drift apart.
const std::string MAPPED = "1.3.6.1.4.1.38451.5.11.9";
// Subtree the three yardsticks are walked at. The DPI subagent is given it with a trailing dot,
// the walk tools without one.
const std::string TABLE = "1.3.6.1.4.1.99999.1";

bool loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

// Builds the component in two parts: a group that serves as the row template, and a table that
// names it by the same Class string. The two strings must stay equal. Row 7 becomes { 7, "row 7",
// 7000 }, and three attributes per row give the 3 * rows objects that the walks expect.
std::string bench_mif(int rows) {
    std::string m =
        "Start Component\n  Name = \"Bench Table\"\n"
        "  Start Group\n    Name = \"Item\"\n    Class = \"BENCH|Item|001\"\n    Key = 1\n"
        "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
        "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Type = DisplayString(16)\n      Value = \"\"\n    End Attribute\n"
        "    Start Attribute\n      Name = \"Count\"\n      Id = 3\n      Type = Counter\n      Value = 0\n    End Attribute\n"
        "  End Group\n  Start Table\n    Name = \"Items\"\n    Class = \"BENCH|Item|001\"\n    Id = 2\n";
    for (int r = 1; r <= rows; ++r)
        m += "    { " + std::to_string(r) + ", \"row " + std::to_string(r) + "\", " + std::to_string(r * 1000) + " }\n";
    return m + "  End Table\nEnd Component\n";
}

// Every walk of this program passes through here, so readiness probes, timed walks and CPU
// measurements all run the tool with the same last two arguments.
run_result walk(const std::string& tool, int port, const std::string& oid, const std::string& dir) {
    return snmp_walk(tool, port, oid, dir, 10, 600);
}

// Ready means that a full bulk walk returns exactly the expected number of objects; a table that
// is still filling, or one with extra objects, is tried again. The pauses alone add up to 30 s
// with the default 300 tries, and the walks come on top.
bool serves(int port, const std::string& oid, int objects, const std::string& dir, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
        if (walk_objects(walk("snmpbulkwalk", port, oid, dir).out) == objects) return true;
        usleep(100000);
    }
    return false;
}

// Kavel on a fresh DMI directory with the bench MIF, dpiagent, Torbin.
struct stack {
    kavel_harness::kavel_dir dir;
    agent dpi;
    // -1 means not started. The destructor must skip such values, because kill() with -1 would
    // signal every process it may reach, and with 0 the whole process group.
    pid_t kavel = -1, torbin = -1;
    int rows = 0;

    // Input files come first, then Kavel, then dpiagent, whose port Torbin needs in its
    // environment. A false return at any step leaves the cleanup to the destructor, which copes
    // with a stack that is only partly started.
    bool start(int n) {
        rows = n;
        if (!kavel_harness::make_kavel_dir("/tmp/zel-torbin-bench-", false, dir)) return false;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any process is spawned that could read it.
        std::ofstream(dir.dmi / "MIFS" / "bench.mif") << bench_mif(n);
        std::filesystem::create_directories(dir.dmi / "agent");
        std::ofstream(dir.dmi / "agent" / "torbin.map") << "\"" << MAPPED << "\" N 0 0 0 \"Bench Table\" 0 0\n";
        kavel_harness::spawn_streams io{(dir.root / "kavel.out").string(), (dir.root / "kavel.err").string()};
        io.null_stdin = true;
        if (kavel_harness::spawn_in({bin("Kavel"), "DEBUG"}, dir.env, io, kavel) != 0) return false;
        if (!dpi.start("rocommunity public 127.0.0.1\n", {"-d", "0"})) return false;
        // A copy, because the additions below are meant for Torbin alone.
        std::vector<std::string> env = dir.env;
        env.push_back("SNMP_PORT=" + std::to_string(dpi.snmp_port));
        env.push_back("TORBIN_AGENT_HOST=127.0.0.1");
        kavel_harness::spawn_streams tio{(dir.root / "torbin.out").string(), (dir.root / "torbin.err").string()};
        tio.null_stdin = true;
        if (kavel_harness::spawn_in({bin("Torbin")}, env, tio, torbin) != 0) return false;
        // The only check that the whole chain works: 3 * n objects arrive over SNMP only once the
        // table has come through Kavel, Torbin and dpiagent.
        return serves(dpi.snmp_port, MAPPED, 3 * n, dir.root.string());
    }
    // Stops Torbin before Kavel and dpiagent, the two it works with, and removes the directory
    // last, when no process of the stack uses it any more. A process that does not end after
    // SIGTERM is killed and reaped, so that none lives on into the next table size.
    ~stack() {
        for (pid_t p : {torbin, kavel}) {
            if (p <= 0) continue;
            kill(p, SIGTERM);
            int st = 0;
            if (!kavel_harness::wait_for_exit(p, 20, st)) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
        dpi.proc.stop();
        // With an error code remove_all reports a failure instead of throwing; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir.root, ec);
    }
};

// The daemon stays in the foreground (-f), so the pid held by the process object is that of snmpd
// itself, as the CPU and memory figures need. -C with -c keeps the host's own configuration out.
// The caller's conf must end in a newline, since another directive is appended. Success means the
// start-up line has appeared in the log.
bool start_snmpd(process& p, const temp_dir& d, int port, const std::string& conf) {
    d.write("snmpd.conf", conf + "dontLogTCPWrappersConnects yes\n");
    return p.start({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", d.file("snmpd.conf"), "-p", d.file("snmpd.pid"),
                    "-I", "-smux", "udp:127.0.0.1:" + std::to_string(port)},
                   {"SNMP_PERSISTENT_DIR=" + d.file("state"), "MIBS=", "MIBDIRS=" + d.path}, d.file("snmpd.log")) &&
           wait_for_text(d.file("snmpd.log"), "NET-SNMP version");
}

struct yardsticks {
    temp_dir client, x, f, s;
    agent dpi;
    process dpisub, snmpd, table, floor, stock;
    // A floor_port of 0 after start() means that there is no floor to measure; main() then leaves
    // its benchmarks out.
    int agentx_port = 0, floor_port = 0, stock_port = 0;

    // Starts each master before its subagent and checks each table with a full walk of 3,000
    // objects. The DPI and AgentX paths and the stock snmpd are required; the floor is optional,
    // and its failure only clears its port.
    bool start() {
        if (!dpi.start("rocommunity public 127.0.0.1\n", {"-d", "0"}) ||
            !dpi.subagent(dpisub, {"--rows", "1000", "--table-only", "--quiet", "--subtree", TABLE + "."}, "dpisub") ||
            !serves(dpi.snmp_port, TABLE, 3000, client.path))
            return std::fprintf(stderr, "the DPI subagent did not serve: %s\n", dpi.log().c_str()), false;
        agentx_port = free_port();
        // One path for both sides: snmpd listens on this socket and the subagent connects to it,
        // which is why snmpd is started first.
        const std::string sock = x.file("agentx.sock");
        if (!start_snmpd(snmpd, x, agentx_port, "master agentx\nagentXSocket " + sock + "\nrocommunity public 127.0.0.1\n") ||
            !table.start({bin("agent_table_agent"), "--agentx", sock, x.path}, {}, x.file("table.log")) ||
            !serves(agentx_port, TABLE, 3000, client.path))
            return std::fprintf(stderr, "the AgentX subagent did not serve\n"), false;
        floor_port = free_port();
        // Only 50 tries here, about 5 s of pauses instead of 30, because the run goes on without
        // the floor.
        if (!floor.start({bin("agent_table_agent"), "--master", std::to_string(floor_port), f.path}, {}, f.file("floor.log")) ||
            !serves(floor_port, TABLE, 3000, client.path, 50)) {
            std::ifstream in(f.file("floor.log"));
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "the floor did not serve; its figures are left out (its log: %s)\n", log.c_str());
            floor_port = 0;
        }
        stock_port = free_port();
        if (!start_snmpd(stock, s, stock_port, "rocommunity public 127.0.0.1\n")) return false;
        // Lets the stock daemon answer some requests before its resident memory is read at the end
        // of main(). The result of the walk itself is not used.
        walk("snmpwalk", stock_port, "1.3.6.1.2.1.1", client.path);
        return true;
    }
    // Subagents stop before their masters: dpisub before dpiagent, the table agent before snmpd.
    ~yardsticks() {
        for (process* p : {&dpisub, &table, &snmpd, &floor, &stock}) p->stop();
        dpi.proc.stop();
    }
};

// The benchmark functions below are plain functions and cannot capture anything, so they reach the
// running yardsticks through this pointer. It refers to a local of main() and must be set before
// they run.
yardsticks* ys = nullptr;

// The time measured covers the whole run of the command-line tool, its start included. Each walk
// is counted, because one that broke off early would otherwise pass for a fast one; such a run is
// marked as an error.
void run_walk(benchmark::State& state, int port, const std::string& oid, int objects, const std::string& dir, bool bulk) {
    for (auto _ : state) {
        const run_result r = walk(bulk ? "snmpbulkwalk" : "snmpwalk", port, oid, dir);
        if (walk_objects(r.out) != objects) {
            // The length test guards an unsigned subtraction: with 150 characters of output, 150 -
            // 400 would wrap to a huge offset and substr would throw.
            const std::size_t tail = r.out.size() > 400 ? r.out.size() - 400 : 0;
            std::fprintf(stderr, "incomplete walk: %d of %d objects, ending in:\n%s\n", walk_objects(r.out), objects,
                         r.out.substr(tail).c_str());
            state.SkipWithError("incomplete walk");
        }
    }
    // The rate covers all iterations and is then inverted, so the stored value is seconds per
    // object: 3 walks of 3,000 objects in 0.9 s are 10,000 objects per second, hence 0.0001 s, or
    // 100 us.
    state.counters["us/object"] =
        benchmark::Counter(objects, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_walk_dpisub(benchmark::State& s) { run_walk(s, ys->dpi.snmp_port, TABLE, 3000, ys->client.path, false); }
void BM_walk_agentx(benchmark::State& s) { run_walk(s, ys->agentx_port, TABLE, 3000, ys->client.path, false); }
void BM_walk_floor(benchmark::State& s) { run_walk(s, ys->floor_port, TABLE, 3000, ys->client.path, false); }
void BM_bulkwalk_dpisub(benchmark::State& s) { run_walk(s, ys->dpi.snmp_port, TABLE, 3000, ys->client.path, true); }
void BM_bulkwalk_agentx(benchmark::State& s) { run_walk(s, ys->agentx_port, TABLE, 3000, ys->client.path, true); }
void BM_bulkwalk_floor(benchmark::State& s) { run_walk(s, ys->floor_port, TABLE, 3000, ys->client.path, true); }

// CPU time of every thread of a process so far, in microseconds (from the
// scheduler's own accounting, nanosecond-grained).
double cpu_us(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    // Sums over the threads that exist at the moment of the call. If the process is gone, the
    // error code leaves the range empty and the result is 0.
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        double run = 0;
        // The first field of schedstat is the time spent on the CPU, in nanoseconds; the fields
        // after it are not read.
        if (in >> run) ns += run;
    }
    return ns / 1e3;
}

// Where the time of a walk goes: CPU time per object of each process of the
// stack over `reps` walks, and what is left of the wall-clock time (waits,
// wake-ups, the tool).
void cpu_breakdown(const char* label, const std::vector<std::pair<const char*, pid_t>>& procs, int port,
                   const std::string& oid, int objects, const std::string& dir, bool bulk) {
    const int reps = 3;
    std::vector<double> before;
    for (const auto& p : procs) before.push_back(cpu_us(p.second));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) walk(bulk ? "snmpbulkwalk" : "snmpwalk", port, oid, dir);
    // The clock stops before the second CPU readings, so reading /proc does not count as walk
    // time.
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s, %s, us per object: wall %.1f;", label, bulk ? "snmpbulkwalk" : "snmpwalk", wall / (reps * objects));
    double sum = 0;
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const double c = (cpu_us(procs[i].second) - before[i]) / (reps * objects);
        sum += c;
        std::printf(" %s CPU %.1f;", procs[i].first, c);
    }
    // A remainder, not a measurement. CPU times of processes that ran at the same moment on
    // different cores are added up, so overlap makes it smaller than the real waiting time.
    std::printf(" the rest (tool, waits, wake-ups) %.1f\n", wall / (reps * objects) - sum);
}

}  // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a ZEL_BIN_DIR that is already set in the environment.
    setenv("ZEL_BIN_DIR", TORBIN_BENCH_BIN_DIR, 0);
    benchmark::Initialize(&argc, argv);
    // The order matters: loopback_up() changes the interface flags only once the namespace is
    // known to be private.
    if (!kavel_harness::private_names || !loopback_up()) {
        std::fprintf(stderr, "torbin_bench needs a network namespace of its own (run it as root)\n");
        return 1;
    }
    RatioReporter reporter;
    std::map<int, double> per_object;   // microseconds per object of a walk, by rows
    long stack_rss = 0;
    // One stack at a time: one Kavel and one Torbin per network namespace.
    // TORBIN_BENCH_ROWS: the table sizes, comma-separated (default 100,300,1000).
    std::vector<int> sizes;
    // atoi stops at the comma, and the rest of the body moves just past it: "100,300" gives 100,
    // then 300. The order given counts later, as the first and last sizes are the ones compared in
    // the summary.
    for (const char* p = std::getenv("TORBIN_BENCH_ROWS") ? std::getenv("TORBIN_BENCH_ROWS") : "100,300,1000"; *p;) {
        sizes.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
    }
    for (int rows : sizes) {
        stack st;
        if (!st.start(rows)) {
            std::fprintf(stderr, "the stack of %d rows did not serve its table (%s)\n", rows, st.dir.root.c_str());
            return 1;
        }
        // The benchmarks of the previous size hold references to a stack that no longer exists, so
        // they must be gone before the next run.
        benchmark::ClearRegisteredBenchmarks();
        const std::string w = "BM_walk_torbin/rows:" + std::to_string(rows), b = "BM_bulkwalk_torbin/rows:" + std::to_string(rows);
        // Capturing st and rows by reference works because the benchmarks run further down in this
        // same iteration.
        benchmark::RegisterBenchmark(w.c_str(), [&](benchmark::State& s) {
            run_walk(s, st.dpi.snmp_port, MAPPED, 3 * rows, st.dir.root.string(), false);
        })->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
        benchmark::RegisterBenchmark(b.c_str(), [&](benchmark::State& s) {
            run_walk(s, st.dpi.snmp_port, MAPPED, 3 * rows, st.dir.root.string(), true);
        })->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
        benchmark::RunSpecifiedBenchmarks(&reporter);
        // The library appends the iteration count and "real_time" to the name, so this suffix must
        // change along with Iterations(3) and UseRealTime(). Milliseconds become microseconds per
        // object: 90 ms at 300 rows is 90,000 / 900 = 100 us.
        per_object[rows] = reporter.time_of(w + "/iterations:3/real_time") * 1e3 / (3.0 * rows);
        const std::string label = "Torbin, " + std::to_string(rows) + " rows";
        for (bool bulk : {false, true})
            cpu_breakdown(label.c_str(), {{"dpiagent", st.dpi.proc.pid}, {"Torbin", st.torbin}, {"Kavel", st.kavel}},
                          st.dpi.snmp_port, MAPPED, 3 * rows, st.dir.root.string(), bulk);
        // Read now because the processes end with st at the close of this iteration; the
        // comparison with the stock snmpd comes much later.
        if (rows == sizes.back()) stack_rss = rss_kib(st.kavel) + rss_kib(st.torbin) + rss_kib(st.dpi.proc.pid);
        std::printf("resident memory at %d rows: Kavel %ld KiB, Torbin %ld KiB, dpiagent %ld KiB\n", rows,
                    rss_kib(st.kavel), rss_kib(st.torbin), rss_kib(st.dpi.proc.pid));
    }

    yardsticks y;
    ys = &y;
    if (!y.start()) {
        std::fprintf(stderr, "the yardsticks did not start\n");
        return 1;
    }
    // The last stack is already destroyed, and its benchmarks would run on dangling references if
    // they stayed registered.
    benchmark::ClearRegisteredBenchmarks();
    for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"BM_walk_dpisub", BM_walk_dpisub}, {"BM_walk_agentx", BM_walk_agentx}, {"BM_walk_floor", BM_walk_floor},
             {"BM_bulkwalk_dpisub", BM_bulkwalk_dpisub}, {"BM_bulkwalk_agentx", BM_bulkwalk_agentx},
             {"BM_bulkwalk_floor", BM_bulkwalk_floor}}) {
        if (!y.floor_port && std::strstr(name, "floor")) continue;
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (bool bulk : {false, true}) {
        cpu_breakdown("DPI subagent", {{"dpiagent", y.dpi.proc.pid}, {"dpitestsub", y.dpisub.pid}}, y.dpi.snmp_port, TABLE,
                      3000, y.client.path, bulk);
        cpu_breakdown("AgentX", {{"snmpd", y.snmpd.pid}, {"subagent", y.table.pid}}, y.agentx_port, TABLE, 3000,
                      y.client.path, bulk);
    }

    auto t = [&](const std::string& n) { return reporter.time_of(n + "/iterations:3/real_time"); };
    // Gives 0 instead of dividing by zero when a yardstick has no time, as when the floor was left
    // out.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const int n = sizes.back();
    // Scales to the size of the yardsticks: 90 ms at 300 rows covers 900 objects and becomes 300
    // ms for 3,000. At 1,000 rows the factor is 1.
    const double walk = t("BM_walk_torbin/rows:" + std::to_string(n)) * 3000 / (3.0 * n),
                 bulk = t("BM_bulkwalk_torbin/rows:" + std::to_string(n)) * 3000 / (3.0 * n);
    std::printf("\nTorbin at %d rows, scaled to 3,000 objects, against the yardsticks on 3,000 objects:\n", n);
    std::printf("snmpwalk:     Torbin / AgentX subagent of snmpd %.2fx (target at most 1.0x); / in-process floor %.2fx\n",
                ratio(walk, t("BM_walk_agentx")), ratio(walk, t("BM_walk_floor")));
    std::printf("snmpbulkwalk: Torbin / AgentX subagent of snmpd %.2fx (target at most 1.0x); / in-process floor %.2fx\n",
                ratio(bulk, t("BM_bulkwalk_agentx")), ratio(bulk, t("BM_bulkwalk_floor")));
    // The split works by subtraction. With 100 us per object for Torbin, 60 for the DPI subagent
    // and 20 for the floor, the DPI hop gets 40 and Torbin with Kavel the remaining 40.
    const double engine = t("BM_walk_dpisub") * 1e3 / 3000, floor = t("BM_walk_floor") * 1e3 / 3000;   // times in ms
    std::printf("per object of a walk: %.1f us in all; engine and tools %.1f us (floor), DPI hop %.1f us "
                "(DPI subagent - floor), Torbin and Kavel %.1f us (the rest)\n",
                per_object[n], floor, engine - floor, per_object[n] - engine);
    // Compares the last size with the first, so a ratio near 1 means the cost per object does not
    // grow with the table. With a single size it compares that size with itself.
    std::printf("cost per object, walk: %.1f us at %d rows, %.1f us at %d rows: %.2fx (target at most 1.2x)\n",
                per_object[sizes.front()], sizes.front(), per_object[n], n, ratio(per_object[n], per_object[sizes.front()]));
    const long stock = rss_kib(y.stock.pid);
    std::printf("resident memory (at %d rows): Kavel + Torbin + dpiagent %ld KiB, stock snmpd %ld KiB: %.2fx (target at most 1.5x)\n",
                n, stack_rss, stock, ratio(static_cast<double>(stack_rss), static_cast<double>(stock)));
    return 0;
}
