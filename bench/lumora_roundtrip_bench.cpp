// Round trips through Lumora against the bare cross-process request it rests on.
//
//   BM_LumoraListComponent  CMD_LIST_COMPONENT of one component through
//                           lumora_command: a pooled call section posted to the
//                           service's window with its descriptor; the service
//                           maps it, dispatches, runs one worker step and posts
//                           the completion; Lumora's thread copies the answer back
//                           and calls the confirm function, which wakes the caller.
//   BM_LumoraRefused        a block refused at once (for reference: no worker).
//   BM_LumoraStandIn        the same block through Lumora to a stand-in service
//                           that maps the section and answers at once: the
//                           library's own cost over the raw request.
//   BM_RawRequest           the yardstick: a message with one descriptor posted
//                           to a peer process through the platform's queues, and
//                           the peer's answer read back.
//   BM_PingPong             the floor under both: the same message and answer
//                           with no descriptor (Lumora pools its call sections,
//                           so a command passes a descriptor the service has
//                           mapped before, and the floor is what any round trip
//                           between two processes costs here).
//   BM_FourHops             a reference, not a target: the hops a command takes
//                           through the service and Lumora, with the same
//                           primitives and no work at all (a post with one
//                           descriptor to a thread of another process, an
//                           in-process post to a second thread there, a post back
//                           to a receiving thread here, a condition variable to
//                           the caller). What a command costs above it is what
//                           the service and the library add; what it costs above
//                           the yardstick is mostly the two extra wake-ups.
//   BM_LumoraPlaced,        a second figure beside the headline, not instead of
//   BM_RawRequestPlaced     it: the same two with the client process on one CPU
//                           and the serving process (Kavel, or the raw peer) on
//                           another. Unplaced, how much a wake-up costs depends on
//                           whether the woken thread's CPU was idle, and the four
//                           hops of a command meet idle CPUs more often than the
//                           yardstick's two; placed, both pay the same per hop.
//
// The benchmark starts its own Kavel on a temporary DMI directory with the
// example MIF files (so no other Kavel may run), and prints the ratio of the two.
// The machine's load changes from second to second, so the yardstick is run in
// the same rounds as what it measures: each round runs every benchmark of its
// phase once, one after the other, and the ratios are those of the medians over
// the rounds (--rounds=N, default 7). The raw peer runs beside the real
// service, so both figures see the same machine.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumora.h"
#include "platform/bytes.h"
#include "platform/event.h"
#include "bench/bench_peer.h"
#include "platform/msgqueue.h"
#include "platform/section.h"
#include "platform/os_error.h"
#include "protocol/call.h"
#include "kavel/channel/sl_channel.h"
#include "protocol/block.h"


namespace {

// ---- a synchronous call over Lumora ----

// The caller waits the way an application would: asleep on a condition
// variable until the confirm function (on Lumora's thread) names its block.
// No spinning or yielding on either side, so the figure is the channel's.
std::mutex g_confirm_mu;
std::condition_variable g_confirm_cv;
void* g_confirmed = nullptr;

void on_confirm(void* block) {
    {
        std::lock_guard lk(g_confirm_mu);
        g_confirmed = block;
    }
    g_confirm_cv.notify_one();
}

// Sends and waits; false when no confirm came within 10 s.
bool call(Block& b) {
    {
        std::lock_guard lk(g_confirm_mu);
        g_confirmed = nullptr;
    }
    if (lumora_command(b.bytes.data()) != LUMORA_OK) return false;
    std::unique_lock lk(g_confirm_mu);
    return g_confirm_cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_confirmed == b.bytes.data(); });
}

std::uint32_t g_handle = 0;

void BM_LumoraListComponent(benchmark::State& state) {
    Block b(CMD_LIST_COMPONENT, 80, 4076, g_handle);
    for (auto _ : state) {
        b.put(64, 1);
        b.put(CB_STATUS, 0);
        if (!call(b) || b.get(CB_STATUS) != SL_OK) {
            state.SkipWithError("the command did not complete");
            break;
        }
    }
}
BENCHMARK(BM_LumoraListComponent)->UseRealTime();

