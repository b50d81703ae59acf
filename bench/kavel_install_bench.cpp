// How long another client waits for a get while a large MIF installs, against the
// same gets with no install (the yardstick: the same command, the same stored
// value, the same round trip through Lumora, one at a time).
//
//   yardstick      CMD_GET_ATTRIBUTE of a stored 100-byte string, back to back for
//                  two seconds, with the service idle otherwise
//   install/N      the same gets, back to back, while `dmi install` installs a MIF of
//                  a keyed table of N rows (a separate process): from the install's
//                  start to its answer. N = 40,000 and 120,000 (about 1.1 and 3.3 MB
//                  of MIF text, 7 and 21 MB of database) show how the wait grows with
//                  the size of the install; each is deleted again afterwards (by name).
//   full/400000    a table too large for the file (32 MiB at most): the compile
//                  passes, the commit writes until the file is full and is undone
//   broken/400000  a MIF of 400,000 rows that fails to compile at its end
//
// For each: the number of gets, their median, 99th percentile and longest wait, the
// install's time, and Kavel's resident memory before and after (what a finished
// or failed install leaves). Target: the longest wait during an install at most
// 100 ms; printed as the ratio to the yardstick's longest and median wait.
//
// The benchmark starts its own Kavel (in a private network namespace when the system
// allows one) on a temporary directory; BENCH_ERR=1 leaves Kavel's standard error
// on the terminal, and KAVEL=PATH runs another build of Kavel (an older one, to
// compare).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "bench/lumora_bench_client.h"
#include "bench/kavel_bench_host.h"
#include "platform/bytes.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "protocol/block.h"
#include "protocol/call.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

bool call(Block& b) { return lumora_bench_call(b, std::chrono::seconds(600)); }
std::uint32_t register_mgmt() { return lumora_bench_register(600); }

const std::string kText(100, 'x');

std::string small_mif() {
    return "Start Component\n  Name = \"Install Bench\"\n"
           "  Start Group\n    Name = \"Stored\"\n    Class = \"ZEL|Stored|001\"\n    Id = 3\n"
           "    Start Attribute\n      Name = \"Text\"\n      Id = 1\n      Type = String(100)\n"
           "      Value = \"" + kText + "\"\n    End Attribute\n  End Group\nEnd Component\n";
}

// A keyed table of `rows` rows; with `broken` a statement the compiler refuses
// after the last row, so the whole text is compiled before it fails.
std::string table_mif(std::uint32_t rows, bool broken) {
    std::string m = "Start Component\n  Name = \"Rows " + std::to_string(rows) + "\"\n"
                    "  Start Group\n    Name = \"Entry\"\n    Class = \"ZEL|Entry|1\"\n    Key = 1\n"
                    "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n"
                    "    End Attribute\n"
                    "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Type = String(32)\n"
                    "      Value = \"\"\n    End Attribute\n  End Group\n"
                    "  Start Table\n    Name = \"Entries\"\n    Class = \"ZEL|Entry|1\"\n    Id = 2\n";
    for (std::uint32_t r = 1; r <= rows; ++r)
        m += "    { " + std::to_string(r) + ", \"row " + std::to_string(r) + "\" }\n";
    m += "  End Table\n";
    if (broken) m += "  Start Group\n    Name = \"Broken\"\n    Id = x\n  End Group\n";
    return m + "End Component\n";
}

std::uint32_t g_handle = 0;

