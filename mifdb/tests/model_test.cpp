// Object model: ordered chains, deletes, paths, enumerations, values (also larger
// than a page) and the sparse table matrix with its key search.
#include <algorithm>
#include <cstring>

#include "mifdb/tests/db_fixture.h"

namespace {

std::vector<std::uint32_t> group_ids(std::uint32_t c) {
    std::vector<std::uint32_t> ids;
    for (auto r = db_group_next_record(c, 0); !r.empty(); r = db_group_next_record(c, *zel::get_le32(r, GRP_ID)))
        ids.push_back(*zel::get_le32(r, GRP_ID));
    return ids;
}

std::vector<std::uint32_t> attr_ids(std::uint32_t c, std::uint32_t g) {
    std::vector<std::uint32_t> ids;
    for (db_link a = db_attribute_first(c, g); a; a = db_attribute_next(a))
        ids.push_back(*zel::get_le32(db_record_at(a, DB_ATTRIBUTE_SIZE), ATTR_ID));
    return ids;
}

std::vector<std::uint8_t> counted(std::string_view s) {
    std::vector<std::uint8_t> b(4 + s.size());
    cs_write(b, 0, s);
    return b;
}

std::vector<std::uint8_t> int32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    zel::put_le32(b, 0, v);
    return b;
}

// An attribute with a stored value of `type` (`bytes` is its value, `cap` its block).
db_link make_attr(std::uint32_t c, std::uint32_t g, std::uint32_t a, std::uint32_t type, std::vector<std::uint8_t> bytes,
                  std::uint32_t cap = 0) {
    db_link at = db_attribute_create(c, g, a, "attr" + std::to_string(a));
    if (!at) return at;
    auto n = static_cast<std::uint32_t>(bytes.size());
    cap = std::max(cap, n);
    db_link v = db_value_create(type, cap, cap, n, n, bytes);
    auto r = db_attribute_get(c, g, a);
    zel::put_le32(r, ATTR_ACCESS, ACCESS_READ_WRITE);
    zel::put_le32(r, ATTR_TYPE, type);
    db_link_put(r, ATTR_VALUE, v);
    return at;
}

class ModelTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        open_db();
        comp_ = db_component_id(db_component_create("Comp"));
        ASSERT_EQ(comp_, 1u);
    }
    std::uint32_t comp_ = 0;
};

