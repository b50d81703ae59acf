// Installs, deletes and sets killed at random moments (SIGKILL to a child process
// doing the work), then the database reopened as the service opens it: it must pass
// every check, every listed component must have all its rows, and whatever the child
// had acknowledged (reported after its flush) must be there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "mifc/tests/mifc_test_support.h"
#include "mifdb/db_check.h"

using namespace mifc_test;

namespace {

constexpr int kRows = 2000;
constexpr std::uint32_t kTableGroup = 2;

std::string large_mif() { return table_mif("Large Table", kRows); }

std::string component_name(std::uint32_t id) {
    zel::bytes_mut c = db_component_get(id);
    return c.empty() ? "" : stored(db_link_get(c, NH_NAME));
}

int row_count(std::uint32_t id) {
    int n = 0;
    for (std::uint32_t r = db_row_next_number(id, kTableGroup, 0); r != 0 && n <= kRows;
         r = db_row_next_number(id, kTableGroup, r))
        ++n;
    return n;
}

std::vector<std::uint32_t> large_components() {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 1; id <= db_max_component_id(); ++id)
        if (db_link_valid(db_component_find(id)) && component_name(id) == "Large Table") ids.push_back(id);
    return ids;
}

// Between the steps of a stepped install: another client's set, and its commit of
// everything in the cache (only records no slot reaches, of the install).
void others_set_and_commit(void*) {
    const std::uint8_t v[4] = {9, 0, 0, 0};
    db_value_store(db_attribute_value_link(1, 2, 1), v);  // the small component that stays
    db_flush();
}
void take_nothing(void*) {}

// The child's work: delete what the last round left, install the table, set a
// value; each step acknowledged on the pipe after its flush, as the service
// answers its client. With `stepped` the install commits in steps as the service
// runs it, with others' commits in between.
[[noreturn]] void child_round(const std::string& dir, const std::string& mif, int ack, bool stepped) {
    if (!db_open(dir.c_str())) _exit(2);
    // As the service deletes: the space at the end goes back in the same commit, and
    // the install then writes over pages of the file the last commit did not reach.
    for (std::uint32_t id : large_components()) db_component_delete(db_component_find(id));
    std::uint64_t back = 0;
    if (db_reclaim_tail(&back) != DB_OK || db_flush() != DB_OK) _exit(3);
    (void)!write(ack, "D", 1);
    std::uint32_t id = 0;
    const mif_db_lock lock{take_nothing, others_set_and_commit, nullptr};
    mif_commit_step_ms(1);
    if (mif_install_memory(mif.data(), mif.size(), nullptr, &id, nullptr, stepped ? &lock : nullptr) != MIF_INSTALLED ||
        db_flush() != DB_OK)
        _exit(4);
    (void)!write(ack, "I", 1);
    const std::uint8_t v[4] = {7, 0, 0, 0};
    if (db_value_store(db_attribute_value_link(id, kTableGroup, 1), v) != DB_OK || db_flush() != DB_OK) _exit(5);
    (void)!write(ack, "S", 1);
    db_close();
    _exit(0);
}

// Runs one round, killed after `delay` (never, when negative); the acknowledgements.
std::string run_round(const std::string& dir, const std::string& mif, std::chrono::microseconds delay,
                      bool stepped = false) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child_round(dir, mif, fds[1], stepped);
    }
    close(fds[1]);
    if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string acks;
    char c;
    while (read(fds[0], &c, 1) == 1) acks += c;
    close(fds[0]);
    if (delay.count() < 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    return acks;
}

