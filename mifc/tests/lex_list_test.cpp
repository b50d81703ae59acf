// Positions, line ends, the source blocks, long texts, the cursor and the arena.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "lex_fixture.h"
#include "base/sl_alloc.h"

namespace {

const char kSample[] =
    "// sample\n"
    "Start Component\n"
    "\tName = \"Disk\" \"Drive\"\n"
    "  Start Group Id = 0x1F // trailing\n"
    "\n"
    "End Component\n";

struct Place {
    int line, column;
    bool operator==(const Place&) const = default;
};

std::vector<Place> places(const LexRun& run) {
    std::vector<Place> out;
    for (const Tok& t : run.tokens) out.push_back({t.line, t.column});
    return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

TEST(LexerPositions, LinesAndColumnsOfEveryToken) {
    LexRun run = lex(kSample);
    const std::vector<Place> want = {
        {2, 1}, {2, 7},                    // Start Component
        {3, 2}, {3, 7}, {3, 9},            // Name = "DiskDrive" (joined, first literal's place)
        {4, 3}, {4, 9}, {4, 15}, {4, 18}, {4, 20},  // Start Group Id = 0x1F
        {6, 1}, {6, 5},                    // End Component
        {7, 0},                            // end of file
    };
    EXPECT_EQ(places(run), want);
    ASSERT_EQ(run.tokens.size(), want.size());
    EXPECT_EQ(run.tokens[4].text, "DiskDrive");
}

// Carriage returns vanish wherever they are: CR LF files, and stray CRs inside
// lines, give the same tokens at the same places as plain LF.
TEST(LexerPositions, CarriageReturnsChangeNothing) {
    LexRun lf = lex(kSample);
    for (const std::string& variant :
         {replace_all(kSample, "\n", "\r\n"), replace_all(kSample, "=", "\r=\r"),
          replace_all(kSample, "\"Disk\"", "\"Di\rsk\"")}) {
        LexRun other = lex(variant);
        EXPECT_EQ(describe(other.tokens), describe(lf.tokens));
        EXPECT_EQ(places(other), places(lf));
        EXPECT_TRUE(other.messages.empty());
    }
}

// The scanner takes plain stretches a run at a time and everything else a
// character at a time. A carriage return after every byte leaves no run longer
// than one byte, so the two ways must agree on every token, place and message,
// here over a text of every token kind and lexical message, repeated so that
// tokens of every kind fall across block boundaries.
TEST(LexerPositions, RunsAndSingleCharactersAgree) {
    const std::string piece =
        "Start Component // a comment\tand a tab\n"
        "  Name = \"A literal longer than sixteen bytes\" \"joined\"\n"
        "  Read-ONLY a_very_long_identifier_of_more_than_sixteen_bytes x\n"
        "  0x1Fa 017 09 12AB 4096 0 0X -5 {1, \"row\"}\n"
        "  \"esc \\x41 \\012 \\0x42 \\x \\0777 \\q \\9n \\\"\" \"\xe9\x7f\tend\"\n"
        "  \"broken by a newline\n"
        "  \x01 / /x End\v\f\n";
    std::string text;
    while (text.size() < 3 * MIF_SOURCE_BLOCK + 500) text += piece;
    std::string returns;
    for (char c : text) (returns += c) += '\r';
    LexRun runs = lex(text);
    LexRun chars = lex(returns);
    ASSERT_GT(runs.tokens.size(), 1000u);
    EXPECT_EQ(runs.result, chars.result);
    EXPECT_EQ(describe(chars.tokens), describe(runs.tokens));
    EXPECT_EQ(places(chars), places(runs));
    EXPECT_EQ(chars.messages, runs.messages);
    EXPECT_GT(runs.messages.size(), 100u);
}

// The same agreement where the whole-token path has its limits: words of 15 to
// 17 bytes, literals of 31 to 33, numbers of 32, tokens that end on the 16th byte
// after the one before them, white space of 16 bytes and more with several
// newlines, carriage returns before and after a newline and inside words and
// numbers, every keyword in capitals, and literal joins. Some shift of block
// ends moves them all across a block boundary.
TEST(LexerPositions, RunsAndSingleCharactersAgreeAtTheLimits) {
    std::string piece =
        "Abcdefghijklmno Abcdefghijklmnop abcdefghijklmnopq DESCRIPTIONS Descriptio\n"
        "\"" + std::string(31, 'l') + "\" \"" + std::string(32, 'm') + "\"\n"
        "= \"" + std::string(33, 'n') + "\" {} 0x" + std::string(30, 'f') + " 0" + std::string(31, '7') + "\n"
        "\n\n  \n" + std::string(20, ' ') + "x\t\v\f" + std::string(17, ' ') + "\n\n\n\n\ny\r\n"
        "z \n\r  w\r\n\r\n\"a\"\r\n  \"b\"\n"
        "ab\rcd 12\r34 0\rx1f 0x\r1f 017\r8 ab\r\r-cd ab\r= 12\r\n"
        // One-digit numbers right behind other tokens, and returns that may hide more digits.
        "{1,2}{0,9}08,0x1,9x,0a,0\r7,1\r2,0\rx1,5\r,0\r\n"
        // Each token here ends on the 16th byte after the "=" before it.
        "= Abcdefghijklmn= 12345678901234= 0x123456789abc= 0123456701234= \"abcdefghijklm\"=\n";
    for (const char* word : {"ACCESS", "ATTRIB", "ATTRIBUTE", "CLASS", "COMMENT", "COMPONENT", "DESCRIPTION",
                             "END", "ENUM", "ENUMERATION", "ENV", "GROUP", "ID", "KEY", "LANGUAGE", "NAME",
                             "PATHS", "PATH", "START", "STORAGE", "TABLE", "TYPE", "VALUE", "PRAGMA", "DOS",
                             "MACOS", "OS2", "UNIX", "WIN16", "WIN32", "WIN9X", "WINNT", "I", "IDS"})
        (piece += word) += ' ';
    piece += "\n";
    for (std::size_t shift = 0; shift < 16; shift += 5) {
        std::string text(shift, ' ');
        while (text.size() < 2 * MIF_SOURCE_BLOCK + 300) text += piece;
        std::string returns;
        for (char c : text) (returns += c) += '\r';
        LexRun runs = lex(text);
        LexRun chars = lex(returns);
        EXPECT_EQ(runs.result, 0);
        EXPECT_EQ(describe(chars.tokens), describe(runs.tokens)) << shift;
        EXPECT_EQ(places(chars), places(runs)) << shift;
        EXPECT_TRUE(runs.messages.empty());
        EXPECT_TRUE(chars.messages.empty());
    }
}

TEST(LexerPositions, MessageAfterManyLinesNamesItsLine) {
    std::string src(9999, '\n');
    src += "   \x01";
    LexRun run = lex(src);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0], (Msg{3401, 10000, 4}));
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("mifc_lex_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path dir_;
};

// Tokenises the file at `path` through the block reader.
LexRun lex_file(const std::string& path) {
    LexRun run;
    mif_lex_reset();
    mif_messages_reset();
    mif_set_sink(collect_message, &run);
    if (mif_source_open(path.c_str()) != 0) return run;
    run.result = mif_tokenize();
    mif_source_close();
    mif_set_sink(nullptr, nullptr);
    for (mif_token* t = tok_first()->next; t; t = t->next)
        run.tokens.push_back({t->kind, t->code, std::string(tok_view(t)), t->line, t->column});
    return run;
}

using LexerFile = TempDir;

// A file of several blocks where a word, a literal and a CR LF pair each straddle
// a block boundary reads exactly like the same text from memory with LF only.
TEST_F(LexerFile, BlockBoundariesAreInvisible) {
    std::string body;
    std::string plain;
    auto add = [&](const std::string& crlf) {
        body += crlf;
        plain += replace_all(crlf, "\r\n", "\n");
    };
    const std::size_t block = MIF_SOURCE_BLOCK;
    add(std::string(block - 3, ' ') + "Attribute\r\n");     // word across block 0/1
    add(std::string(2 * block - body.size() - 1, ' ') + "\r\n");  // CR last of block 1, LF first of 2
    add(std::string(3 * block - body.size() - 2, ' ') + "\"lit\"");  // literal across 2/3
    add(" 0x7f\r\n");
    LexRun from_file = lex_file(write("blocks.mif", body));
    LexRun from_memory = lex(plain);
    ASSERT_EQ(from_file.result, 0);
    EXPECT_EQ(describe(from_file.tokens), describe(from_memory.tokens));
    EXPECT_EQ(places(from_file), places(from_memory));
    EXPECT_EQ(describe(from_file.tokens),
              describe({kw(MIF_KW_ATTRIBUTE), lit("lit"), num("0x7f"), eof()}));
}

TEST_F(LexerFile, MissingFileIsRefused) {
    EXPECT_NE(mif_source_open((dir_ / "absent.mif").c_str()), 0);
    EXPECT_NE(mif_source_open(dir_.c_str()), 0);  // a directory is no MIF file
    EXPECT_EQ(mif_read_char(), MIF_EOF_CHAR);
}

// The shipped example MIFs are realistic input: each reads without a message
// and makes a [Language = "..."] Start Component ... End Component list.
TEST(LexerExamples, ShippedMifsTokeniseCleanly) {
    const char* root = std::getenv("ZEL_SOURCE_DIR");
    std::filesystem::path dir = std::filesystem::path(root ? root : ".") / "examples" / "mifs";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no " << dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".mif") continue;
        ++files;
        LexRun run = lex_file(entry.path().string());
        EXPECT_EQ(run.result, 0) << entry.path();
        EXPECT_TRUE(run.messages.empty()) << entry.path();
        ASSERT_GE(run.tokens.size(), 5u) << entry.path();
        std::size_t n = run.tokens.size();
        std::size_t at = 0;  // after an optional Language = "..." prologue
        if (run.tokens[0].code == MIF_KW_LANGUAGE) at = 3;
        EXPECT_EQ(run.tokens[at].code, MIF_KW_START) << entry.path();
        EXPECT_EQ(run.tokens[at + 1].code, MIF_KW_COMPONENT) << entry.path();
        EXPECT_EQ(run.tokens[n - 3].code, MIF_KW_END) << entry.path();
        EXPECT_EQ(run.tokens[n - 2].code, MIF_KW_COMPONENT) << entry.path();
        EXPECT_EQ(run.tokens[n - 1].kind, TOK_EOF) << entry.path();
    }
    EXPECT_GT(files, 0);
}