TEST_F(ModelTest, GroupsAndAttributesFormAscendingChains) {
    for (std::uint32_t g : {3u, 1u, 2u}) ASSERT_NE(db_group_create(comp_, g, "g"), DB_NO_LINK);
    EXPECT_EQ(group_ids(comp_), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(db_group_predecessor(comp_, 10), 3u);
    EXPECT_EQ(db_group_predecessor(comp_, 0), 0u);
    // Refusals: existing id, id 0, unknown component, empty name.
    EXPECT_EQ(db_group_create(comp_, 2, "again"), DB_NO_LINK);
    EXPECT_EQ(db_group_create(comp_, 0, "zero"), DB_NO_LINK);
    EXPECT_EQ(db_group_create(9, 1, "nowhere"), DB_NO_LINK);
    EXPECT_EQ(db_group_create(comp_, 4, ""), DB_NO_LINK);
    EXPECT_EQ(group_ids(comp_), (std::vector<std::uint32_t>{1, 2, 3}));

    for (std::uint32_t a : {5u, 2u, 9u, 1u}) ASSERT_NE(db_attribute_create(comp_, 2, a, "a"), DB_NO_LINK);
    EXPECT_EQ(db_attribute_create(comp_, 2, 5, "dup"), DB_NO_LINK);
    EXPECT_EQ(db_attribute_create(comp_, 7, 1, "no group"), DB_NO_LINK);
    EXPECT_EQ(attr_ids(comp_, 2), (std::vector<std::uint32_t>{1, 2, 5, 9}));
    EXPECT_EQ(db_attribute_predecessor(comp_, 2, 8), 5u);
    auto r = db_attribute_next_record(comp_, 2, 5);
    EXPECT_EQ(zel::get_le32(r, ATTR_ID), 9u);
    EXPECT_TRUE(db_attribute_next_record(comp_, 2, 9).empty());
    auto name = db_record_name(db_attribute_get(comp_, 2, 9));
    EXPECT_EQ(cs_read(name, 0), "a");
}

TEST_F(ModelTest, ComponentNextSkipsDeletedComponents) {
    db_component_create("two");
    db_component_create("three");
    EXPECT_EQ(zel::get_le32(db_component_next(0), COMP_ID), 1u);
    ASSERT_EQ(db_component_delete(db_component_find(2)), DB_OK);
    EXPECT_EQ(db_component_find(2), DB_NO_LINK);
    EXPECT_EQ(zel::get_le32(db_component_next(1), COMP_ID), 3u);
    EXPECT_TRUE(db_component_next(3).empty());
    EXPECT_TRUE(db_component_next(300).empty());
    EXPECT_EQ(db_component_delete(DB_NO_LINK), DB_BAD_LINK);
    EXPECT_EQ(db_component_id(db_component_create("four")), 4u) << "a deleted id is not reused";
}

TEST_F(ModelTest, DescriptionsClassesAndKeyLists) {
    ASSERT_EQ(db_component_set_description(comp_, db_string_store("A component")), DB_OK);
    EXPECT_EQ(cs_read(db_component_description(comp_), 0), "A component");
    ASSERT_NE(db_group_create(comp_, 2, "g"), DB_NO_LINK);
    auto g = db_group_get(comp_, 2);
    db_link_put(g, GRP_CLASS, db_string_store("DMTF|Thing|001"));
    EXPECT_EQ(cs_read(db_group_class(comp_, 2), 0), "DMTF|Thing|001");
    EXPECT_TRUE(db_group_description(comp_, 2).empty());
    EXPECT_TRUE(db_group_keys(comp_, 2).empty());
    const std::uint32_t keys[] = {1, 3};
    ASSERT_NE(db_key_list_store(comp_, 2, keys), DB_NO_LINK);
    auto k = db_group_keys(comp_, 2);
    ASSERT_EQ(k.size(), 12u);
    EXPECT_EQ(zel::get_le32(k, 0), 2u);
    EXPECT_EQ(zel::get_le32(k, 8), 3u);
}

TEST_F(ModelTest, PathLookupByEnvironment) {
    struct P { const char* name; std::uint32_t kind, env; const char* lib; } paths[] = {
        {"ovl", DB_PATH_LIBRARY, DB_ENV_DOS, "dos.lib"},
        {"ovl", DB_PATH_LIBRARY, DB_ENV_WIN32, "w32.so"},
        {"ci", DB_PATH_DIRECT, DB_ENV_WIN32, nullptr},
    };
    for (const P& p : paths) {
        db_link at = db_path_create(comp_, p.name);
        ASSERT_NE(at, DB_NO_LINK);
        auto r = db_named_at(at, DB_PATH, DB_PATH_SIZE, PF_WRITE);
        zel::put_le32(r, PATH_KIND, p.kind);
        zel::put_le32(r, PATH_ENV, p.env);
        if (p.lib) db_link_put(db_named_at(at, DB_PATH, DB_PATH_SIZE, PF_WRITE), PATH_LIBRARY, db_string_store(p.lib));
    }
    EXPECT_EQ(cs_read(db_path_lookup(comp_, 0, "ovl"), 0), "dos.lib") << "environment 0 takes the first";
    EXPECT_EQ(cs_read(db_path_lookup(comp_, DB_ENV_WIN32, "ovl"), 0), "w32.so");
    EXPECT_TRUE(db_path_lookup(comp_, DB_ENV_WIN32, "OVL").empty()) << "names compare exactly";
    EXPECT_EQ(db_path_kind(comp_, DB_ENV_WIN32, "ci"), DB_PATH_DIRECT);
    EXPECT_EQ(db_path_kind(comp_, 0, "ci"), 0u) << "kind lookup wants the exact environment";
    EXPECT_EQ(db_path_create(5, "nowhere"), DB_NO_LINK);
}

TEST_F(ModelTest, EnumerationItemsKeepOrderAndFixedSizes) {
    db_link e = db_enum_create(comp_, "Enum1(1)");
    ASSERT_NE(e, DB_NO_LINK);
    EXPECT_EQ(db_enum_add_item(e, "x", int32(1)), DB_NO_LINK) << "no data type yet";
    ASSERT_EQ(db_enum_set_type(e, DT_INTEGER), DB_OK);
    ASSERT_NE(db_enum_add_item(e, "one", int32(1)), DB_NO_LINK);
    ASSERT_NE(db_enum_add_item(e, "two", int32(2)), DB_NO_LINK);
    auto r = db_named_at(e, DB_ENUMERATION, DB_ENUM_SIZE);
    EXPECT_EQ(zel::get_le32(r, ENUM_COUNT), 2u);
    db_link item = db_link_get(r, ENUM_ITEMS);
    auto ir = db_record_at(item, DB_ENUM_ITEM_SIZE);
    EXPECT_EQ(cs_read(db_string_at(db_link_get(ir, ITEM_NAME)), 0), "one");
    db_value_info v;
    ASSERT_EQ(db_value_info_get(db_link_get(ir, ITEM_VALUE), &v), DB_OK);
    EXPECT_EQ(v.kind, DT_INTEGER);
    EXPECT_EQ(v.block_size, 4u);
    EXPECT_EQ(v.capacity, 4u);
    EXPECT_EQ(v.length, 4u);
    EXPECT_EQ(db_enum_find(comp_, "Enum1(1)"), e);
    EXPECT_EQ(db_enum_find(comp_, "Enum1(2)"), DB_NO_LINK);
    EXPECT_EQ(db_enum_find(0, "Enum1(1)"), DB_NO_LINK);
    db_link priv = db_enum_create(0, "Enum(1, 2, 3)");
    ASSERT_NE(priv, DB_NO_LINK);
    EXPECT_EQ(db_enum_find(comp_, "Enum(1, 2, 3)"), DB_NO_LINK) << "a private enumeration is linked nowhere";
}

TEST_F(ModelTest, ValueLargerThanAPageRoundTripsThroughTheCache) {
    ASSERT_NE(db_group_create(comp_, 1, "g"), DB_NO_LINK);
    std::string text(1500, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    auto initial = counted("short");
    ASSERT_NE(make_attr(comp_, 1, 1, DT_DISPLAYSTRING, initial, 2004), DB_NO_LINK);
    db_link v = db_attribute_value_link(comp_, 1, 1);
    EXPECT_TRUE(db_value_data(db_attribute_value(db_attribute_get(comp_, 1, 1), PF_READ), PF_READ).empty())
        << "a block spanning pages has no single-page span";
    ASSERT_EQ(db_value_store(v, counted(text)), DB_OK);
    // Touch more than 32 other pages so nothing of the value stays cached.
    for (int i = 0; i < 40; ++i) db_string_store(std::string(500, 'z'));
    ASSERT_EQ(db_flush(), DB_OK);
    reopen();
    std::vector<std::uint8_t> got;
    ASSERT_EQ(db_value_load(db_attribute_value_link(comp_, 1, 1), &got), DB_OK);
    EXPECT_EQ(got, counted(text));
    EXPECT_EQ(db_value_store(db_attribute_value_link(comp_, 1, 1), std::vector<std::uint8_t>(2005)), DB_BAD_LINK);
    std::uint8_t mid[3];
    ASSERT_EQ(db_value_read(db_attribute_value_link(comp_, 1, 1), 4 + 510, mid), DB_OK);
    EXPECT_EQ(std::memcmp(mid, text.data() + 510, 3), 0);
    EXPECT_EQ(db_value_read(db_attribute_value_link(comp_, 1, 1), 2003, mid), DB_BAD_LINK) << "past the block";
    std::string long_name(700, 'n');
    db_link s = db_string_store(long_name);
    std::string back;
    ASSERT_EQ(db_string_read(s, &back), DB_OK);
    EXPECT_EQ(back, long_name);
}

class TableTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        ASSERT_NE(db_group_create(comp_, 2, "T"), DB_NO_LINK);
        ASSERT_NE(make_attr(comp_, 2, 2, DT_DISPLAYSTRING, counted("default")), DB_NO_LINK);
        ASSERT_NE(make_attr(comp_, 2, 1, DT_INTEGER, int32(0)), DB_NO_LINK);
        ASSERT_NE(make_attr(comp_, 2, 3, DT_INTEGER, int32(42)), DB_NO_LINK);
        const std::uint32_t keys[] = {1, 2};
        ASSERT_NE(db_key_list_store(comp_, 2, keys), DB_NO_LINK);
        table_ = db_table_create(comp_, 2, "T");
        ASSERT_NE(table_, DB_NO_LINK);
    }
    db_link cell(std::uint32_t a, std::uint32_t row, std::vector<std::uint8_t> bytes, std::uint32_t type) {
        auto n = static_cast<std::uint32_t>(bytes.size());
        return db_cell_create(table_, a, row, db_value_create(type, n, n, n, n, bytes));
    }
    std::vector<std::uint32_t> row_attrs(std::uint32_t row) {
        std::vector<std::uint32_t> out;
        db_link c = db_link_get(db_record_at(db_row_find(table_, row), DB_HEADER_REC_SIZE), HDR_CELLS);
        for (; c; c = db_link_get(db_record_at(c, DB_CELL_SIZE), CELL_ROW_NEXT))
            out.push_back(*zel::get_le32(db_record_at(c, DB_CELL_SIZE), CELL_ATTR));
        return out;
    }
    std::vector<std::uint32_t> column_rows(std::uint32_t a) {
        std::vector<std::uint32_t> out;
        db_link c = db_link_get(db_record_at(db_key_column_find(table_, a), DB_HEADER_REC_SIZE), HDR_CELLS);
        for (; c; c = db_link_get(db_record_at(c, DB_CELL_SIZE), CELL_KEY_NEXT))
            out.push_back(*zel::get_le32(db_record_at(c, DB_CELL_SIZE), CELL_ROW));
        return out;
    }
    db_link table_;
};

