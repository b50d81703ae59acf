// mif_install end to end: results, what the commit stores (read back through the
// database's own finding operations), and that a failed install leaves nothing.
#include <fstream>
#include <sstream>

#include "mifc/tests/mifc_test_support.h"
#include "mifdb/db_check.h"

using namespace mifc_test;

namespace {

// Binary mode keeps line ends and zero bytes as they are, which the byte-for-byte comparison of
// database files relies on. A file that cannot be opened gives an empty string and no error here.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string example(const char* name) {
    // The variable may be unset, and building a std::string from a null pointer is undefined,
    // hence the test for null. The fallback path is relative to the working directory, so without
    // the variable the tests depend on where they are started.
    const char* root = std::getenv("ZEL_SOURCE_DIR");
    return read_file(std::string(root ? root : "../..") + "/examples/mifs/" + name);
}

db_value_info value_info(db_link v) {
    db_value_info i;
    EXPECT_EQ(db_value_info_get(v, &i), DB_OK);
    return i;
}

// Returns the value as stored. For strings this includes the four-byte count in front of the text,
// which callers skip or compare along with it.
std::vector<std::uint8_t> value_bytes(db_link v) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(db_value_load(v, &out), DB_OK);
    return out;
}

// An offset outside the record gives 0xDEADBEEF, which shows up in the failed comparison as an
// unlikely number instead of ending the test with an exception.
std::uint32_t u32(zel::bytes_view rec, std::size_t off) { return zel::get_le32(rec, off).value_or(0xDEADBEEF); }

// Serves enumerations and tables alike, since both keep the name link at the same header offset.
// The size must be that of the record's own type.
std::string name_of(db_link rec, std::uint32_t size) {
    zel::bytes_mut r = db_record_at(rec, size);
    return stored(db_link_get(r, NH_NAME));
}

// The header fields a failed install must leave as they were.
struct db_state_copy {
    db_link cursor;
    std::uint16_t last_id = 0;
    // The complete contents of the database file, so that a change outside the two header fields
    // is noticed as well.
    std::string bytes;
};

db_state_copy capture(const scratch_db& db) {
    db_state_copy s;
    pf_get_cursor(db_handle(), &s.cursor);
    pf_get_last_id(db_handle(), &s.last_id);
    // The flush must come before the file is read; otherwise changes still held in memory would be
    // missing from the copy and a leftover could go unseen.
    db_flush();
    s.bytes = read_file(db.file());
    return s;
}

// Takes a second copy through capture, so the file is flushed again before it is compared. Call it
// before anything else writes to the database, since a later install would count as a change.
void expect_unchanged(const scratch_db& db, const db_state_copy& before) {
    db_state_copy now = capture(db);
    EXPECT_EQ(now.cursor, before.cursor);
    EXPECT_EQ(now.last_id, before.last_id);
    // The file may have grown by zeroed pages, never changed what it held.
    ASSERT_GE(now.bytes.size(), before.bytes.size());
    // Walks to the first byte that differs, so a failure names its offset. The size check above
    // keeps the index inside the new contents.
    std::size_t diff = 0;
    while (diff < before.bytes.size() && now.bytes[diff] == before.bytes[diff]) ++diff;
    EXPECT_EQ(diff, before.bytes.size()) << "first changed byte";
    // Searches only the part beyond the old end. The result is npos both when the file did not
    // grow and when the growth is all zeros.
    EXPECT_EQ(now.bytes.find_first_not_of('\0', before.bytes.size()), std::string::npos);
}

// Covers the three ways an enumeration can be used: "State" by three attributes, "Once" by a
// single one, and one written inline. Attribute D gives its value as the number 2 and C as the
// name "off", so both spellings occur. Group 2 lists attribute 3 before 1 and 2, out of ID order.
const std::string k_enums = R"(
Start Component
  Name = "Enums"
  Start Enumeration
    Name = "State"
    1 = "on"
    2 = "off"
  End Enumeration
  Start Enumeration
    Name = "Once"
    7 = "seven"
  End Enumeration
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "A"
      Id = 1
      Type = "State"
      Value = "on"
    End Attribute
    Start Attribute
      Name = "B"
      Id = 2
      Type = "Once"
      Value = "seven"
    End Attribute
  End Group
  Start Group
    Name = "G"
    Class = "X|Y|1"
    Id = 2
    Start Attribute
      Name = "C"
      Id = 3
      Type = "State"
      Value = "off"
    End Attribute
    Start Attribute
      Name = "D"
      Id = 1
      Type = "State"
      Value = 2
    End Attribute
    Start Attribute
      Name = "P"
      Id = 2
      Type = Start Enumeration
        5 = "five"
      End Enumeration
      Value = "five"
    End Attribute
  End Group
