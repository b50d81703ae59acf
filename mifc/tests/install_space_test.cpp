// Space given back by deletes: the end of the file that no live record reaches
// goes back to the allocator, so a huge value installed and deleted does not
// leave the file full for ever.
#include <algorithm>

#include "mifc/tests/mifc_test_support.h"
#include "mifdb/db_check.h"

using namespace mifc_test;

namespace {

std::string with_value_size(std::uint32_t size) {
    return "Start Component\n  Name = \"Big " + std::to_string(size) + "\"\n" + component_id_group() +
           "  Start Group\n    Name = \"Blob\"\n    Class = \"ZEL|Blob|1\"\n    Id = 2\n"
           "    Start Attribute\n      Name = \"Data\"\n      Id = 1\n      Type = DisplayString(" +
           std::to_string(size) + ")\n      Value = \"x\"\n    End Attribute\n  End Group\nEnd Component\n";
}

std::uint64_t cursor_now() {
    db_link c;
    EXPECT_EQ(pf_get_cursor(db_handle(), &c), DB_OK);
    return std::uint64_t{c.page} * PF_PAGE_SIZE + c.offset;
}

std::uint64_t reclaim() {
    std::uint64_t n = 0;
    EXPECT_EQ(db_reclaim_tail(&n), DB_OK);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
    return n;
}

TEST(Space, DeletedComponentsAtTheEndGiveTheirSpaceBack) {
    scratch_db db;
    const std::uint64_t empty = cursor_now();
    const std::string small = with_value_size(64), huge = with_value_size(30u << 20);
    install_result a = install(small);
    ASSERT_EQ(a.rc, MIF_INSTALLED);
    const std::uint64_t after_a = cursor_now();
    install_result b = install(huge);
    ASSERT_EQ(b.rc, MIF_INSTALLED);
    EXPECT_EQ(install(huge).rc, MIF_COMMIT_FAILED) << "the file is full";

    // A component in the middle gives nothing back yet; the last one everything it held.
    ASSERT_EQ(db_component_delete(db_component_find(a.id)), DB_OK);
    EXPECT_EQ(reclaim(), 0u);
    ASSERT_EQ(db_component_delete(db_component_find(b.id)), DB_OK);
    EXPECT_GE(reclaim(), std::uint64_t{30u << 20});
    EXPECT_EQ(cursor_now(), empty) << "nothing live is left after the tables";

    // The space is usable again, and across a restart.
    install_result again = install(huge);
    EXPECT_EQ(again.rc, MIF_INSTALLED);
    ASSERT_EQ(db_close(), DB_OK);
    ASSERT_TRUE(db_open(db.dir().c_str()));
    ASSERT_EQ(db_component_delete(db_component_find(again.id)), DB_OK);
    EXPECT_GT(reclaim(), 0u);
    install_result c = install(small);
    ASSERT_EQ(c.rc, MIF_INSTALLED);
    EXPECT_EQ(cursor_now(), after_a) << "the same install takes the same space as on an empty file";
    EXPECT_EQ(reclaim(), 0u) << "a live component keeps its space";
}

// The largest size the compiler takes fits an empty database; one byte more is
// refused with the size message before anything is written.
TEST(Space, TheLargestValueSizeFitsAnEmptyDatabase) {
    scratch_db db;
    const std::string mif = "Start Component\n  Name = \"B\"\n  Start Group\n    Name = \"G\"\n    Class = \"Z|B|1\"\n"
                            "    Id = 1\n    Start Attribute\n      Name = \"D\"\n      Id = 1\n"
                            "      Type = String(SIZE)\n      Value = \"x\"\n    End Attribute\n  End Group\nEnd Component\n";
    auto sized = [&](std::uint32_t n) {
        std::string m = mif;
        m.replace(m.find("SIZE"), 4, std::to_string(n));
        return m;
    };
    install_result over = install(sized(mif_max_value_size() - 3));
    EXPECT_EQ(over.rc, MIF_COMPILE_FAILED);
    const std::vector<int> codes = codes_of(over.messages);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 3520), codes.end());
    install_result largest = install(sized(mif_max_value_size() - 4));
    EXPECT_EQ(largest.rc, MIF_INSTALLED) << (largest.messages.empty() ? "" : largest.messages[0].text);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
}

TEST(Space, NothingMovesOnADamagedFileOrReadOnly) {
    scratch_db db;
    install_result a = install(with_value_size(64));
    ASSERT_EQ(a.rc, MIF_INSTALLED);
    install_result b = install(with_value_size(64));
    ASSERT_EQ(b.rc, MIF_INSTALLED);
    ASSERT_EQ(db_component_delete(db_component_find(b.id)), DB_OK);
    // Component a's group chain now leads outside the allocated space.
    zel::bytes_mut comp = db_component_get(a.id);
    ASSERT_TRUE(db_link_put(comp, COMP_GROUPS, db_link{60000, 8}));
    const std::uint64_t before = cursor_now();
    std::uint64_t n = 1;
    EXPECT_EQ(db_reclaim_tail(&n), DB_FAULT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(cursor_now(), before);
    ASSERT_EQ(db_flush(), DB_OK);
    ASSERT_EQ(db_open_read_only(db.file().c_str()), DB_OK);
    EXPECT_EQ(db_reclaim_tail(&n), DB_NO_FILE);
}

}  // namespace