// The one character of look-back works across a block boundary and over CRs.
TEST(SourceReader, StepBackAcrossBlocksAndCarriageReturns) {
    std::string text(MIF_SOURCE_BLOCK - 1, 'a');
    text += "\r\rb\r";
    ASSERT_EQ(mif_source_open_memory(text.data(), text.size()), 0);
    for (std::size_t i = 0; i + 1 < MIF_SOURCE_BLOCK; ++i) ASSERT_EQ(mif_read_char(), 'a');
    EXPECT_EQ(mif_read_char(), 'b');
    mif_unread_char();
    EXPECT_EQ(mif_source_column(), static_cast<int>(MIF_SOURCE_BLOCK - 1));
    mif_unread_char();  // the last "a" of the first block again
    EXPECT_EQ(mif_read_char(), 'a');
    EXPECT_EQ(mif_read_char(), 'b');
    EXPECT_EQ(mif_read_char(), MIF_EOF_CHAR);
    mif_unread_char();
    EXPECT_EQ(mif_read_char(), MIF_EOF_CHAR);
    EXPECT_EQ(mif_source_column(), static_cast<int>(MIF_SOURCE_BLOCK));
    mif_source_close();
}

// Texts are kept whole at any length; copies out are limited to 508 characters
// and say how long the text really was.
TEST(LexerLongTexts, KeptWholeAndCopiedOutLimited) {
    const std::string word = "W" + std::string(1999, 'x');
    const std::string part(600, 'p');
    LexRun run = lex(word + " \"" + part + "\" \"" + part + "\" 0x" + std::string(700, 'f') + " =");
    ASSERT_EQ(run.tokens.size(), 5u);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(run.tokens[0].text, word);
    EXPECT_EQ(run.tokens[1].text, part + part);
    EXPECT_EQ(run.tokens[2].text.size(), 702u);
    EXPECT_EQ(run.tokens[3].kind, TOK_CHAR);

    mif_token* lit_tok = tok_first()->next->next;
    char buf[600];
    EXPECT_EQ(tok_text(lit_tok, buf, sizeof buf), 1200u);
    EXPECT_EQ(std::strlen(buf), MIF_TOKEN_TEXT_MAX);
    char small[8];
    EXPECT_EQ(tok_text(lit_tok, small, sizeof small), 1200u);
    EXPECT_STREQ(small, "ppppppp");

    std::uint8_t* cs = tok_string(lit_tok);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs[0] | cs[1] << 8 | cs[2] << 16 | cs[3] << 24, 508);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cs) + 4, 508), part.substr(0, 508));
    sl_free(cs);
}

