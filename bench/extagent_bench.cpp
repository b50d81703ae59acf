// Two comparisons in one run.
//
// DPI GET round trips over the shared-memory transport against the same over
// loopback TCP (the yardstick; target: at most 1.0x). One agent process serves both
// (a framed TCP listener and public queue 1, in the one wait on handle 0); it
// answers every GET with a RESPONSE carrying one INTEGER. The client makes the GET,
// sends it, awaits and parses the answer, the same work on both transports.
//
// snmpwalk of the example extension agent's subtree (uptime, the load table,
// memory, the threshold: 13 objects) through dpiagent and extagent, against the same
// extension agent served by an AgentX subagent of snmpd (ext_agentx_host); the walk
// through extagent -shm and dpiagent -shm is shown beside it. Built when dpiagent is.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_ratio.h"
#ifdef EXTAGENT_BENCH_WALK
#include "agent/tests/agent_harness.h"
#include "extagent/snmp_ext_api.h"
#include "platform/registry.h"
#endif
#include "dpi/snmp_dpi.h"
#include "transport/comm/snmp_comm.h"
#include "transport/comm/snmp_comm_list.h"

namespace {

// Forks an agent that answers DPI GETs over TCP and shared memory, times the same round trip on
// both and, when built with the walks, times snmpwalk against three running agent setups. start()
// leaves the connected handles in globals that the benchmarks use, and start_walks() fills w with
// the processes to walk. main runs start() first, since start_walks() derives its queue namespace
// from the one set there. After the run main looks the times up by benchmark name, prints the
// ratios, ends the walk processes and calls stop().
constexpr int kQueue = 1;

// pid stays -1 until the fork, and stop() signals only a positive pid: kill() with -1 would reach
// every process the user may signal.
struct peer {
    pid_t pid = -1;
    std::uint16_t port = 0;
} g_peer;
// g_shm_queue is this process's own queue and g_shm its connection to the peer's; stop() closes
// both.
snmp_comm_handle g_tcp = SNMP_COMM_NO_HANDLE, g_shm = SNMP_COMM_NO_HANDLE, g_shm_queue = SNMP_COMM_NO_HANDLE;

// The agent: answers each GET on either transport.
[[noreturn]] void serve(int ready_fd) {
    init_snmp_comm(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_SHM);
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.local_host = "127.0.0.1";
    // Both ends must agree on framing; start() sets the same flag for its connection.
    a.flags |= SNMP_COMM_FLAG_FRAMED;
    snmp_comm_handle l = SNMP_COMM_NO_HANDLE, q = SNMP_COMM_NO_HANDLE;
    // _exit keeps the forked child from running the exit handlers and flushing the stdio buffers
    // it inherited. The codes 2, 3 and 4 tell which step failed.
    if (create_snmp_communication_handle(&a, &l) != 0) _exit(2);
    snmp_comm_addr s;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &s);
    s.local_queue_index = kQueue;
    if (create_snmp_communication_handle(&s, &q) != 0) _exit(3);
    // No port was asked for, so the actual one is read back from the handle. Writing it also
    // serves as the ready signal, which is why the queue is created before this point.
    const std::uint16_t port = ntohs(get_snmp_comm_addr_elem(l)->addr.local_port);
    if (write(ready_fd, &port, sizeof port) != sizeof port) _exit(4);
    for (;;) {
        // The await overwrites all three with the handle that had the event, the data and its
        // length, so each pass starts them afresh.
        snmp_comm_handle h = SNMP_COMM_ANY_IP_HANDLE;
        unsigned char* p = nullptr;
        int n = 0;
        const int rc = await_snmp_communication_data(&h, -1, &p, &n);
        if (rc == SNMP_COMM_EVENT_CLOSED) {
            close_snmp_communication_handle(h);
            continue;
        }
        if (rc != SNMP_COMM_EVENT_DATA) continue;
        dpi_packet* req = parseDPI_packet(p, static_cast<std::size_t>(n));
        // A packet that does not parse gets no answer, and the loop goes on.
        if (!req) continue;
        const std::uint32_t v = 42;
        // The answer repeats the group and instance asked for. req must live until the response is
        // built, since both calls read from it.
        dpi_varbind* vb = mkDPIset_packet(nullptr, req->data.names->group_id, req->data.names->instance_id,
                                          DPI_TYPE_INTEGER32, 4, &v);
        const unsigned char* r = mkDPIresponse_packet(req, 0, 0, vb);
        freeDPI_packet(req);
        // h is the handle the request came in on, so the answer takes the same transport back.
        if (r) send_snmp_communication_data(h, r, static_cast<int>(DPI_PACKET_LEN(r)));
    }
}

