// The map file's line rules, merging, identifier order, the registration rule
// and the key arcs, as tables of cases.
#include <gtest/gtest.h>

#include "translator/tb_map.h"

using namespace tb;

namespace {

tb_value u32v(std::uint32_t type, std::uint32_t x) {
    return {type, {std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(x >> 16), std::uint8_t(x >> 24)}};
}
tb_value str(std::string_view s, std::uint32_t type = DMI_DISPLAYSTRING) { return {type, {s.begin(), s.end()}}; }

TEST(MapLine, FieldRules) {
    struct Case {
        const char* line;
        bool ok;
        const char* oid;
        bool sorted;
        const char* name;
    };
    const Case cases[] = {
        {R"("1.3.6.1.4.1.38451.5.11.2" N 1 2 3 "Printer" 4 5 rest)", true, "1.3.6.1.4.1.38451.5.11.2.", true, "Printer"},
        {R"(  "1.3.6.1.4.1.9." keep 0 0 0 "Laser Printer" 0 7)", true, "1.3.6.1.4.1.9.", false, "Laser Printer"},
        {"\t\"1.2\"\tnext\t-1\t+2\t3\t\"A\"\t9\t9x", true, "1.2.", true, "A"},
        {R"("1.3..6" N 1 2 3 "P" 4 5)", false, "", false, ""},        // two dots in a row
        {R"(".1.3" N 1 2 3 "P" 4 5)", false, "", false, ""},          // leading dot
        {R"("1.3a" N 1 2 3 "P" 4 5)", false, "", false, ""},          // not a digit
        {R"("" N 1 2 3 "P" 4 5)", false, "", false, ""},              // empty identifier
        {R"(; "1.3" N 1 2 3 "P" 4 5)", false, "", false, ""},         // comment
        {R"("1.3" N 1 2 x "P" 4 5)", false, "", false, ""},           // field 5 not a number
        {R"("1.3" N 1 2 3 P 4 5)", false, "", false, ""},             // name not quoted
        {R"("1.3" N 1 2 3 "P" 4 x5)", false, "", false, ""},          // tail not starting with a digit
        {R"("1.3" N 1 2 3 "P" 4)", false, "", false, ""},             // tail missing
        {R"("1.3" N 1 2 3 "P)", false, "", false, ""},                // unclosed name
        {R"("1.3"N 1 2 3 "P" 4 5)", false, "", false, ""},            // no space after the identifier
        {"", false, "", false, ""},
    };
    for (const auto& c : cases) {
        tb_map_line l;
        EXPECT_EQ(map_parse_line(c.line, l), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(l.oid, c.oid) << c.line;
        EXPECT_EQ(l.sorted, c.sorted) << c.line;
        EXPECT_EQ(l.name, c.name) << c.line;
    }
}

TEST(MapText, LineEndsLongLinesAndBinary) {
    std::string text = "\"1.5\" N 1 2 3 \"B\" 4 5\r\n; comment\n\n\"1.4\" S 1 2 3 \"A\" 4 5";
    auto lines = map_read_text(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "B");
    EXPECT_EQ(lines[1].name, "A");   // the last line without a line end keeps its last character

    // A line of more than 999 characters is read in pieces; the piece after the
    // first 999 characters is a line of its own.
    std::string longline(999, ' ');
    longline += "\"1.7\" N 1 2 3 \"C\" 4 5\n";
    lines = map_read_text(longline);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].oid, "1.7.");

    // A NUL ends a line's text.
    std::string bin("\"1.8\" N 1 2 3 \"D\" 4 5\n\"1.9\" N 1\0 2 3 \"E\" 4 5\n\xff\xfe\x01", 48);
    lines = map_read_text(bin);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, "D");
}

TEST(MapMerge, SortsNumericallyAndMergesNames) {
    auto entries = map_merge(map_read_text(
        "\"1.3.6.1.4.1.10\" s 0 0 0 \"B\" 0 0\n"
        "\"1.3.6.1.4.1.9\" N 0 0 0 \"A\" 0 0\n"
        "\"1.3.6.1.4.1.10.\" N 0 0 0 \"C\" 0 0\n"
        "\"1.3.6.1.4.1.10\" N 0 0 0 \"B\" 0 0\n"
        "\"1.3.6.1.4.1.2.5\" N 0 0 0 \"D\" 0 0\n"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].oid, "1.3.6.1.4.1.2.5.");
    EXPECT_EQ(entries[1].oid, "1.3.6.1.4.1.9.");
    EXPECT_EQ(entries[2].oid, "1.3.6.1.4.1.10.");
    EXPECT_FALSE(entries[2].sorted);   // the first line's order
    EXPECT_EQ(entries[2].names, (std::vector<std::string>{"B", "C"}));
}