TEST(LexerLongTexts, ManyJoinedLiteralsMakeOneText) {
    std::string src;
    for (int i = 0; i < 20000; ++i) src += "\"ab\"\n";
    LexRun run = lex(src);
    ASSERT_EQ(run.tokens.size(), 2u);
    EXPECT_EQ(run.tokens[0].text.size(), 40000u);
    EXPECT_EQ(run.tokens[0].text.substr(39996), "abab");
}

TEST(TokenCursor, MovesStopsAndBacktracks) {
    lex("Start = x");
    mif_token* start = tok_current();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->kind, TOK_START);
    EXPECT_EQ(start->serial, 0u);
    EXPECT_EQ(tok_back(), start);  // stays on the sentinel

    EXPECT_EQ(tok_advance()->code, MIF_KW_START);
    mif_token* mark = tok_mark();
    EXPECT_EQ(tok_advance()->code, '=');
    EXPECT_EQ(tok_advance()->kind, TOK_IDENT);
    mif_token* end = tok_advance();
    EXPECT_EQ(end->kind, TOK_EOF);
    EXPECT_EQ(end->serial, 4u);
    EXPECT_EQ(tok_advance(), end);  // stays on the end
    EXPECT_EQ(tok_advance(), end);
    tok_reset(mark);
    EXPECT_EQ(tok_current(), mark);
    EXPECT_EQ(tok_back(), start);
    char buf[16];
    EXPECT_EQ(tok_text(end, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(TokenCursor, ListCutShortByFatalStillEnds) {
    lex("a \"open");
    mif_token* a = tok_advance();
    EXPECT_EQ(a->kind, TOK_IDENT);
    EXPECT_EQ(tok_advance(), a);
}

TEST(TokenArena, ReleasedByReset) {
    std::string src;
    for (int i = 0; i < 2000; ++i) src += "Start Group Name = \"g\" Id = 1 End Group\n";
    lex(src);
    EXPECT_GT(mif_lex_arena_bytes(), 2000u * 10 * sizeof(mif_token));
    mif_lex_reset();
    EXPECT_EQ(mif_lex_arena_bytes(), 0u);
    EXPECT_EQ(tok_first(), nullptr);
    EXPECT_EQ(tok_current(), nullptr);
    EXPECT_EQ(tok_advance(), nullptr);
}

TEST(Keywords, EveryWordAndItsNormalisation) {
    const std::pair<const char*, int> table[] = {
        {"Access", 1}, {"Attrib", 2}, {"Attribute", 2}, {"Class", 3}, {"Comment", 4},
        {"Component", 5}, {"Description", 6}, {"End", 7}, {"Enum", 8}, {"Enumeration", 8},
        {"Env", 9}, {"Group", 10}, {"Id", 11}, {"Key", 12}, {"Language", 13}, {"Name", 14},
        {"Paths", 15}, {"Path", 15}, {"Start", 16}, {"Storage", 17}, {"Table", 18},
        {"Type", 19}, {"Value", 20}, {"Pragma", 21}, {"Dos", 1001}, {"Macos", 1002},
        {"Os2", 1003}, {"Unix", 1004}, {"Win16", 1005}, {"Win32", 1006}, {"Win9x", 1007},
        {"Winnt", 1008},
    };
    for (auto [word, code] : table) {
        EXPECT_EQ(mif_keyword_lookup(word), code) << word;
        std::string shout = word;
        for (char& c : shout) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(mif_keyword_code(shout.data()), code) << word;
        EXPECT_EQ(shout, word);  // normalised in place
    }
    for (const char* other : {"", "E", "Ends", "Start-group", "Win95", "Enumerations", "Descriptions"})
        EXPECT_EQ(mif_keyword_lookup(other), 0) << other;
    char w[] = "rEAD-oNLY";
    EXPECT_EQ(mif_keyword_code(w), 0);
    EXPECT_STREQ(w, "Read-only");
}

TEST(CharClasses, RangesAndMembers) {
    EXPECT_TRUE(mif_char_class(0xA0, 1));
    EXPECT_TRUE(mif_char_class(0xFF, 7));
    EXPECT_FALSE(mif_char_class(0x9F, 1));
    EXPECT_FALSE(mif_char_class('\t', 7));
    EXPECT_TRUE(mif_char_class('\t', 0));
    EXPECT_FALSE(mif_char_class(0xA0, 0));
    EXPECT_TRUE(mif_char_class('-', 5));
    EXPECT_FALSE(mif_char_class('-', 4));
    EXPECT_TRUE(mif_char_class('X', 2));
    EXPECT_FALSE(mif_char_class('C', 2));
    EXPECT_FALSE(mif_char_class('a', 10));
    EXPECT_FALSE(mif_char_class(MIF_EOF_CHAR, 1));
}

}  // namespace