// A block the service refuses at once (reversed level check): the channel and
// the client event without the worker, to show where the time goes.
void BM_LumoraRefused(benchmark::State& state) {
    Block b(CMD_LIST_COMPONENT, 80, 4076, g_handle);
    b.put(CB_LEVEL_CHECK, 0x31494D44u);
    for (auto _ : state) {
        b.put(CB_STATUS, 0);
        if (!call(b) || b.get(CB_STATUS) != SL_BAD_LEVEL_CHECK) {
            state.SkipWithError("the block was not refused");
            break;
        }
    }
}
BENCHMARK(BM_LumoraRefused)->UseRealTime();

void BM_LumoraStandIn(benchmark::State& state) { BM_LumoraListComponent(state); }
BENCHMARK(BM_LumoraStandIn)->UseRealTime();

// A service that does the least any service must: take the connect, map each
// command's section, write the answer fields and post the completion. Like
// Kavel it sets the client's event for the connect, and for an accepted
// command only when the client did not ask for ends at once only.
[[noreturn]] void stand_in() {
    mq_queue q;
    int win = 0;
    if (mq_open(q) != OS_OK || mq_create_window(q, SL_WINDOW_CLASS, SL_WINDOW_TITLE, win) != OS_OK) _exit(1);
    pid_t pid = 0, tid = 0;
    unique_fd event;
    bool ends_only = false;
    for (;;) {
        mq_message m;
        if (mq_get(q, m, 60000) != 1 || m.message == SLM_DISCONNECT) _exit(0);
        unique_fd fd = m.take_fd(0);
        sec_view v;
        if (!fd || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) continue;
        auto b = v.bytes();
        zel::put_le32(b, CH_CALL_STATUS, 0);
        if (m.message == SLM_CONNECT) {
            pid = m.sender_pid;
            tid = static_cast<pid_t>(*zel::get_le32(b, CH_CLIENT_THREAD));
            ends_only = (*zel::get_le32(b, CH_CONNECT_OPTIONS) & CONNECT_EVENT_ENDS_ONLY) != 0;
            event = m.take_fd(1);
            ev_set(event.get());
        } else if (m.message == SLM_COMMAND) {
            auto block = b.subspan(CALL_HEADER_SIZE);
            const std::uint32_t len = *zel::get_le32(block, CB_LENGTH);
            zel::put_le32(block, CB_STATUS, 0);
            zel::put_le32(block, CB_CONFIRM_COUNT, 1);
            if (*zel::get_le32(block, CB_COMMAND) == CMD_REGISTER_MGMT) zel::put_le32(block.subspan(len), 8, 1);
            zel::put_le32(b, CH_RESPONSE_ROUTINE, *zel::get_le32(block, 64));
            mq_post_thread(pid, tid, SLM_COMMAND, 0, *zel::get_le32(b, CH_CLIENT_HANDLE));
            if (!ends_only) ev_set(event.get());
        }
    }
}

// ---- the yardstick ----

constexpr std::uint32_t MSG_PING = WM_USER + 101;
constexpr std::uint32_t MSG_PONG = WM_USER + 102;

// The placement of the second figure (each a single CPU).
cpu_set_t g_client_cpu, g_service_cpu;

void pin(const cpu_set_t& cpus) { sched_setaffinity(0, sizeof cpus, &cpus); }

// The first two CPUs this process may use; false when it has only one.
bool pick_cpus(int& a, int& b) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
    a = b = -1;
    for (int i = 0; i < CPU_SETSIZE && b < 0; ++i) {
        if (!CPU_ISSET(i, &all)) continue;
        (a < 0 ? a : b) = i;
    }
    if (b < 0) return false;
    CPU_ZERO(&g_client_cpu);
    CPU_SET(a, &g_client_cpu);
    CPU_ZERO(&g_service_cpu);
    CPU_SET(b, &g_service_cpu);
    return true;
}