End Component
)";

// The same text is installed twice: a component is not refused for matching one already there, it
// simply gets the next ID.
TEST(Install, CleanFileInstallsAndIdsFollowEachOther) {
    scratch_db db;
    const std::string src = group2(attribute("Type = Integer\nValue = 1"));
    install_result a = install(src);
    EXPECT_EQ(a.rc, MIF_INSTALLED);
    EXPECT_EQ(a.id, 1u);
    EXPECT_TRUE(a.messages.empty());
    install_result b = install(src);
    EXPECT_EQ(b.rc, MIF_INSTALLED);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(db_last_component_id(), 2u);
    EXPECT_EQ(mif_lex_arena_bytes(), 0u);  // the token arena is released after every install
}

// In these cases the first digit of a code goes with its severity: 1 and 2 are information and
// warnings and let the install go on, 3 and 4 are errors and fatal messages and stop it. Two
// illegal values in one file give two messages, so an error does not end the parse.
TEST(Install, OutcomeFollowsTheWorstMessage) {
    struct {
        const char* name;
        std::string source;
        int rc;
        std::vector<int> codes;
    } cases[] = {
        {"information and warnings only",
         component("  Start Group\n    Name = \"G\"\n    Class = \"NoBars\"\n    Id = 2\n" +
                   attribute("Type = Integer\nValue = 1") + "  End Group\n", false),
         MIF_INSTALLED, {1703, 2641}},
        {"a lexical warning alone", "// tab\there\n" + group2(attribute("Type = Integer\nValue = 1")),
         MIF_INSTALLED, {2101}},
        {"several errors, all reported", group2(attribute("Type = Counter\nValue = -1") + attribute("Type = Float", 2)),
         MIF_COMPILE_FAILED, {3503, 3503}},
        {"a lexical error", group2(attribute("Type = String\nValue = \"a\tb\"")), MIF_COMPILE_FAILED, {3301}},
        {"a fatal message", "Start Component\n  Name = \"T\"\n  Start Junk\n", MIF_COMPILE_FAILED, {3616, 4406}},
        {"nothing but bytes", std::string("\x01\x02\xff", 3), MIF_COMPILE_FAILED, {3401, 3401, 3401}},  // lexical errors: no parse
    };
    for (const auto& c : cases) {
        // A fresh database for each case is what makes the expected ID 1 hold whatever ran before.
        scratch_db db;
        // Copied before the install, since a failing case is judged by comparing the database with
        // this state.
        const db_state_copy before = capture(db);
        install_result r = install(c.source);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(codes_of(r.messages), c.codes) << c.name;
        if (c.rc == MIF_INSTALLED) {
            EXPECT_EQ(r.id, 1u) << c.name;
        } else {
            // 0 is the ID reported for a failure; the IDs given out start at 1.
            EXPECT_EQ(r.id, 0u) << c.name;
            expect_unchanged(db, before);
        }
    }
}

// The result code is all a caller learns when the file cannot be read: the sink receives nothing.
TEST(Install, MissingFileFailsSilently) {
    scratch_db db;
    std::vector<reported> got;
    mif_sink sink{collect_message, &got};
    // Starts at a value no install here would give, so that the 0 below proves the output is
    // written on failure too.
    std::uint32_t id = 99;
    EXPECT_EQ(mif_install((db.dir() + "/none.mif").c_str(), &sink, &id), MIF_COMPILE_FAILED);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(got.empty());
}

