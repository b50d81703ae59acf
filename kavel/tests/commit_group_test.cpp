// The commit group, in process: the layers wired as the frame wires them, a real
// database on a temporary directory, and a worker held while set commands queue
// up, so that they reach it together as the commands of many clients do.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kavel/commands/sl_register.h"
#include "kavel/engine/sl_engine.h"
#include "kavel/sl_route.h"
#include "mifc/mifc.h"
#include "mifc/tests/mifc_test_support.h"
#include "mifdb/mifdb.h"
#include "protocol/block.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kClient = 4321;
constexpr std::uint32_t kGroup = 2;  // four read-write integers, one read-only

std::string counters_mif() {
    std::string m = "Start Component\n  Name = \"Commit Group\"\n" + mifc_test::component_id_group() +
                    "  Start Group\n    Name = \"Counters\"\n    Class = \"ZEL|Counters|001\"\n    Id = 2\n";
    const char* names[] = {"A", "B", "C"};
    for (std::uint32_t a = 1; a <= 3; ++a)
        m += std::string("    Start Attribute\n      Name = \"") + names[a - 1] + "\"\n      Id = " + std::to_string(a) +
             "\n      Access = Read-Write\n      Type = Integer\n      Value = 0\n    End Attribute\n";
    return m + "    Start Attribute\n      Name = \"Fixed\"\n      Id = 4\n      Type = Integer\n      Value = 0\n"
               "    End Attribute\n  End Group\nEnd Component\n";
}

struct Set {
    std::vector<std::uint8_t> block, confirm;
    std::uint32_t get(std::uint32_t off) const { return cb_get(block, off); }
};