bool start() {
    char ns[64];
    std::snprintf(ns, sizeof ns, "zb%d", static_cast<int>(getpid()));
    // Set before the fork so that parent and child share it. Process 1234 gets "zb1234", which
    // keeps parallel runs apart.
    setenv("ZEL_SHM_NAMESPACE", ns, 1);   // a queue 1 of our own
    int fds[2];
    if (pipe(fds) != 0) return false;
    // The fork comes before init_snmp_comm, so each process sets up its own transport state.
    g_peer.pid = fork();
    if (g_peer.pid == 0) serve(fds[1]);
    // With the parent's write end closed, a child that exits early makes the read return 0, and
    // start() fails instead of hanging.
    close(fds[1]);
    if (read(fds[0], &g_peer.port, sizeof g_peer.port) != sizeof g_peer.port) return false;
    close(fds[0]);
    init_snmp_comm(SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_SHM);
    snmp_comm_addr a;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_TCP, &a);
    a.remote_host = "127.0.0.1";
    a.remote_port = g_peer.port;
    a.flags |= SNMP_COMM_FLAG_FRAMED;
    if (connect_snmp_communication_handle(&a, &g_tcp) != 0) return false;
    snmp_comm_addr s;
    init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &s);
    s.remote_queue_index = kQueue;
    if (create_snmp_communication_handle(&s, &g_shm_queue) != 0) return false;
    // The connect takes the queue's handle in through g_shm, while the TCP connect above starts
    // from no handle; g_shm_queue keeps the first value for stop().
    g_shm = g_shm_queue;
    return connect_snmp_communication_handle(&s, &g_shm) == 0;
}

void stop() {
    close_snmp_communication_handle(g_tcp);
    close_snmp_communication_handle(g_shm);
    close_snmp_communication_handle(g_shm_queue);
    if (g_peer.pid > 0) {
        kill(g_peer.pid, SIGTERM);
        // Reaping the peer before the sweep ensures that it can no longer create files there.
        waitpid(g_peer.pid, nullptr, 0);
    }
    // The peer was killed: what it left under our namespace goes now.
    const std::string ns = getenv("ZEL_SHM_NAMESPACE");
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // Both tests are "starts with". For "zb1234" they match "zb1234." and "zb1234w.", the
            // latter being the -shm walk's namespace; the dot keeps "zb12345." of another run out.
            if (n.rfind(ns + ".", 0) == 0 || n.rfind(ns + "w.", 0) == 0) unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
}