void raw_request(benchmark::State& state, bool placed, bool with_fd = true) {
    mq_queue q;
    if (mq_open(q) != OS_OK) {
        state.SkipWithError("no queue");
        return;
    }
    // A forked peer keeps the CPUs of the thread that forked it.
    if (placed) pin(g_service_cpu);
    const pid_t peer = ::start_peer(MSG_PING, MSG_PONG, false);
    if (placed) pin(g_client_cpu);
    const int fd = eventfd(0, EFD_CLOEXEC);
    const int fds[1] = {fd};
    for (auto _ : state) {
        mq_message m;
        const int posted = with_fd ? mq_post_thread(peer, peer, MSG_PING, 0, 0, fds)
                                         : mq_post_thread(peer, peer, MSG_PING, 0, 0);
        if (posted != OS_OK || mq_get(q, m, 10000) != 1 ||
            m.message != MSG_PONG) {
            state.SkipWithError("no answer");
            break;
        }
    }
    mq_post_thread(peer, peer, MSG_PING, 1, 0);
    waitpid(peer, nullptr, 0);
    close(fd);
    mq_close(q);
}

void BM_RawRequest(benchmark::State& state) { raw_request(state, false); }
BENCHMARK(BM_RawRequest)->UseRealTime();

void BM_PingPong(benchmark::State& state) { raw_request(state, false, false); }
BENCHMARK(BM_PingPong)->UseRealTime();

void BM_RawRequestPlaced(benchmark::State& state) { raw_request(state, true); }
BENCHMARK(BM_RawRequestPlaced)->UseRealTime();

// ---- the design's hops, with no work ----

constexpr std::uint32_t MSG_HOP = WM_USER + 103;

// Caller -> B (another process) -> C (B's process, in-process post) -> D (a
// receiving thread of this process) -> caller (condition variable): the path of
// a command through the channel thread, the worker, Lumora's thread and the
// confirm. lParam carries D's thread id; wParam 1 ends B and C.
[[noreturn]] void hop_peer(int ready) {
    mq_queue q;
    if (mq_open(q) != OS_OK) _exit(1);
    std::atomic<pid_t> c_tid{0};
    std::thread c([&] {
        mq_queue qc;
        if (mq_open(qc) != OS_OK) _exit(1);
        c_tid = os_thread_id();
        mq_message m;
        while (mq_get(qc, m) > 0) {
            if (m.wparam == 1) return;
            mq_post_thread(static_cast<pid_t>(m.lparam >> 32), static_cast<pid_t>(m.lparam & 0xFFFFFFFFu), MSG_PONG,
                           0, 0);
        }
    });
    while (c_tid.load() == 0) std::this_thread::yield();
    (void)!write(ready, "r", 1);
    mq_message m;
    while (mq_get(q, m) > 0) {
        if (m.message != MSG_HOP) continue;
        m.fds.clear();
        const std::uint64_t to = (static_cast<std::uint64_t>(m.sender_pid) << 32) | (m.lparam & 0xFFFFFFFFu);
        mq_post_thread(os_process_id(), c_tid.load(), MSG_HOP, m.wparam, to);
        if (m.wparam == 1) break;
    }
    c.join();
    _exit(0);
}

