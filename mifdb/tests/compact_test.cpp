// The compacted image on bytes alone: a compacted file compacts to itself, and what
// cannot be moved safely is refused with the place named (the file is never touched).
#include "mifdb/db_compact.h"
#include "mifdb/tests/db_fixture.h"

namespace {

// Feeds the raw bytes of a database file to db_compact_image, first as they are and then with one
// link at a time overwritten. SetUp builds three components with a twenty-row table each, deletes
// the second and flushes, so the file on disk is current and holds space that can be dropped. The
// tests patch only the vector returned by file_bytes, so the open database and its file stay
// intact for the check in TearDown.
class CompactImageTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        open_db();
        for (int c = 1; c <= 3; ++c) {
            ASSERT_NE(db_component_create("Component " + std::to_string(c)), DB_NO_LINK);
            ASSERT_NE(db_group_create(c, 2, "Table"), DB_NO_LINK);
            const db_link a = db_attribute_create(c, 2, 1, "Index");
            const std::uint8_t zero[4] = {};
            ASSERT_EQ(db_attribute_fill(a, ACCESS_READ_ONLY, DT_INTEGER, DB_NO_LINK,
                                        db_value_create(DT_INTEGER, 4, 4, 4, 4, zero), DB_NO_LINK),
                      DB_OK);
            const std::uint32_t keys[] = {1};
            ASSERT_NE(db_key_list_store(c, 2, keys), DB_NO_LINK);
            const db_link t = db_table_create(c, 2, "Table");
            for (std::uint8_t r = 1; r <= 20; ++r) {
                const std::uint8_t v[4] = {r, 0, 0, 0};
                ASSERT_NE(db_cell_create(t, 1, r, db_value_create(DT_INTEGER, 4, 4, 4, 4, v)), DB_NO_LINK);
            }
        }
        ASSERT_EQ(db_component_delete(db_component_find(2)), DB_OK);
        ASSERT_EQ(db_flush(), DB_OK);
    }
    int image(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>* out, std::string* problem) {
        db_compact_stats st;
        return db_compact_image(file, out, &st, problem);
    }
};

TEST_F(CompactImageTest, ACompactedFileIsAFixedPoint) {
    std::vector<std::uint8_t> once, twice;
    std::string problem;
    ASSERT_EQ(image(file_bytes(), &once, &problem), DB_OK) << problem;
    // Being strictly smaller rules out a compaction that merely copies its input, which would pass
    // the fixed-point comparison below just as well.
    EXPECT_LT(once.size(), file_bytes().size());
    ASSERT_EQ(image(once, &twice, &problem), DB_OK) << problem;
    EXPECT_EQ(twice, once);
}

TEST_F(CompactImageTest, WhatCannotBeMovedSafelyIsRefused) {
    const db_link comp = db_component_find(3);
    const db_link group = db_group_find(3, 2);
    // This link comes from a live record, so the reserved-link case is refused because the field
    // is set, not because its target is bad.
    const db_link group_name = db_link_get(db_named_at(group, DB_GROUP, DB_GROUP_SIZE), NH_NAME);
    // Turns a link plus a field offset into a position in the file: page 3, offset 16, field 8
    // gives 3 * PF_PAGE_SIZE + 24. The page is widened to size_t before the multiplication.
    auto at = [](db_link l, std::uint32_t off) { return std::size_t{l.page} * PF_PAGE_SIZE + l.offset + off; };
    auto put_link = [](std::vector<std::uint8_t>& b, std::size_t off, db_link l) {
        zel::put_le32(b, off, l.page);
        zel::put_le32(b, off + 4, l.offset);
    };
    struct Case {
        const char* what;
        std::size_t field;
        db_link to;
        const char* says;
    } cases[] = {
        {"a link past the cursor", at(comp, COMP_GROUPS), db_link{60000, 8}, "lies outside the allocated space"},
        {"a link into the tables", at(comp, COMP_GROUPS), db_link{2, 16}, "lies outside the allocated space"},
        {"a record of another kind", at(comp, COMP_GROUPS), comp, "does not name a group record"},
        {"a reserved link", at(comp, NH_RESERVED), group_name, "its reserved link is set"},
        {"one place read as two things", at(group, GRP_DESC), db_link{group.page, group.offset}, "is reached as a"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from unpatched bytes, so damage does not add up. The three bytes in out
        // make the later empty check prove that a refusal clears old output.
        std::vector<std::uint8_t> bytes = file_bytes(), out{1, 2, 3};
        put_link(bytes, k.field, k.to);
        std::string problem;
        EXPECT_EQ(image(bytes, &out, &problem), DB_DAMAGED);
        EXPECT_NE(problem.find(k.says), std::string::npos) << problem;
        EXPECT_TRUE(out.empty());
    }
    std::vector<std::uint8_t> out;
    std::string problem;
    EXPECT_EQ(image(std::vector<std::uint8_t>(100, 0), &out, &problem), DB_DAMAGED);
}

}  // namespace
