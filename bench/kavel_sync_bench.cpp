// Acknowledged sets per second through Kavel, with 1, 8 and 32 clients at once.
//
//   BM_KavelSet/synced/N    N client processes (each its own Lumora connection and
//                           registration, one set in flight, as N `dmi set` runs
//                           do), each setting its own Integer attribute of one
//                           component again and again: the set is answered only
//                           after its commit (SyncWrites 1: one fdatasync for
//                           every set that came together).
//   BM_KavelSet/unsynced/N  the same with SyncWrites 0 (no fdatasync at all).
//   BM_SqliteFull/N         the yardstick: N threads, each with its own connection
//                           to one SQLite database in WAL mode with
//                           synchronous=FULL, each committing one UPDATE of its own
//                           row per transaction (synced before the caller goes on,
//                           as an acknowledged set is).
//
// One iteration is 100 sets by each client (or thread); the time is the wall
// time until the last of them was answered. A send that the service's full queue
// refuses (Lumora confirms it with LUMORA_STATUS_NO_SERVICE while the service
// runs) is sent again after 1 ms and counted ("resent", per set). Prints sets per second and the time
// per acknowledged set against SQLite's time per commit at the same N. The
// figures depend on the disk under TMPDIR: on a RAM disk a sync costs nothing.
// Kavel runs in a private network namespace when the system allows one;
// KAVEL_SYNC_BENCH_PROGRAM=PATH measures another build of it (an older one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/lumora_bench_client.h"
#include "bench/kavel_bench_host.h"
#include "platform/msgqueue.h"
#include "protocol/block.h"
#include "protocol/call.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kSetsPerRound = 100;
constexpr std::uint32_t kMostClients = 32;
constexpr std::uint32_t kGroup = 2;

// ---- a client process ----


// Sends refused because the service's queue was full (LUMORA_STATUS_NO_SERVICE
// while the service runs), sent again after 1 ms.
std::uint64_t g_resent = 0;

