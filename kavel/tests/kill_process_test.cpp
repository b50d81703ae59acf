// Kavel killed (SIGKILL) while several clients set values at once: every set a
// client was told of must be in the file that the next start opens. The sets of
// clients that arrive together share one commit, so this is where an answer sent
// before its commit would show. ZEL_KILL_ROUNDS=N runs more rounds (default 4).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mifdb/mifdb.h"
#include "protocol/block.h"
#include "kavel/tests/kavel_client.h"
#include "kavel/tests/kavel_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kClients = 6;
constexpr std::uint32_t kGroup = 2;

std::string counters_mif() {
    std::string m = "Start Component\n  Name = \"Kill Test\"\n"
                    "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|001\"\n    Id = 1\n"
                    "    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n      Type = String(8)\n"
                    "      Value = \"ZEL\"\n    End Attribute\n  End Group\n"
                    "  Start Group\n    Name = \"Counters\"\n    Class = \"ZEL|Counters|001\"\n    Id = 2\n";
    for (std::uint32_t a = 1; a <= kClients; ++a)
        m += "    Start Attribute\n      Name = \"C" + std::to_string(a) + "\"\n      Id = " + std::to_string(a) +
             "\n      Access = Read-Write\n      Type = Integer\n      Value = 0\n    End Attribute\n";
    return m + "  End Group\nEnd Component\n";
}

// A client process: sets attribute `attr` of component 1 to 1, 2, 3, ... and after
// every answer writes the value it was told of (4 bytes) to `ack`; a refused set
// ends it. The numbers go on from `from`.
[[noreturn]] void client(std::uint32_t attr, std::uint32_t from, int ack) {
    kv_client c;
    if (!c.open() || !c.connect_retry(30000)) _exit(2);
    const std::uint32_t h = c.register_mgmt();
    if (h == 0) _exit(3);
    (void)!write(ack, "\0\0\0\0", 4);  // registered
    kv_call_options o;
    o.completion_timeout_ms = 30000;
    for (std::uint32_t v = from + 1;; ++v) {
        auto b = kv_block(CMD_SET_ATTRIBUTE, h, 28, 0);
        kv_put(b, 64, 1);
        kv_put(b, CB_REQUEST_COUNT, 1);
        kv_put(b, 68, kGroup);
        kv_put(b, 80, attr);
        kv_put(b, 84, 88);
        kv_put(b, 88, v);
        kv_reply r = c.call(b, 0, o);
        if (!r.completed || r.status() != SL_OK || r.field(CB_CONFIRM_COUNT) != 1) _exit(0);
        std::uint8_t out[4];
        zel::put_le32(zel::bytes_mut(out, 4), 0, v);
        if (write(ack, out, 4) != 4) _exit(0);
    }
}

class KillTest : public ::testing::Test {
protected:
    void SetUp() override {
        kavel_harness::kavel_dir d;
        ASSERT_TRUE(kavel_harness::make_kavel_dir("/tmp/kavel-kill-", false, d));
        root_ = d.root;
        dmi_ = d.dmi;
        env_ = std::move(d.env);
        std::ofstream(dmi_ / "MIFS" / "counters.mif") << counters_mif();
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    bool start() {
        kavel_harness::spawn_streams io{(root_ / "kavel.out").string(), (root_ / "kavel.err").string()};
        io.append = true;
        return kavel_harness::spawn_in({KAVEL_PROGRAM, "DEBUG"}, env_, io, pid_) == 0;
    }

    // The stored value of attribute `attr`, read from the file as the next start sees it.
    std::uint32_t stored(std::uint32_t attr) {
        std::vector<std::uint8_t> v;
        if (db_value_load(db_attribute_value_link(1, kGroup, attr), &v) != DB_OK || v.size() < 4) return 0xFFFFFFFF;
        return kv_get(v, 0);
    }

    fs::path root_, dmi_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

TEST_F(KillTest, EverySetAClientWasToldOfSurvivesAKillOfTheService) {
    const char* env = std::getenv("ZEL_KILL_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 4;
    std::mt19937 rnd(12345);
    std::vector<std::uint32_t> acked(kClients + 1, 0);
    std::uint64_t total_acks = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(start());
        std::vector<pid_t> kids;
        std::vector<int> pipes;
        for (std::uint32_t a = 1; a <= kClients; ++a) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            const pid_t k = fork();
            ASSERT_GE(k, 0);
            if (k == 0) {
                close(p[0]);
                client(a, acked[a], p[1]);
            }
            close(p[1]);
            kids.push_back(k);
            pipes.push_back(p[0]);
        }
        // Every client registered, then the sets run for a random moment.
        for (int fd : pipes) {
            std::uint8_t b[4];
            ASSERT_EQ(read(fd, b, 4), 4) << "a client did not register";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rnd() % 200));
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // Answers already sent reached the clients' queues before the kill; the
        // clients go too (an ack not yet written to the pipe is only not counted).
        for (pid_t k : kids) kill(k, SIGKILL);
        // What each client was told of last.
        for (std::uint32_t a = 1; a <= kClients; ++a) {
            std::uint8_t b[4];
            while (read(pipes[a - 1], b, 4) == 4) {
                const std::uint32_t v = kv_get(std::vector<std::uint8_t>(b, b + 4), 0);
                if (v) {
                    acked[a] = v;
                    ++total_acks;
                }
            }
            close(pipes[a - 1]);
            waitpid(kids[a - 1], nullptr, 0);
        }
        // The file as the next start opens it (an interrupted commit rolled back).
        ASSERT_TRUE(db_open(dmi_.c_str()));
        for (std::uint32_t a = 1; a <= kClients; ++a)
            EXPECT_GE(stored(a), acked[a]) << "attribute " << a << ": an acknowledged set was lost";
        // The next round goes on from what is stored (a set in flight may have landed).
        for (std::uint32_t a = 1; a <= kClients; ++a) acked[a] = std::max(acked[a], stored(a));
        db_close();
    }
    EXPECT_GT(total_acks, 0u) << "no set was answered before the kills: nothing was tested";
    std::printf("%d rounds, %llu acknowledged sets, none lost\n", rounds, static_cast<unsigned long long>(total_acks));
}

}  // namespace
