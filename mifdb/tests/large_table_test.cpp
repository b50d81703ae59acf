// A table of 20,000 rows through the real programs: compiled and installed by
// `dmi check --install`, then read back from a running Kavel by `dmi get` with
// keys (first, middle and last row; after a set as well) and by `dmi rows` (a
// first-row / next-row walk over the whole table). Each read is a claim and a
// command of the service; the table's lookup index must survive them, or the
// walk alone would take hours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgqueue.h"
#include "protocol/call.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The service's names live in the abstract socket namespace, one set per network
// namespace: a private one keeps this test apart from any other Kavel. Taken
// before main(), while the process has one thread.
const bool g_private_names = unshare(CLONE_NEWNET) == 0;

constexpr int kRows = 20000;
std::uint64_t key_of(int row) { return 7ull * row + 3; }
std::string label_of(int row) { return "row " + std::to_string(row); }

std::string make_mif() {
    std::string m =
        "Start Component\n  Name = \"Large Table\"\n"
        "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|001\"\n    Id = 1\n"
        "    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n      Type = String(32)\n"
        "      Value = \"ZEL\"\n    End Attribute\n  End Group\n"
        "  Start Group\n    Name = \"Entry\"\n    Class = \"ZEL|Entry|1\"\n    Key = 1\n"
        "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
        "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Access = Read-Write\n      Type = String(32)\n"
        "      Value = \"\"\n    End Attribute\n"
        "    Start Attribute\n      Name = \"Size\"\n      Id = 3\n      Type = Counter64\n      Value = 0\n    End Attribute\n"
        "  End Group\n  Start Table\n    Name = \"Entries\"\n    Class = \"ZEL|Entry|1\"\n    Id = 2\n";
    std::ostringstream rows;
    for (int r = 1; r <= kRows; ++r) rows << "    { " << key_of(r) << ", \"" << label_of(r) << "\", " << r * 4096ull << " }\n";
    return m + rows.str() + "  End Table\nEnd Component\n";
}

bool window_exists() { return mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == 0; }

template <class F>
bool eventually(F pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

struct Outcome {
    int code = -1;
    std::string out;
};

class LargeTable : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zel-large-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/dmi/MIFS");
        fs::create_directories(dir_ + "/run");
        env_ = {"DMIPATH=" + dir_ + "/dmi", "ZEL_REGISTRY=" + dir_ + "/registry.reg",
                "ZEL_RUNTIME_DIR=" + dir_ + "/run", "ZEL_EVENTLOG=" + dir_ + "/events.log"};
        // The test finds the service's window in the same runtime directory.
        setenv("ZEL_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
    }
    void TearDown() override {
        stop();
        fs::remove_all(dir_);
    }

    // Starts argv[0] in the test's environment, standard output to `out`, errors
    // appended to `err`; posix_spawn's result.
    int spawn(std::vector<std::string> argv, const std::string& out, const std::string& err, pid_t* pid) {
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc;
    }

    // Runs a program to its end; its exit code and standard output.
    Outcome run(std::vector<std::string> argv) {
        Outcome r;
        const std::string out = dir_ + "/out.txt";
        pid_t pid = 0;
        if (spawn(std::move(argv), out, dir_ + "/err.txt", &pid) != 0) return r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        r.out = ss.str();
        return r;
    }
    Outcome dmi(std::vector<std::string> args) {
        args.insert(args.begin(), DMI_PROGRAM);
        return run(std::move(args));
    }

    void start() {
        ASSERT_FALSE(window_exists()) << "another Kavel is running on this machine";
        ASSERT_EQ(spawn({KAVEL_PROGRAM, "DEBUG"}, dir_ + "/kavel.out", dir_ + "/kavel.err", &pid_), 0);
        ASSERT_TRUE(eventually(window_exists, 60s)) << "Kavel did not open its window";
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }

    std::string dir_;
    std::vector<std::string> env_;
    pid_t pid_ = 0;
};

std::string key_arg(int row) { return "1:Integer:" + std::to_string(key_of(row)); }

TEST_F(LargeTable, TwentyThousandRowsInstallAndReadBackThroughTheService) {
    const std::string mif = dir_ + "/large.mif";
    std::ofstream(mif) << make_mif();
    Outcome check = dmi({"check", mif, "--install", dir_ + "/dmi"});
    ASSERT_EQ(check.code, 0) << check.out;
    ASSERT_NE(check.out.find("installed: component 1"), std::string::npos) << check.out;
    start();

    // Keyed reads, the row found by its key each time.
    for (int row : {1, kRows / 2 + 7, kRows}) {
        Outcome get = dmi({"get", "1", "2", "2", "--key", key_arg(row)});
        ASSERT_EQ(get.code, 0) << get.out;
        EXPECT_EQ(get.out, label_of(row) + "\n");
    }
    Outcome absent = dmi({"get", "1", "2", "2", "--key", "1:Integer:5"});
    EXPECT_EQ(absent.code, 1);

    // A set in place, then keyed reads of it and of its neighbour.
    Outcome set = dmi({"set", "1", "2", "2", "changed", "--key", key_arg(12345)});
    ASSERT_EQ(set.code, 0) << set.out;
    EXPECT_EQ(dmi({"get", "1", "2", "2", "--key", key_arg(12345)}).out, "changed\n");
    EXPECT_EQ(dmi({"get", "1", "2", "2", "--key", key_arg(12346)}).out, label_of(12346) + "\n");

    // The whole table, first row to last, in order.
    Outcome rows = dmi({"rows", "1", "2"});
    ASSERT_EQ(rows.code, 0);
    std::istringstream in(rows.out);
    std::string line;
    int seen = 0;
    bool in_order = true;
    while (std::getline(in, line)) {
        if (line.rfind("row ", 0) == 0) {
            ++seen;
            in_order = in_order && line == "row " + std::to_string(seen);
        } else if (line.rfind("  1 Integer = ", 0) == 0) {
            in_order = in_order && line == "  1 Integer = " + std::to_string(key_of(seen));
        }
    }
    EXPECT_EQ(seen, kRows);
    EXPECT_TRUE(in_order);
    EXPECT_NE(rows.out.find("  2 DisplayString = changed\n"), std::string::npos);
    EXPECT_NE(rows.out.find("  3 Counter64 = " + std::to_string(kRows * 4096ull) + "\n"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!g_private_names) std::fprintf(stderr, "no private network namespace: the service's shared names are used\n");
    return RUN_ALL_TESTS();
}