// One command and its confirm. A command that did not go out is confirmed all the
// same (with LUMORA_STATUS_NO_SERVICE): its confirm is waited for before the block
// is used again.
bool call(Block& b, bool resend = false) {
    for (;;) {
        g_confirmed.store(nullptr, std::memory_order_relaxed);
        const int rc = lumora_command(b.bytes.data());
        if (rc == LUMORA_E_BAD_BLOCK || rc == LUMORA_E_THREAD) return false;
        while (g_confirmed.load(std::memory_order_acquire) != b.bytes.data()) g_confirmed.wait(nullptr);
        if (!resend || b.get(CB_STATUS) != LUMORA_STATUS_NO_SERVICE || !lumora_connected()) return true;
        ++g_resent;
        b.put(CB_STATUS, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// `--client N`: registers, then for every 'g' on standard input makes
// kSetsPerRound sets of attribute N and writes 'd' (or 'f' when one failed); ends
// at end of input.
int client_main(std::uint32_t attribute) {
    const std::uint32_t handle = lumora_bench_register(600);
    if (handle == 0) return 1;
    (void)!write(1, "r", 1);
    Block set(CMD_SET_ATTRIBUTE, 92, 0, handle);
    std::uint32_t value = 0;
    char c;
    while (read(0, &c, 1) == 1) {
        bool ok = true;
        for (int i = 0; i < kSetsPerRound && ok; ++i) {
            set.put(64, 1);
            set.put(CB_REQUEST_COUNT, 1);
            set.put(68, kGroup);
            set.put(80, attribute);
            set.put(84, 88);
            set.put(88, ++value);
            set.put(CB_STATUS, 0);
            set.put(CB_CONFIRM_COUNT, 0);
            set.put(CB_CONFIRM_LENGTH, 0);  // older services wrote their scratch length here
            ok = call(set, true) && set.get(CB_STATUS) == SL_OK && set.get(CB_CONFIRM_COUNT) == 1;
        }
        if (!ok) std::fprintf(stderr, "sync bench client %u: set answered %u, %u entries\n", attribute,
                              set.get(CB_STATUS), set.get(CB_CONFIRM_COUNT));
        // 'd' (or 'f') and the sends of the round made again.
        std::uint8_t reply[5] = {static_cast<std::uint8_t>(ok ? 'd' : 'f')};
        zel::put_le32(zel::bytes_mut(reply + 1, 4), 0, static_cast<std::uint32_t>(g_resent));
        g_resent = 0;
        (void)!write(1, reply, sizeof reply);
    }
    lumora_shutdown();
    return 0;
}

// ---- the service and the clients, seen from the benchmark ----

fs::path g_dir;
std::string g_self;

std::string bench_mif() {
    std::string m = "Start Component\n  Name = \"Sync Bench\"\n"
                    "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|001\"\n    Id = 1\n"
                    "    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n      Type = String(8)\n"
                    "      Value = \"ZEL\"\n    End Attribute\n  End Group\n"
                    "  Start Group\n    Name = \"Counters\"\n    Class = \"ZEL|Counters|001\"\n    Id = 2\n";
    for (std::uint32_t a = 1; a <= kMostClients; ++a)
        m += "    Start Attribute\n      Name = \"C" + std::to_string(a) + "\"\n      Id = " + std::to_string(a) +
             "\n      Access = Read-Write\n      Type = Integer\n      Value = 0\n    End Attribute\n";
    return m + "  End Group\nEnd Component\n";
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in_fd, int out_fd) {
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (out_fd < 0) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

pid_t g_kavel = -1;
int g_kavel_sync = -1;

void stop_kavel() {
    if (g_kavel > 0) {
        kill(g_kavel, SIGTERM);
        waitpid(g_kavel, nullptr, 0);
    }
    g_kavel = -1;
    g_kavel_sync = -1;
}

// A Kavel with SyncWrites = `sync` (restarted when the running one differs).
bool ensure_kavel(int sync) {
    if (g_kavel > 0 && g_kavel_sync == sync) return true;
    stop_kavel();
    std::ofstream(g_dir / "registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"
                                             "\"SyncWrites\"=dword:0000000"
                                          << sync << "\n";
    const std::vector<std::string> env{"DMIPATH=" + (g_dir / "dmi").string(),
                                       "ZEL_REGISTRY=" + (g_dir / "registry.reg").string(),
                                       "ZEL_RUNTIME_DIR=" + (g_dir / "run").string(),
                                       "ZEL_EVENTLOG=" + (g_dir / "events.log").string()};
    // KAVEL_SYNC_BENCH_PROGRAM names another build of Kavel to measure (an older one).
    const char* other = std::getenv("KAVEL_SYNC_BENCH_PROGRAM");
    g_kavel = spawn({other && *other ? other : KAVEL_PROGRAM, "DEBUG"}, env, -1, -1);
    for (int i = 0; i < 300 && mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) != OS_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_kavel_sync = sync;
    return g_kavel > 0 && mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == OS_OK;
}

struct Client {
    pid_t pid = -1;
    int to = -1, from = -1;
};

std::vector<Client> start_clients(std::uint32_t n) {
    std::vector<Client> out;
    for (std::uint32_t i = 1; i <= n; ++i) {
        int in[2], back[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) break;
        Client c;
        c.pid = spawn({g_self, "--client", std::to_string(i)}, {}, in[0], back[1]);
        close(in[0]);
        close(back[1]);
        c.to = in[1];
        c.from = back[0];
        out.push_back(c);
    }
    for (Client& c : out) {
        char r = 0;
        if (read(c.from, &r, 1) != 1 || r != 'r') c.pid = -c.pid;  // did not register
    }
    return out;
}

void stop_clients(std::vector<Client>& cs) {
    for (Client& c : cs) close(c.to);
    for (Client& c : cs) {
        if (c.pid > 0 || c.pid < -1) waitpid(c.pid > 0 ? c.pid : -c.pid, nullptr, 0);
        close(c.from);
    }
    cs.clear();
}

void BM_KavelSet(benchmark::State& state, int sync) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    if (!ensure_kavel(sync)) {
        state.SkipWithError("Kavel did not start");
        return;
    }
    std::vector<Client> clients = start_clients(n);
    bool ok = clients.size() == n;
    for (const Client& c : clients) ok = ok && c.pid > 0;
    if (!ok) {
        stop_clients(clients);
        state.SkipWithError("the clients did not register");
        return;
    }
    std::uint64_t resent = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const Client& c : clients) (void)!write(c.to, "g", 1);
        for (const Client& c : clients) {
            std::uint8_t d[5] = {};
            if (read(c.from, d, sizeof d) != sizeof d || d[0] != 'd') ok = false;
            resent += zel::get_le32(zel::bytes_view(d + 1, 4), 0).value_or(0);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("a set was not acknowledged");
            break;
        }
    }
    stop_clients(clients);
    state.SetItemsProcessed(state.iterations() * n * kSetsPerRound);
    // Sends the service's full queue refused (sent again): per set.
    state.counters["resent"] = benchmark::Counter(static_cast<double>(resent) / (state.iterations() * n * kSetsPerRound));
}

// ---- the yardstick ----

void BM_SqliteFull(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const std::string path = (g_dir / "yardstick.db").string();
    std::vector<sqlite3*> conns(n, nullptr);
    bool ok = true;
    for (std::uint32_t i = 0; i < n; ++i) {
        ok = ok && sqlite3_open(path.c_str(), &conns[i]) == SQLITE_OK;
        sqlite3_busy_timeout(conns[i], 60000);
        ok = ok && sqlite3_exec(conns[i], "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ok = ok && sqlite3_exec(conns[0], "CREATE TABLE IF NOT EXISTS c (id INTEGER PRIMARY KEY, v INTEGER);", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (std::uint32_t i = 1; ok && i <= n; ++i)
        ok = sqlite3_exec(conns[0], ("INSERT OR IGNORE INTO c VALUES (" + std::to_string(i) + ", 0);").c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    std::atomic<bool> failed{!ok};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (std::uint32_t i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                sqlite3_stmt* st = nullptr;
                if (sqlite3_prepare_v2(conns[i], "UPDATE c SET v = v + 1 WHERE id = ?;", -1, &st, nullptr) != SQLITE_OK) {
                    failed = true;
                    return;
                }
                for (int k = 0; k < kSetsPerRound; ++k) {
                    sqlite3_bind_int(st, 1, static_cast<int>(i + 1));
                    if (sqlite3_step(st) != SQLITE_DONE) failed = true;
                    sqlite3_reset(st);
                }
                sqlite3_finalize(st);
            });
        for (auto& t : threads) t.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (failed) {
            state.SkipWithError("an UPDATE failed");
            break;
        }
    }
    for (sqlite3* c : conns) sqlite3_close(c);
    state.SetItemsProcessed(state.iterations() * n * kSetsPerRound);
}

// Time per acknowledged set (per commit for the yardstick) of every run.
class SetReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.run_name.function_name + "/" + r.run_name.args;
            if (median || !medians_.count(name)) rate_[name] = it->second.value;
            if (median) medians_[name] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double rate(const std::string& name) const {
        auto it = rate_.find(name);
        return it == rate_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> rate_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0) return client_main(static_cast<std::uint32_t>(std::atoi(argv[2])));
    benchmark::Initialize(&argc, argv);
    g_self = fs::read_symlink("/proc/self/exe").string();
    if (!kavel_bench_dir("kavel-sync-bench", g_dir)) return 1;
    std::ofstream(g_dir / "dmi" / "MIFS" / "sync_bench.mif") << bench_mif();
    setenv("ZEL_RUNTIME_DIR", (g_dir / "run").c_str(), 1);  // the clients find the service's status file

    const int counts[] = {1, 8, 32};
    for (const char* mode : {"synced", "unsynced"}) {
        const int sync = std::strcmp(mode, "synced") == 0;
        auto* b = benchmark::RegisterBenchmark((std::string("BM_KavelSet/") + mode).c_str(),
                                               [sync](benchmark::State& s) { BM_KavelSet(s, sync); });
        for (int n : counts) b->Arg(n);
        b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
    auto* y = benchmark::RegisterBenchmark("BM_SqliteFull", BM_SqliteFull);
    for (int n : counts) y->Arg(n);
    y->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

    SetReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    stop_kavel();

    std::printf("\nAcknowledged sets per second (SQLite: commits per second)\n");
    std::printf("%8s %14s %14s %14s %22s\n", "clients", "Kavel synced", "Kavel no sync", "SQLite FULL", "synced vs SQLite time");
    for (int n : counts) {
        const std::string a = "/" + std::to_string(n);
        const double s = rep.rate("BM_KavelSet/synced" + a), u = rep.rate("BM_KavelSet/unsynced" + a),
                     q = rep.rate("BM_SqliteFull" + a);
        std::printf("%8d %14.0f %14.0f %14.0f %21.2fx\n", n, s, u, q, s > 0 ? q / s : 0.0);
    }
    const double s1 = rep.rate("BM_KavelSet/synced/1"), s32 = rep.rate("BM_KavelSet/synced/32");
    if (s1 > 0) std::printf("synced: 32 clients %.1fx the sets per second of one\n", s32 / s1);
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