void BM_FourHops(benchmark::State& state) {
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    const pid_t peer = fork();
    if (peer == 0) {
        close(ready[0]);
        hop_peer(ready[1]);
    }
    close(ready[1]);
    char r;
    const bool up = read(ready[0], &r, 1) == 1;
    close(ready[0]);

    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    std::atomic<pid_t> d_tid{0};
    std::thread d([&] {
        mq_queue qd;
        if (mq_open(qd) != OS_OK) return;
        d_tid = os_thread_id();
        mq_message m;
        while (mq_get(qd, m) > 0) {
            if (m.message != MSG_PONG) continue;
            if (m.wparam == 1) return;
            {
                std::lock_guard lk(mu);
                arrived = true;
            }
            cv.notify_one();
        }
    });
    while (d_tid.load() == 0) std::this_thread::yield();
    const int fd = eventfd(0, EFD_CLOEXEC);
    const int fds[1] = {fd};
    for (auto _ : state) {
        if (!up || mq_post_thread(peer, peer, MSG_HOP, 0, static_cast<std::uint32_t>(d_tid.load()), fds) != OS_OK) {
            state.SkipWithError("no peer");
            break;
        }
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived; })) {
            state.SkipWithError("no answer");
            break;
        }
        arrived = false;
    }
    mq_post_thread(peer, peer, MSG_HOP, 1, static_cast<std::uint32_t>(d_tid.load()));
    waitpid(peer, nullptr, 0);
    mq_post_thread(os_process_id(), d_tid.load(), MSG_PONG, 1, 0);
    d.join();
    close(fd);
}
BENCHMARK(BM_FourHops)->UseRealTime();

void BM_LumoraPlaced(benchmark::State& state) { BM_LumoraListComponent(state); }
BENCHMARK(BM_LumoraPlaced)->UseRealTime();

