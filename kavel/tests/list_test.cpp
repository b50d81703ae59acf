// The list and description commands over a real database made with the
// database library: a small inventory of three components.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mifdb/mifdb.h"
#include "protocol/block.h"
#include "kavel/answer/sl_confirm.h"
#include "kavel/commands/sl_list.h"

namespace {

// ---- fixture database ----

std::vector<std::uint8_t> cs(std::string_view s) {
    std::vector<std::uint8_t> v(4 + s.size());
    zel::put_le32(v, 0, static_cast<std::uint32_t>(s.size()));
    zel::put_bytes(v, 4, zel::as_bytes(s));
    return v;
}
std::vector<std::uint8_t> le32(std::uint32_t x) {
    std::vector<std::uint8_t> v(4);
    zel::put_le32(v, 0, x);
    return v;
}

void set_link(zel::bytes_mut rec, std::uint32_t off, db_link l) { ASSERT_TRUE(db_link_put(rec, off, l)); }

// An attribute with its default value. Strings get a capacity of max + 4.
void attribute(std::uint32_t comp, std::uint32_t grp, std::uint32_t id, std::string_view name, std::uint32_t type,
               std::uint32_t access, std::vector<std::uint8_t> value, std::uint32_t capacity = 0,
               std::uint32_t kind = 0) {
    ASSERT_TRUE(db_attribute_create(comp, grp, id, name));
    const std::uint32_t size = static_cast<std::uint32_t>(value.size());
    db_link v = db_value_create(kind ? kind : type, size, capacity ? capacity : size, size, size, value);
    ASSERT_TRUE(v);
    auto rec = db_attribute_get(comp, grp, id);
    zel::put_le32(rec, ATTR_ACCESS, access);
    zel::put_le32(rec, ATTR_TYPE, type);
    set_link(rec, ATTR_VALUE, v);
}

void group(std::uint32_t comp, std::uint32_t id, std::string_view name, std::string_view cls) {
    ASSERT_TRUE(db_group_create(comp, id, name));
    db_link c = db_string_store(cls);
    set_link(db_group_get(comp, id), GRP_CLASS, c);
}

const std::string kLongText = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}();

