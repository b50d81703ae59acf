/*
 * Exercises the registry calls from two sides: the RegistryFile cases set, read, list and delete
 * through a real file, and the RegistryParse cases hand text straight to reg_parse and reg_format.
 * The fixture points ZEL_REGISTRY at a path in its own temp_dir before a case runs, so what one
 * call stores reaches the next through that file. Several cases also read or write the file's raw
 * text, which checks the stored form as well as the returned values.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/os_error.h"
#include "platform/tests/test_util.h"

namespace {

const char* PARAMS = "HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters";

// A file that cannot be opened gives an empty string, so the comparison in the calling case is
// what fails.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. Earlier content is truncated.
void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Members are built in declaration order, so dir must stay above path, whose initializer calls it.
struct RegistryFile : ::testing::Test {
    temp_dir dir;
    std::string path = dir.file("registry.reg");
    void SetUp() override { ::setenv("ZEL_REGISTRY", path.c_str(), 1); }
    void TearDown() override { ::unsetenv("ZEL_REGISTRY"); }
};

TEST_F(RegistryFile, ValuesRoundTripThroughTheFile) {
    std::vector<std::uint8_t> blob(100);
    // The product wraps at 256: index 36 gives 252 and index 37 gives 3. The blob therefore holds
    // a zero byte as well as bytes above 0x7F.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    // Quotes and backslashes have a meaning of their own inside a quoted string, so this value
    // comes back intact only if writing and reading agree on the escapes.
    ASSERT_EQ(reg_set_string(PARAMS, "DMIPATH", "/var/lib/zel/dmi \"quoted\" back\\slash"), OS_OK);
    // The top bit is set, so a signed conversion on the way would show.
    ASSERT_EQ(reg_set_dword(PARAMS, "Secure", 0xDEADBEEF), OS_OK);
    ASSERT_EQ(reg_set_value(PARAMS, reg_make_binary("Blob", blob)), OS_OK);
    ASSERT_EQ(reg_set_value(PARAMS, reg_make_expand("Path", "%HOME%/x")), OS_OK);
    // An empty name is the key's default value, which the file spells as @ instead of a quoted
    // name.
    ASSERT_EQ(reg_set_string(PARAMS, "", "default"), OS_OK);
    ASSERT_EQ(reg_set_string(PARAMS, "Lines", "one\ntwo"), OS_OK);   // cannot be a quoted string

    // Names compare case-insensitively and HKLM stands for the full root name.
    std::string s;
    ASSERT_EQ(reg_get_string("hklm\\SOFTWARE\\zel\\fwa\\parameters", "dmipath", s), OS_OK);
    EXPECT_EQ(s, "/var/lib/zel/dmi \"quoted\" back\\slash");
    std::uint32_t d = 0;
    ASSERT_EQ(reg_get_dword(PARAMS, "SECURE", d), OS_OK);
    EXPECT_EQ(d, 0xDEADBEEFu);
    reg_value v;
    ASSERT_EQ(reg_get_value(PARAMS, "blob", v), OS_OK);
    EXPECT_EQ(v.type, REG_TYPE_BINARY);
    EXPECT_EQ(v.data, blob);
    ASSERT_EQ(reg_get_value(PARAMS, "Path", v), OS_OK);
    EXPECT_EQ(v.type, REG_TYPE_EXPAND);
    ASSERT_EQ(reg_value_string(v, s), OS_OK);
    EXPECT_EQ(s, "%HOME%/x");
    ASSERT_EQ(reg_get_string(PARAMS, "", s), OS_OK);
    EXPECT_EQ(s, "default");
    ASSERT_EQ(reg_get_string(PARAMS, "Lines", s), OS_OK);
    EXPECT_EQ(s, "one\ntwo");
    // The value exists but holds a string, so the answer is a type error and not OS_E_NOT_FOUND.
    EXPECT_EQ(reg_get_dword(PARAMS, "DMIPATH", d), OS_E_TYPE);

    // Replacing keeps one value of the name.
    ASSERT_EQ(reg_set_dword(PARAMS, "secure", 1), OS_OK);
    std::vector<reg_value> vals;
    ASSERT_EQ(reg_list_values(PARAMS, vals), OS_OK);
    // Six names were set above. Writing "secure" replaced the second one where it stood, so index
    // 1 still holds it, under the spelling first used.
    ASSERT_EQ(vals.size(), 6u);
    EXPECT_EQ(vals[1].name, "Secure");
    ASSERT_EQ(reg_value_dword(vals[1], d), OS_OK);
    EXPECT_EQ(d, 1u);

    // The file is what a person would read and edit.
    std::string text = slurp(path);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"), std::string::npos);
    EXPECT_NE(text.find("\"Secure\"=dword:00000001\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
    // The eight characters of %HOME%/x are stored as bytes followed by a terminating zero. The
    // string read back above does not include that zero.
    EXPECT_NE(text.find("\"Path\"=hex(2):25,48,4f,4d,45,25,2f,78,00\n"), std::string::npos);
}

TEST_F(RegistryFile, SubkeysIncludeImpliedParentsAndDeleteTakesTheSubtree) {
    ASSERT_EQ(reg_create_key("HKLM\\Software\\ZEL\\FWA\\Parameters"), OS_OK);
    ASSERT_EQ(reg_set_string("HKLM\\Software\\ZEL\\Agents\\One", "x", "1"), OS_OK);
    ASSERT_EQ(reg_set_string("HKLM\\Software\\zel\\agents\\Two\\Deep", "x", "2"), OS_OK);
    ASSERT_EQ(reg_set_string("HKLM\\Software\\ZELX", "x", "3"), OS_OK);   // a sibling, not a child

    std::vector<std::string> sub;
    ASSERT_EQ(reg_list_subkeys("HKLM\\Software\\ZEL", sub), OS_OK);
    // Children come in order of first appearance and keep their first spelling: "Agents" stays
    // although the next write said "agents". FWA and Agents are listed without having been created
    // themselves, since deeper keys imply them.
    EXPECT_EQ(sub, (std::vector<std::string>{"FWA", "Agents"}));
    ASSERT_EQ(reg_list_subkeys("HKLM\\Software\\ZEL\\Agents", sub), OS_OK);
    EXPECT_EQ(sub, (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(reg_key_exists("HKLM\\Software\\ZEL\\Agents\\two"), OS_OK);   // implied only
    // A key that is neither stored nor implied is an error, not an empty list.
    EXPECT_EQ(reg_list_subkeys("HKLM\\Software\\Nothing", sub), OS_E_NOT_FOUND);

    ASSERT_EQ(reg_delete_key("HKLM\\Software\\ZEL\\AGENTS"), OS_OK);
    EXPECT_EQ(reg_key_exists("HKLM\\Software\\ZEL\\Agents\\Two\\Deep"), OS_E_NOT_FOUND);
    EXPECT_EQ(reg_key_exists("HKLM\\Software\\ZELX"), OS_OK);
    // Agents existed only through One and Two\Deep. With both gone nothing implies it, so a second
    // delete finds no key.
    EXPECT_EQ(reg_delete_key("HKLM\\Software\\ZEL\\Agents"), OS_E_NOT_FOUND);

    ASSERT_EQ(reg_set_dword(PARAMS, "Secure", 1), OS_OK);
    ASSERT_EQ(reg_delete_value(PARAMS, "secure"), OS_OK);
    EXPECT_EQ(reg_delete_value(PARAMS, "Secure"), OS_E_NOT_FOUND);
    std::string s;
    EXPECT_EQ(reg_get_string(PARAMS, "Secure", s), OS_E_NOT_FOUND);
}

TEST_F(RegistryFile, MissingFileIsEmptyAndBadKeysAreRefused) {
    std::string s;
    EXPECT_EQ(reg_get_string(PARAMS, "DMIPATH", s), OS_E_NOT_FOUND);
    EXPECT_EQ(reg_key_exists(PARAMS), OS_E_NOT_FOUND);
    // In turn: no key at all, no root name, an empty component, and two names that could not stand
    // in a bracketed key line because they hold its closing bracket or a line break.
    for (const char* bad : {"", "Software\\ZEL", "HKLM\\\\ZEL", "HKLM\\a]b", "HKLM\\a\nb"})
        EXPECT_EQ(reg_set_string(bad, "x", "y"), OS_E_INVALID) << bad;
    EXPECT_EQ(reg_set_string(PARAMS, "two\nlines", "y"), OS_E_INVALID);
    // Neither the failed reads nor the refused writes may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RegistryFile, MalformedFileNamesFileAndLineAndIsNeverReplaced) {
    const std::string broken = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software]\n\"A\"=\"ok\"\n\"B\"=dword:xyz\n";
    spit(path, broken);
    std::string s;
    EXPECT_EQ(reg_get_string("HKLM\\Software", "A", s), OS_E_MALFORMED);
    EXPECT_EQ(os_last_error().rfind(path + ":5: ", 0), 0u) << os_last_error();
    // Writing from a partly understood file would drop what could not be parsed, so the set is
    // refused and the bytes stay as they were.
    EXPECT_EQ(reg_set_string("HKLM\\Software", "C", "new"), OS_E_MALFORMED);
    EXPECT_EQ(slurp(path), broken);
}

// Each set has to keep what other processes stored in the meantime. If two children worked from
// the same old content, the later write would erase the earlier value and the count would fall
// below 4 * 15 = 60.
TEST_F(RegistryFile, ConcurrentWritersLoseNothing) {
    constexpr int kChildren = 4, kEach = 15;
    std::vector<pid_t> kids;
    for (int c = 0; c < kChildren; ++c)
        kids.push_back(spawn_child([c] {
            for (int i = 0; i < kEach; ++i)
                if (reg_set_dword(PARAMS, "v" + std::to_string(c) + "_" + std::to_string(i), i) != OS_OK) return 1;
            return 0;
        }));
    // Waiting for the children comes first, so the listing below sees the finished file.
    for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
    std::vector<reg_value> vals;
    ASSERT_EQ(reg_list_values(PARAMS, vals), OS_OK);
    EXPECT_EQ(vals.size(), static_cast<std::size_t>(kChildren * kEach));
}

// One refused text, the 1-based line the diagnostic must give, and a fragment its message must
// contain.
struct bad_case {
    const char* text;
    int line;
    const char* what;
};

TEST(RegistryParse, MalformedTextReportsTheLine) {
    const bad_case cases[] = {
        {"[HKEY_LOCAL_MACHINE\\X]\n", 1, "REGEDIT4"},
        {"REGEDIT4\n\"A\"=\"x\"\n", 2, "before the first key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X\n", 2, "closing ']'"},
        {"REGEDIT4\n[Software\\X]\n", 2, "invalid key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\\\X]\n", 2, "invalid key"},
        {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\X]\n", 2, "deletion"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"open\n", 3, "closing quote"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"x\" y\n", 3, "after the closing quote"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"a\\qb\"\n", 3, "unknown escape"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"\n", 3, "'='"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\n", 3, "no data"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:123456789\n", 3, "1 to 8"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:12g4\n", 3, "hex digit"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,2,03\n", 3, "bad byte"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex(z):00\n", 3, "value type"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex 00\n", 3, "':'"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=-\n", 3, "deletion"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=word:1\n", 3, "unknown value data"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\nnonsense\n", 3, "neither"},
        // A wrapped hex value is one logical line; errors name where it starts.
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,\\\n  02,zz\n", 3, "bad byte"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,\\\n", 3, "past the end"},
    };
    for (const auto& c : cases) {
        reg_tree t;
        reg_diag d;
        EXPECT_EQ(reg_parse(c.text, t, d), OS_E_MALFORMED) << c.text;
        EXPECT_EQ(d.line, c.line) << c.text;
        EXPECT_NE(d.message.find(c.what), std::string::npos) << c.text << " -> " << d.message;
        // A failed parse hands back no keys, even where a valid key line came before the error.
        EXPECT_TRUE(t.keys.empty());
    }
}

TEST(RegistryParse, AcceptsWhatWritersProduce) {
    // Covers CRLF line ends, a comment, spaces around the equals sign, an indented continuation
    // line, and a key repeated in other case.
    const char* text =
        "REGEDIT4\r\n"
        "; a comment\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\A]\r\n"
        "\"S\" = \"v\"\r\n"
        "\"W\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "\"T\"=hex(7):61,00,62,00,00\r\n"
        "[hkey_local_machine\\software\\a]\r\n"
        "\"s\"=\"second wins\"\r\n";
    reg_tree t;
    reg_diag d;
    ASSERT_EQ(reg_parse(text, t, d), OS_OK) << d.line << ": " << d.message;
    ASSERT_EQ(t.keys.size(), 1u);
    // Both spellings of the key merge into one, and "s" replaces "S" in place. That leaves S, W
    // and T, with the later text at index 0.
    ASSERT_EQ(t.keys[0].values.size(), 3u);
    EXPECT_EQ(t.keys[0].values[0].data, std::vector<std::uint8_t>({'s', 'e', 'c', 'o', 'n', 'd', ' ', 'w', 'i', 'n', 's'}));
    EXPECT_EQ(t.keys[0].values[1].data, std::vector<std::uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(t.keys[0].values[2].type, 7u);   // other types are kept as they are

    // What reg_format writes parses back to the same tree.
    reg_tree again;
    ASSERT_EQ(reg_parse(reg_format(t), again, d), OS_OK) << d.message;
    // Equal formatted text stands in for comparing the trees field by field.
    EXPECT_EQ(reg_format(again), reg_format(t));
    // Empty text needs no REGEDIT4 header, and parsing it clears the keys t held from the earlier
    // parse.
    EXPECT_EQ(reg_parse("", t, d), OS_OK);
    EXPECT_TRUE(t.keys.empty());
}

}  // namespace
