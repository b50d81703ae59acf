// Attribute gets through Lumora against a D-Bus method call, an instrumented get
// against a stored one, and the keyed reads of tables of 1,000, 10,000 and 50,000
// rows (benchmark arguments) against the scalar get.
//
//   BM_GetStored        CMD_GET_ATTRIBUTE of a stored 100-byte DisplayString
//                       through lumora_command: Kavel's channel, one worker step
//                       (claim, keys, access, value record), the completion.
//   BM_GetInstrumented  the same for a value the example instrumentation library
//                       serves (uptime from /proc): steps 0 to 4, the library
//                       call, the answer, step 0 again, the completion.
//   BM_DBusEcho         the yardstick: an sd-bus method call with a 100-byte
//                       string argument answered with a 100-byte string, through
//                       a private dbus-daemon the benchmark starts.
//   BM_GetKeyed/N       CMD_GET_ATTRIBUTE of a string in the row of an N-row table
//                       whose key is given (one integer key, drawn at random over
//                       the whole table): the same command and round trip as
//                       BM_GetStored, plus the row search. Target: at most 1.2x
//                       BM_GetStored.
//   BM_RowsWalk/N       CMD_GET_FIRST_ROW, then CMD_GET_NEXT_ROW with the keys of
//                       the row before, to the end of the N-row table: one
//                       iteration is the whole walk. Targets: the time per row
//                       grows at most 1.2x from 1,000 to 50,000 rows, and is at
//                       most 1.5x a keyed get.
//
// The benchmark starts its own Kavel (in a private network namespace when the
// system allows one, so that its names are apart from any other Kavel) and
// dbus-daemon on temporary directories, prints the ratios, and the resident
// memory of Kavel against the size of its database file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "bench/lumora_bench_client.h"
#include "bench/kavel_bench_host.h"
#include "platform/bytes.h"
#include "bench/bench_peer.h"
#include "bench/bench_ratio.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "protocol/call.h"
#include "protocol/block.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kText(100, 'x');

// ---- Lumora ----

bool call(Block& b) { return lumora_bench_call(b, std::chrono::seconds(10)); }

std::uint32_t g_handle = 0;

void get_loop(benchmark::State& state, std::uint32_t group, std::uint32_t attribute, std::uint32_t type) {
    Block b(CMD_GET_ATTRIBUTE, 84, 512, g_handle);
    for (auto _ : state) {
        b.put(64, 1);
        b.put(CB_REQUEST_COUNT, 1);
        b.put(68, group);
        b.put(80, attribute);
        b.put(CB_STATUS, 0);
        b.put(CB_CONFIRM_COUNT, 0);
        if (!call(b) || b.get(CB_STATUS) != SL_OK || b.get(84 + 8) != type) {
            state.SkipWithError("the get did not complete");
            break;
        }
    }
}
void BM_GetStored(benchmark::State& state) { get_loop(state, 3, 1, 8); }
void BM_GetInstrumented(benchmark::State& state) { get_loop(state, 2, 1, 1); }
BENCHMARK(BM_GetStored)->UseRealTime();
BENCHMARK(BM_GetInstrumented)->UseRealTime();

// ---- tables ----

constexpr std::uint32_t kSizes[] = {1000, 10000, 50000};
constexpr std::uint32_t kTableGroup = 2;
std::uint32_t comp_of(std::uint32_t rows) { return rows == 1000 ? 2 : rows == 10000 ? 3 : 4; }
std::uint32_t key_of(std::uint32_t row) { return 7 * row + 3; }