// Collects every run's time per benchmark (one per round, or the median of
// each round's repetitions when --benchmark_repetitions asks for them).
class RoundReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> ns, medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) ns[name].push_back(r.GetAdjustedRealTime());
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[name].push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) const {
        const auto& from = medians.count(name) ? medians : ns;
        auto it = from.find(name);
        if (it == from.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    void clear() {
        ns.clear();
        medians.clear();
    }
};

// Runs `names` one after another, `rounds` times.
void run_rounds(RoundReporter& rep, int rounds, std::initializer_list<const char*> names) {
    for (int i = 0; i < rounds; ++i)
        for (const char* n : names) benchmark::RunSpecifiedBenchmarks(&rep, std::string("^") + n + "(/|$)");
}

// ---- the service ----

// Registers, waiting out the service's start-up scan.
std::uint32_t register_mgmt() {
    for (int i = 0; i < 200; ++i) {
        Block reg(CMD_REGISTER_MGMT, 72, 1000, 0);
        reg.put(64, lumora_confirm_token(on_confirm));
        if (call(reg) && reg.get(CB_STATUS) == SL_OK) return *zel::get_le32(reg.bytes, 72 + 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

void wait_for_window() {
    for (int i = 0; i < 300 && mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) != OS_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void wait_for_no_window() {
    for (int i = 0; i < 100 && mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == OS_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
            continue;
        }
        args.push_back(argv[i]);
    }
    int nargs = static_cast<int>(args.size());
    benchmark::Initialize(&nargs, args.data());
    // The window lives in the runtime directory: one of the benchmark's own
    // keeps it apart from any other Kavel (removed at the end). A private
    // network namespace does the same for queues in the abstract namespace.
    const bool private_names = unshare(CLONE_NEWNET) == 0;
    (void)private_names;
    char run_dir[] = "/tmp/zel-roundtrip-run-XXXXXX";
    if (!mkdtemp(run_dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("ZEL_RUNTIME_DIR", run_dir, 1);
    struct remove_at_end {
        std::string dir;
        pid_t owner = getpid();
        ~remove_at_end() {
            std::error_code ec;
            if (getpid() == owner) std::filesystem::remove_all(dir, ec);
        }
    } cleanup{run_dir};
    if (mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == OS_OK) {
        std::fprintf(stderr, "another Kavel is running: stop it first\n");
        return 1;
    }
    RoundReporter rep;

    // First the stand-in (forked while this process has no other thread yet).
    const pid_t standin = fork();
    if (standin == 0) stand_in();
    wait_for_window();
    g_handle = register_mgmt();
    double standin_ns = 0, standin_raw = 0;
    if (g_handle != 0) {
        run_rounds(rep, rounds, {"BM_RawRequest", "BM_LumoraStandIn"});
        standin_ns = rep.median("BM_LumoraStandIn");
        standin_raw = rep.median("BM_RawRequest");
    }
    rep.clear();
    lumora_shutdown();  // tells the stand-in to end
    waitpid(standin, nullptr, 0);
    wait_for_no_window();

    // Then the real service.
    BenchService svc;
    if (!svc.start(KAVEL_PROGRAM, LUMORA_SOURCE_DIR)) {
        std::fprintf(stderr, "cannot start %s\n", KAVEL_PROGRAM);
        return 1;
    }
    wait_for_window();
    g_handle = register_mgmt();
    if (g_handle == 0) {
        std::fprintf(stderr, "could not register with the service\n");
        return 1;
    }
    run_rounds(rep, rounds, {"BM_RawRequest", "BM_PingPong", "BM_LumoraListComponent", "BM_LumoraRefused", "BM_FourHops"});
    lumora_shutdown();

    const double ping = rep.median("BM_PingPong");
    const double raw = rep.median("BM_RawRequest"), kavel = rep.median("BM_LumoraListComponent"),
                 refused = rep.median("BM_LumoraRefused"), hops = rep.median("BM_FourHops");
    rep.clear();
    svc.stop();
    wait_for_no_window();

    // The placed figure: a Kavel started from a thread kept on one CPU stays
    // there with all its threads, and Lumora's thread, started again by the
    // next command, takes the caller's CPU.
    int cpu_a = -1, cpu_b = -1;
    double placed_raw = 0, placed_kavel = 0;
    if (pick_cpus(cpu_a, cpu_b)) {
        BenchService placed;
        pin(g_service_cpu);
        const bool started = placed.start(KAVEL_PROGRAM, LUMORA_SOURCE_DIR);
        pin(g_client_cpu);
        if (started) {
            wait_for_window();
            g_handle = register_mgmt();
            if (g_handle != 0) run_rounds(rep, rounds, {"BM_RawRequestPlaced", "BM_LumoraPlaced"});
            lumora_shutdown();
            placed_raw = rep.median("BM_RawRequestPlaced");
            placed_kavel = rep.median("BM_LumoraPlaced");
        }
    }
    std::printf("\nmedians of %d interleaved rounds\n", rounds);
    if (raw > 0 && kavel > 0)
        std::printf("Lumora CMD_LIST_COMPONENT round trip / raw request with one descriptor: %.2fx "
                    "(%.1f us / %.1f us; target at most 2x)\n",
                    kavel / raw, kavel / 1000, raw / 1000);
    if (ping > 0 && kavel > 0)
        std::printf("Lumora CMD_LIST_COMPONENT round trip / plain ping-pong (no descriptor): %.2fx (%.1f us / %.1f us)\n",
                    kavel / ping, kavel / 1000, ping / 1000);
    if (raw > 0 && hops > 0 && kavel > 0)
        std::printf("Reference: the same four hops with no work / raw request: %.2fx (%.1f us); "
                    "Lumora CMD_LIST_COMPONENT / four hops: %.2fx (what the service and the library add)\n",
                    hops / raw, hops / 1000, kavel / hops);
    if (raw > 0 && refused > 0)
        std::printf("Lumora refused at once (no worker) / raw request: %.2fx (%.1f us)\n", refused / raw,
                    refused / 1000);
    if (standin_raw > 0 && standin_ns > 0)
        std::printf("Lumora to a stand-in that answers at once / raw request: %.2fx (%.1f us / %.1f us): "
                    "the library's share\n",
                    standin_ns / standin_raw, standin_ns / 1000, standin_raw / 1000);
    if (placed_raw > 0 && placed_kavel > 0)
        std::printf("Second figure, placed (client process on CPU %d, serving process on CPU %d, the same for "
                    "both): Lumora CMD_LIST_COMPONENT / raw request: %.2fx (%.1f us / %.1f us)\n",
                    cpu_a, cpu_b, placed_kavel / placed_raw, placed_kavel / 1000, placed_raw / 1000);
    benchmark::Shutdown();
    return 0;
}