// 1 "Widget": group 1 ComponentID (DMTF|ComponentID|001) with a 1000-byte
//   description, a pragma and attributes Manufacturer (string, read-only,
//   "Common" storage) and Speed (integer with an enumeration); group 2 Fans
//   (ACME|Fan|002), a table keyed by attribute 1 with rows 1 and 2.
// 2 "Gadget": group 1 ComponentID whose first value comes from instrumentation.
// 3 "Plain": group 5 Other (ACME|Other|1), no description.
void build_inventory() {
    ASSERT_TRUE(db_component_create("Widget"));
    ASSERT_EQ(db_component_set_description(1, db_string_store(kLongText)), DB_OK);
    group(1, 1, "ComponentID", "DMTF|ComponentID|001");
    set_link(db_group_get(1, 1), GRP_DESC, db_string_store("identifies the widget"));
    set_link(db_group_get(1, 1), GRP_PRAGMA, db_string_store("SNMP:1.3.6.1.4.1.1"));
    attribute(1, 1, 1, "Manufacturer", DT_DISPLAYSTRING, ACCESS_READ_ONLY | DB_STORAGE_COMMON, cs("ZEL"), 68);
    set_link(db_attribute_get(1, 1, 1), ATTR_DESC, db_string_store("who made it"));
    attribute(1, 1, 2, "Speed", DT_INTEGER, ACCESS_READ_WRITE, le32(1));
    db_link e = db_enum_create(0, "speeds");
    zel::put_le32(db_named_at(e, DB_ENUMERATION, DB_ENUM_SIZE, PF_WRITE), ENUM_TYPE, DT_INTEGER);
    ASSERT_TRUE(db_enum_add_item(e, "Low", le32(1)));
    ASSERT_TRUE(db_enum_add_item(e, "High", le32(2)));
    set_link(db_attribute_get(1, 1, 2), ATTR_ENUM, e);

    group(1, 2, "Fans", "ACME|Fan|002");
    attribute(1, 2, 1, "Index", DT_INTEGER, ACCESS_READ_ONLY, le32(0));
    attribute(1, 2, 2, "Rpm", DT_INTEGER, ACCESS_READ_ONLY, le32(0));
    const std::uint32_t keys[] = {1};
    ASSERT_TRUE(db_key_list_store(1, 2, keys));
    db_link t = db_table_create(1, 2, "FanTable");
    ASSERT_TRUE(t);
    for (std::uint32_t row = 1; row <= 2; ++row) {
        auto idx = le32(row * 10), rpm = le32(row * 1000);
        ASSERT_TRUE(db_cell_create(t, 1, row, db_value_create(DT_INTEGER, 4, 4, 4, 4, idx)));
        ASSERT_TRUE(db_cell_create(t, 2, row, db_value_create(DT_INTEGER, 4, 4, 4, 4, rpm)));
    }

    ASSERT_TRUE(db_component_create("Gadget"));
    group(2, 1, "ComponentID", "DMTF|ComponentID|001");
    attribute(2, 1, 1, "Manufacturer", DT_DISPLAYSTRING, ACCESS_READ_ONLY, cs("probe"), 68, DB_VALUE_OVERLAY);

    ASSERT_TRUE(db_component_create("Plain"));
    group(3, 5, "Other", "ACME|Other|1");
    attribute(3, 5, 1, "Thing", DT_INTEGER, ACCESS_READ_ONLY, le32(7));
}

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zel-list-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(db_open(dir_.c_str()));
    }
    void TearDown() override {
        db_close();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

// ---- a command block and the worker's view of it ----

struct Cmd {
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> confirm;
    Cmd(std::uint32_t code, std::size_t confirm_size, std::vector<std::uint32_t> fields = {},
        std::size_t extra = 0)
        : block(CB_HEADER_SIZE + 16 + extra, 0), confirm(confirm_size, 0) {
        zel::put_le32(block, CB_LEVEL_CHECK, SL_LEVEL_CHECK_A);
        zel::put_le32(block, CB_COMMAND, code);
        zel::put_le32(block, CB_LENGTH, static_cast<std::uint32_t>(block.size()));
        zel::put_le32(block, CB_CONFIRM_LENGTH, static_cast<std::uint32_t>(confirm_size));
        for (std::size_t i = 0; i < fields.size(); ++i) zel::put_le32(block, 64 + 4 * i, fields[i]);
    }
    std::uint32_t f(std::size_t off) const { return *zel::get_le32(block, off); }
    std::uint32_t c(std::size_t off) const { return *zel::get_le32(confirm, off); }
    std::uint32_t status() const { return f(CB_STATUS); }
    std::uint32_t count() const { return f(CB_CONFIRM_COUNT); }
    std::string text(std::size_t off) const {
        return std::string(reinterpret_cast<const char*>(confirm.data() + off + 4), c(off));
    }
    // Runs the command as the worker does (one step after another until it
    // completes), after the reset that dispatch makes.
    void run() {
        zel::put_le32(block, CB_CONFIRM_COUNT, 0);
        zel::put_le32(block, CB_STATUS, 0);
        std::fill(confirm.begin(), confirm.end(), 0);
        for (int steps = 0; steps < 1000; ++steps)
            if (sl_list_command(block, confirm) == SL_LIST_COMPLETE) return;
        FAIL() << "listing did not complete";
    }
};

std::vector<std::uint32_t> component_ids(const Cmd& c) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < c.count(); ++i) ids.push_back(c.c(i * 28));
    return ids;
}

}  // namespace