// A component with a keyed table: the integer key 7 * row + 3, a label, a size.
std::string table_mif(std::uint32_t rows) {
    std::string m =
        "Start Component\n  Name = \"Rows " + std::to_string(rows) + "\"\n"
        "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|001\"\n    Id = 1\n"
        "    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n      Type = String(8)\n"
        "      Value = \"ZEL\"\n    End Attribute\n  End Group\n"
        "  Start Group\n    Name = \"Entry\"\n    Class = \"ZEL|Entry|1\"\n    Key = 1\n"
        "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
        "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Type = String(32)\n      Value = \"\"\n    End Attribute\n"
        "    Start Attribute\n      Name = \"Size\"\n      Id = 3\n      Type = Counter64\n      Value = 0\n    End Attribute\n"
        "  End Group\n  Start Table\n    Name = \"Entries\"\n    Class = \"ZEL|Entry|1\"\n    Id = 2\n";
    for (std::uint32_t r = 1; r <= rows; ++r)
        m += "    { " + std::to_string(key_of(r)) + ", \"row " + std::to_string(r) + "\", " + std::to_string(r * 4096ull) + " }\n";
    return m + "  End Table\nEnd Component\n";
}

// Random rows over 1..n (no hot set).
struct RandomRows {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::uint32_t next(std::uint32_t n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((x >> 33) % n) + 1;
    }
};

void BM_GetKeyed(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    Block b(CMD_GET_ATTRIBUTE, 100, 512, g_handle);
    RandomRows rnd;
    for (auto _ : state) {
        const std::uint32_t row = rnd.next(rows);
        b.put(64, comp_of(rows));
        b.put(CB_REQUEST_COUNT, 1);
        b.put(68, kTableGroup);
        b.put(72, 1);    // one key
        b.put(76, 84);   // the key list
        b.put(80, 2);    // the label
        b.put(84, 1);    // key attribute 1, Integer, its value at 96
        b.put(88, 5);
        b.put(92, 96);
        b.put(96, key_of(row));
        b.put(CB_STATUS, 0);
        b.put(CB_CONFIRM_COUNT, 0);
        if (!call(b) || b.get(CB_STATUS) != SL_OK || b.get(100 + 8) != 8) {
            state.SkipWithError("the keyed get did not complete");
            break;
        }
    }
}
BENCHMARK(BM_GetKeyed)->Arg(1000)->Arg(10000)->Arg(50000)->UseRealTime();

void BM_RowsWalk(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    constexpr std::uint32_t kCmd = 100;
    Block b(CMD_GET_FIRST_ROW, kCmd, 4096, g_handle);
    for (auto _ : state) {
        std::uint32_t seen = 0, key = 0;
        for (bool first = true;; first = false) {
            b.put(CB_COMMAND, first ? CMD_GET_FIRST_ROW : CMD_GET_NEXT_ROW);
            b.put(64, comp_of(rows));
            b.put(68, kTableGroup);
            b.put(72, first ? 0 : 1);
            b.put(76, first ? 0 : 84);
            b.put(80, 0);  // the service's cursor over the attributes
            b.put(84, 1);
            b.put(88, 5);
            b.put(92, 96);
            b.put(96, key);
            b.put(CB_STATUS, 0);
            b.put(CB_CONFIRM_COUNT, 0);
            if (!call(b)) break;
            const std::uint32_t st = b.get(CB_STATUS);
            if (st == SL_NO_MORE && !first) break;
            if (st != SL_OK) break;
            // The row's key from its record: the first key entry names its value.
            const std::uint32_t array = b.get(kCmd + 8), value_at = b.get(kCmd + array + 8);
            key = b.get(kCmd + value_at);
            ++seen;
        }
        if (seen != rows) {
            state.SkipWithError("the walk did not visit every row once");
            break;
        }
    }
    state.counters["rows"] = rows;
}
BENCHMARK(BM_RowsWalk)->Arg(1000)->Arg(10000)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- D-Bus ----

constexpr const char* BUS_NAME = "org.zel.ValuesBench";
constexpr const char* BUS_PATH = "/org/zel/ValuesBench";

int echo(sd_bus_message* m, void*, sd_bus_error*) {
    const char* s = nullptr;
    if (sd_bus_message_read(m, "s", &s) < 0) return -EINVAL;
    return sd_bus_reply_method_return(m, "s", kText.c_str());
}
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