TEST(Install, MessagesCarryTheCatalogueText) {
    scratch_db db;
    install_result r = install(group2(attribute("Type = Counter\nValue = -1")));
    ASSERT_EQ(r.messages.size(), 1u);
    // Line and column belong to the value inside the generated text, so a change to the layout of
    // the test helpers moves them. With Value at the start of its line, "Value = " fills eight
    // columns and column 9 is the minus sign.
    EXPECT_EQ(r.messages[0].text, "DMI0119: ERROR (Line 23, Col 9) Illegal value encountered in attribute body.");
}

TEST(Commit, ComponentGroupsAttributesAndValues) {
    scratch_db db;
    install_result r = install(example("netcard.mif"));
    // Adds the first message to the failure output, if there is one, so that a broken example
    // explains itself.
    ASSERT_EQ(r.rc, MIF_INSTALLED) << (r.messages.empty() ? "" : r.messages[0].text);
    const std::uint32_t c = r.id;
    zel::bytes_mut comp = db_component_get(c);
    ASSERT_FALSE(comp.empty());
    EXPECT_EQ(text_of(db_record_name(comp)), "Ethernet Adapter");
    EXPECT_EQ(text_of(db_component_description(c)), "PCI Fast Ethernet adapter with live statistics");

    // Groups in ascending ID order, with class strings and pragma.
    std::vector<std::uint32_t> ids;
    // Follows the links from group to group as a reader of the database would, so the expected
    // order is the order of the chain itself.
    for (db_link g = db_group_first(c); !g.null(); g = db_group_next(g))
        ids.push_back(u32(db_record_at(g, DB_GROUP_SIZE), GRP_ID));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(text_of(db_group_class(c, 3)), "EXAMPLE|Address|001");
    EXPECT_EQ(text_of(db_group_pragma(c, 3)), "SNMP:1.3.6.1.4.1.38451.9.1");
    EXPECT_EQ(text_of(db_group_description(c, 2)), "Counters read from the driver");
    std::vector<std::uint32_t> keys;
    ASSERT_TRUE(db_group_key_ids(c, 3, &keys));
    EXPECT_EQ(keys, std::vector<std::uint32_t>{1});

    // A stored string: capacity is the declared size, length the value's.
    const db_value_info mf = value_info(db_attribute_value_link(c, 1, 1));
    EXPECT_EQ(mf.kind, DT_OCTETSTRING + 1);  // String is a display string
    // The capacity includes the four-byte count: 68 is 4 + 64.
    EXPECT_EQ(mf.capacity, 68u);
    // The text "Example Networks" has 16 characters, and its count takes four more bytes.
    EXPECT_EQ(mf.length, 4u + 16u);
    std::vector<std::uint8_t> v = value_bytes(db_attribute_value_link(c, 1, 1));
    EXPECT_EQ(std::string(v.begin() + 4, v.end()), "Example Networks");

    // An instrumented counter: an overlay naming its path.
    const db_value_info ov = value_info(db_attribute_value_link(c, 2, 2));
    EXPECT_EQ(ov.kind, DB_VALUE_OVERLAY);
    EXPECT_EQ(ov.capacity, 8u);
    EXPECT_EQ(ov.length, 8u);
    // The block of an overlay holds the path's name as a counted string: four bytes of count and
    // the seven characters of "netstat".
    EXPECT_EQ(ov.block_size, 4u + 7u);
    // Sized by block_size and not by length, because the block holds the name here, while length
    // is 8 like the capacity.
    std::vector<std::uint8_t> on(ov.block_size);
    ASSERT_EQ(db_value_read(db_attribute_value_link(c, 2, 2), 0, on), DB_OK);
    EXPECT_EQ(std::string(on.begin() + 4, on.end()), "netstat");

    // Access and storage bits, data type.
    zel::bytes_mut a = db_attribute_get(c, 1, 1);
    EXPECT_EQ(u32(a, ATTR_ACCESS), ACCESS_READ_ONLY);
    a = db_attribute_get(c, 2, 3);
    EXPECT_EQ(u32(a, ATTR_ACCESS), ACCESS_READ_WRITE);
    EXPECT_EQ(u32(a, ATTR_TYPE), DT_INTEGER);

    // The installation date is filled in.
    std::vector<std::uint8_t> date = value_bytes(db_attribute_value_link(c, 1, 5));
    ASSERT_EQ(date.size(), 28u);
    // The check is only that the date is no longer the zero date, since its text depends on when
    // the test runs.
    EXPECT_NE(std::string(date.begin(), date.begin() + 25), "00000000000000.000000+000");

    // Paths: one record per environment, library path or direct interface.
    EXPECT_EQ(db_path_kind(c, DB_ENV_UNIX, "netstat"), DB_PATH_LIBRARY);
    EXPECT_EQ(text_of(db_path_lookup(c, DB_ENV_UNIX, "netstat")), "/usr/lib/zel/ci/libnetstat.so");
    EXPECT_EQ(text_of(db_path_lookup(c, DB_ENV_WIN32, "netstat")), "NETSTAT.DLL");
    EXPECT_EQ(db_path_kind(c, DB_ENV_WINNT, "netstat"), DB_PATH_DIRECT);
    // One symbol, "netstat", is defined for three environments and must give three records in the
    // component's path chain.
    int paths = 0;
    for (db_link p = db_path_first(c); !p.null(); p = db_path_next(p)) ++paths;
    EXPECT_EQ(paths, 3);
}