class CommitGroup : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/commit-group-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(db_open(dir_.c_str()));
        std::uint32_t id = 0;
        const std::string mif = counters_mif();
        ASSERT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &id), MIF_INSTALLED);
        ASSERT_EQ(db_flush(), DB_OK);
        comp_ = id;
        ASSERT_TRUE(sl_version_strings_create());
        sl_route_wire();
        sl_worker_pause(true);
        worker_ = std::thread([] { command_loop(); });
        for (int i = 0; i < 500 && !command_loop_running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(command_loop_running());
        handle_ = register_mgmt();
        ASSERT_NE(handle_, 0u);
    }
    void TearDown() override {
        pf_inject_write_fault(-1, 0);
        sl_remove_mgmt_of(kClient);
        sl_worker_pause(false);
        for (int i = 0; i < 500 && sl_pending_count() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(sl_pending_count(), 0);
        command_loop_quit();
        worker_.join();
        sl_version_strings_release();
        db_close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::uint32_t register_mgmt() {
        Set& c = calls_.emplace_back();
        c.block.assign(RM_BLOCK_SIZE, 0);
        c.confirm.assign(1024, 0);
        cb_init(c.block, CMD_REGISTER_MGMT, RM_BLOCK_SIZE, 1024, 0);
        cb_put(c.block, RM_CONFIRM_ROUTINE, 0x51);
        EXPECT_EQ(dispatch_command(sl_cmd{nullptr, c.block, c.confirm}, kClient), static_cast<std::uint32_t>(SL_OK));
        return cb_get(c.confirm, REG_HANDLE);
    }

    // Queues a set of (attribute, integer) entries of group 2; the worker holds it.
    Set& queue_set(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
        Set& c = calls_.emplace_back();
        const auto n = static_cast<std::uint32_t>(entries.size());
        const std::uint32_t size = CB_HEADER_SIZE + 4 + 20 * n + 4 * n;
        c.block.assign(size, 0);
        cb_init(c.block, CMD_SET_ATTRIBUTE, size, 0, handle_);
        cb_put(c.block, 64, comp_);
        cb_put(c.block, CB_REQUEST_COUNT, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t at = 68 + 20 * i, value = 68 + 20 * n + 4 * i;
            cb_put(c.block, at, kGroup);
            cb_put(c.block, at + 12, entries[i].first);
            cb_put(c.block, at + 16, value);
            cb_put(c.block, value, entries[i].second);
        }
        EXPECT_EQ(dispatch_command(sl_cmd{nullptr, c.block, {}}, kClient), static_cast<std::uint32_t>(SL_OK));
        return c;
    }

    // Lets the held worker run everything queued; true once nothing is pending.
    bool run_queued() {
        sl_worker_pause(false);
        for (int i = 0; i < 1000 && sl_pending_count() > 0; ++i) std::this_thread::sleep_for(5ms);
        return sl_pending_count() == 0;
    }

    std::uint32_t stored(std::uint32_t attr) {
        std::vector<std::uint8_t> v;
        if (db_value_load(db_attribute_value_link(comp_, kGroup, attr), &v) != DB_OK || v.size() < 4) return 0xFFFFFFFF;
        return cb_get(v, 0);
    }

    std::string dir_;
    std::uint32_t comp_ = 0, handle_ = 0;
    std::thread worker_;
    std::deque<Set> calls_;
};

TEST_F(CommitGroup, SetsThatArriveTogetherShareOneSyncAndAreAnsweredAfterIt) {
    // Eight clients' sets of one value, a set of three entries, and a set whose
    // second entry is refused (its first is kept and counted, as before).
    std::vector<Set*> singles;
    for (std::uint32_t i = 1; i <= 8; ++i) singles.push_back(&queue_set({{1, 100 + i}}));
    Set& three = queue_set({{1, 7}, {2, 8}, {3, 9}});
    Set& refused = queue_set({{2, 21}, {4, 22}});
    for (const Set* s : singles) EXPECT_EQ(s->get(CB_CONFIRM_COUNT), 0u) << "nothing answered before the commit";

    const pf_sync_stats before = pf_sync_counters();
    ASSERT_TRUE(run_queued());
    const pf_sync_stats after = pf_sync_counters();

    for (const Set* s : singles) {
        EXPECT_EQ(s->get(CB_STATUS), static_cast<std::uint32_t>(SL_OK));
        EXPECT_EQ(s->get(CB_CONFIRM_COUNT), 1u);
        // The client's block, sent again as it is, must still say it has no confirm buffer.
        EXPECT_EQ(s->get(CB_CONFIRM_LENGTH), 0u);
    }
    EXPECT_EQ(three.get(CB_STATUS), static_cast<std::uint32_t>(SL_OK));
    EXPECT_EQ(three.get(CB_CONFIRM_COUNT), 3u);
    EXPECT_EQ(refused.get(CB_STATUS), static_cast<std::uint32_t>(SL_READ_ONLY));
    EXPECT_EQ(refused.get(CB_CONFIRM_COUNT), 1u);
    // One commit for all ten commands: the values share a page, the claim table
    // needs no journal, so it is one write and one fdatasync (a machine slow enough
    // to reach the group's time bound may split it once or twice).
    EXPECT_GE(after.syncs - before.syncs, 1u);
    EXPECT_LE(after.syncs - before.syncs, 3u);
    EXPECT_EQ(after.journal_writes, before.journal_writes);

    // What the answers said is what a fresh open of the file reads.
    sl_worker_pause(true);
    db_close();
    ASSERT_TRUE(db_open(dir_.c_str()));
    EXPECT_EQ(stored(1), 7u);
    EXPECT_EQ(stored(2), 21u);
    EXPECT_EQ(stored(3), 9u);
}

TEST_F(CommitGroup, AFailedCommitAnswersEveryMemberWithTheFailureAndNoneOfItsEntries) {
    // The commit's first write lands half and fails, as on a full disk (then there is
    // space again); or its sync fails, the new bytes in the system's cache already.
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync fails" : "write fails");
        std::uint32_t old[4];
        for (std::uint32_t a = 1; a <= 3; ++a) old[a] = stored(a);
        Set& one = queue_set({{1, 5}});
        Set& three = queue_set({{1, 6}, {2, 7}, {3, 8}});
        Set& last = queue_set({{2, 9}});
        if (sync) pf_inject_sync_fault(0);
        else pf_inject_write_fault(0, ENOSPC, 1);
        ASSERT_TRUE(run_queued());
        pf_inject_sync_fault(-1);
        for (const Set* s : {&one, &three, &last}) {
            EXPECT_EQ(s->get(CB_STATUS), static_cast<std::uint32_t>(SL_CANNOT_WRITE));
            EXPECT_EQ(s->get(CB_CONFIRM_COUNT), 0u);
        }
        // The database went back to its last commit: readers see the old values, and
        // no later commit writes the failed ones.
        sl_worker_pause(true);
        for (std::uint32_t a = 1; a <= 3; ++a) EXPECT_EQ(stored(a), old[a]) << "attribute " << a << " in the cache";
        Set& again = queue_set({{3, 11 + sync}});
        ASSERT_TRUE(run_queued());
        EXPECT_EQ(again.get(CB_STATUS), static_cast<std::uint32_t>(SL_OK));
        EXPECT_EQ(again.get(CB_CONFIRM_COUNT), 1u);
        sl_worker_pause(true);
        db_close();
        ASSERT_TRUE(db_open(dir_.c_str()));
        EXPECT_EQ(stored(1), old[1]);
        EXPECT_EQ(stored(2), old[2]);
        EXPECT_EQ(stored(3), 11u + sync) << "the set after the failure is durable";
    }
}