TEST(MapOid, OrderAndRegistration) {
    EXPECT_LT(oid_compare("1.3.6.1.4.1.9.", "1.3.6.1.4.1.10."), 0);
    EXPECT_LT(oid_compare("1.3.6", "1.3.6.1"), 0);
    EXPECT_EQ(oid_compare("1.3.06.", "1.3.6"), 0);
    EXPECT_GT(oid_compare("2", "1.99"), 0);

    struct Case {
        const char* oid;
        bool registered;
    };
    const Case cases[] = {
        {"1.3.6.1.4.1.38451.5.11.2.", true},      // the translator's arc, outside the own subtree
        {"1.3.6.1.4.1.38451.5.11.1.1.", false},   // the own subtree itself
        {"1.3.6.1.4.1.38451.5.11.1.1.3.", false},
        {"1.3.6.1.2.1.1.", false},                // MIB-2
        {"1.3.6.1.4.1.9.", true},                 // another enterprise
        {"1.3.6.1.4.1.311.", false},              // an enterprise starting with the own first digit
        {"1.3.6.1.4.1.", false},                  // nothing after the enterprises arc
    };
    for (const auto& c : cases) EXPECT_EQ(map_entry_registrable(c.oid), c.registered) << c.oid;
}

TEST(KeyArcs, Writing) {
    struct Case {
        tb_value key;
        const char* arcs;
    };
    tb_value i64{DMI_INTEGER64, {1, 0, 0, 0, 0, 0, 0, 0}};
    tb_value date{DMI_DATE, std::vector<std::uint8_t>(28, '0')};
    const Case cases[] = {
        {str("AB"), "2.65.66"},
        {str("\xe9", DMI_OCTETSTRING), "1.233"},
        {str(""), "0"},
        {i64, "1.0.0.0.0.0.0.0"},
        {u32v(DMI_INTEGER, 0xFFFFFFFFu), "4294967295"},
        {u32v(DMI_COUNTER, 7), "7"},
        {date, "48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48.48"},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_arcs({c.key}), c.arcs);
    EXPECT_EQ(keys_arcs({u32v(DMI_INTEGER, 3), str("x")}), "3.1.120");
}

TEST(KeyArcs, ReadingBack) {
    struct Case {
        const char* arcs;
        std::vector<tb_key_def> defs;
        key_parse result;
        std::vector<std::vector<std::uint8_t>> bytes;
    };
    const Case cases[] = {
        {"2.65.66", {{1, DMI_DISPLAYSTRING}}, key_parse::ok, {{65, 66}}},
        {"2.65", {{1, DMI_DISPLAYSTRING}}, key_parse::incomplete, {{65, 0}}},
        {"", {{1, DMI_INTEGER}}, key_parse::incomplete, {{0, 0, 0, 0}}},
        {"4294967297", {{1, DMI_INTEGER}}, key_parse::ok, {{1, 0, 0, 0}}},             // wraps
        {"4294967297", {{1, DMI_COUNTER}}, key_parse::ok, {{255, 255, 255, 255}}},     // saturates
        {"300", {{1, DMI_OCTETSTRING}}, key_parse::incomplete, {std::vector<std::uint8_t>(300, 0)}},
        {"1.256", {{1, DMI_OCTETSTRING}}, key_parse::ok, {{0}}},                     // a byte arc keeps its low byte
        {"1.2.3.4.5.6.7.8", {{1, DMI_INTEGER64}}, key_parse::ok, {{1, 2, 3, 4, 5, 6, 7, 8}}},
        {"5", {{1, DMI_COUNTER64}}, key_parse::invalid, {}},
        {"3.1.120", {{1, DMI_GAUGE}, {2, DMI_OCTETSTRING}}, key_parse::ok, {{3, 0, 0, 0}, {120}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> arcs;
        ASSERT_TRUE(split_arcs(c.arcs, arcs)) << c.arcs;
        std::vector<tb_value> out;
        EXPECT_EQ(parse_key_arcs(arcs, 0, c.defs, out), c.result) << c.arcs;
        if (c.result == key_parse::invalid) continue;
        ASSERT_EQ(out.size(), c.bytes.size()) << c.arcs;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].bytes, c.bytes[i]) << c.arcs;
    }
    std::vector<std::uint64_t> arcs;
    EXPECT_FALSE(split_arcs("1..2", arcs));
    EXPECT_FALSE(split_arcs(".1", arcs));
    EXPECT_FALSE(split_arcs("1.x", arcs));
    EXPECT_TRUE(split_arcs("99999999999999999999999", arcs));
    EXPECT_EQ(arcs[0], UINT64_MAX);
}

TEST(KeyArcs, SortedRowOrder) {
    // Strings by length first, then bytes as unsigned; 64-bit values high word first.
    EXPECT_LT(keys_compare({str("Z")}, {str("AA")}), 0);
    EXPECT_LT(keys_compare({str("A")}, {str("\xe9")}), 0);
    EXPECT_LT(keys_compare({u32v(DMI_INTEGER, 2)}, {u32v(DMI_INTEGER, 0xFFFFFFFFu)}), 0);   // unsigned
    tb_value lo{DMI_INTEGER64, {0xFF, 0, 0, 0, 0, 0, 0, 0}}, hi{DMI_INTEGER64, {0, 0, 0, 0, 1, 0, 0, 0}};
    EXPECT_LT(keys_compare({lo}, {hi}), 0);
    EXPECT_EQ(keys_compare({u32v(DMI_INTEGER, 1), str("b")}, {u32v(DMI_INTEGER, 1), str("b")}), 0);
    EXPECT_GT(keys_compare({u32v(DMI_INTEGER, 1), str("c")}, {u32v(DMI_INTEGER, 1), str("b")}), 0);
}

}  // namespace
