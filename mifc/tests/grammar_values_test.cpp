// Attribute statements, values and end checks; table rows, defaults, overlays
// and keys. Each case is a MIF text and the codes it must report.
#include <algorithm>
#include <ctime>

#include "mifc/tests/mifc_test_support.h"

using namespace mifc_test;

namespace {

// The codes are compared as a whole vector, so a case fixes which messages come back, how many
// there are and in what order. An empty list means that the text must pass without a message.
struct value_case {
    const char* name;
    std::string source;
    std::vector<int> codes;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the parameter would be printed as raw bytes, so it must stay in the same namespace as
// value_case.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts only letters, digits and underscores in a parameter name and refuses
// duplicates. Other characters become underscores here, so "string size without )" turns into
// string_size_without__. Two case names that differ only in punctuation would collide, so they
// must differ in a letter or digit.
std::string gtest_name(const char* s) {
    std::string n;
    // The cast is needed because std::isalnum has undefined behaviour for a negative char.
    for (char ch : std::string(s)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

// Declares the symbol "ci" that the overlay values name. Cases pass it on its own, so that an
// overlay can be tried both with the path present and without it (3518).
const std::string k_path = "  Start Path\n    Name = \"ci\"\n    Unix = \"/lib/ci.so\"\n  End Path\n";

// Attribute 1 of group 2 with these statements (and a sound attribute 2, so that
// dropping attribute 1 leaves the group standing).
std::string attr(const std::string& statements) {
    return group2(attribute(statements) + attribute("Type = Integer\nValue = 1", 2));
}

// A repeated statement has two outcomes. For access and type, the same meaning again gives 3529
// and a different one gives 3528; Integer followed by Int counts as the same type. A second
// description gives 3529 even though its text differs.
std::vector<value_case> attribute_cases() {
    // The wrapping string sizes are chosen so that narrow arithmetic would hide them: 4294967300
    // is 2^32 + 4 and 18446744073709551620 is 2^64 + 4, and both would shrink to a harmless 4.
    // Expecting 3520 for them forces the range check to come before any narrowing. The pair
    // 33550332 and 33550333 pins the exact limit, accepted on one side and refused on the other.
    return {
        {"integer value", attr("Type = Integer\nValue = 5"), {}},
        {"negative integer", attr("Type = Integer\nValue = -5"), {}},
        {"negative counter", attr("Type = Counter\nValue = -5"), {3503}},
        {"string value in a number type", attr("Type = Gauge\nValue = \"x\""), {3503}},
        {"number in a string type", attr("Type = String(8)\nValue = 5"), {3503}},
        {"displaystring within its size", attr("Type = Displaystring(10)\nValue = \"1234567\""), {}},
        {"displaystring over its size", attr("Type = Displaystring(10)\nValue = \"12345678901\""), {3520}},
        {"string without size or value", attr("Type = String"), {3525}},
        {"string sized by its value", attr("Type = String\nValue = \"hello\""), {}},
        {"string size a page can hold", attr("Type = String(508)\nValue = \"\""), {}},
        {"string size over a page", attr("Type = String(509)\nValue = \"\""), {}},
        {"largest string size a file can hold", attr("Type = String(33550332)\nValue = \"\""), {}},
        {"string size no file can hold", attr("Type = String(33550333)\nValue = \"\""), {3520}},
        {"huge string size", attr("Type = String(4294967295)\nValue = \"\""), {3520}},
        {"string size that wraps 32 bits", attr("Type = String(4294967300)\nValue = \"\""), {3520}},
        {"string size that wraps 64 bits", attr("Type = String(18446744073709551620)\nValue = \"\""), {3520}},
        {"long string sized by its value", attr("Type = String\nValue = \"" + std::string(2000, 'x') + "\""), {}},
        {"string size without a number", attr("Type = String()\nValue = \"\""), {3514}},
        {"string size without )", attr("Type = String(8\nValue = \"\""), {3533}},
        {"no type", attr("Value = 1"), {3523}},
        {"type missing at the end", attr("Access = Read-Only"), {3523}},
        {"unknown type word", attr("Type = Float\nValue = 1"), {3503}},
        {"no value in a group with an ID", attr("Type = Integer"), {3524}},
        {"write-only without a value", attr("Access = Write-Only\nType = Integer"), {}},
        {"write-only then a value", attr("Access = Write-Only\nType = Integer\nValue = 1"), {3537}},
        {"a value then write-only", attr("Type = Integer\nValue = 1\nAccess = Write-Only"), {3537}},
        {"unsupported value", attr("Type = Integer\nValue = Unsupported"), {}},
        {"unknown value", attr("Type = Counter\nValue = Unknown"), {}},
        {"no value given", attr("Type = Integer\nValue = Maybe"), {3519}},
        {"same access twice", attr("Access = Read-Only\nAccess = Read-Only\nType = Integer\nValue = 1"), {3529}},
        {"different access twice", attr("Access = Read-Only\nAccess = Read-Write\nType = Integer\nValue = 1"), {3528}},
        {"unknown access word", attr("Access = Sometimes\nType = Integer\nValue = 1"), {3503}},
        {"storage twice", attr("Storage = Common\nStorage = Specific\nType = Integer\nValue = 1"), {3528}},
        {"type twice", attr("Type = Integer\nType = Int\nValue = 1"), {3529}},
        {"two different types", attr("Type = Integer\nType = Gauge\nValue = 1"), {3528}},
        {"statement without =", attr("Type Integer\nValue = 1"), {3512}},
        {"description twice", attr("Description = \"a\"\nDescription = \"b\"\nType = Integer\nValue = 1"), {3529}},
        {"description not a literal", attr("Description = 5\nType = Integer\nValue = 1"), {3513}},
        {"unknown statement", attr("Type = Integer\nValue = 1\nColour = \"red\""), {3515}},
        {"duplicate attribute ID",
         group2(attribute("Type = Integer\nValue = 1") + attribute("Type = Integer\nValue = 1")), {3528}},
        {"attribute without a name", group2("    Start Attribute\n      Id = 1\n      Type = Integer\n"
                                            "      Value = 1\n    End Attribute\n"), {3511, 3727}},
        {"date passes the layout check", attr("Type = Date\nValue = \"19970314120000.000000+060\""), {}},
        {"date with asterisk year", attr("Type = Date\nValue = \"****0314120000.000000-060\""), {}},
        {"date with a partly starred year", attr("Type = Date\nValue = \"199*0314120000.000000+060\""), {3503}},
        {"date of the wrong length", attr("Type = Date\nValue = \"1997\""), {3503}},
        {"counter64 value", attr("Type = Counter64\nValue = 0x100000000"), {}},
        {"shared enumeration by name",
         group2(attribute("Type = \"E\"\nValue = \"b\""),
                "  Start Enumeration\n    Name = \"E\"\n    1 = \"a\"\n    2 = \"b\"\n  End Enumeration\n"), {}},
        {"enumeration value that is no item",
         group2(attribute("Type = \"E\"\nValue = \"c\""),
                "  Start Enumeration\n    Name = \"E\"\n    1 = \"a\"\n  End Enumeration\n"), {3503}},
        {"unknown shared enumeration", attr("Type = \"Nope\"\nValue = 1"), {3503}},
        {"private enumeration",
         attr("Type = Start Enumeration\n 1 = \"up\"\n 2 = \"down\"\n End Enumeration\nValue = \"down\""), {}},
        {"overlay on a known path", group2(attribute("Type = Counter\nValue = *\"ci\""), k_path), {}},
        {"overlay on a path defined later", group2(attribute("Type = Counter\nValue = *\"ci\"")) , {3518}},
        {"overlay without a name", group2(attribute("Type = Counter\nValue = * 5"), k_path), {3518}},
        {"read-write string overlay needs a size",
         group2(attribute("Access = Read-Write\nType = String\nValue = *\"ci\""), k_path), {3525}},
        {"read-only string overlay gets the largest size",
         group2(attribute("Type = String\nValue = *\"ci\""), k_path), {}},
    };
}

class AttributeCase : public ::testing::TestWithParam<value_case> {};
// One body serves the whole table, and each row runs as a test of its own, so one wrong code does
// not hide the rows after it.
TEST_P(AttributeCase, ReportsExactlyTheseCodes) { EXPECT_EQ(parse(GetParam().source), GetParam().codes); }
// The generator turns the case name into the test's suffix; without it the tests would be
// numbered, and inserting a row would rename those after it.
INSTANTIATE_TEST_SUITE_P(Attributes, AttributeCase, ::testing::ValuesIn(attribute_cases()),
                         [](const auto& i) { return gtest_name(i.param.name); });

// Fetches from the model left by the latest parse. In group 1 it looks for attribute 5, the
// installation date, and in other groups for attribute 1. The result refers into that model, so
// callers ask again after each new parse.
const mif_attribute& only_attribute(std::uint32_t group = 2) {
    const mif_group* g = mif_group_by_id(mif_the_model(), group);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot stand in
    // a function that has a result.
    EXPECT_NE(g, nullptr);
    // An empty attribute with static lifetime gives the reference something valid to bind to when
    // the lookup fails. The caller's own checks then fail on its contents instead of following a
    // null pointer.
    static mif_attribute none;
    if (!g) return none;
    const mif_attribute* a = mif_attribute_by_id(*g, g->id == 1 ? 5 : 1);
    return a ? *a : none;
}

// Reads the bytes as a little-endian number, from the last byte down to the first, so FB FF FF FF
// becomes 0xFFFFFFFB. An empty value gives 0. The width is lost in the result, so tests that care
// about it check the byte count separately.
std::uint64_t le(const mif_bytes& b) {
    std::uint64_t v = 0;
    // The index is tested before it is decremented, which lets an unsigned counter reach 0 without
    // wrapping round.
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
    return v;
}

TEST(AttributeModel, DefaultsAndSizes) {
    ASSERT_EQ(parse(attr("Type = Integer\nValue = -5")), std::vector<int>{});
    const mif_attribute& a = only_attribute();
    // The statements name neither storage nor access, so this and the next check see the defaults.
    EXPECT_EQ(a.storage, 0);
    EXPECT_EQ(a.access, MIF_ACCESS_READ_ONLY);
    EXPECT_EQ(a.max_size, 4u);
    // -5 is stored in two's complement in four bytes: 2^32 - 5 is 0xFFFFFFFB.
    EXPECT_EQ(le(a.value.bytes), 0xFFFFFFFBu);

    ASSERT_EQ(parse(attr("Type = String\nValue = \"hello\"")), std::vector<int>{});
    // A string's size includes a four-byte count in front of the text. With no declared size the
    // value sets it: 4 + 5 for "hello" is 9.
    EXPECT_EQ(only_attribute().max_size, 9u);
    ASSERT_EQ(parse(attr("Type = Displaystring(10)\nValue = \"abc\"")), std::vector<int>{});
    // A declared size wins over the length of the value: 4 + 10 is 14, although "abc" has three
    // characters.
    EXPECT_EQ(only_attribute().max_size, 14u);

    ASSERT_EQ(parse(attr("Type = Counter64\nValue = 0x100000000")), std::vector<int>{});
    // 0x100000000 needs 33 bits, so a value cut to four bytes would read back as 0.
    EXPECT_EQ(only_attribute().value.bytes.size(), 8u);
    EXPECT_EQ(le(only_attribute().value.bytes), 0x100000000ull);

    ASSERT_EQ(parse(group2(attribute("Type = String\nValue = *\"ci\""), k_path)), std::vector<int>{});
    EXPECT_TRUE(only_attribute().value.overlay);
    // An overlay has no text to take a size from, so a read-only string without a declared size
    // gets this one. The read-write form is refused with 3525 in the case table above.
    EXPECT_EQ(only_attribute().max_size, 508u);
}

// A number its type cannot hold is an illegal value at the number, in an
// attribute and in a table cell alike; the edges of each range are stored as
// written. Hexadecimal and octal numbers are bit patterns of the type's width.
TEST(AttributeModel, NumbersOutsideTheirTypeAreIllegalValues) {
    // The type and value are pasted into the MIF text as they stand, so the notation (decimal,
    // octal or hexadecimal) is part of the case. When fits is false, stored is not looked at.
    struct range_case {
        const char* type;
        const char* value;
        bool fits;
        std::uint64_t stored;  // the value's bytes when it fits
    };
    // Notation matters at the edges. As an Integer, 0xFFFFFFFF fits because it fills exactly 32
    // bits, while decimal 2147483648 is one above the signed maximum and does not. The Gauge
    // number is octal: 4 * 8^10 is 2^32, one more than 32 bits can hold. The values just past 64
    // bits show that the digits themselves must be checked for overflow.
    const range_case cases[] = {
        {"Integer", "2147483647", true, 0x7FFFFFFF},
        {"Integer", "-2147483648", true, 0x80000000},
        {"Integer", "0xFFFFFFFF", true, 0xFFFFFFFF},
        {"Integer", "2147483648", false, 0},
        {"Integer", "-2147483649", false, 0},
        {"Integer", "4294967296", false, 0},
        {"Integer", "99999999999", false, 0},
        {"Integer", "0x100000000", false, 0},
        {"Counter", "4294967295", true, 0xFFFFFFFF},
        {"Counter", "4294967296", false, 0},
        {"Gauge", "040000000000", false, 0},
        {"Integer64", "9223372036854775807", true, 0x7FFFFFFFFFFFFFFF},
        {"Integer64", "-9223372036854775808", true, 0x8000000000000000},
        {"Integer64", "9223372036854775808", false, 0},
        {"Integer64", "-9223372036854775809", false, 0},
        {"Counter64", "18446744073709551615", true, 0xFFFFFFFFFFFFFFFF},
        {"Counter64", "18446744073709551616", false, 0},
        {"Counter64", "0x10000000000000000", false, 0},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        const std::string source = attr(std::string("Type = ") + c.type + "\nValue = " + c.value);
        std::vector<reported> got;
        // The second argument collects the full messages next to the codes, for the position
        // checks below.
        const std::vector<int> codes = parse(source, &got);
        if (c.fits) {
            ASSERT_EQ(codes, std::vector<int>{});
            EXPECT_EQ(le(only_attribute().value.bytes), c.stored);
        } else {
            // ASSERT, not EXPECT: the lines below read got[0], which exists only if a message was
            // reported.
            ASSERT_EQ(codes, std::vector<int>{3503});
            // At the digits, after any minus sign (columns count from 1).
            const std::string digits = c.value[0] == '-' ? c.value + 1 : c.value;
            // The search includes "Value = " so that it lands on the statement and not on the same
            // digits elsewhere in the text. The result is the offset of the V, not of the number.
            const std::size_t at = source.find("Value = " + std::string(c.value));
            // If the statement were on the first line, rfind would return npos, and adding 1 wraps
            // that to 0, the right start for that line too.
            const std::size_t line_start = source.rfind('\n', at) + 1;
            // The number of line breaks before the statement, plus one, is its line number counted
            // from 1.
            const int line = static_cast<int>(std::count(source.begin(), source.begin() + static_cast<long>(at), '\n')) + 1;
            EXPECT_EQ(got[0].line, line);
            // The digits are searched from the statement onwards, which skips a minus sign. With
            // the V in column 1, "Value = " fills columns 1 to 8, so 2147483648 is expected at
            // column 9 and the digits of -2147483649 at column 10.
            EXPECT_EQ(got[0].column, static_cast<int>(source.find(digits, at) - line_start) + 1) << got[0].text;  // 1-based
            EXPECT_NE(got[0].text.find("DMI0119: ERROR"), std::string::npos) << got[0].text;
        }
        // The same number in an Integer column of a table row.
        if (std::string(c.type) == "Integer") {
            // A cell reports 3653 where an attribute body reports 3503, but both must agree on
            // which numbers fit. The template's column is an Integer, which is why the other types
            // are left out.
            std::vector<reported> cell;
            const std::vector<int> want = c.fits ? std::vector<int>{} : std::vector<int>{3653};
            EXPECT_EQ(parse(component("  Start Group\n    Name = \"Disk\"\n    Class = \"T|Disk|1\"\n    Key = 1\n" +
                                      attribute("Type = Integer\nValue = 1", 1) +
                                      "  End Group\n  Start Table\n    Name = \"Disks\"\n    Class = \"T|Disk|1\"\n"
                                      "    Id = 3\n    {" + std::string(c.value) + "}\n  End Table\n"),
                            &cell),
                      want);
        }
    }
}

// Both groups hold an empty date under the same attribute ID, 5, so the group is what decides
// between the current time and the zero date.
TEST(AttributeModel, EmptyDateIsNowOnlyForTheInstallationAttribute) {
    const std::string g1 = "Start Component\n Name = \"T\"\n Start Group\n  Name = \"ComponentID\"\n"
                           "  Class = \"DMTF|ComponentID|001\"\n  Id = 1\n" +
                           attribute("Type = Date\nValue = \"\"", 5) + " End Group\n" +
                           " Start Group\n  Name = \"G\"\n  Class = \"X|Y|1\"\n  Id = 2\n" +
                           attribute("Type = Date\nValue = \"\"", 5) + " End Group\nEnd Component\n";
    ASSERT_EQ(parse(g1), std::vector<int>{});
    // Both references point into the model of the one parse above; another parse before the last
    // check would put them at risk.
    const mif_bytes& now = only_attribute(1).value.bytes;
    // Taken by index because only_attribute would look for ID 1 in group 2, and the attribute
    // there has ID 5.
    const mif_bytes& zero = mif_group_by_id(mif_the_model(), 2)->attributes[0].value.bytes;
    // A date takes 28 bytes: 25 characters of text and three bytes of zero padding.
    ASSERT_EQ(now.size(), 28u);
    ASSERT_EQ(zero.size(), 28u);
    const std::string now_text(now.begin(), now.begin() + 25);
    // The generated date must pass the same layout check as a date written in a MIF file.
    EXPECT_TRUE(mif_check_date(now_text)) << now_text;
    const std::time_t t = std::time(nullptr);
    char year[8];
    std::strftime(year, sizeof year, "%Y", std::localtime(&t));
    // The year is compared in local time. The full time would not do, because the clock has moved
    // on since the parse.
    EXPECT_EQ(now_text.substr(0, 4), year);
    EXPECT_EQ(std::string(zero.begin(), zero.begin() + 25), "00000000000000.000000+000");
    // The bitwise OR is 0 only if all three padding bytes are 0.
    EXPECT_EQ(now[25] | now[26] | now[27], 0);
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// A template of attributes 1 (key), 2 and 3 with values 1, 2, 3 ("Disk"), and a
// table of `rows` built on it.
std::string table(const std::string& rows, const std::string& head = "    Class = \"T|Disk|1\"\n    Id = 3\n",
                  const std::string& extra_attr = "") {
    // The group has no Id statement, which makes it a template and not a group of its own. The
    // path comes first so that rows may use *"ci". The head text replaces the Class and Id lines
    // together, so a case that changes one must repeat the other, and a case with an extra
    // attribute must pass the head as well.
    return component(k_path + "  Start Group\n    Name = \"Disk\"\n    Class = \"T|Disk|1\"\n    Key = 1\n" +
                     attribute("Type = Integer\nValue = 1", 1) + attribute("Type = Integer\nValue = 2", 2) +
                     attribute("Type = String(8)\nValue = \"c\"", 3) + extra_attr + "  End Group\n" +
                     "  Start Table\n    Name = \"Disks\"\n" + head + rows + "\n  End Table\n");
}

// The template has three columns: an Integer key, an Integer and a String(8). Commas decide how
// many values a row has, so "{5, 6, }" has three, the last one omitted, while "{5, 6}" has two and
// is too short.
std::vector<value_case> table_cases() {
    // The values of a row must be all stored or all overlays, and a default taken from the
    // template counts. In {*"ci", , *"ci"} the gap becomes the stored 2 and gives 3694. An
    // Unsupported default adds no cell, so it can be left out of either kind of row. Where a bad
    // class, ID or header keeps the table from using its template, 1643 follows the first error.
    return {
        {"full rows", table("{5, 6, \"x\"}\n{7, 8, \"y\"}"), {}},
        {"omitted middle value takes the default", table("{5, , \"x\"}"), {}},
        {"trailing comma takes the default", table("{5, 6, }"), {}},
        {"too few values", table("{5, 6}"), {3674}},
        {"too many values", table("{5, 6, \"x\", 8}"), {3685}},
        {"two values without a comma", table("{5 6, \"x\"}"), {3686}},
        {"empty row", table("{}"), {3669}},
        {"not a value", table("{5, Foo, \"x\"}"), {3669}},
        {"repeated key", table("{5, 6, \"x\"}\n{5, 7, \"y\"}"), {3695}},
        {"overlay keys count as equal", table("{*\"ci\", *\"ci\", *\"ci\"}\n{*\"ci\", *\"ci\", *\"ci\"}"), {3695}},
        {"stored row then overlay row", table("{5, 6, \"x\"}\n{*\"ci\", *\"ci\", *\"ci\"}"), {}},
        {"stored and overlay values in one row", table("{5, *\"ci\", \"x\"}"), {3694}},
        {"overlay row with a stored default", table("{*\"ci\", , *\"ci\"}"), {3694}},
        {"overlay on an unknown path", table("{*\"nope\", *\"ci\", *\"ci\"}"), {3668}},
        {"string over the attribute size", table("{5, 6, \"123456789\"}"), {3670}},
        {"literal in a number column", table("{\"5\", 6, \"x\"}"), {3653}},
        {"minus in a string column", table("{5, 6, -1}"), {3653}},
        {"negative key", table("{-5, 6, \"x\"}"), {}},
        {"row not closed", table("{5, 6, \"x\" {"), {3686}},
        {"junk between rows", table("{5, 6, \"x\"} 7"), {3665}},
        {"table of an unknown class", table("{5, 6, \"x\"}", "    Class = \"T|None|1\"\n    Id = 3\n"), {3684, 1643}},
        {"table ID already taken", table("{5, 6, \"x\"}", "    Class = \"T|Disk|1\"\n    Id = 1\n"), {3678, 1643}},
        {"table without a name", component(k_path + "  Start Table\n    Class = \"x\"\n    Id = 3\n  {1}\n  End Table\n"),
         {3661, 3665}},
        {"table header without =", table("{5, 6, \"x\"}", "    Class \"T|Disk|1\"\n    Id = 3\n"), {3662, 3662, 1643}},
        {"table without rows", table("", "    Class = \"T|Disk|1\"\n    Id = 3\n"), {3665}},
        {"default without a value in the template", table("{5, 6, \"x\", }", "    Class = \"T|Disk|1\"\n    Id = 3\n",
                                                          attribute("Type = Integer", 4)), {3696}},
        {"unsupported default adds no cell", table("{5, 6, \"x\", }", "    Class = \"T|Disk|1\"\n    Id = 3\n",
                                                   attribute("Type = Integer\nValue = Unsupported", 4)), {}},
        {"overlay row over an unsupported default", table("{*\"ci\", *\"ci\", *\"ci\", }", "    Class = \"T|Disk|1\"\n    Id = 3\n",
                                                   attribute("Type = Integer\nValue = Unsupported", 4)), {}},
    };
}

class TableCase : public ::testing::TestWithParam<value_case> {};
// As with the attributes, the whole list is compared, so a follow-up message caused by the first
// error must be listed in the case too.
TEST_P(TableCase, ReportsExactlyTheseCodes) { EXPECT_EQ(parse(GetParam().source), GetParam().codes); }
INSTANTIATE_TEST_SUITE_P(Tables, TableCase, ::testing::ValuesIn(table_cases()),
                         [](const auto& i) { return gtest_name(i.param.name); });

// Cells form one flat list, row after row and by column within a row. With three columns, the cell
// for row r and column c, both counted from 1, is at index (r - 1) * 3 + c - 1.
TEST(TableModel, CellsDefaultsAndRowsInSourceOrder) {
    ASSERT_EQ(parse(table("{5, , \"x\"}\n{7, 8, }")), std::vector<int>{});
    const mif_model& m = mif_the_model();
    ASSERT_EQ(m.tables.size(), 1u);
    const auto& cells = m.tables[0].cells;
    // Stops the test before the fixed indexes below could run past the end of a shorter list.
    ASSERT_EQ(cells.size(), 6u);
    const std::uint32_t want_attr[] = {1, 2, 3, 1, 2, 3}, want_row[] = {1, 1, 1, 2, 2, 2};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(cells[i].attribute, want_attr[i]);
        EXPECT_EQ(cells[i].row, want_row[i]);
        EXPECT_EQ(cells[i].origin, 0);
    }
    EXPECT_EQ(le(cells[1].value), 2u);  // the template's value
    // Index 4 is row 2, column 2, where the row gives 8 itself instead of taking the default.
    EXPECT_EQ(le(cells[4].value), 8u);
    // The first four bytes are the string's count, so the text starts after them. Row 2 left this
    // column empty and got the template's "c".
    EXPECT_EQ(std::string(cells[5].value.begin() + 4, cells[5].value.end()), "c");
}

TEST(TableModel, TemplateBecomesTheFirstTableAndIsCopiedForTheSecond) {
    const std::string src = table("{5, 6, \"x\"}") + "";
    std::string two = src;
    // Inserting before the last "End Component" keeps the second table inside the component and
    // after the first table, and that order decides which of them takes over the template.
    two.insert(two.rfind("End Component"),
               "  Start Table\n    Name = \"More\"\n    Class = \"T|Disk|1\"\n    Id = 4\n    {9, 9, \"z\"}\n  End Table\n");
    ASSERT_EQ(parse(two), std::vector<int>{});  // no unused template: both tables use it
    const mif_model& m = mif_the_model();
    // Looking up ID 3 finds the template's own group entry, which now carries the table's ID and
    // name.
    const mif_group* first = mif_group_by_id(m, 3);
    const mif_group* second = mif_group_by_id(m, 4);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(mif_view(first->name), "Disks");
    EXPECT_EQ(first->attributes.size(), 3u);  // the template's own entry
    EXPECT_EQ(mif_view(second->name), "More");
    // The second table holds no attributes itself. It refers to the first group for them, so code
    // that needs its columns must follow tmpl.
    EXPECT_TRUE(second->attributes.empty());
    // tmpl is an index into the model's groups. Comparing addresses shows that it leads to the
    // very entry found by ID, not to an equal copy.
    EXPECT_EQ(&m.groups[static_cast<std::size_t>(second->tmpl)], first);
    // Unlike the attributes, the key list is copied into the second table.
    EXPECT_EQ(std::vector<std::uint32_t>(second->keys.begin(), second->keys.end()), std::vector<std::uint32_t>{1});
}

// With a single column there is no way to write an omitted value: a lone comma already separates
// two columns, and braces with nothing between them are an empty row. Both forms must therefore be
// refused, each with its own code.
TEST(TableModel, UnsupportedOnlyRowsGiveNoCells) {
    const std::string src = component(
        "  Start Group\n    Name = \"U\"\n    Class = \"U|U|1\"\n    Key = 1\n" +
        attribute("Type = Integer\nValue = Unsupported", 1) + "  End Group\n"
        "  Start Table\n    Name = \"Us\"\n    Class = \"U|U|1\"\n    Id = 3\n    {,}\n  End Table\n");
    // "{,}" has two columns for a one-attribute template.
    EXPECT_EQ(parse(src), std::vector<int>{3685});
    std::string one = src;
    // Replaces the three characters of the row and leaves the rest of the text alone, so the
    // change of code comes from the row.
    one.replace(one.find("{,}"), 3, "{ }");
    EXPECT_EQ(parse(one), std::vector<int>{3669});
}

}  // namespace