TEST_F(TableTest, CellsFormRowAndKeyColumnChains) {
    auto t = db_named_at(table_, DB_TABLE, DB_TABLE_SIZE);
    EXPECT_EQ(zel::get_le32(t, TBL_KEY_COUNT), 2u) << "key columns made from the key list";
    EXPECT_EQ(db_table_create(comp_, 2, "again"), DB_NO_LINK);
    EXPECT_EQ(db_table_find(comp_, 2), table_);
    // Created out of order on purpose.
    ASSERT_NE(cell(1, 2, int32(20), DT_INTEGER), DB_NO_LINK);
    ASSERT_NE(cell(3, 1, int32(7), DT_INTEGER), DB_NO_LINK);
    ASSERT_NE(cell(1, 1, int32(10), DT_INTEGER), DB_NO_LINK);
    EXPECT_EQ(row_attrs(1), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(row_attrs(2), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(column_rows(1), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(column_rows(3).empty()) << "attribute 3 is no key";
    EXPECT_EQ(cell(1, 1, int32(11), DT_INTEGER), DB_NO_LINK) << "second cell for attribute and row";
    EXPECT_EQ(row_attrs(1), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_NE(db_key_column_cell_find(table_, 1, 2), DB_NO_LINK);
    EXPECT_EQ(db_key_column_cell_find(table_, 1, 3), DB_NO_LINK);
    EXPECT_EQ(zel::get_le32(db_named_at(table_, DB_TABLE, DB_TABLE_SIZE), TBL_ROW_COUNT), 2u);
    EXPECT_EQ(db_row_create(table_, 2), DB_NO_LINK);
    EXPECT_EQ(db_row_cell_find(DB_NO_LINK, 1, 1), DB_NO_LINK);
}

TEST_F(TableTest, ChangesThroughWritableSpansAreSeenByLaterInserts) {
    for (std::uint32_t row = 1; row <= 3; ++row) ASSERT_NE(cell(1, row, int32(row), DT_INTEGER), DB_NO_LINK);
    // Cut the row chain after row 1 by hand (as a repair tool might); the remembered
    // end of the chain (row 3) is no longer reachable and must not be appended to.
    db_link r1 = db_row_find(table_, 1);
    ASSERT_TRUE(db_link_put(db_record_at(r1, DB_HEADER_REC_SIZE, PF_WRITE), HDR_NEXT, DB_NO_LINK));
    auto t = db_named_at(table_, DB_TABLE, DB_TABLE_SIZE, PF_WRITE);
    zel::put_le32(t, TBL_ROW_COUNT, 1);
    EXPECT_EQ(db_row_find(table_, 3), DB_NO_LINK);
    ASSERT_NE(cell(1, 4, int32(4), DT_INTEGER), DB_NO_LINK);
    EXPECT_EQ(db_row_next_number(comp_, 2, 1), 4u);
    EXPECT_EQ(column_rows(1), (std::vector<std::uint32_t>{1, 2, 3, 4})) << "the key column was not cut";
    check_at_end_ = false;  // rows 2 and 3 are still in the key column
}

TEST_F(TableTest, RowSearchByKeys) {
    // Rows: (1,"a"), (2,"b"), (1,"a") again, and row 4 with no cell for key 2 (default).
    struct Row { std::uint32_t n, k1; const char* k2; std::uint32_t v; } rows[] = {
        {1, 1, "a", 100}, {2, 2, "b", 200}, {3, 1, "a", 300}, {4, 5, nullptr, 400}};
    for (const Row& r : rows) {
        ASSERT_NE(cell(1, r.n, int32(r.k1), DT_INTEGER), DB_NO_LINK);
        if (r.k2) {
            ASSERT_NE(cell(2, r.n, counted(r.k2), DT_DISPLAYSTRING), DB_NO_LINK);
        }
        ASSERT_NE(cell(3, r.n, int32(r.v), DT_INTEGER), DB_NO_LINK);
    }
    auto find = [&](std::uint32_t k1, std::string_view k2) {
        auto a = int32(k1);
        auto b = counted(k2);
        db_key_value keys[] = {{1, DT_INTEGER, a}, {2, DT_DISPLAYSTRING, b}};
        return db_row_match(comp_, 2, keys);
    };
    EXPECT_EQ(find(1, "a"), 1u) << "the first matching row wins";
    EXPECT_EQ(find(2, "b"), 2u);
    EXPECT_EQ(find(5, "default"), 4u) << "a missing key cell compares the default value";
    EXPECT_EQ(find(2, "a"), 0u);
    EXPECT_EQ(find(1, "ab"), 0u);
    std::vector<std::uint8_t> got;
    ASSERT_EQ(db_value_load(db_row_value(comp_, 2, 3, 2), &got), DB_OK);
    EXPECT_EQ(got, int32(200));
    // Changing a key value is seen by the next search.
    ASSERT_EQ(db_value_store(db_row_value(comp_, 2, 1, 1), int32(9)), DB_OK);
    EXPECT_EQ(find(1, "a"), 3u);
    EXPECT_EQ(find(9, "a"), 1u);
    // So is a change made through a writable record span: row 2's key becomes an overlay.
    db_link v2 = db_row_value(comp_, 2, 1, 2);
    zel::put_le32(db_record_at(v2, DB_VALUE_SIZE, PF_WRITE), VAL_KIND, DB_VALUE_OVERLAY);
    EXPECT_EQ(find(2, "b"), 0u) << "an overlay key never matches";
    zel::put_le32(db_record_at(v2, DB_VALUE_SIZE, PF_WRITE), VAL_KIND, DT_INTEGER);
    EXPECT_EQ(db_row_next_number(comp_, 2, 0), 1u);
    EXPECT_EQ(db_row_next_number(comp_, 2, 3), 4u);
    EXPECT_EQ(db_row_next_number(comp_, 2, 4), 0u);
}

}  // namespace

TEST_F(TableTest, RowsAndKeyCellsStaySortedWhateverTheInsertOrder) {
    // Each order walks other paths of the sorted insert: new heads only, new tails
    // only, and heads, tails and middles mixed with duplicates refused in between.
    const std::vector<std::vector<std::uint32_t>> orders = {
        {9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {5, 9, 1, 7, 3, 5, 2, 8, 9, 4, 1, 6}};
    for (const auto& order : orders) {
        std::vector<std::uint32_t> expected;
        for (std::uint32_t row : order) {
            const bool fresh = std::find(expected.begin(), expected.end(), row) == expected.end();
            EXPECT_EQ(cell(1, row, int32(row * 10), DT_INTEGER) != DB_NO_LINK, fresh) << "row " << row;
            EXPECT_EQ(db_row_create(table_, row), DB_NO_LINK) << "row " << row << " exists";
            if (fresh) expected.push_back(row);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::uint32_t> rows;
        for (std::uint32_t r = db_row_next_number(comp_, 2, 0); r; r = db_row_next_number(comp_, 2, r)) rows.push_back(r);
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(column_rows(1), expected);
        for (std::uint32_t row : expected) EXPECT_NE(db_row_cell_find(table_, 1, row), DB_NO_LINK) << row;
        EXPECT_EQ(db_row_find(table_, 10), DB_NO_LINK);
        EXPECT_EQ(db_row_find(table_, 0), DB_NO_LINK);
        auto v = db_check();
        EXPECT_TRUE(v.empty()) << (v.empty() ? "" : v.front());
        // A fresh database and table for the next order.
        ASSERT_EQ(db_close(), DB_OK);
        std::filesystem::remove_all(dir_);
        TableTest::SetUp();
    }
}

TEST_F(TableTest, WhatIsWrittenWhileTheCacheTurnsOverReachesTheFile) {
    // Thousands of records of every size, so that pages leave the cache (written
    // back in runs) in the middle of creating operations: every record must still
    // be complete in the file. The cells of one key column go in as new heads, those
    // of the other as new tails (of their rows too), attributes as new heads of
    // their group; before all of them come values alone, one after the other.
    constexpr std::uint32_t kRows = 3000, kAttrs = 600, kValues = 4000;
    auto label = [](std::uint32_t n) { return std::string(n % 53, static_cast<char>('a' + n % 26)); };
    std::vector<db_link> values;
    for (std::uint32_t i = 0; i < kValues; ++i) {
        const auto bytes = counted(label(i));
        const auto n = static_cast<std::uint32_t>(bytes.size());
        values.push_back(db_value_create(DT_DISPLAYSTRING, n + i % 5, n + i % 5, n, n, bytes));
        ASSERT_NE(values.back(), DB_NO_LINK) << i;
    }
    for (std::uint32_t row = kRows; row >= 1; --row) ASSERT_NE(cell(1, row, int32(row), DT_INTEGER), DB_NO_LINK) << row;
    for (std::uint32_t row = 1; row <= kRows; ++row)
        ASSERT_NE(cell(2, row, counted(label(row)), DT_DISPLAYSTRING), DB_NO_LINK) << row;
    ASSERT_NE(db_group_create(comp_, 3, "wide"), DB_NO_LINK);
    for (std::uint32_t a = kAttrs; a >= 1; --a)
        ASSERT_NE(db_attribute_create(comp_, 3, a, "attribute " + label(a * 7)), DB_NO_LINK) << a;
    ASSERT_EQ(db_flush(), DB_OK);
    reopen();

    for (std::uint32_t i = 0; i < kValues; ++i) {
        db_value_info v;
        ASSERT_EQ(db_value_info_get(values[i], &v), DB_OK) << i;
        const auto bytes = counted(label(i));
        ASSERT_EQ(v.block_size, bytes.size() + i % 5) << i;
        std::vector<std::uint8_t> got;
        ASSERT_EQ(db_value_load(values[i], &got), DB_OK) << i;
        ASSERT_EQ(got, bytes) << i;
    }
    std::vector<std::uint32_t> want(kRows);
    for (std::uint32_t i = 0; i < kRows; ++i) want[i] = i + 1;
    EXPECT_EQ(column_rows(1), want);
    EXPECT_EQ(column_rows(2), want);
    for (std::uint32_t row = 1; row <= kRows; ++row) {
        ASSERT_EQ(row_attrs(row), (std::vector<std::uint32_t>{1, 2})) << row;
        std::vector<std::uint8_t> got;
        ASSERT_EQ(db_value_load(db_row_value(comp_, 2, 1, row), &got), DB_OK) << row;
        ASSERT_EQ(got, int32(row));
        ASSERT_EQ(db_value_load(db_row_value(comp_, 2, 2, row), &got), DB_OK) << row;
        ASSERT_EQ(got, counted(label(row))) << row;
    }
    std::vector<std::uint32_t> ids;
    for (db_link a = db_attribute_first(comp_, 3); a; a = db_attribute_next(a)) {
        auto r = db_record_at(a, DB_ATTRIBUTE_SIZE);
        ids.push_back(*zel::get_le32(r, ATTR_ID));
        std::string name;
        ASSERT_EQ(db_string_read(db_link_get(r, NH_NAME), &name), DB_OK);
        ASSERT_EQ(name, "attribute " + label(ids.back() * 7));
    }
    want.resize(kAttrs);
    EXPECT_EQ(ids, want);
}

TEST_F(ModelTest, SettersFillNewRecordsAndKeepWhatFindsReturn) {
    ASSERT_NE(db_group_create(comp_, 2, "g"), DB_NO_LINK);
    db_link attr = db_attribute_create(comp_, 2, 1, "a");
    ASSERT_NE(attr, DB_NO_LINK);
    // Finds made before the fill (they land in the memos) still agree afterwards.
    EXPECT_EQ(db_attribute_find(comp_, 2, 1), attr);
    EXPECT_EQ(db_attribute_value_link(comp_, 2, 1), DB_NO_LINK);
    db_link v = db_value_create(DT_INTEGER, 4, 4, 4, 4, int32(7));
    db_link desc = db_string_store("about a");
    ASSERT_EQ(db_attribute_fill(attr, ACCESS_READ_WRITE, DT_INTEGER, DB_NO_LINK, v, desc), DB_OK);
    EXPECT_EQ(db_attribute_value_link(comp_, 2, 1), v);
    EXPECT_EQ(cs_read(db_attribute_description(comp_, 2, 1), 0), "about a");
    auto r = db_attribute_get(comp_, 2, 1);
    EXPECT_EQ(zel::get_le32(r, ATTR_TYPE), DT_INTEGER);
    // Refused: an attribute that has a value, and records of other kinds.
    db_link other = db_value_create(DT_INTEGER, 4, 4, 4, 4, int32(8));
    EXPECT_EQ(db_attribute_fill(attr, ACCESS_READ_ONLY, DT_INTEGER, DB_NO_LINK, other, DB_NO_LINK), DB_BAD_LINK);
    EXPECT_EQ(db_attribute_value_link(comp_, 2, 1), v);
    EXPECT_EQ(db_attribute_fill(db_group_find(comp_, 2), 0, 0, {}, other, {}), DB_BAD_LINK);

    db_link grp = db_group_find(comp_, 2);
    ASSERT_EQ(db_group_set_texts(grp, db_string_store("X|Y|1"), DB_NO_LINK, db_string_store("p")), DB_OK);
    EXPECT_EQ(cs_read(db_group_class(comp_, 2), 0), "X|Y|1");
    EXPECT_TRUE(db_group_description(comp_, 2).empty());
    EXPECT_EQ(cs_read(db_group_pragma(comp_, 2), 0), "p");
    EXPECT_EQ(db_group_set_texts(attr, {}, {}, {}), DB_BAD_LINK);

    db_link path = db_path_create(comp_, "lib");
    ASSERT_EQ(db_path_set(path, DB_PATH_LIBRARY, 3, db_string_store("/usr/lib/x.so")), DB_OK);
    EXPECT_EQ(db_path_kind(comp_, 3, "lib"), DB_PATH_LIBRARY);
    EXPECT_EQ(cs_read(db_path_lookup(comp_, 3, "lib"), 0), "/usr/lib/x.so");
    EXPECT_EQ(db_path_set(grp, DB_PATH_LIBRARY, 3, {}), DB_BAD_LINK);
}