TEST(Commit, EnumerationsSharedWhenUsedTwicePrivateOtherwise) {
    scratch_db db;
    // Take component ID 5, so that the names show it.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(install(group2(attribute("Type = Integer\nValue = 1"))).rc, MIF_INSTALLED);
    install_result r = install(k_enums);
    ASSERT_EQ(r.rc, MIF_INSTALLED);
    ASSERT_EQ(r.id, 5u);
    // "State" is used by 1.1, 2.1 and 2.3: stored once, numbered first.
    const db_link shared = db_enum_find(5, "Enum1(5)");
    ASSERT_FALSE(shared.null());
    zel::bytes_mut e = db_named_at(shared, DB_ENUMERATION, DB_ENUM_SIZE);
    EXPECT_EQ(u32(e, ENUM_TYPE), DT_INTEGER);
    EXPECT_EQ(u32(e, ENUM_COUNT), 2u);
    for (std::uint32_t g : {1u, 2u})
        for (std::uint32_t a : {1u, 3u}) {
            // The loops form four pairs of group and attribute, but group 1 has no attribute 3.
            // The three that remain are the users of "State".
            if (g == 1 && a == 3) continue;
            // Compares links, not contents: the attributes must point at one record, and equal
            // copies would fail.
            EXPECT_EQ(db_link_get(db_attribute_get(5, g, a), ATTR_ENUM), shared) << g << "." << a;
        }
    int listed = 0;
    // Walks the component's own list of enumerations. Only the shared one may be on it; the
    // private ones are reached through their attributes.
    for (db_link l = db_link_get(db_component_get(5), COMP_ENUMS); !l.null();
         l = db_link_get(db_named_at(l, DB_ENUMERATION, DB_ENUM_SIZE), ENUM_NEXT))
        ++listed;
    EXPECT_EQ(listed, 1);
    // Used once (shared "Once", and the inline one): private, named after the attribute.
    EXPECT_EQ(name_of(db_link_get(db_attribute_get(5, 1, 2), ATTR_ENUM), DB_ENUM_SIZE), "Enum(5, 1, 2)");
    EXPECT_EQ(name_of(db_link_get(db_attribute_get(5, 2, 2), ATTR_ENUM), DB_ENUM_SIZE), "Enum(5, 2, 2)");
    // Items keep their names and values.
    zel::bytes_mut first = db_record_at(db_link_get(e, ENUM_ITEMS), DB_ENUM_ITEM_SIZE);
    EXPECT_EQ(stored(db_link_get(first, ITEM_NAME)), "on");
    EXPECT_EQ(value_bytes(db_link_get(first, ITEM_VALUE)), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    // The attribute value is the item's value.
    EXPECT_EQ(value_bytes(db_attribute_value_link(5, 2, 3)), (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

// The rows of table 3 mix given and omitted values. Row 2 omits the Unsupported column, which
// leaves no cell, and the text column, which becomes "dflt". Row 3 omits just the Unsupported one,
// and row 4 is all overlays. Table 5 uses the same template a second time.
const std::string k_rows = R"(
Start Component
  Name = "Rows"
  Start Path
    Name = "ci"
    Unix = "/lib/ci.so"
  End Path
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "A"
      Id = 1
      Type = Integer
      Value = 1
    End Attribute
  End Group
  Start Group
    Name = "Row"
    Class = "R|R|1"
    Key = 1
    Start Attribute
      Name = "Key"
      Id = 1
      Type = Integer
      Value = 0
    End Attribute
    Start Attribute
      Name = "Spare"
      Id = 2
      Type = Integer
      Value = Unsupported
    End Attribute
    Start Attribute
      Name = "Text"
      Id = 3
      Type = String(16)
      Value = "dflt"
    End Attribute
  End Group
  Start Table
    Name = "Rows"
    Class = "R|R|1"
    Id = 3
    { 1, 10, "a" }
    { 2, , }
    { 3, , "c" }
    { *"ci", *"ci", *"ci" }
  End Table
  Start Table
    Name = "Again"
    Class = "R|R|1"
    Id = 5
    { 7, 70, "g" }
  End Table
End Component
)";

TEST(Commit, TableRowsCellsAndKeyColumns) {
    scratch_db db;
    install_result r = install(k_rows);
    ASSERT_EQ(r.rc, MIF_INSTALLED) << (r.messages.empty() ? "" : r.messages[0].text);
    const db_link t = db_table_find(r.id, 3);
    ASSERT_FALSE(t.null());
    zel::bytes_mut tr = db_named_at(t, DB_TABLE, DB_TABLE_SIZE);
    // Row 2 counts although one of its columns has no cell.
    EXPECT_EQ(u32(tr, TBL_ROW_COUNT), 4u);
    EXPECT_EQ(u32(tr, TBL_KEY_COUNT), 1u);
    EXPECT_EQ(name_of(t, DB_TABLE_SIZE), "Rows");
    // Row 2 omitted the Unsupported column: it has no cell there, and row 3 is
    // still row 3 (the omitted cell does not join it to row 2).
    EXPECT_TRUE(db_row_cell_find(t, 2, 2).null());
    EXPECT_FALSE(db_row_cell_find(t, 1, 3).null());
    EXPECT_FALSE(db_row_cell_find(t, 3, 2).null());  // the template's default
    // The default is stored in the cell like a written value: a count of 4, then the four letters.
    EXPECT_EQ(value_bytes(db_link_get(db_record_at(db_row_cell_find(t, 3, 2), DB_CELL_SIZE), CELL_VALUE)),
              (std::vector<std::uint8_t>{4, 0, 0, 0, 'd', 'f', 'l', 't'}));
    EXPECT_EQ(value_bytes(db_link_get(db_record_at(db_row_cell_find(t, 1, 3), DB_CELL_SIZE), CELL_VALUE)),
              (std::vector<std::uint8_t>{3, 0, 0, 0}));
    // Keys are found through the key column.
    EXPECT_FALSE(db_key_column_find(t, 1).null());
    // Row 4 has an overlay as its key, and its cell must still be in the key column.
    EXPECT_FALSE(db_key_column_cell_find(t, 1, 4).null());
    // A row of overlays is stored as overlays, although the template's values are stored ones.
    const db_value_info ov =
        value_info(db_link_get(db_record_at(db_row_cell_find(t, 3, 4), DB_CELL_SIZE), CELL_VALUE));
    EXPECT_EQ(ov.kind, DB_VALUE_OVERLAY);
    // The overlay keeps the capacity of its column: String(16) plus the four-byte count is 20, the
    // same as for the stored cell checked below.
    EXPECT_EQ(ov.capacity, 20u);
    const db_value_info st =
        value_info(db_link_get(db_record_at(db_row_cell_find(t, 3, 1), DB_CELL_SIZE), CELL_VALUE));
    EXPECT_EQ(st.kind, DT_DISPLAYSTRING);
    EXPECT_EQ(st.capacity, 20u);

    // The template became table 3 with its own attributes; table 5 is a copy that
    // shows table 3's attribute chain.
    EXPECT_FALSE(db_attribute_find(r.id, 3, 1).null());
    EXPECT_EQ(db_link_get(db_group_get(r.id, 5), GRP_ATTRS), db_link_get(db_group_get(r.id, 3), GRP_ATTRS));
    EXPECT_FALSE(db_table_find(r.id, 5).null());
    // The key is the number 7 as four little-endian bytes. The length is passed explicitly because
    // the literal contains zero bytes, and a length found by searching for the terminator would be
    // 1. The result is the row number, counted from 1.
    EXPECT_EQ(db_row_match(r.id, 5, std::vector<db_key_value>{{1, DT_INTEGER, zel::bytes_view(
                                                                               reinterpret_cast<const std::uint8_t*>("\x07\0\0\0"), 4)}}),
              1u);
}

TEST(Commit, StringsLongerThanAPageAreStoredWhole) {
    // Declared size, a long literal that sizes its attribute, and a table cell,
    // each with text that makes each block cover several pages.
    auto text = [](char first, std::size_t n) {
        // The text repeats after 23 characters. As 23 has no factor in common with a power of two,
        // pieces that lie a power of two apart differ, so a block joined from the wrong page would
        // show. None of the three ranges of characters contains a quote, which would end the
        // literal early.
        std::string t(n, ' ');
        for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>(first + i % 23);
        return t;
    };
    const std::string declared = text('a', 1500), literal = text('A', 2000), cell = text('0', 2000);
    const std::string mif = group2(attribute("Type = String(2000)\n      Value = \"" + declared + "\"") +
                                   attribute("Type = Displaystring\n      Value = \"" + literal + "\"", 2)) +
                            "";
    // Cuts off the closing "End Component", appends a template and its table, and closes the
    // component again, so that all of it stays in one component.
    const std::string with_table =
        mif.substr(0, mif.rfind("End Component")) +
        "  Start Group\n    Name = \"L\"\n    Class = \"X|L|1\"\n    Key = 1\n" + attribute("Type = Integer\n      Value = 0") +
        attribute("Type = String(3000)\n      Value = \"\"", 2) + "  End Group\n  Start Table\n    Name = \"LT\"\n"
        "    Class = \"X|L|1\"\n    Id = 3\n    { 1, \"short\" }\n    { 2, \"" + cell + "\" }\n  End Table\nEnd Component\n";
    scratch_db db;
    install_result r = install(with_table);
    ASSERT_EQ(r.rc, MIF_INSTALLED) << (r.messages.empty() ? "" : r.messages[0].text);
    // Builds the stored form of a string, a four-byte little-endian count and then the text
    // without a terminator, for comparing and for writing back.
    auto counted = [](const std::string& t) {
        std::vector<std::uint8_t> b(4 + t.size());
        zel::put_le32(b, 0, static_cast<std::uint32_t>(t.size()));
        std::copy(t.begin(), t.end(), b.begin() + 4);
        return b;
    };
    struct expect {
        const char* what;
        db_link value;
        std::string text;
        std::uint32_t capacity;
    };
    const db_link t = db_table_find(r.id, 3);
    // Capacities follow the declared size, or the literal where none is declared, plus four bytes
    // of count. The first value fills 1504 of its 2004 bytes, and "short" has the same 3004 as the
    // long cell in its column.
    const expect cases[] = {
        {"declared size", db_attribute_value_link(r.id, 2, 1), declared, 2004},
        {"sized by the literal", db_attribute_value_link(r.id, 2, 2), literal, 2004},
        {"table cell", db_row_value(r.id, 3, 2, 2), cell, 3004},
        {"short table cell", db_row_value(r.id, 3, 2, 1), "short", 3004},
    };
    for (const expect& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.value.null());
        const db_value_info i = value_info(c.value);
        EXPECT_EQ(i.capacity, c.capacity);
        EXPECT_EQ(i.length, c.text.size() + 4);
        EXPECT_EQ(value_bytes(c.value), counted(c.text));
        // A piece read from the middle, across page ends.
        std::vector<std::uint8_t> piece(std::min<std::size_t>(c.text.size(), 700));
        ASSERT_EQ(db_value_read(c.value, 4, piece), DB_OK);
        EXPECT_EQ(std::string(piece.begin(), piece.end()), c.text.substr(0, piece.size()));
    }
    EXPECT_FALSE(t.null());
    EXPECT_EQ(db_row_match(r.id, 3, std::vector<db_key_value>{{1, DT_INTEGER, zel::bytes_view(
                                                                               reinterpret_cast<const std::uint8_t*>("\x02\0\0\0"), 4)}}),
              2u);
    // The long value can be set again through the service's accessor, up to its size.
    const db_link v = db_attribute_value_link(r.id, 2, 1);
    // With its count this takes 2004 bytes, exactly the capacity. One character more, tried below,
    // must be refused.
    const auto longer = counted(text('k', 2000));
    ASSERT_EQ(db_value_store(v, longer), DB_OK);
    EXPECT_EQ(value_bytes(v), longer);
    EXPECT_NE(db_value_store(v, counted(text('k', 2001))), DB_OK);
    // The checker runs last, so it also sees the database after the successful store and the
    // refused one.
    EXPECT_EQ(db_check(), std::vector<std::string>{});
}

TEST(Commit, FailedCommitLeavesNothingBehind) {
    // Count the database operations of a clean commit, then fail each one in turn.
    int total = 0;
    {
        // The inner scope ends this database before the loop opens its own.
        scratch_db db;
        ASSERT_EQ(install(k_rows).rc, MIF_INSTALLED);
        // Must be read right after the install whose operations it is to report.
        total = mif_commit_operations();
    }
    // A count of 0 would let the loop below pass without testing anything, so a plausible minimum
    // is demanded first.
    ASSERT_GT(total, 40);
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n));
        scratch_db db;
        // One component is in place before the failure, so the rollback is tested against existing
        // data and the failed install would have been component 2.
        ASSERT_EQ(install(group2(attribute("Type = Integer\nValue = 1"))).rc, MIF_INSTALLED);
        const db_state_copy before = capture(db);
        // Set after the first install, so that the failure hits the second one, and reset to 0
        // directly afterwards so that the later install can succeed.
        mif_commit_fail_at(n);
        install_result r = install(k_rows);
        mif_commit_fail_at(0);
        EXPECT_EQ(r.rc, MIF_COMMIT_FAILED) << "operation " << n;
        EXPECT_EQ(r.id, 0u);
        // Runs ahead of the repeated install, which changes the database on purpose.
        expect_unchanged(db, before);
        EXPECT_TRUE(db_component_find(2).null());
        EXPECT_EQ(db_check(), std::vector<std::string>{});
        // The next install goes on as if nothing had happened.
        install_result again = install(k_rows);
        EXPECT_EQ(again.rc, MIF_INSTALLED);
        // The ID of the failed install is given out again, not skipped.
        EXPECT_EQ(again.id, 2u);
    }
}

