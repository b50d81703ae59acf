// Commits in steps (mif_install_memory with a mif_db_lock): between steps the
// database is someone else's, who may read it and flush it; the new component
// must stay out of every lookup and out of every flushed slot until the last step,
// the file must end up as a commit in one go writes it, and a failed stepped
// commit must leave the database as before even after flushes in between.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "mifc/tests/mifc_test_support.h"
#include "mifdb/db_check.h"

using namespace mifc_test;

namespace {

std::string steps_table_mif(const std::string& name, int rows) {
    std::ostringstream m;
    m << "Start Component\n  Name = \"" << name << "\"\n" << component_id_group()
      << "  Start Group\n    Name = \"Entry\"\n    Class = \"ZEL|Entry|1\"\n    Key = 1\n"
         "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
         "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Type = String(32)\n      Value = \"\"\n"
         "    End Attribute\n  End Group\n"
         "  Start Table\n    Name = \"Entries\"\n    Class = \"ZEL|Entry|1\"\n    Id = 2\n";
    for (int r = 1; r <= rows; ++r) m << "    { " << r << ", \"row " << r << "\" }\n";
    m << "  End Table\nEnd Component\n";
    return m.str();
}

std::vector<char> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() >= 88) std::fill(b.begin() + 84, b.begin() + 88, 0);  // creation time
    return b;
}

// What the lock's owner sees and does between two steps.
struct between_steps {
    std::uint32_t id = 0;        // the id the install will get
    int pauses = 0;
    int seen = 0;                // lookups that found the unfinished component
    bool flush = true;
    int flush_failures = 0;
};

void look_and_flush(void* context) {
    auto& b = *static_cast<between_steps*>(context);
    ++b.pauses;
    if (db_link_valid(db_component_find(b.id))) ++b.seen;
    if (db_link_valid(db_group_find(b.id, 1)) || db_link_valid(db_group_find(b.id, 2))) ++b.seen;
    if (db_link_valid(db_attribute_find(b.id, 1, 1)) || !db_component_get(b.id).empty()) ++b.seen;
    for (zel::bytes_view c = db_component_next(0); !c.empty(); c = db_component_next(*zel::get_le32(c, COMP_ID)))
        if (*zel::get_le32(c, COMP_ID) == b.id) ++b.seen;
    // Another command's commit in between: only unreachable records go to the file.
    if (b.flush && db_flush() != DB_OK) ++b.flush_failures;
}

void nothing(void*) {}

install_result install_in_steps(const std::string& text, between_steps& b) {
    install_result r{};
    mif_sink sink{collect_message, &r.messages};
    const mif_db_lock lock{nothing, look_and_flush, &b};
    r.rc = mif_install_memory(text.data(), text.size(), &sink, &r.id, nullptr, &lock);
    return r;
}

int rows_of(std::uint32_t id) {
    int n = 0;
    for (std::uint32_t r = db_row_next_number(id, 2, 0); r != 0 && n <= 100000; r = db_row_next_number(id, 2, r)) ++n;
    return n;
}

}  // namespace

TEST(Steps, OthersNeverSeeTheComponentAndTheFileIsTheSameAsInOneGo) {
    const std::string first = group2(attribute("Type = Integer\nValue = 1"));
    const std::string big = steps_table_mif("Steps", 1500);
    std::vector<char> in_one_go;
    {
        scratch_db db;
        ASSERT_EQ(install(first).rc, MIF_INSTALLED);
        ASSERT_EQ(install(big).rc, MIF_INSTALLED);
        ASSERT_EQ(db_flush(), DB_OK);
        in_one_go = file_bytes(db.file());
    }
    scratch_db db;
    ASSERT_EQ(install(first).rc, MIF_INSTALLED);
    ASSERT_EQ(db_flush(), DB_OK);
    between_steps b;
    b.id = 2;
    mif_commit_step_ms(0);
    const install_result r = install_in_steps(big, b);
    mif_commit_step_ms(-1);
    ASSERT_EQ(r.rc, MIF_INSTALLED);
    EXPECT_EQ(r.id, 2u);
    EXPECT_GT(b.pauses, 20) << "the commit ran in steps";
    // Every step, the give after the last, and the short hold before the first that
    // reads how large the lookup index is.
    EXPECT_EQ(b.pauses, mif_commit_steps() + 2);
    EXPECT_EQ(b.flush_failures, 0);
    // The give after the last step: the component is whole and listed by then.
    EXPECT_EQ(b.seen, 4);
    EXPECT_EQ(rows_of(2), 1500);
    ASSERT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(file_bytes(db.file()), in_one_go);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
}