sd_bus* bus_connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

[[noreturn]] void echo_server(const std::string& address, int ready_fd) {
    sd_bus* bus = bus_connect(address);
    sd_bus_slot* slot = nullptr;
    if (!bus || sd_bus_add_object_vtable(bus, &slot, BUS_PATH, BUS_NAME, kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, BUS_NAME, 0) < 0)
        _exit(1);
    (void)!write(ready_fd, "r", 1);
    close(ready_fd);
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) _exit(0);  // the daemon went away
        if (r > 0) continue;
        if (sd_bus_wait(bus, 60ull * 1000 * 1000) < 0) _exit(0);
    }
}

std::string g_bus_address;

void BM_DBusEcho(benchmark::State& state) {
    sd_bus* bus = bus_connect(g_bus_address);
    if (!bus) {
        state.SkipWithError("cannot connect to the private bus");
        return;
    }
    for (auto _ : state) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const char* s = nullptr;
        if (sd_bus_call_method(bus, BUS_NAME, BUS_PATH, BUS_NAME, "Echo", &err, &reply, "s", kText.c_str()) < 0 ||
            sd_bus_message_read(reply, "s", &s) < 0 || std::strlen(s) != kText.size()) {
            state.SkipWithError("the D-Bus call failed");
            sd_bus_error_free(&err);
            sd_bus_message_unref(reply);
            break;
        }
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_DBusEcho)->UseRealTime();

// ---- processes ----


void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The benchmark's own component: an instrumented counter (group 2, as the
// example library numbers it) and a stored 100-byte string (group 3).
std::string bench_mif() {
    return "Start Component\n  Name = \"Values Bench\"\n"
           "  Start Path\n    Name = \"sysinfo\"\n    Win32 = \"" SYSINFO_LIBRARY "\"\n  End Path\n"
           "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|001\"\n    Id = 1\n"
           "    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n      Type = String(8)\n"
           "      Value = \"ZEL\"\n    End Attribute\n  End Group\n"
           "  Start Group\n    Name = \"Stored\"\n    Class = \"ZEL|Stored|001\"\n    Id = 3\n"
           "    Start Attribute\n      Name = \"Text\"\n      Id = 1\n      Type = String(100)\n"
           "      Value = \"" + kText + "\"\n    End Attribute\n  End Group\n"
           "  Start Group\n    Name = \"System Load\"\n    Class = \"ZEL|SystemLoad|001\"\n    Id = 2\n"
           "    Start Attribute\n      Name = \"Uptime\"\n      Id = 1\n      Type = Counter\n"
           "      Value = *\"sysinfo\"\n    End Attribute\n  End Group\n"
           "End Component\n";
}

// Registers, waiting out the service's start-up scan (it compiles 61,000 rows).
std::uint32_t register_mgmt() { return lumora_bench_register(1200); }

