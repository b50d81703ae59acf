// The service under load: many client processes, each with several commands
// in flight through Lumora (gets and sets of one stored Integer in turn), for a
// fixed time. Target: no failed send, no lost completion, Kavel's descriptors
// and resident memory flat from start to end.
//
//   kavel_load_bench [--seconds S] [--clients N] [--in-flight K] [--no-sync]
//                    (defaults 60 s, 64 clients, 4 commands in flight each)
//
// Every set is acknowledged only once synced (one fdatasync each), which bounds
// the answers per second on most disks; --no-sync runs the service with
// SyncWrites = 0 to show what the channel alone carries.
//
// Yardstick: the same load from one client (K commands in flight, the same
// round trips through the same channel) for a sixth of the time, at least 5 s.
// The ratio of the answers per second of the full load to the yardstick's
// says how the service's throughput holds up with N clients sharing it; on a
// machine with fewer processors than clients it cannot reach N.
//
// Each client is tests/lumora_load_client. The benchmark starts its own Kavel
// (in a private network namespace when the system allows one) on a temporary
// DMI directory and prints failed sends, lost completions, answers per second,
// and Kavel's descriptor count and resident memory before and after the load
// (and the highest seen while it ran).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kavel_bench_host.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "protocol/call.h"

extern char** environ;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

struct Totals {
    long clients = 0, ok = 0, sent = 0, failed = 0, answered = 0, lost = 0, errors = 0, no_service = 0, busy = 0;
    long missing_lines = 0;
    double seconds = 0;
    double answers_per_s() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

long field(const std::string& line, const char* name) {
    const std::string key = std::string(" ") + name + "=";
    const std::size_t at = (" " + line).find(key);
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + key.size() - 1);
}

// Runs `clients` load clients at once for `seconds`; what they report.
Totals run_load(int clients, int in_flight, double seconds) {
    std::vector<FILE*> pipes;
    const std::string cmd = std::string(LOAD_CLIENT_PROGRAM) + " 1 2 1 " + std::to_string(in_flight) + " --seconds " +
                            std::to_string(seconds);
    const auto begin = clock_type::now();
    for (int i = 0; i < clients; ++i) pipes.push_back(popen(cmd.c_str(), "r"));
    Totals t;
    for (FILE* p : pipes) {
        ++t.clients;
        if (!p) {
            ++t.missing_lines;
            continue;
        }
        std::string line;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) line += buf;
        const int st = pclose(p);
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++t.ok;
        if (field(line, "sent") < 0) {
            ++t.missing_lines;
            continue;
        }
        t.sent += field(line, "sent");
        t.failed += field(line, "failed");
        t.answered += field(line, "answered");
        t.lost += field(line, "lost");
        t.errors += field(line, "errors");
        t.no_service += field(line, "no_service");
        t.busy += field(line, "busy");
    }
    t.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    return t;
}