// A crash between steps leaves what the last flush committed: the component absent,
// the file sound, and its records only space that the next delete's reclaim hands out.
TEST(Steps, WhatAFlushBetweenStepsCommitsIsUnreachableAndReclaimable) {
    scratch_db db;
    ASSERT_EQ(install(group2(attribute("Type = Integer\nValue = 1"))).rc, MIF_INSTALLED);
    ASSERT_EQ(db_flush(), DB_OK);
    db_link before;
    ASSERT_EQ(pf_get_cursor(db_handle(), &before), DB_OK);
    const std::string copy = db.dir() + "/copy";
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    // The file as a crash would leave it after the tenth flush between steps.
    struct snap {
        between_steps b;
        std::string from, to;
        int at = 10;
    } s{{}, db.file(), copy + "/" + DB_FILE_NAME};
    s.b.id = 2;
    const mif_db_lock copying{nothing,
                              [](void* ctx) {
                                  auto& k = *static_cast<snap*>(ctx);
                                  look_and_flush(&k.b);
                                  if (k.b.pauses == k.at)
                                      std::filesystem::copy_file(k.from, k.to,
                                                                 std::filesystem::copy_options::overwrite_existing);
                              },
                              &s};
    const std::string big = steps_table_mif("Steps", 1500);
    mif_commit_step_ms(0);
    std::uint32_t id = 0;
    ASSERT_EQ(mif_install_memory(big.data(), big.size(), nullptr, &id, nullptr, &copying), MIF_INSTALLED);
    mif_commit_step_ms(-1);
    ASSERT_GT(s.b.pauses, 10);
    EXPECT_EQ(s.b.seen, 4);
    db_close();

    // The copy: sound, one component, the cursor beyond the old one (the records
    // written so far), and they go back to the allocator.
    ASSERT_TRUE(db_open(copy.c_str()));
    EXPECT_EQ(db_check(), std::vector<std::string>{});
    EXPECT_TRUE(db_link_valid(db_component_find(1)));
    EXPECT_FALSE(db_link_valid(db_component_find(2)));
    EXPECT_EQ(db_next_component_id(), 2u);
    db_link mid;
    ASSERT_EQ(pf_get_cursor(db_handle(), &mid), DB_OK);
    EXPECT_GT(std::uint64_t{mid.page} * PF_PAGE_SIZE + mid.offset, std::uint64_t{before.page} * PF_PAGE_SIZE + before.offset);
    std::uint64_t back = 0;
    ASSERT_EQ(db_reclaim_tail(&back), DB_OK);
    EXPECT_GT(back, 0u);
    db_link after;
    ASSERT_EQ(pf_get_cursor(db_handle(), &after), DB_OK);
    EXPECT_EQ(after, before);
    // And the install goes in whole there.
    ASSERT_EQ(install(big).rc, MIF_INSTALLED);
    EXPECT_EQ(rows_of(2), 1500);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
}

TEST(Steps, AFailedSteppedCommitLeavesTheDatabaseAsBeforeAfterFlushesInBetween) {
    // Large enough that a late failure undoes its records in several steps too.
    const std::string big = steps_table_mif("Steps", 4000);
    int total = 0;
    {
        scratch_db db;
        ASSERT_EQ(install(big).rc, MIF_INSTALLED);
        total = mif_commit_operations();
    }
    ASSERT_GT(total, 8000);
    // Failures spread over the commit, the last operation (the slot write) included.
    for (int n : {2, total / 7, total / 3, total / 2, total - 5, total - 1, total}) {
        SCOPED_TRACE("failing operation " + std::to_string(n));
        scratch_db db;
        ASSERT_EQ(install(group2(attribute("Type = Integer\nValue = 1"))).rc, MIF_INSTALLED);
        ASSERT_EQ(db_flush(), DB_OK);
        const std::vector<char> before = file_bytes(db.file());
        between_steps b;
        b.id = 2;
        mif_commit_step_ms(0);
        mif_commit_fail_at(n);
        install_result r = install_in_steps(big, b);
        mif_commit_fail_at(0);
        mif_commit_step_ms(-1);
        EXPECT_EQ(r.rc, MIF_COMMIT_FAILED);
        EXPECT_EQ(b.seen, 0);
        ASSERT_EQ(db_flush(), DB_OK);
        // The file may have grown (zeros past the cursor), but holds what it held.
        std::vector<char> now = file_bytes(db.file());
        ASSERT_GE(now.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
        EXPECT_TRUE(std::all_of(now.begin() + static_cast<long>(before.size()), now.end(), [](char c) { return c == 0; }));
        EXPECT_EQ(db_check(), std::vector<std::string>{});
        install_result again = install(big);
        EXPECT_EQ(again.rc, MIF_INSTALLED);
        EXPECT_EQ(again.id, 2u);
    }
}

// The compiler's state is the process's: two threads installing at once take turns.
TEST(Steps, TwoThreadsInstallingAtOnceTakeTurns) {
    scratch_db db;
    const std::string a = steps_table_mif("A", 400), b = steps_table_mif("B", 400);
    install_result ra, rb;
    std::thread t([&] { ra = install(a); });
    rb = install(b);
    t.join();
    EXPECT_EQ(ra.rc, MIF_INSTALLED);
    EXPECT_EQ(rb.rc, MIF_INSTALLED);
    EXPECT_NE(ra.id, rb.id);
    EXPECT_EQ(rows_of(ra.id), 400);
    EXPECT_EQ(rows_of(rb.id), 400);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
}