void round_trips(benchmark::State& state, snmp_comm_handle h) {
    unsigned char buf[4096];
    for (auto _ : state) {
        const unsigned char* get = mkDPIget_packet("public", "1.3.6.1.4.1.38451.6.20.", "5.0");
        if (send_snmp_communication_data(h, get, static_cast<int>(DPI_PACKET_LEN(get))) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        // The await writes to the handle it is given, so it gets a copy. n goes in as the buffer's
        // size and comes back as the data's length.
        snmp_comm_handle w = h;
        unsigned char* p = buf;
        int n = sizeof buf;
        if (await_snmp_communication_data(&w, 10, &p, &n) != SNMP_COMM_EVENT_DATA) {
            state.SkipWithError("no answer");
            break;
        }
        dpi_packet* r = parseDPI_packet(p, static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(r);
        freeDPI_packet(r);
    }
}

void BM_dpi_get_tcp(benchmark::State& s) { round_trips(s, g_tcp); }
void BM_dpi_get_shm(benchmark::State& s) { round_trips(s, g_shm); }
// Much of a round trip is spent waiting for another process, which this one's CPU time would miss.
// The options also become part of the name that main looks up.
BENCHMARK(BM_dpi_get_tcp)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_dpi_get_shm)->MinTime(1.0)->UseRealTime();

#ifdef EXTAGENT_BENCH_WALK
using namespace agenttest;

constexpr const char* HOSTINFO = "1.3.6.1.4.1.38451.6.20";
// serves() and run_walk() want exactly this count, so an extension agent with more or fewer
// objects fails both.
constexpr int OBJECTS = 13;

// Members are destroyed in reverse order, so each directory outlives the processes declared after
// it that use it, and host goes before its master snmpd.
struct walk_world {
    temp_dir dir;
    agent dpi;
    process ext;
    agent dpi_shm;   // a second dpiagent, its extagent on shared memory
    process ext_shm;
    temp_dir x;
    process snmpd, host;
    int agentx_port = 0;
};
walk_world* w = nullptr;

run_result walk(int port) {
    // -On prints the numeric names that lines_of() counts. With -r 0 a lost packet yields an
    // incomplete walk rather than a retry hidden in the time.
    return run_tool({"/usr/bin/snmpwalk", "-On", "-v2c", "-c", "public", "-t", "5", "-r", "0",
                     "udp:127.0.0.1:" + std::to_string(port), HOSTINFO},
                    w->dir.path, 60);
}

// Var-bind lines of a walk's output (with -On each starts with the numeric name).
int lines_of(const std::string& s) {
    // The closing dot makes the match end at a whole id: "….6.20.1" counts, "….6.200.1" does not.
    const std::string name = std::string(".") + HOSTINFO + ".";
    int n = 0;
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t end = s.find('\n', at);
        n += s.compare(at, name.size(), name) == 0;
        // A last line without a newline moves at to the end, which stops the loop.
        at = end == std::string::npos ? s.size() : end + 1;
    }
    return n;
}

bool serves(int port) {
    for (int i = 0; i < 100; ++i) {
        if (lines_of(walk(port).out) == OBJECTS) return true;
        // With 100 tries and a pause of 0.1 s after each, giving up takes at least 10 seconds plus
        // the walks themselves.
        usleep(100000);
    }
    return false;
}

bool start_walks() {
    w = new walk_world;
    // The 0 lets a ZEL_BIN_DIR from the caller's environment win; the registry below is always
    // replaced by the temporary one, before anything is written to it.
    setenv("ZEL_BIN_DIR", EXTAGENT_BENCH_BIN_DIR, 0);
    setenv("ZEL_REGISTRY", w->dir.file("registry.reg").c_str(), 1);
    // The lookup has two steps: this value names a key, and that key's Pathname holds the library
    // to load.
    reg_set_string(EXT_AGENTS_KEY, "1", "SOFTWARE\\ZEL\\HostInfo");
    reg_set_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZEL\\HostInfo", "Pathname", EXTAGENT_BENCH_HOSTINFO);
    // The order matters: extagent is told dpiagent's port, and the walk succeeds only once both
    // are up.
    if (!w->dpi.start("rocommunity public 127.0.0.1\n", {"-d", "0"}) ||
        !w->ext.start({bin("extagent"), "-h", "127.0.0.1"}, {"SNMP_PORT=" + std::to_string(w->dpi.snmp_port)},
                      w->dir.file("extagent.log")) ||
        !serves(w->dpi.snmp_port))
        return std::fprintf(stderr, "dpiagent and extagent did not start: %s\n", w->dpi.log().c_str()), false;
    // Its queue 1 lives in a namespace of its own, beside the round-trip peer's.
    const std::string peer_ns = getenv("ZEL_SHM_NAMESPACE");
    setenv("ZEL_SHM_NAMESPACE", (peer_ns + "w").c_str(), 1);
    const bool shm_ok = w->dpi_shm.start("rocommunity public 127.0.0.1\n", {"-d", "0", "-shm"}) &&
                        w->ext_shm.start({bin("extagent"), "-shm"}, {}, w->dir.file("extagent-shm.log"));
    // Restored before the result is tested, because stop() reads this variable on the failure path
    // too.
    setenv("ZEL_SHM_NAMESPACE", peer_ns.c_str(), 1);
    if (!shm_ok || !serves(w->dpi_shm.snmp_port))
        return std::fprintf(stderr, "dpiagent -shm and extagent -shm did not start: %s\n", w->dpi_shm.log().c_str()),
               false;
    w->agentx_port = free_port();
    const std::string sock = w->x.file("agentx.sock");
    w->x.write("snmpd.conf", "master agentx\nagentXSocket " + sock +
                                 "\nrocommunity public 127.0.0.1\ndontLogTCPWrappersConnects yes\n");
    // snmpd stays in the foreground and logs to its output, where the next step looks for the
    // banner. SMUX is off, and the state directory and MIB settings keep the system's own out of
    // the run.
    if (!w->snmpd.start({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", w->x.file("snmpd.conf"), "-p",
                         w->x.file("snmpd.pid"), "-I", "-smux", "udp:127.0.0.1:" + std::to_string(w->agentx_port)},
                        {"SNMP_PERSISTENT_DIR=" + w->x.file("state"), "MIBS=", "MIBDIRS=" + w->x.path},
                        w->x.file("snmpd.log")) ||
        !wait_for_text(w->x.file("snmpd.log"), "NET-SNMP version") ||
        !w->host.start({bin("ext_agentx_host"), sock, w->x.path, EXTAGENT_BENCH_HOSTINFO}, {}, w->x.file("host.log")) ||
        !serves(w->agentx_port))
        return std::fprintf(stderr, "the AgentX yardstick did not start\n"), false;
    return true;
}