TEST(InstallCrash, KilledAtRandomMomentsLeavesWholeComponentsAndKeepsAcknowledgedWork) {
    scratch_db db;
    const std::string mif = large_mif();
    // A small component that stays, whose value the other client of the stepped
    // rounds sets between the install's steps.
    ASSERT_EQ(install(group2(attribute("Type = Integer\nValue = 1"))).rc, MIF_INSTALLED);
    ASSERT_EQ(db_flush(), DB_OK);
    db_close();  // the children open it themselves

    // One round uncut gives the time scale of the kills.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run_round(db.dir(), mif, std::chrono::microseconds(-1)), "DIS");
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // The space of a whole round: what killed rounds leave behind (a stepped
    // install's records committed between its steps) must come back, not pile up.
    ASSERT_TRUE(db_open(db.dir().c_str()));
    db_link whole_cursor;
    ASSERT_EQ(pf_get_cursor(db_handle(), &whole_cursor), DB_OK);
    db_close();
    const std::uint64_t whole_end = std::uint64_t{whole_cursor.page} * PF_PAGE_SIZE + whole_cursor.offset;

    std::mt19937 rnd(18);
    std::uniform_int_distribution<long long> pick(0, whole.count() * 6 / 5);
    int torn_chances = 0;
    std::vector<std::uint32_t> before = {2};  // what the uncut round installed
    // ZEL_CRASH_ROUNDS=N runs more rounds (on demand, e.g. 1000 before a release).
    const char* more = std::getenv("ZEL_CRASH_ROUNDS");
    const int rounds = more && std::atoi(more) > 0 ? std::atoi(more) : 30;
    int lost = 0;
    for (int round = 0; round < rounds; ++round) {
        // Every other round installs in steps, committed by others in between.
        const std::string acks = run_round(db.dir(), mif, std::chrono::microseconds(pick(rnd)), round % 2 == 1);
        ASSERT_TRUE(db_open(db.dir().c_str())) << "round " << round;
        const auto violations = db_check();
        ASSERT_TRUE(violations.empty()) << "round " << round << ": " << violations.front();
        db_link cur;
        ASSERT_EQ(pf_get_cursor(db_handle(), &cur), DB_OK);
        EXPECT_LE(std::uint64_t{cur.page} * PF_PAGE_SIZE + cur.offset, static_cast<std::uint64_t>(pf_length(db_handle())))
            << "round " << round << ": the cursor lies beyond the end of the file";
        EXPECT_LE(std::uint64_t{cur.page} * PF_PAGE_SIZE + cur.offset, whole_end + 4 * PF_PAGE_SIZE)
            << "round " << round << ": space of an unfinished install was not given back";
        EXPECT_TRUE(db_link_valid(db_component_find(1))) << "round " << round << ": the small component is gone";
        const auto large = large_components();
        for (std::uint32_t id : large) EXPECT_EQ(row_count(id), kRows) << "round " << round << ", component " << id;
        // The deletes run first: at most one table is left by any round.
        EXPECT_LE(large.size(), 1u) << "round " << round;
        if (acks.find('I') != std::string::npos) {
            EXPECT_EQ(large.size(), 1u) << "round " << round << ": acknowledged install lost";
        }
        if (!acks.empty()) {
            for (std::uint32_t id : before)
                EXPECT_EQ(std::count(large.begin(), large.end(), id), 0) << "round " << round << ": acknowledged delete undone";
        }
        before = large;
        if (acks.find('S') != std::string::npos && !large.empty()) {
            std::vector<std::uint8_t> v;
            ASSERT_EQ(db_value_load(db_attribute_value_link(large[0], kTableGroup, 1), &v), DB_OK);
            EXPECT_EQ(v, (std::vector<std::uint8_t>{7, 0, 0, 0})) << "round " << round << ": acknowledged set lost";
        }
        torn_chances += acks.size() < 2;
        lost += ::testing::Test::HasFailure();
        if (lost) break;
        db_close();
    }
    // The kills must have hit installs in progress, or the test shows nothing.
    EXPECT_GT(torn_chances, rounds / 6);
    std::printf("%d rounds, %d killed before the install was acknowledged\n", rounds, torn_chances);
    ASSERT_TRUE(db_open(db.dir().c_str()));
}

// Short writes and a full disk while an install is written: the install fails (or
// its flush does), and after reopening the database is what the last good commit left.
TEST(InstallCrash, WriteFaultsDuringInstallLeaveTheLastCommit) {
    const std::string mif = large_mif();
    for (int after : {0, 1, 5, 20}) {
        scratch_db db;
        std::uint32_t first = 0;
        ASSERT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &first), MIF_INSTALLED);
        ASSERT_EQ(db_flush(), DB_OK);
        pf_inject_write_fault(after, ENOSPC);
        std::uint32_t id = 0;
        const bool done = mif_install_memory(mif.data(), mif.size(), nullptr, &id) == MIF_INSTALLED && db_flush() == DB_OK;
        db_close();  // fails too: what could not be written is dropped
        pf_inject_write_fault(-1, 0);
        EXPECT_FALSE(done) << "after " << after;
        ASSERT_TRUE(db_open(db.dir().c_str())) << "after " << after;
        const auto violations = db_check();
        EXPECT_TRUE(violations.empty()) << "after " << after << ": " << violations.front();
        EXPECT_EQ(large_components(), std::vector<std::uint32_t>{first}) << "after " << after;
        EXPECT_EQ(row_count(first), kRows) << "after " << after;
        // And it takes the next install.
        EXPECT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &id), MIF_INSTALLED) << "after " << after;
    }
}

