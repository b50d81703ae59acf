// A table of 20,000 rows through the real programs: compiled and installed by
// `dmi check --install`, then read back from a running Kavel by `dmi get` with
// keys (first, middle and last row; after a set as well) and by `dmi rows` (a
// first-row / next-row walk over the whole table). Each read is a claim and a
// command of the service; the table's lookup index must survive them, or the
// walk alone would take hours.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavel/tests/kavel_harness.h"
#include "platform/msgqueue.h"
#include "protocol/call.h"

namespace {

namespace kh = kavel_harness;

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

struct Outcome {
    int code = -1;
    std::string out;
};

class LargeTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kh::make_kavel_dir("/tmp/zel-large-", false, dir_)); }
    void TearDown() override {
        stop();
        kh::fs::remove_all(dir_.root);
    }
    std::string path(const char* name) const { return (dir_.root / name).string(); }

    // Runs a program to its end; its exit code and standard output.
    Outcome run(const std::vector<std::string>& argv) {
        Outcome r;
        const std::string out = path("out.txt");
        kh::spawn_streams io{out, "", false, true};
        pid_t pid = 0;
        if (kh::spawn_in(argv, dir_.env, io, pid) != 0) return r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = kh::exit_code(status);
        r.out = kh::slurp(out);
        return r;
    }
    Outcome dmi(std::vector<std::string> args) {
        args.insert(args.begin(), DMI_PROGRAM);
        return run(args);
    }

    void start() {
        ASSERT_FALSE(window_exists()) << "another Kavel is running on this machine";
        kh::spawn_streams io{path("kavel.out"), path("kavel.err"), false, true};
        ASSERT_EQ(kh::spawn_in({KAVEL_PROGRAM, "DEBUG"}, dir_.env, io, pid_), 0);
        ASSERT_TRUE(kh::eventually(window_exists, 60)) << "Kavel did not open its window";
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        if (!kh::wait_for_exit(pid_, 20, status)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }

    kh::kavel_dir dir_;
    pid_t pid_ = 0;
};

std::string key_arg(int row) { return "1:Integer:" + std::to_string(key_of(row)); }

TEST_F(LargeTable, TwentyThousandRowsInstallAndReadBackThroughTheService) {
    const std::string mif = path("large.mif");
    std::ofstream(mif) << make_mif();
    Outcome check = dmi({"check", mif, "--install", dir_.dmi.string()});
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
    if (!kh::private_names) std::fprintf(stderr, "no private network namespace: the service's shared names are used\n");
    return RUN_ALL_TESTS();
}