// Sets waiting in the group when another command's commit fails (a delete, on a
// full disk) lost their changes with its rollback: they are answered 525 when the
// group commits, never success, and the file and the cache keep the old values.
TEST_F(CommitGroup, SetsWaitingWhenAnotherCommitFailsAreAnsweredWithTheFailure) {
    std::uint32_t other = 0;
    const std::string mif = counters_mif();
    ASSERT_EQ(mif_install_memory(mif.data(), mif.size(), nullptr, &other), MIF_INSTALLED);
    ASSERT_EQ(db_flush(), DB_OK);
    Set& a = queue_set({{1, 5}});
    Set& b = queue_set({{2, 6}, {3, 7}});
    Set& del = calls_.emplace_back();
    del.block.assign(CB_HEADER_SIZE + 4, 0);
    cb_init(del.block, CMD_DELETE_COMPONENT, CB_HEADER_SIZE + 4, 0, handle_);
    cb_put(del.block, DC_COMPONENT, other);
    ASSERT_EQ(dispatch_command(sl_cmd{nullptr, del.block, {}}, kClient), static_cast<std::uint32_t>(SL_OK));
    pf_inject_write_fault(0, ENOSPC, 1);
    ASSERT_TRUE(run_queued());
    for (const Set* s : {&a, &b}) {
        EXPECT_EQ(s->get(CB_STATUS), static_cast<std::uint32_t>(SL_CANNOT_WRITE));
        EXPECT_EQ(s->get(CB_CONFIRM_COUNT), 0u);
    }
    sl_worker_pause(true);
    for (std::uint32_t at = 1; at <= 3; ++at) EXPECT_EQ(stored(at), 0u) << "attribute " << at << " in the cache";
    // The delete's answer is what the file holds (its commit failed, or the group's
    // commit failed first and the delete's commit then succeeded).
    const bool deleted = del.get(CB_STATUS) == static_cast<std::uint32_t>(SL_OK);
    EXPECT_EQ(db_link_valid(db_component_find(other)), !deleted);
    db_close();
    ASSERT_TRUE(db_open(dir_.c_str()));
    for (std::uint32_t at = 1; at <= 3; ++at) EXPECT_EQ(stored(at), 0u) << "attribute " << at << " in the file";
    EXPECT_EQ(db_link_valid(db_component_find(other)), !deleted);
}

}  // namespace
