// dpiagent against its yardsticks, on the same 1,000-row x 3-column table
// (3,000 objects under 1.3.6.1.4.1.99999.1), walked with net-snmp's own
// snmpwalk and snmpbulkwalk (-Cr25) over loopback UDP, v2c:
//
//   dpiagent      dpiagent master + dpitestsub over DPI (one var-bind per packet)
//   agentx        snmpd (master agentx) + agent_table_agent, an AgentX subagent on
//                 net-snmp's subagent library with a handler over the same sorted map
//   floor         agent_table_agent as master: the table in the SNMP process itself
//
// Also the resident memory of dpiagent (serving the table) against a stock snmpd
// started with a minimal configuration. Every process is started here, on free
// loopback ports, and stopped at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "agent/tests/agent_harness.h"
#include "bench/bench_ratio.h"

using namespace agenttest;

namespace {

const std::string TABLE = "1.3.6.1.4.1.99999.1";
constexpr int OBJECTS = 3000;

struct world {
    temp_dir client;        // the tools' own (empty) configuration directory
    agent dpi;
    process dpisub;
    temp_dir x;             // snmpd + AgentX table subagent
    process snmpd, table;
    int agentx_port = 0;
    temp_dir f;             // the floor
    process floor;
    int floor_port = 0;
    temp_dir s;             // a stock snmpd for the memory figure
    process stock;
    int stock_port = 0;
};

world* g = nullptr;

run_result walk(const std::string& tool, int port, const std::string& dir) {
    return snmp_walk(tool, port, TABLE, dir, 5, 120);
}

bool start_snmpd(process& p, const temp_dir& d, int port, const std::string& conf) {
    d.write("snmpd.conf", conf + "dontLogTCPWrappersConnects yes\n");
    return p.start({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", d.file("snmpd.conf"), "-p", d.file("snmpd.pid"),
                    "-I", "-smux", "udp:127.0.0.1:" + std::to_string(port)},
                   {"SNMP_PERSISTENT_DIR=" + d.file("state"), "MIBS=", "MIBDIRS=" + d.path}, d.file("snmpd.log")) &&
           wait_for_text(d.file("snmpd.log"), "NET-SNMP version");
}

// Waits until a walk of the table through `port` sees all of it.
bool serves(int port, const std::string& dir) {
    for (int i = 0; i < 100; ++i) {
        if (walk_objects(walk("snmpbulkwalk", port, dir).out) == OBJECTS) return true;
        usleep(100000);
    }
    return false;
}

bool start_world() {
    g = new world;
    if (!g->dpi.start("rocommunity public 127.0.0.1\n", {"-d", "0"}) ||
        !g->dpi.subagent(g->dpisub, {"--rows", "1000", "--table-only", "--quiet", "--subtree", TABLE + "."}, "dpisub") ||
        !serves(g->dpi.snmp_port, g->client.path))
        return std::fprintf(stderr, "dpiagent did not start: %s\n", g->dpi.log().c_str()), false;

    g->agentx_port = free_port();
    const std::string sock = g->x.file("agentx.sock");
    if (!start_snmpd(g->snmpd, g->x, g->agentx_port,
                     "master agentx\nagentXSocket " + sock + "\nrocommunity public 127.0.0.1\n") ||
        !g->table.start({bin("agent_table_agent"), "--agentx", sock, g->x.path}, {}, g->x.file("table.log")) ||
        !serves(g->agentx_port, g->client.path))
        return std::fprintf(stderr, "the AgentX yardstick did not start\n"), false;

    g->floor_port = free_port();
    if (!g->floor.start({bin("agent_table_agent"), "--master", std::to_string(g->floor_port), g->f.path}, {},
                        g->f.file("floor.log")) ||
        !serves(g->floor_port, g->client.path))
        return std::fprintf(stderr, "the in-process floor did not start\n"), false;

    g->stock_port = free_port();
    if (!start_snmpd(g->stock, g->s, g->stock_port, "rocommunity public 127.0.0.1\n"))
        return std::fprintf(stderr, "the stock snmpd did not start\n"), false;
    walk("snmpwalk", g->stock_port, g->client.path);   // a request served, as dpiagent has
    return true;
}

void run_walk(benchmark::State& state, int port, const std::string& dir, bool bulk) {
    for (auto _ : state) {
        const run_result r = walk(bulk ? "snmpbulkwalk" : "snmpwalk", port, dir);
        if (walk_objects(r.out) != OBJECTS) state.SkipWithError("incomplete walk");
    }
    state.counters["us/object"] = benchmark::Counter(OBJECTS, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}

void BM_walk_dpiagent(benchmark::State& s) { run_walk(s, g->dpi.snmp_port, g->client.path, false); }
void BM_walk_agentx(benchmark::State& s) { run_walk(s, g->agentx_port, g->client.path, false); }
void BM_walk_floor(benchmark::State& s) { run_walk(s, g->floor_port, g->client.path, false); }
void BM_bulkwalk_dpiagent(benchmark::State& s) { run_walk(s, g->dpi.snmp_port, g->client.path, true); }
void BM_bulkwalk_agentx(benchmark::State& s) { run_walk(s, g->agentx_port, g->client.path, true); }
void BM_bulkwalk_floor(benchmark::State& s) { run_walk(s, g->floor_port, g->client.path, true); }

BENCHMARK(BM_walk_dpiagent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_walk_agentx)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_walk_floor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_bulkwalk_dpiagent)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_bulkwalk_agentx)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_bulkwalk_floor)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    setenv("ZEL_BIN_DIR", AGENT_BENCH_BIN_DIR, 0);
    benchmark::Initialize(&argc, argv);
    if (!start_world()) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&](const char* a, const char* b) {
        const double x = reporter.time_of(a), y = reporter.time_of(b);
        return y > 0 ? x / y : 0.0;
    };
    std::printf("\nsnmpwalk:     dpiagent / AgentX subagent of snmpd  %.2fx (target at most 0.9x); "
                "dpiagent / in-process floor %.2fx\n",
                ratio("BM_walk_dpiagent/iterations:5/real_time", "BM_walk_agentx/iterations:5/real_time"),
                ratio("BM_walk_dpiagent/iterations:5/real_time", "BM_walk_floor/iterations:5/real_time"));
    std::printf("snmpbulkwalk: dpiagent / AgentX subagent of snmpd  %.2fx (target at most 1.0x); "
                "dpiagent / in-process floor %.2fx\n",
                ratio("BM_bulkwalk_dpiagent/iterations:10/real_time", "BM_bulkwalk_agentx/iterations:10/real_time"),
                ratio("BM_bulkwalk_dpiagent/iterations:10/real_time", "BM_bulkwalk_floor/iterations:10/real_time"));
    const long mine = rss_kib(g->dpi.proc.pid), stock = rss_kib(g->stock.pid);
    std::printf("resident memory: dpiagent %ld KiB, stock snmpd (minimal configuration) %ld KiB: %.2fx\n", mine,
                stock, stock > 0 ? static_cast<double>(mine) / stock : 0.0);
    g->dpisub.stop();
    g->dpi.proc.stop();
    g->table.stop();
    g->snmpd.stop();
    g->floor.stop();
    g->stock.stop();
    delete g;
    return 0;
}
