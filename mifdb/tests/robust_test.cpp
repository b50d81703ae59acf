// Damaged files: loops, links past the end, records of the wrong kind, truncation,
// unusable header fields. Nothing may crash, hang or read out of bounds, and the
// check names what is wrong.
#include <algorithm>

#include "mifdb/tests/db_fixture.h"

namespace {

// Looks for a word inside the messages, so the tests do not depend on their full wording.
bool mentions(const std::vector<std::string>& v, std::string_view word) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.find(word) != std::string::npos; });
}

// Gives each test a small sound database to damage: component 1 with groups 1 and 2, and attribute
// 1 in group 1.
class DamageTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        open_db();
        ASSERT_NE(db_component_create("C"), DB_NO_LINK);
        for (std::uint32_t g : {1u, 2u}) ASSERT_NE(db_group_create(1, g, "G"), DB_NO_LINK);
        ASSERT_NE(db_attribute_create(1, 1, 1, "A"), DB_NO_LINK);
        // The check must be empty here, so whatever it reports later comes from the damage a test
        // did.
        ASSERT_TRUE(db_check().empty());
        check_at_end_ = false;
    }
    // Overwrites one link field inside a record, bypassing the functions that keep the chains
    // consistent. The size given must cover the field.
    void put_link(db_link rec, std::uint32_t size, std::uint32_t off, db_link v) {
        ASSERT_TRUE(db_link_put(db_record_at(rec, size, PF_WRITE), off, v));
    }
};

TEST_F(DamageTest, LoopingChainEndsWalksAndIsReported) {
    db_link g2 = db_group_find(1, 2);
    put_link(g2, DB_GROUP_SIZE, GRP_NEXT, db_group_find(1, 1));  // 1 -> 2 -> 1 -> ...
    // Group 7 does not exist, so a walk that stops only at a match or at the chain's end would
    // never return.
    EXPECT_EQ(db_group_find(1, 7), DB_NO_LINK);
    // Group 2 is the nearest below 9, and it is still found although the chain has no end.
    EXPECT_EQ(db_group_predecessor(1, 9), 2u);
    EXPECT_EQ(db_group_create(1, 7, "G"), DB_NO_LINK) << "a looping chain is not extended";
    EXPECT_TRUE(mentions(db_check(), "loops"));
}

TEST_F(DamageTest, LinksPastTheEndAndOfTheWrongKindAreNotFollowed) {
    struct Case { const char* what; db_link to; } cases[] = {
        {"past the cursor", {60000, 0}},
        {"offset outside the page", {7, 600}},
        {"into the slot table", {2, 0}},
        {"to a group record", {}},
    };
    // Filled in at run time. This link names a real record at a valid place, so only its kind can
    // give it away.
    cases[3].to = db_group_find(1, 2);
    for (const Case& c : cases) {
        put_link(db_group_find(1, 1), DB_GROUP_SIZE, GRP_ATTRS, c.to);
        EXPECT_EQ(db_attribute_first(1, 1), DB_NO_LINK) << c.what;
        EXPECT_EQ(db_attribute_find(1, 1, 1), DB_NO_LINK) << c.what;
        EXPECT_FALSE(db_check().empty()) << c.what;
    }
    // A slot naming a place past the end of the file.
    db_link slot = db_component_slot(1);
    // Page 900 is a legal page number but far beyond this small file. It was the only component,
    // so the walk over components finds nothing either.
    ASSERT_TRUE(db_link_put(pf_page(db_handle(), slot.page, slot.offset, PF_WRITE), 0, db_link{900, 4}));
    EXPECT_EQ(db_component_find(1), DB_NO_LINK);
    EXPECT_TRUE(db_component_next(0).empty());
    EXPECT_TRUE(mentions(db_check(), "slot 1"));
}

TEST_F(DamageTest, StringAndValueLengthsPastTheEndAreRefused) {
    db_link name = db_link_get(db_named_at(db_component_find(1), DB_COMPONENT, DB_COMPONENT_SIZE), NH_NAME);
    // Changes just the 4-byte count in front of the name; the component stays readable, and only
    // its name comes back empty.
    ASSERT_TRUE(zel::put_le32(db_record_at(name, 4, PF_WRITE), 0, 0x7FFFFFFF));
    std::string s;
    EXPECT_EQ(db_string_read(name, &s), DB_BAD_LINK);
    EXPECT_TRUE(db_record_name(db_component_get(1)).empty());
    db_link v = db_value_create(DT_INTEGER, 4, 4, 4, 0, {});
    auto r = db_record_at(v, DB_VALUE_SIZE, PF_WRITE);
    // Both fields are raised together, so the length still agrees with the block size and only the
    // file's extent shows them to be wrong.
    zel::put_le32(r, VAL_BLOCK_SIZE, 0x10000000);
    zel::put_le32(r, VAL_LENGTH, 0x10000000);
    std::vector<std::uint8_t> got;
    EXPECT_NE(db_value_load(v, &got), DB_OK);
    EXPECT_TRUE(mentions(db_check(), "component 1"));
}

TEST_F(DamageTest, TruncatedFileOpensAndWalksCleanly) {
    ASSERT_EQ(db_close(), DB_OK);
    auto b = file_bytes();
    // The cuts leave an empty file, part of the header, part of the slot table, and 30 of the
    // component record's 64 bytes.
    for (std::size_t keep : {std::size_t{0}, std::size_t{100}, std::size_t{700}, std::size_t{7 * 512 + 30}}) {
        write_file(std::vector<std::uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep)));
        int rc = db_open_read_only(file().c_str());
        if (keep < 112) {
            EXPECT_NE(rc, DB_OK) << keep;
            continue;
        }
        ASSERT_EQ(rc, DB_OK) << keep;
        db_dump d;
        EXPECT_EQ(db_dump_read(&d), DB_OK);
        // The slot may still name the component although its record is cut off, so either none or
        // one is listed.
        EXPECT_LE(d.components.size(), 1u);
        db_close();
    }
}

TEST_F(DamageTest, UnusableTablePositionsAreRefusedReadOnlyAndRecreatedReadWrite) {
    // With its first page at 0, storing a claim would overwrite the header.
    ASSERT_EQ(pf_set_claim_table(db_handle(), 0, 2, 256), DB_OK);  // claims on the header page
    ASSERT_EQ(db_close(), DB_OK);
    EXPECT_EQ(db_open_read_only(file().c_str()), DB_FAULT);
    // Opening for writing replaces the file with a new database: the component is gone and the
    // claim table is back at page 5.
    open_db();
    EXPECT_EQ(db_component_find(1), DB_NO_LINK);
    std::uint16_t first = 0, pages = 0, entries = 0;
    ASSERT_EQ(pf_get_claim_table(db_handle(), &first, &pages, &entries), DB_OK);
    EXPECT_EQ(first, 5);
    EXPECT_TRUE(db_check().empty());
}

}  // namespace
