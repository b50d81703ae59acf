// Header statements, recovery and end checks of the component, group, key,
// enumeration and path blocks: each case is a MIF text and the codes it must
// report, in order.
#include "mifc/tests/mifc_test_support.h"

using namespace mifc_test;

namespace {

// Feeds MIF texts to the compiler's parser and checks what comes back. A table of cases compares
// the codes reported, in order, with an expected list, where an empty list means the text must
// pass without a message. Small builders wrap a fragment in an otherwise valid block, so that a
// case shows little beyond the statement it is about. The tests after the table cover what codes
// alone cannot show: the model a parse leaves, a message's position and text, number conversion,
// and pattern matching over the token list. Model and token list are process-wide, so those tests
// parse their own source first and then inspect the result.
struct block_case {
    // Also becomes the test's name once other characters are turned into underscores, so two names
    // must differ in more than punctuation.
    const char* name;
    std::string source;
    std::vector<int> codes;
};

// An `id` of 0 leaves the Id statement out, which makes the group a template rather than a group
// numbered 0. `head` lands after Id and before the attribute, so it is still in the header: "Id =
// 3" there follows "Id = 2" and counts as a duplicate (3729). The single attribute has ID 1, so
// "Key = 1" resolves and "Key = 7" names nothing (3753).
std::string plain_group(int id, const std::string& head = "", const std::string& cls = "X|Y|1") {
    return "  Start Group\n    Name = \"G\"\n    Class = \"" + cls + "\"\n" +
           (id ? "    Id = " + std::to_string(id) + "\n" : "") + head +
           "    Start Attribute\n      Name = \"A\"\n      Id = 1\n      Type = Integer\n      Value = 1\n"
           "    End Attribute\n  End Group\n";
}

// The name is fixed, so two of these blocks in one component clash over "E" (3578). An empty body
// gives a named enumeration without items (3571); the case for a missing name has to spell out its
// own block.
std::string enum_block(const std::string& body) {
    return "  Start Enumeration\n    Name = \"E\"\n" + body + "\n  End Enumeration\n";
}

// With the default name, two calls describe one path: different environments add up, while Win32
// in both blocks is a duplicate (3828), just as it is within one block.
std::string path_block(const std::string& body, const char* name = "P") {
    return std::string("  Start Path\n    Name = \"") + name + "\"\n" + body + "\n  End Path\n";
}

std::vector<block_case> block_cases() {
    // One name on each side of the limit: 256 characters pass, 257 give 3703. Both are shorter
    // than the 508 bytes a token copy keeps, so that limit plays no part here.
    const std::string n256(256, 'n'), n257(257, 'n');
    // Passing false to component() leaves out the ComponentID group, which cases need when they
    // supply group 1 themselves or test its absence. The "group Id 0" case inserts its Id line by
    // hand, because plain_group(0) writes none. Where two codes are listed, the second pins what
    // follows the first: an unknown block gives 3616, then the file ends during recovery and gives
    // 4406.
    return {
        {"clean component", component(plain_group(2)), {}},
        {"header statements in any order",
         component("  Start Group\n    Id = 3\n    Name = \"G\"\n    Class = \"X|Y|1\"\n"
                   "    Start Attribute\n      Id = 1\n      Name = \"A\"\n      Access = Read-Write\n"
                   "      Type = Integer\n      Value = 1\n    End Attribute\n  End Group\n"),
         {}},
        {"Name after a nested block ends the group body",
         component("  Start Group\n    Name = \"G\"\n    Class = \"X|Y|1\"\n    Id = 2\n" +
                   attribute("      Type = Integer\n      Value = 1") + "    Name = \"late\"\n  End Group\n"),
         {3715}},
        {"group Id 0 is an illegal value", component(plain_group(0).replace(plain_group(0).find("    Start Attribute"), 0, "    Id = 0\n")), {3703}},
        {"name of 256 characters is accepted",
         component("  Start Group\n    Name = \"" + n256 + "\"\n    Class = \"X|Y|1\"\n    Id = 2\n" +
                   attribute("      Type = Integer\n      Value = 1") + "  End Group\n"),
         {}},
        {"name of 257 characters is an illegal value",
         component("  Start Group\n    Name = \"" + n257 + "\"\n    Class = \"X|Y|1\"\n    Id = 2\n" +
                   attribute("      Type = Integer\n      Value = 1") + "  End Group\n"),
         {3703}},
        {"duplicate header statement", component(plain_group(2, "    Id = 3\n")), {3729}},
        {"missing = in a header", "Start Component\n  Name \"T\"\nEnd Component\n", {3612}},
        {"component without a name", "Start Component\n" + component_id_group() + "End Component\n", {3611}},
        {"no Start Component", "Start Group\nEnd Component\n", {3608}},
        {"two components", component(plain_group(1, "", "DMTF|ComponentID|1"), false) + component(""),
         {3417}},
        {"one stray token after End Component", component(plain_group(2)) + "junk\n", {}},
        {"no group with an ID", component("", false), {3626}},
        {"only group 2: ComponentID group missing", component(plain_group(2), false), {2641}},
        {"an unused template replaces the ComponentID warning",
         component(plain_group(2) + plain_group(0, "    Key = 1\n", "T|T|1"), false), {1643}},
        {"unknown block in the component body", component("  Start Thing\n"), {3616}},
        {"stray statement in the component body", component("  Class = \"x\"\n"), {3615}},
        {"end of file while recovering", "Start Component\n  Name = \"T\"\n  Start Junk\n", {3616, 4406}},
        {"second component description", component("  Description = \"a\"\n  Description = \"b\"\n"), {3629}},

        // Groups.
        {"group without attributes",
         component("  Start Group\n    Name = \"G\"\n    Class = \"X|Y|1\"\n    Id = 2\n  End Group\n"), {3727}},
        {"duplicate group ID", component(plain_group(2) + plain_group(2)), {3728}},
        {"key naming no attribute", component(plain_group(2, "    Key = 7\n")), {3753}},
        {"template without keys", component(plain_group(2) + plain_group(0, "", "T|T|1")), {3892}},
        {"templates need unique class strings",
         component(plain_group(0, "    Key = 1\n", "T|T|1") + plain_group(0, "    Key = 1\n", "T|T|1")),
         {3878, 1643}},
        {"block statement expected in a group",
         component("  Start Group\n    Name = \"G\"\n    Class = \"X|Y|1\"\n    Id = 2\n    Start Foo\n  End Group\n"),
         {3716}},
        {"ComponentID class string passes", component(plain_group(1, "", "DMTF|ComponentID|1.0"), false), {}},
        {"wrong class string on group 1", component(plain_group(1, "", "DMTF|Component|1.0"), false), {2741}},
        {"class string without bars", component(plain_group(2, "", "NoBars")), {1703}},

        // Keys.
        {"duplicate key ID", component(plain_group(2, "    Key = 1, 1\n")), {3778}},
        {"key ID 0", component(plain_group(2, "    Key = 0\n")), {3778}},
        {"second key statement", component(plain_group(2, "    Key = 1\n    Key = 1\n")), {3729}},
        {"key without =", component(plain_group(2, "    Key 1\n")), {3762, 4762}},
        {"key = with no number",
         component("  Start Group\n    Name = \"G\"\n    Class = \"X|Y|1\"\n    Id = 2\n    Key =\n  End Group\n"),
         {3760, 4760}},

        // Enumerations.
        {"enumeration items", component(enum_block("1 = \"a\"\n-1 = \"b\"")), {}},
        {"enumeration without items", component(enum_block("")), {3571}},
        {"enumeration of a type it cannot hold", component(enum_block("Type = Gauge\n1 = \"a\"")), {3580}},
        {"enumeration of an unknown type", component(enum_block("Type = Float\n1 = \"a\"")), {3553}},
        {"enumeration Type without =", component(enum_block("Type Integer\n1 = \"a\"")), {3562}},
        {"duplicate item value", component(enum_block("1 = \"a\"\n1 = \"b\"")), {3578}},
        {"duplicate shared name", component(enum_block("1 = \"a\"") + enum_block("1 = \"a\"")), {3578}},
        {"item without =", component(enum_block("1 \"a\"")), {3562}},
        {"item without a literal", component(enum_block("1 = 2")), {3563}},
        {"item without a value", component(enum_block("= \"a\"")), {3569}},
        {"shared enumeration without a name",
         component("  Start Enumeration\n    1 = \"a\"\n  End Enumeration\n"), {3561}},

        // Paths.
        {"path with library and direct interface",
         component(path_block("Win32 = \"A.DLL\"\nUnix = \"/lib/a.so\"\nWinnt = Direct-Interface")), {}},
        {"same environment twice in one path", component(path_block("Win32 = \"A\"\nWin32 = \"B\"")), {3828}},
        {"same environment in two blocks of one path",
         component(path_block("Win32 = \"A\"") + path_block("Win32 = \"B\"")), {3828}},
        {"not an environment keyword", component(path_block("Class = \"A\"")), {3840}},
        {"empty library path", component(path_block("Unix = \"\"")), {3803}},
        {"neither a library nor Direct-Interface", component(path_block("Unix = 5")), {3819}},
        {"path without environments", component(path_block("")), {3821}},
        {"identifier with = in a path", component(path_block("Linux = \"x\"")), {3813}},
        {"identifier without = in a path", component(path_block("Linux")), {3812}},
        {"End of another block in a path", component(path_block("End Group")), {3817}},
        {"something else in a path", component(path_block("42")), {3815}},
    };
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// block_case; without it a failing parameter would be printed as raw bytes.
void PrintTo(const block_case& c, std::ostream* os) { *os << c.name; }

class BlockCase : public ::testing::TestWithParam<block_case> {};

TEST_P(BlockCase, ReportsExactlyTheseCodes) {
    const block_case& c = GetParam();
    // Comparing whole vectors makes a missing, extra or reordered code fail alike. The source is
    // streamed so that a failure shows the MIF text, which the builders otherwise hide.
    EXPECT_EQ(parse(c.source), c.codes) << c.source;
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockCase, ::testing::ValuesIn(block_cases()),
                         [](const auto& info) {
                             // GoogleTest refuses spaces and punctuation in parameter names and
                             // needs each to be unique: "key ID 0" becomes "key_ID_0".
                             std::string n;
                             // The cast below matters because std::isalnum is undefined for
                             // negative values, which a plain char can hold.
                             for (char ch : std::string(info.param.name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

TEST(GrammarModel, KeysAreKeptAscending) {
    // The Key statement stands before the attributes it names, so its IDs can be checked against
    // them only once the group's attributes have been read. The order 3, 1, 2 is neither ascending
    // nor descending, so neither keeping nor reversing the source order would pass.
    parse(component(std::string("  Start Group\n    Name = \"G\"\n    Class = \"X|Y|1\"\n    Id = 2\n    Key = 3, 1, 2\n") +
                    attribute("Type = Integer\nValue = 1", 1) + attribute("Type = Integer\nValue = 1", 2) +
                    attribute("Type = Integer\nValue = 1", 3) + "  End Group\n"));
    const mif_group* g = mif_group_by_id(mif_the_model(), 2);
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(g->keys.begin(), g->keys.end()), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(GrammarModel, PathBlocksOfOneNameMakeOneEntry) {
    ASSERT_EQ(parse(component(path_block("Win32 = \"W.DLL\"") + path_block("Dos = \"D.EXE\""))), std::vector<int>{});
    const mif_model& m = mif_the_model();
    ASSERT_EQ(m.paths.size(), 1u);
    // `env` is indexed by environment number, the keyword code less 1000: Win32 is 1006 and so 6,
    // Dos is 1001 and so 1. Kind 1 marks a library.
    EXPECT_EQ(m.paths[0].env[6].kind, 1);
    EXPECT_EQ(mif_view(m.paths[0].env[6].library), "W.DLL");
    EXPECT_EQ(mif_view(m.paths[0].env[1].library), "D.EXE");
    // Unix (1004, so index 4) is named in neither block and keeps kind 0.
    EXPECT_EQ(m.paths[0].env[4].kind, 0);
}

TEST(GrammarModel, EnumerationItemsKeepSourceOrderAndSign) {
    // The space in "- 1" checks that the sign may stand apart from its digits. The values are
    // deliberately unsorted, as items, unlike keys, keep their source order.
    ASSERT_EQ(parse(component(enum_block("2 = \"two\"\n- 1 = \"minus one\"\n0x10 = \"sixteen\""))), std::vector<int>{});
    const mif_model& m = mif_the_model();
    ASSERT_EQ(m.enums.size(), 1u);
    ASSERT_EQ(m.enums[0].items.size(), 3u);
    EXPECT_EQ(m.enums[0].items[0].value, 2u);
    // A negative value is stored as its 32-bit two's complement: -1 becomes 2^32 - 1.
    EXPECT_EQ(m.enums[0].items[1].value, 0xFFFFFFFFu);
    EXPECT_EQ(mif_view(m.enums[0].items[1].name), "minus one");
    EXPECT_EQ(m.enums[0].items[2].value, 16u);
}

TEST(GrammarMessages, PositionIsThatOfTheOffendingToken) {
    std::vector<reported> got;
    parse("Start Component\n  Name = \"T\"\n" + component_id_group() + "  Start Group\n    Name = \"G\"\n"
          "    Class = \"X|Y|1\"\n    Id = 0\n  End Group\nEnd Component\n",
          &got);
    // The group also lacks attributes, which alone would give 3727, but the illegal Id must be the
    // one thing reported.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 3703);
    // The line count includes the text of component_id_group(), so a change in that helper's
    // number of lines moves this value.
    EXPECT_EQ(got[0].line, 18);
    // Column 10 is the "0" itself; the Id keyword starts at column 5.
    EXPECT_EQ(got[0].column, 10);
    EXPECT_EQ(got[0].text, "DMI0178: ERROR (Line 18, Col 10) Illegal value in group body.");
}

TEST(GrammarNumbers, BasesAndWidths) {
    // A leading 0 means octal (017 is 8 + 7 = 15) and 0x or 0X means hexadecimal. The last two
    // rows exceed 32 bits: the narrow result keeps the low 32 bits instead of saturating, so
    // 0x100000000 gives 0.
    struct { const char* text; std::uint64_t v64; std::uint32_t v32; } cases[] = {
        {"42", 42, 42}, {"017", 15, 15}, {"0x1F", 31, 31}, {"0X1f", 31, 31}, {"0", 0, 0},
        {"0x100000000", 0x100000000ull, 0}, {"18446744073709551615", 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mif_number64(c.text), c.v64) << c.text;
        EXPECT_EQ(mif_number(c.text), c.v32) << c.text;
    }
}

TEST(GrammarMatch, OptionalLettersAndBacktracking) {
    // Not a valid component; the parse serves only to build the token list a, =, 5, "x", and its
    // codes are ignored.
    parse("a = 5 \"x\"");
    // The parse may leave the cursor anywhere, so it goes back to the sentinel and then one step
    // on, to "a".
    tok_reset(tok_first());
    tok_advance();
    mif_lookup_keywords();
    // A required letter that fails puts the cursor back.
    const mif_token* before = tok_current();
    EXPECT_FALSE(mif_match("ICL", {nullptr, '=', nullptr}).ok);
    EXPECT_EQ(tok_current(), before);
    // Optional letters that do not match consume nothing.
    mif_match_result r = mif_match("IcCkN", {"A", '-', '=', 0, nullptr});
    ASSERT_TRUE(r.ok);
    // Counts the tokens matched (a, =, 5), not the pattern's letters. Records are indexed by
    // letter, so the skipped c leaves recs[1] empty and the number sits in recs[4].
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.recs[1].token, nullptr);
    EXPECT_EQ(r.recs[4].text(), "5");
    EXPECT_EQ(tok_current()->kind, TOK_LITERAL);
    // Only one literal is left before the end of the list, so eleven required ones cannot match.
    EXPECT_FALSE(mif_match("LLLLLLLLLLL", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr}).ok);
}

}  // namespace