// A sync that fails (the disk lost what it was given) at each of the first syncs of
// an install: the install or its commit fails, and the failed commit rolls the
// database back to the last commit at once: the cache holds nothing of the install
// (absent, or present with every row when only the emptying of the journal failed
// to sync: the file was whole by then), the next commit succeeds, and so does the
// next install; a fresh open shows the same.
TEST(InstallCrash, AFailedSyncRollsTheDatabaseBackToTheLastCommit) {
    const std::string mif = large_mif();
    for (int after : {0, 1, 2}) {
        SCOPED_TRACE("sync " + std::to_string(after));
        scratch_db db;
        std::uint32_t first = 0;
        ASSERT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &first), MIF_INSTALLED);
        ASSERT_EQ(db_flush(), DB_OK);
        pf_inject_sync_fault(after);
        std::uint32_t id = 0;
        // The failed sync may come inside the install (a page evicted, its journal
        // synced) or in its commit; the commit follows either way, as in the service.
        const int rc = mif_install_memory(mif.data(), mif.size(), nullptr, &id);
        EXPECT_NE(db_flush(), DB_OK);
        EXPECT_TRUE(rc != MIF_INSTALLED || after > 0);
        pf_inject_sync_fault(-1);
        ASSERT_NE(db_handle(), 0) << "the rollback opened the database again";
        EXPECT_EQ(db_flush(), DB_OK) << "the failure does not outlive its rollback";
        const auto seen = large_components();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), first);
        if (after < 2) {
            EXPECT_EQ(seen, std::vector<std::uint32_t>{first}) << "a failed install left in the cache";
        }
        for (std::uint32_t c : seen) EXPECT_EQ(row_count(c), kRows) << "component " << c;
        std::uint32_t next = 0;
        EXPECT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &next), MIF_INSTALLED);
        EXPECT_EQ(db_flush(), DB_OK);
        db_close();
        ASSERT_TRUE(db_open(db.dir().c_str()));
        const auto violations = db_check();
        EXPECT_TRUE(violations.empty()) << violations.front();
        auto expected = seen;
        expected.push_back(next);
        EXPECT_EQ(large_components(), expected);
        for (std::uint32_t c : large_components()) EXPECT_EQ(row_count(c), kRows) << "component " << c;
    }
}

// An install in steps whose changes cannot be committed: its own final commit fails
// (a full disk), or another command's commit fails between two of its steps (that
// commit only breaks the journal: the install holds links and a snapshot across its
// steps; every later commit fails until the install's own final one rolls back).
// Either way the database is the last commit afterwards, in the cache as in the
// file, the other command's set included, and it takes the next install.
int g_gives = 0;
bool g_between_failed = false;
void fail_a_commit_between_steps(void*) {
    if (!db_steps_running() || ++g_gives != 1) return;
    const std::uint8_t v[4] = {9, 0, 0, 0};
    db_value_store(db_attribute_value_link(1, 2, 1), v);
    pf_inject_write_fault(0, ENOSPC, 1);
    g_between_failed = db_flush() != DB_OK && db_steps_running();
}

TEST(InstallCrash, AFailedCommitOfAnInstallInStepsLeavesNothingOfIt) {
    const std::string mif = large_mif();
    for (bool between : {false, true}) {
        SCOPED_TRACE(between ? "another commit between steps fails" : "the final commit fails");
        scratch_db db;
        ASSERT_EQ(install(group2(attribute("Type = Integer\nValue = 1"))).rc, MIF_INSTALLED);
        std::uint32_t first = 0;
        ASSERT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &first), MIF_INSTALLED);
        ASSERT_EQ(db_flush(), DB_OK);
        g_gives = 0;
        g_between_failed = false;
        const mif_db_lock lock{take_nothing, between ? fail_a_commit_between_steps : take_nothing, nullptr};
        mif_commit_step_ms(0);
        std::uint32_t id = 0;
        const int rc = mif_install_memory(mif.data(), mif.size(), nullptr, &id, nullptr, &lock);
        mif_commit_step_ms(-1);
        if (between) {
            EXPECT_TRUE(g_between_failed) << "the commit between steps failed without rolling back";
            EXPECT_NE(db_flush(), DB_OK) << "nothing commits after it until the rollback";
        } else {
            ASSERT_EQ(rc, MIF_INSTALLED);
            pf_inject_write_fault(0, ENOSPC, 1);
            EXPECT_NE(db_flush(), DB_OK);
        }
        pf_inject_write_fault(-1, 0);
        ASSERT_NE(db_handle(), 0);
        EXPECT_FALSE(db_steps_running());
        EXPECT_EQ(large_components(), std::vector<std::uint32_t>{first}) << "the failed install is listed";
        std::vector<std::uint8_t> v;
        ASSERT_EQ(db_value_load(db_attribute_value_link(1, 2, 1), &v), DB_OK);
        EXPECT_EQ(v, (std::vector<std::uint8_t>{1, 0, 0, 0})) << "a failed commit's set is read again";
        std::uint32_t next = 0;
        ASSERT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &next), MIF_INSTALLED);
        ASSERT_EQ(db_flush(), DB_OK);
        db_close();
        ASSERT_TRUE(db_open(db.dir().c_str()));
        const auto violations = db_check();
        EXPECT_TRUE(violations.empty()) << violations.front();
        EXPECT_EQ(large_components(), (std::vector<std::uint32_t>{first, next}));
        for (std::uint32_t c : large_components()) EXPECT_EQ(row_count(c), kRows) << "component " << c;
        ASSERT_EQ(db_value_load(db_attribute_value_link(1, 2, 1), &v), DB_OK);
        EXPECT_EQ(v, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    }
}

}  // namespace