// One get of the stored string; its wait in milliseconds (negative: it failed).
double timed_get(Block& b) {
    b.put(64, 1);
    b.put(CB_REQUEST_COUNT, 1);
    b.put(68, 3);
    b.put(80, 1);
    b.put(CB_STATUS, 0);
    b.put(CB_CONFIRM_COUNT, 0);
    const auto t0 = clock_type::now();
    if (!call(b) || b.get(CB_STATUS) != SL_OK) return -1;
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

struct waits {
    std::vector<double> ms;
    bool failed = false;
    double at(double q) const {
        if (ms.empty()) return 0;
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
    }
    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Gets back to back until `until` says stop.
template <class F>
waits gets_while(F until) {
    waits w;
    Block b(CMD_GET_ATTRIBUTE, 84, 512, g_handle);
    while (!until()) {
        const double t = timed_get(b);
        if (t < 0) {
            w.failed = true;
            break;
        }
        w.ms.push_back(t);
    }
    return w;
}

void print(const char* what, const waits& w, const waits& idle) {
    std::printf("%-18s %7zu gets  median %7.3f ms  p99 %7.3f ms  longest %8.2f ms", what, w.ms.size(), w.at(0.5),
                w.at(0.99), w.longest());
    if (&w != &idle && idle.longest() > 0)
        std::printf("  (longest %.1fx, median %.2fx the yardstick's)", w.longest() / idle.longest(),
                    w.at(0.5) / idle.at(0.5));
    std::printf("%s\n", w.failed ? "  A GET FAILED" : "");
}

}  // namespace

int main() {
    fs::path dir;
    if (!kavel_bench_dir("install-bench", dir)) return 1;
    std::ofstream(dir / "dmi" / "MIFS" / "a_small.mif") << small_mif();
    const std::vector<std::string> env{"DMIPATH=" + (dir / "dmi").string(),
                                       "ZEL_REGISTRY=" + (dir / "registry.reg").string(),
                                       "ZEL_RUNTIME_DIR=" + (dir / "run").string(),
                                       "ZEL_EVENTLOG=" + (dir / "events.log").string()};
    setenv("ZEL_RUNTIME_DIR", (dir / "run").c_str(), 1);
    const char* other = std::getenv("KAVEL");
    const pid_t kavel = kavel_bench_spawn({other && *other ? other : KAVEL_PROGRAM, "DEBUG"}, env, "/dev/null", std::getenv("BENCH_ERR") ? "-" : "/dev/null");
    for (int i = 0; i < 300 && mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) != OS_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_handle = register_mgmt();
    if (g_handle == 0) {
        std::fprintf(stderr, "could not register with the service\n");
        kill(kavel, SIGKILL);
        return 1;
    }

    const auto idle_end = clock_type::now() + std::chrono::seconds(2);
    const waits idle = gets_while([&] { return clock_type::now() >= idle_end; });
    print("yardstick", idle, idle);

    struct run {
        const char* what;
        std::uint32_t rows;
        bool broken;
    };
    for (const run r : {run{"install", 40000, false}, run{"install", 120000, false}, run{"full", 400000, false},
                        run{"broken", 400000, true}}) {
        const fs::path mif = dir / (std::string(r.what) + "-" + std::to_string(r.rows) + ".mif");
        std::ofstream(mif) << table_mif(r.rows, r.broken);
        const long before = rss_kib(kavel);
        const auto t0 = clock_type::now();
        const pid_t dmi = kavel_bench_spawn({DMI_PROGRAM, "install", mif.string()}, env, "/dev/null", std::getenv("BENCH_ERR") ? "-" : "/dev/null");
        int status = 0;
        bool ended = false;
        const waits w = gets_while([&] {
            ended = ended || waitpid(dmi, &status, WNOHANG) == dmi;
            return ended;
        });
        const double took = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the install thread's trim
        const long after = rss_kib(kavel);
        char what[32];
        std::snprintf(what, sizeof what, "%s/%u", r.what, r.rows);
        print(what, w, idle);
        std::printf("%-18s install %.0f ms (dmi exit %d, %.1f MB of MIF); Kavel resident %.1f MiB before, %.1f MiB after\n",
                    "", took, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    static_cast<double>(fs::file_size(mif)) / 1e6, before / 1024.0, after / 1024.0);
        std::printf("%-18s longest wait %.1f ms against the target of at most 100 ms: %s\n", "", w.longest(),
                    w.longest() <= 100 ? "met" : "NOT met");
        if (!r.broken && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            const pid_t del = kavel_bench_spawn({DMI_PROGRAM, "delete", "Rows " + std::to_string(r.rows)}, env, "/dev/null", std::getenv("BENCH_ERR") ? "-" : "/dev/null");
            waitpid(del, nullptr, 0);
        }
    }
    lumora_shutdown();
    kill(kavel, SIGTERM);
    waitpid(kavel, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