int fd_count(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

void print_totals(const char* what, const Totals& t) {
    std::printf("%s: %ld clients (%ld clean), %.1f s: sent %ld, failed sends %ld, answered %ld, lost completions %ld, "
                "error statuses %ld, no service %ld, busy %ld, unreadable reports %ld; %.0f answers/s\n",
                what, t.clients, t.ok, t.seconds, t.sent, t.failed, t.answered, t.lost, t.errors, t.no_service, t.busy,
                t.missing_lines, t.answers_per_s());
}

int usage() {
    std::fprintf(stderr, "usage: kavel_load_bench [--seconds S] [--clients N] [--in-flight K] [--no-sync]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    int clients = 64, in_flight = 4;
    bool sync = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        }
        if (a == "--no-sync") {
            sync = false;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (a == "--seconds") seconds = std::atof(argv[++i]);
        else if (a == "--clients") clients = std::atoi(argv[++i]);
        else if (a == "--in-flight") in_flight = std::atoi(argv[++i]);
        else return usage();
    }
    if (seconds <= 0 || clients <= 0 || in_flight <= 0) return usage();

    fs::path dir;
    if (!kavel_bench_dir("kavel-load", dir)) return 1;
    // Component 1 at start-up: one stored, writable Integer (group 2, attribute 1).
    fs::copy_file(LOAD_TARGET_MIF, dir / "dmi" / "MIFS" / "load.mif");
    if (!sync)
        std::ofstream(dir / "registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"
                                               "\"SyncWrites\"=dword:00000000\n";
    const std::vector<std::string> env{"DMIPATH=" + (dir / "dmi").string(),
                                       "ZEL_REGISTRY=" + (dir / "registry.reg").string(),
                                       "ZEL_RUNTIME_DIR=" + (dir / "run").string(),
                                       "ZEL_EVENTLOG=" + (dir / "events.log").string()};
    setenv("ZEL_RUNTIME_DIR", (dir / "run").c_str(), 1);
    const pid_t kavel = kavel_bench_spawn({KAVEL_PROGRAM, "DEBUG"}, env, (dir / "kavel.out").string(), "");
    for (int i = 0; i < 300 && mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) != OS_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Warm-up: one client until its commands are answered (the start-up scan is over).
    bool up = false;
    for (int i = 0; i < 60 && !up; ++i) {
        const Totals w = run_load(1, in_flight, 0.5);
        up = w.ok == 1 && w.answered > 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!up) {
        std::fprintf(stderr, "the service did not answer (see %s)\n", (dir / "kavel.out").c_str());
        kill(kavel, SIGTERM);
        waitpid(kavel, nullptr, 0);
        return 1;
    }

    const double yard_seconds = std::max(5.0, seconds / 6);
    const Totals yard = run_load(1, in_flight, yard_seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // the client's record goes
    const int fds_start = fd_count(kavel);
    const long rss_start = rss_kib(kavel);

    // The load, with Kavel's descriptors and memory watched while it runs.
    std::atomic<bool> running{true};
    std::atomic<int> fds_max{fds_start};
    std::atomic<long> rss_max{rss_start};
    std::thread watch([&] {
        while (running.load()) {
            fds_max = std::max(fds_max.load(), fd_count(kavel));
            rss_max = std::max(rss_max.load(), rss_kib(kavel));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const Totals load = run_load(clients, in_flight, seconds);
    running = false;
    watch.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // the clients' records go
    const int fds_end = fd_count(kavel);
    const long rss_end = rss_kib(kavel);

    kill(kavel, SIGTERM);
    waitpid(kavel, nullptr, 0);
    std::string events;
    {
        std::ifstream e(dir / "events.log");
        events.assign(std::istreambuf_iterator<char>(e), {});
    }
    std::error_code ec;
    fs::remove_all(dir, ec);

    std::printf("sets %s\n", sync ? "synced before their answer (SyncWrites 1)" : "not synced (SyncWrites 0)");
    print_totals("yardstick, 1 client", yard);
    print_totals("load", load);
    std::printf("Kavel descriptors: %d at start, %d at end, at most %d while loaded\n", fds_start, fds_end,
                fds_max.load());
    std::printf("Kavel resident memory: %ld KiB at start, %ld KiB at end, at most %ld KiB while loaded\n", rss_start,
                rss_end, rss_max.load());
    const long disconnected = static_cast<long>(std::count_if(
        events.begin(), events.end(), [](char c) { return c == '\n'; }));
    std::printf("event-log lines (a client disconnected for not reading writes one): %ld\n", disconnected);
    if (yard.answers_per_s() > 0)
        std::printf("answers/s, %d clients x %d in flight / 1 client x %d in flight: %.2fx (%.0f / %.0f)\n", clients,
                    in_flight, in_flight, load.answers_per_s() / yard.answers_per_s(), load.answers_per_s(),
                    yard.answers_per_s());
    const bool met = load.failed == 0 && load.lost == 0 && load.errors == 0 && load.no_service == 0 &&
                     load.busy == 0 && load.missing_lines == 0 && fds_end <= fds_start;
    std::printf("target (0 failed sends, 0 lost completions, descriptors flat): %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