TEST(Commit, NoComponentIdLeftIsRefusedWithAMessage) {
    scratch_db db;
    // Fills the database with bare components up to and including the highest ID. Each one must
    // succeed, or an ID would be left and the install would go through.
    for (std::uint32_t i = 1; i <= db_max_component_id(); ++i) ASSERT_NE(db_component_create("filler"), DB_NO_LINK);
    const db_state_copy before = capture(db);
    install_result r = install(group2(attribute("Type = Integer\nValue = 1")));
    // The text itself compiles, so the result is a commit failure. The message tells the user why,
    // and the database stays as the fillers left it.
    EXPECT_EQ(r.rc, MIF_COMMIT_FAILED);
    EXPECT_EQ(codes_of(r.messages), std::vector<int>{4631});
    expect_unchanged(db, before);
}

TEST(Commit, EveryExampleInstalls) {
    scratch_db db;
    // All examples go into one database, so the IDs must rise by one from file to file. This also
    // shows that each installs on top of the others.
    std::uint32_t expected = 1;
    for (const char* f : {"win32sl.mif", "netcard.mif", "disks.mif", "printer.mif"}) {
        install_result r = install(example(f));
        EXPECT_EQ(r.rc, MIF_INSTALLED) << f << (r.messages.empty() ? "" : ": " + r.messages[0].text);
        // Demands more than success: the examples may not cause even a warning or a piece of
        // information.
        EXPECT_TRUE(r.messages.empty()) << f;
        EXPECT_EQ(r.id, expected++);
    }
    // The database's own checker finds every invariant of the format kept.
    EXPECT_EQ(db_check(), std::vector<std::string>{});
}

}  // namespace