TEST(ClassFilter, FieldsCompareUpToTheFirstEmptyClassField) {
    struct Case { const char* cls; const char* filter; bool match; };
    const Case cases[] = {
        {"DMTF|ComponentID|001", "DMTF|ComponentID|", true},     // any version
        {"DMTF|ComponentID|002", "DMTF|ComponentID|001", false},
        {"DMTF|ComponentID|001", "|ComponentID|", true},         // empty first field passes
        {"ACME|ComponentID|7", "|ComponentID", true},
        {"DMTF|Processor|001", "|ComponentID|", false},
        {"DMTF|ComponentID|001", "dmtf|ComponentID|", false},    // case matters
        {"DMTF|ComponentID", "DMTF|ComponentID|001", true},      // class string ends first
        {"DMTF|Comp", "DMTF|ComponentID", false},                // lengths must agree
        {"DMTF||001", "DMTF|x|y", true},                         // an empty class field ends it
        {"DMTF|ComponentID|001", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(class_filter_matches(c.cls, c.filter), c.match) << c.cls << " ~ " << c.filter;
}

TEST_F(ListTest, EmptyDatabaseHasNoFirstComponent) {
    Cmd c(CMD_LIST_FIRST_COMPONENT, 512);
    c.run();
    EXPECT_EQ(c.status(), SL_COMPONENT_NOT_FOUND);
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(c.f(CB_COMMAND), static_cast<std::uint32_t>(CMD_LIST_NEXT_COMPONENT));
}

TEST_F(ListTest, ComponentRecordsCarryNameAndGroupClasses) {
    build_inventory();
    Cmd c(CMD_LIST_NEXT_COMPONENT, 512, {0});
    c.run();
    ASSERT_EQ(c.status(), SL_OK);
    ASSERT_EQ(component_ids(c), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(c.f(64), 3u);  // the last id listed is written back
    // Widget: two groups, each with its class string.
    EXPECT_EQ(c.text(c.c(8)), "Widget");
    ASSERT_EQ(c.c(12), 2u);
    const std::uint32_t groups = c.c(16);
    EXPECT_EQ(c.c(groups), 1u);
    EXPECT_EQ(c.text(c.c(groups + 4)), "DMTF|ComponentID|001");
    EXPECT_EQ(c.c(groups + 8), 2u);
    EXPECT_EQ(c.text(c.c(groups + 12)), "ACME|Fan|002");
    EXPECT_EQ(c.c(4), 0u);
    EXPECT_EQ(c.c(20), 0u);
    EXPECT_EQ(c.text(c.c(28 + 8)), "Gadget");
    EXPECT_EQ(c.text(c.c(56 + 8)), "Plain");

    Cmd one(CMD_LIST_COMPONENT, 512, {3});
    one.run();
    EXPECT_EQ(one.status(), SL_OK);
    EXPECT_EQ(component_ids(one), std::vector<std::uint32_t>{3});
    Cmd missing(CMD_LIST_COMPONENT, 512, {9});
    missing.run();
    EXPECT_EQ(missing.status(), SL_COMPONENT_NOT_FOUND);
}

// One damaged component record, found while serving: the listing of all gives every
// other component, its own listing fails with a status, and the event log names it.
TEST_F(ListTest, ADamagedComponentFailsItsOwnListingOnly) {
    const std::string log = dir_ + "/events.log";
    setenv("ZEL_EVENTLOG", log.c_str(), 1);
    struct Case {
        const char* what;
        void (*damage)();
        const char* why;
    };
    const Case cases[] = {
        {"group chain loops", [] { set_link(db_group_get(2, 1), GRP_NEXT, db_group_find(2, 1)); },
         "its group chain runs out of order or loops"},
        {"group chain leaves the file", [] { set_link(db_component_get(2), COMP_GROUPS, db_link{60000, 8}); },
         "its group chain leads outside the file"},
        {"name unreadable", [] { set_link(db_component_get(2), NH_NAME, db_link{60000, 8}); }, "its name cannot be read"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        db_close();
        std::filesystem::remove(dir_ + "/sldb.dmi");
        ASSERT_TRUE(db_open(dir_.c_str()));
        build_inventory();
        k.damage();
        Cmd all(CMD_LIST_NEXT_COMPONENT, 4096, {0});
        all.run();
        EXPECT_EQ(all.status(), SL_OK);
        EXPECT_EQ(component_ids(all), (std::vector<std::uint32_t>{1, 3}));
        Cmd own(CMD_LIST_COMPONENT, 4096, {2});
        own.run();
        EXPECT_EQ(own.status(), SL_FAULT);
        EXPECT_EQ(own.count(), 0u);
        Cmd other(CMD_LIST_COMPONENT, 4096, {3});
        other.run();
        EXPECT_EQ(other.status(), SL_OK);
        std::ifstream f(log);
        const std::string events{std::istreambuf_iterator<char>(f), {}};
        EXPECT_NE(events.find(std::string("component 2 of the MIF database is damaged (") + k.why), std::string::npos)
            << events;
    }
    unsetenv("ZEL_EVENTLOG");
}

TEST_F(ListTest, FullBufferStopsWithMoreDataAndResendingContinues) {
    build_inventory();
    // Room for Widget's record and parts, not for Gadget's as well.
    Cmd c(CMD_LIST_FIRST_COMPONENT, 100);
    c.run();
    EXPECT_EQ(c.status(), SL_MORE_DATA);
    EXPECT_EQ(component_ids(c), std::vector<std::uint32_t>{1});
    EXPECT_EQ(c.f(64), 1u);
    std::vector<std::uint32_t> seen = component_ids(c);
    for (int round = 0; round < 5 && c.status() == SL_MORE_DATA; ++round) {
        c.run();  // the same block again, as a client continues
        for (auto id : component_ids(c)) seen.push_back(id);
    }
    EXPECT_EQ(c.status(), SL_OK);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));

    // Too small for the first record (40 bytes: not even the name; 60: the
    // name but not the group array): 512, nothing listed, the id stays put,
    // so a client is not sent round in circles by a "more data" with no data.
    for (std::size_t size : {40u, 60u}) {
        Cmd tiny(CMD_LIST_FIRST_COMPONENT, size);
        tiny.run();
        EXPECT_EQ(tiny.status(), SL_CONFIRM_TOO_SMALL) << size;
        EXPECT_EQ(tiny.count(), 0u) << size;
        EXPECT_EQ(tiny.f(64), 0u) << size;
    }
}

TEST_F(ListTest, ClassFilterAndKeysSelectComponents) {
    build_inventory();
    // Filter at offset 96 of the block (inside the command).
    auto filtered = [](std::string_view filter, std::vector<std::uint32_t> keyfields = {}, std::size_t extra = 64) {
        Cmd c(CMD_LIST_NEXT_COMPONENT, 512, {0, 96, 0, 0}, extra);
        auto f = cs(filter);
        zel::put_bytes(c.block, 96, f);
        for (std::size_t i = 0; i < keyfields.size(); ++i) zel::put_le32(c.block, 72 + 4 * i, keyfields[i]);
        return c;
    };
    Cmd dmtf = filtered("DMTF|ComponentID|");
    dmtf.run();
    EXPECT_EQ(dmtf.status(), SL_OK);
    ASSERT_EQ(component_ids(dmtf), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(dmtf.c(4), 0u);       // Widget's value is stored
    EXPECT_EQ(dmtf.c(28 + 4), 1u);  // Gadget's comes from instrumentation

    Cmd fan = filtered("|Fan|");
    fan.run();
    EXPECT_EQ(component_ids(fan), std::vector<std::uint32_t>{1});

    Cmd none = filtered("DMTF|Processor|");
    none.run();
    EXPECT_EQ(none.status(), SL_COMPONENT_NOT_FOUND);

    // Keys pick rows of the Fans table: index 20 is row 2; index 30 is no row.
    for (auto [key, want] : {std::pair{20u, std::vector<std::uint32_t>{1}}, {30u, {}}}) {
        Cmd keyed = filtered("ACME|Fan|", {1, 120});  // key count 1, key list at 120
        zel::put_le32(keyed.block, 120, 1);             // attribute 1
        zel::put_le32(keyed.block, 124, DT_INTEGER);
        zel::put_le32(keyed.block, 128, 132);           // value offset
        zel::put_le32(keyed.block, 132, key);
        keyed.run();
        EXPECT_EQ(component_ids(keyed), want) << key;
        EXPECT_EQ(keyed.status(), want.empty() ? SL_COMPONENT_NOT_FOUND : SL_OK);
    }
}

TEST_F(ListTest, MalformedComponentRequestsAre513) {
    build_inventory();
    Cmd keys_without_filter(CMD_LIST_NEXT_COMPONENT, 512, {0, 0, 1, 80});
    keys_without_filter.run();
    EXPECT_EQ(keys_without_filter.status(), SL_BAD_BUFFER);

    Cmd filter_outside(CMD_LIST_NEXT_COMPONENT, 512, {0, 70000});
    filter_outside.run();
    EXPECT_EQ(filter_outside.status(), SL_BAD_BUFFER);

    Cmd filter_runs_over(CMD_LIST_NEXT_COMPONENT, 512, {0, 76});
    zel::put_le32(filter_runs_over.block, 76, 1000);  // length past the block end
    filter_runs_over.run();
    EXPECT_EQ(filter_runs_over.status(), SL_BAD_BUFFER);

    Cmd key_outside(CMD_LIST_NEXT_COMPONENT, 512, {0, 96, 1, 5000}, 64);
    zel::put_bytes(key_outside.block, 96, cs("ACME|Fan|"));
    key_outside.run();
    EXPECT_EQ(key_outside.status(), SL_BAD_BUFFER);
}

TEST_F(ListTest, GroupsWithClassAndKeys) {
    build_inventory();
    Cmd c(CMD_LIST_FIRST_GROUP, 512, {1, 77});
    c.run();
    ASSERT_EQ(c.status(), SL_OK);
    ASSERT_EQ(c.count(), 2u);
    EXPECT_EQ(c.f(CB_COMMAND), static_cast<std::uint32_t>(CMD_LIST_NEXT_GROUP));
    EXPECT_EQ(c.f(68), 2u);
    EXPECT_EQ(c.c(0), 1u);
    EXPECT_EQ(c.text(c.c(4)), "ComponentID");
    EXPECT_EQ(c.text(c.c(8)), "DMTF|ComponentID|001");
    EXPECT_EQ(c.c(12), 0u);
    EXPECT_EQ(c.c(20), 2u);
    EXPECT_EQ(c.text(c.c(24)), "Fans");
    ASSERT_EQ(c.c(32), 1u);  // one key: attribute 1, integer
    EXPECT_EQ(c.c(c.c(36)), 1u);
    EXPECT_EQ(c.c(c.c(36) + 4), static_cast<std::uint32_t>(DT_INTEGER));
    EXPECT_EQ(c.c(c.c(36) + 8), 0u);

    // After the last group with nothing listed yet: 260; a missing component too.
    Cmd after(CMD_LIST_NEXT_GROUP, 512, {1, 2});
    after.run();
    EXPECT_EQ(after.status(), SL_GROUP_NOT_FOUND);
    Cmd single(CMD_LIST_GROUP, 512, {3, 5});
    single.run();
    EXPECT_EQ(single.status(), SL_OK);
    EXPECT_EQ(single.count(), 1u);
    Cmd nocomp(CMD_LIST_FIRST_GROUP, 512, {42});
    nocomp.run();
    EXPECT_EQ(nocomp.status(), SL_GROUP_NOT_FOUND);
}

TEST_F(ListTest, AttributesWithAccessCapacityAndEnumeration) {
    build_inventory();
    Cmd c(CMD_LIST_FIRST_ATTRIBUTE, 512, {1, 1});
    c.run();
    ASSERT_EQ(c.status(), SL_OK);
    ASSERT_EQ(c.count(), 2u);
    EXPECT_EQ(c.f(72), 2u);
    // Manufacturer: storage bit dropped from the access code; capacity less 4.
    EXPECT_EQ(c.c(0), 1u);
    EXPECT_EQ(c.text(c.c(4)), "Manufacturer");
    EXPECT_EQ(c.c(8), static_cast<std::uint32_t>(ACCESS_READ_ONLY));
    EXPECT_EQ(c.c(12), static_cast<std::uint32_t>(DT_DISPLAYSTRING));
    EXPECT_EQ(c.c(16), 64u);
    EXPECT_EQ(c.c(20), 0u);
    // Speed: integer, enumeration Low = 1, High = 2 in creation order.
    EXPECT_EQ(c.c(28), 2u);
    EXPECT_EQ(c.c(28 + 16), 4u);
    ASSERT_EQ(c.c(28 + 20), 2u);
    const std::uint32_t e = c.c(28 + 24);
    EXPECT_EQ(c.c(e), 1u);
    EXPECT_EQ(c.text(c.c(e + 4)), "Low");
    EXPECT_EQ(c.c(e + 8), 2u);
    EXPECT_EQ(c.text(c.c(e + 12)), "High");

    Cmd missing(CMD_LIST_ATTRIBUTE, 512, {1, 1, 9});
    missing.run();
    EXPECT_EQ(missing.status(), SL_ATTRIBUTE_NOT_FOUND);

    // With room for one record only, the second one ends the listing with 1,
    // and the written-back id continues from there.
    Cmd small(CMD_LIST_FIRST_ATTRIBUTE, 60, {1, 1});
    small.run();
    EXPECT_EQ(small.status(), SL_MORE_DATA);
    EXPECT_EQ(small.count(), 1u);
    EXPECT_EQ(small.f(72), 1u);
    Cmd rest(CMD_LIST_NEXT_ATTRIBUTE, 512, {1, 1, small.f(72)});
    rest.run();
    EXPECT_EQ(rest.status(), SL_OK);
    EXPECT_EQ(rest.count(), 1u);
    EXPECT_EQ(rest.c(0), 2u);
}

TEST_F(ListTest, DescriptionComesInPiecesFromThePosition) {
    build_inventory();
    Cmd c(CMD_LIST_COMPONENT_DESC, 512, {1, 0, 0, 0});
    c.run();
    EXPECT_EQ(c.status(), SL_MORE_DATA);
    EXPECT_EQ(c.count(), 1u);
    std::string got = c.text(0);
    EXPECT_EQ(got.size(), 508u);
    EXPECT_EQ(c.f(76), 507u);  // the index of the last byte returned

    c.run();
    EXPECT_EQ(c.status(), SL_OK);
    EXPECT_EQ(c.text(0).size(), 492u);
    got += c.text(0);
    EXPECT_EQ(got, kLongText);
    EXPECT_EQ(c.f(76), 999u);

    c.run();  // past the end: nothing more, success
    EXPECT_EQ(c.status(), SL_OK);
    EXPECT_EQ(c.text(0).size(), 0u);

    // The whole text in one piece with a large buffer.
    Cmd big(CMD_LIST_COMPONENT_DESC, 2048, {1, 0, 0, 0});
    big.run();
    EXPECT_EQ(big.status(), SL_OK);
    EXPECT_EQ(big.text(0), kLongText);
}

TEST_F(ListTest, DescriptionsAndPragmaOfEachKind) {
    build_inventory();
    struct Case { std::uint32_t code; std::vector<std::uint32_t> fields; std::uint32_t status; const char* text; };
    const Case cases[] = {
        {CMD_LIST_GROUP_DESC, {1, 1, 0, 0}, SL_OK, "identifies the widget"},
        {CMD_LIST_ATTRIBUTE_DESC, {1, 1, 1, 0}, SL_OK, "who made it"},
        {CMD_LIST_GROUP_PRAGMA, {1, 1, 0}, SL_OK, "SNMP:1.3.6.1.4.1.1"},
        {CMD_LIST_COMPONENT_DESC, {3, 0, 0, 0}, SL_NO_DESCRIPTION, nullptr},
        {CMD_LIST_GROUP_DESC, {1, 2, 0, 0}, SL_NO_DESCRIPTION, nullptr},
        {CMD_LIST_ATTRIBUTE_DESC, {1, 1, 2, 0}, SL_NO_DESCRIPTION, nullptr},
        {CMD_LIST_GROUP_PRAGMA, {1, 2, 0}, SL_NO_PRAGMA, nullptr},
        {CMD_LIST_GROUP_PRAGMA, {9, 1, 0}, SL_NO_PRAGMA, nullptr},
    };
    for (const auto& k : cases) {
        Cmd c(k.code, 512, k.fields);
        c.run();
        EXPECT_EQ(c.status(), k.status) << std::hex << k.code;
        if (k.text) {
            EXPECT_EQ(c.text(0), k.text);
        }
    }
    Cmd unknown(0x2FF, 512);
    unknown.run();
    EXPECT_EQ(unknown.status(), SL_UNKNOWN_COMMAND);
}

TEST_F(ListTest, FindRowValueFollowsTheKeys) {
    build_inventory();
    auto rpm = [](db_link v) {
        std::uint8_t b[4] = {};
        EXPECT_EQ(db_value_read(v, 0, b), DB_OK);
        return *zel::get_le32(b, 0);
    };
    std::vector<sl_key> none;
    std::uint32_t row = 0;
    EXPECT_EQ(rpm(find_row_value(1, 2, 2, none, false, &row)), 1000u);
    EXPECT_EQ(row, 1u);
    std::vector<sl_key> key{{1, DT_INTEGER, le32(10)}};
    EXPECT_EQ(rpm(find_row_value(1, 2, 2, key, false, &row)), 1000u);
    EXPECT_EQ(rpm(find_row_value(1, 2, 2, key, true, &row)), 2000u);
    EXPECT_EQ(row, 2u);
    key[0].value = le32(20);
    EXPECT_FALSE(find_row_value(1, 2, 2, key, true, &row));  // no row after the last
    key[0].value = le32(99);
    EXPECT_FALSE(find_row_value(1, 2, 2, key, false, &row));
    // A group without table: the attribute's default value.
    EXPECT_TRUE(find_row_value(3, 5, 1, none, false));
}

// Requests come from other processes: whatever their fields say, a listing
// reads and writes only inside its two spans, ends, and leaves a consistent
// count. Run under the sanitizers this catches any stray access.
TEST_F(ListTest, ArbitraryRequestFieldsStayInsideTheSpans) {
    build_inventory();
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<std::uint32_t>(seed);
    };
    // Values near the edges of the block and of the id spaces.
    auto field = [&](std::size_t block_size) -> std::uint32_t {
        switch (next() % 6) {
        case 0: return 0;
        case 1: return next() % 4;
        case 2: return static_cast<std::uint32_t>(block_size - next() % 8);
        case 3: return 0xFFFFFFFFu - next() % 4;
        case 4: return next() % 128;
        default: return next();
        }
    };
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t code = 0x200 + next() % 13;
        const std::size_t extra = next() % 48;
        Cmd c(code, next() % 700, {}, extra);
        for (std::uint32_t off = 64; off + 4 <= c.block.size(); off += 4) zel::put_le32(c.block, off, field(c.block.size()));
        c.run();
        const sl_confirm_layout* l = sl_confirm_layout_for(c.f(CB_COMMAND));
        if (l) {
            EXPECT_LE(std::size_t{c.count()} * l->record_size, c.confirm.size());
        } else {
            EXPECT_LE(c.count(), 1u);
        }
    }
}