void run_walk(benchmark::State& state, int port) {
    // A walk that breaks off early would look fast, so the lines are counted on every iteration.
    for (auto _ : state)
        if (lines_of(walk(port).out) != OBJECTS) state.SkipWithError("incomplete walk");
}
void BM_walk_extagent(benchmark::State& s) { run_walk(s, w->dpi.snmp_port); }
void BM_walk_extagent_shm(benchmark::State& s) { run_walk(s, w->dpi_shm.snmp_port); }
void BM_walk_agentx(benchmark::State& s) { run_walk(s, w->agentx_port); }
// Each iteration starts an snmpwalk process, and that cost is in all three results alike. The
// fixed count of 20 is also part of the names main looks up.
BENCHMARK(BM_walk_extagent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_walk_extagent_shm)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_walk_agentx)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!start()) {
        std::fprintf(stderr, "the benchmark agent did not start\n");
        stop();
        return 1;
    }
#ifdef EXTAGENT_BENCH_WALK
    if (!start_walks()) {
        stop();
        return 1;
    }
#endif
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double tcp = rep.time_of("BM_dpi_get_tcp/min_time:1.000/real_time");
    const double shm = rep.time_of("BM_dpi_get_shm/min_time:1.000/real_time");
    // A benchmark left out by a filter has no time, and then no ratio is printed. With 5000 ns for
    // shared memory and 10000 ns for TCP the line shows 0.50x, 5.0 us against 10.0 us.
    if (tcp > 0 && shm > 0)
        std::printf("\nDPI GET round trip: shared memory / loopback TCP  %.2fx (target at most 1.0x); "
                    "%.1f us against %.1f us\n",
                    shm / tcp, shm / 1000.0, tcp / 1000.0);
#ifdef EXTAGENT_BENCH_WALK
    const double ext = rep.time_of("BM_walk_extagent/iterations:20/real_time");
    const double ext_shm = rep.time_of("BM_walk_extagent_shm/iterations:20/real_time");
    const double ax = rep.time_of("BM_walk_agentx/iterations:20/real_time");
    if (ext > 0 && ax > 0)   // times in the benchmarks' unit, ms
        std::printf("snmpwalk of the example agent: through extagent and dpiagent / AgentX subagent of snmpd  "
                    "%.2fx (over shared memory %.2fx); %.2f ms (%.2f ms) against %.2f ms\n",
                    ext / ax, ext_shm / ax, ext, ext_shm, ax);
    // SIGTERM first: the programs remove their queues as they end.
    w->ext_shm.stop();
    w->ext.stop();
    w->dpi_shm.proc.stop();
    w->dpi.proc.stop();
    delete w;   // stops whatever is left
#endif
    // Comes after the walk processes have ended, since the sweep also removes files in the -shm
    // walk's namespace.
    stop();
    return 0;
}