// Resident and peak memory of a process in KiB, from /proc (0 when unknown).
void memory_of(pid_t pid, long* rss, long* peak) {
    *rss = *peak = 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long v = 0;
    while (in >> key) {
        if (key == "VmRSS:" && in >> v) *rss = v;
        else if (key == "VmHWM:" && in >> v) *peak = v;
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fs::path dir;
    if (!kavel_bench_dir("values-bench", dir)) return 1;
    // Installed in name order at start-up: components 1 (values) and 2 to 4 (tables).
    std::ofstream(dir / "dmi" / "MIFS" / "a_bench.mif") << bench_mif();
    const char* names[] = {"b_rows.mif", "c_rows.mif", "d_rows.mif"};
    for (int i = 0; i < 3; ++i) std::ofstream(dir / "dmi" / "MIFS" / names[i]) << table_mif(kSizes[i]);

    // The private bus and its echo server (forked before any thread starts).
    g_bus_address = "unix:path=" + (dir / "bus").string();
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>" << g_bus_address << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    const pid_t daemon = kavel_bench_spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, {});
    for (int i = 0; i < 200 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        echo_server(g_bus_address, ready[1]);
    }
    close(ready[1]);
    char c;
    const bool bus_ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);

    const std::vector<std::string> env{"DMIPATH=" + (dir / "dmi").string(),
                                       "ZEL_REGISTRY=" + (dir / "registry.reg").string(),
                                       "ZEL_RUNTIME_DIR=" + (dir / "run").string(),
                                       "ZEL_EVENTLOG=" + (dir / "events.log").string()};
    setenv("ZEL_RUNTIME_DIR", (dir / "run").c_str(), 1);
    const pid_t kavel = kavel_bench_spawn({KAVEL_PROGRAM, "DEBUG"}, env);
    for (int i = 0; i < 300 && mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) != OS_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_handle = register_mgmt();

    RatioReporter rep;
    if (!bus_ok) std::fprintf(stderr, "the private D-Bus did not come up: no yardstick\n");
    if (g_handle == 0) std::fprintf(stderr, "could not register with the service\n");
    else benchmark::RunSpecifiedBenchmarks(&rep);
    long rss = 0, peak = 0;
    memory_of(kavel, &rss, &peak);
    std::error_code size_ec;
    const auto file = fs::file_size(dir / "dmi" / "sldb.dmi", size_ec);
    lumora_shutdown();
    end(kavel);
    end(server);
    end(daemon);
    std::error_code ec;
    fs::remove_all(dir, ec);

    auto get = [&](const std::string& n) { return rep.time_of(n + "/real_time"); };
    const double stored = get("BM_GetStored"), instr = get("BM_GetInstrumented"), dbus = get("BM_DBusEcho");
    if (stored > 0 && dbus > 0)
        std::printf("CMD_GET_ATTRIBUTE (stored, through Lumora) / D-Bus method call: %.2fx (%.1f us / %.1f us; "
                    "target at most 0.8x)\n", stored / dbus, stored / 1000, dbus / 1000);
    if (stored > 0 && instr > 0)
        std::printf("instrumented get / stored get: %.2fx (%.1f us / %.1f us; target at most 1.5x)\n", instr / stored,
                    instr / 1000, stored / 1000);
    auto verdict = [](double x, double target) { return x <= target ? "met" : "NOT met"; };
    const double walk1 = get("BM_RowsWalk/1000") * 1e6 / 1000;  // ms per walk -> ns per row
    for (std::uint32_t n : kSizes) {
        const std::string a = "/" + std::to_string(n);
        const double keyed = get("BM_GetKeyed" + a), walk = get("BM_RowsWalk" + a) * 1e6 / n;
        if (keyed > 0 && stored > 0)
            std::printf("keyed get / scalar get, %u rows: %.2fx (%.1f us / %.1f us; target at most 1.2x): %s\n", n,
                        keyed / stored, keyed / 1000, stored / 1000, verdict(keyed / stored, 1.2));
        if (walk > 0 && keyed > 0)
            std::printf("rows walk per row / keyed get, %u rows: %.2fx (%.1f us / %.1f us; target at most 1.5x): %s\n", n,
                        walk / keyed, walk / 1000, keyed / 1000, verdict(walk / keyed, 1.5));
        if (walk > 0 && walk1 > 0 && n != 1000)
            std::printf("rows walk per row, %u / 1,000 rows: %.2fx (target at most 1.2x): %s\n", n, walk / walk1,
                        verdict(walk / walk1, 1.2));
    }
    if (rss > 0)
        std::printf("Kavel resident memory %.1f MiB (peak %.1f MiB) with sldb.dmi of %.1f MiB (%u + %u + %u rows)\n",
                    rss / 1024.0, peak / 1024.0, size_ec ? 0.0 : static_cast<double>(file) / (1 << 20), kSizes[0],
                    kSizes[1], kSizes[2]);
    benchmark::Shutdown();
    return 0;
}
