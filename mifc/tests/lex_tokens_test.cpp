// What the scanner makes of words, numbers, literals, escapes and comments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lex_fixture.h"

namespace {

// Table-driven tests of the scanner: each row hands a short source to lex() and compares the
// tokens, messages and result it returns. Rows of the first table must scan without a message, and
// each of them runs twice, once alone and once behind a first word with blanks after it. Rows of
// the second table do report something, so they also pin the position of each message and which
// tokens survive. The tests at the end check the rendered message texts and how the severity left
// behind by a scan decides whether a commit is allowed.
struct TokenCase {
    const char* name;
    // Rows write this as a plain literal, which would end at a NUL byte. The EscapeNul row
    // therefore spells its NUL as an escape in the source, and only its expected text needs an
    // explicit length.
    std::string source;
    std::vector<Tok> expected;  // TOK_EOF at the end is implied
};

// Holds no state of its own; it ties both TEST_P bodies below to one table, so a new row must hold
// for each of them.
class TokenTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTable, GivesTheseTokensAndNoMessage) {
    const TokenCase& c = GetParam();
    LexRun run = lex(c.source);
    // A copy, because the row is const and is used again by the second test.
    std::vector<Tok> want = c.expected;
    want.push_back(eof());
    EXPECT_EQ(describe(run.tokens), describe(want));
    EXPECT_TRUE(run.messages.empty()) << run.messages.size() << " messages, first code "
                                      << (run.messages.empty() ? 0 : run.messages[0].code);
    // 0 means that nothing was reported; otherwise the result is the class of the worst message,
    // such as 2000 or 3000.
    EXPECT_EQ(run.result, 0);
}

// Identifiers are expected with a capital first letter and the rest in lower case, numbers exactly
// as spelled. The digit limits of escapes show in what is left over: "\x000411" takes the five
// digits 00041, which is 0x41 or 'A', and leaves '1' as text. In "\000001011" the first zero marks
// octal, the next seven digits 0000101 give 'A' again, and the last '1' is text. In "\12x41" both
// 1 and 2 are dropped before x41 is read.
const TokenCase kTokenCases[] = {
    {"KeywordsAnyCase", "Start Component START COMPONENT sTaRt",
     {kw(MIF_KW_START), kw(MIF_KW_COMPONENT), kw(MIF_KW_START), kw(MIF_KW_COMPONENT), kw(MIF_KW_START)}},
    {"RunTogetherIsOneIdentifier", "StartComponent", {id("Startcomponent")}},
    {"AlternativeSpellings", "attrib ENUM paths Enumeration Path",
     {kw(MIF_KW_ATTRIBUTE), kw(MIF_KW_ENUMERATION), kw(MIF_KW_PATH), kw(MIF_KW_ENUMERATION), kw(MIF_KW_PATH)}},
    {"EnvironmentKeywords", "DOS macos OS2 Unix WIN16 win32 Win9X WINNT",
     {kw(MIF_KW_DOS), kw(MIF_KW_MACOS), kw(MIF_KW_OS2), kw(MIF_KW_UNIX), kw(MIF_KW_WIN16),
      kw(MIF_KW_WIN32), kw(MIF_KW_WIN9X), kw(MIF_KW_WINNT)}},
    {"IdentifiersNormalised", "Read-only read-ONLY READ-WRITE _x9", 
     {id("Read-only"), id("Read-only"), id("Read-write"), id("_x9")}},
    {"KeywordPrefixIsNoKeyword", "Ends Attributes", {id("Ends"), id("Attributes")}},
    {"MinusIsACharacter", "-5", {ch('-'), num("5")}},
    {"WordTakesDashAndDigits", "a-5", {id("A-5")}},
    {"Hexadecimal", "0x1F 0XaB", {num("0x1F"), num("0XaB")}},
    {"OctalStopsAtNine", "09 017", {num("0"), num("9"), num("017")}},
    {"OctalStopsAtEight", "08", {num("0"), num("8")}},
    {"HexadecimalStopsAtG", "0x1fg 0XAG", {num("0x1f"), id("G"), num("0XA"), id("G")}},
    {"DecimalStopsAtLetter", "12AB", {num("12"), id("Ab")}},
    {"HexMarkOnlyAfterLeadingZero", "5x3", {num("5"), id("X3")}},
    {"BareHexMark", "0x", {num("0x")}},
    {"DigitsRightBehindOtherTokens", "{1,0,9}08 0x1 9x 0a 7-",
     {ch('{'), num("1"), ch(','), num("0"), ch(','), num("9"), ch('}'), num("0"), num("8"), num("0x1"),
      num("9"), id("X"), num("0"), id("A"), num("7"), ch('-')}},
    {"ReturnsInsideNumbersVanish", "{1\r2,0\r7,0\rx1,5\r,", {ch('{'), num("12"), ch(','), num("07"), ch(','), num("0x1"),
                                                          ch(','), num("5"), ch(',')}},
    {"Characters", "={}(),*", {ch('='), ch('{'), ch('}'), ch('('), ch(')'), ch(','), ch('*')}},
    {"LoneSlash", "a/b /", {id("A"), ch('/'), id("B"), ch('/')}},
    {"CommentToEndOfLine", "a // Start Group \"x\n b", {id("A"), id("B")}},
    {"CommentAtEnd", "a //", {id("A")}},
    {"OnlyBlanksAndComments", " \t\f\v\n// one\n\n   // two", {}},
    {"Empty", "", {}},
    {"CtrlZEndsTheSource", "a\x1a b", {id("A")}},
    {"LiteralPlain", "\"Hello, world\"", {lit("Hello, world")}},
    {"LiteralEmpty", "\"\"", {lit("")}},
    {"LiteralLatin1", "\"caf\xe9\"", {lit("caf\xe9")}},
    {"LiteralJoinsOnOneLine", "\"a\" \"b\" \"c\"", {lit("abc")}},
    {"LiteralJoinsAcrossLines", "\"a\"\n  \"b\" // note\n\"c\" x", {lit("abc"), id("X")}},
    {"LiteralsApartStayApart", "\"a\" = \"b\"", {lit("a"), ch('='), lit("b")}},
    {"EscapesSimple", R"("\"\'\?\\")", {lit("\"'?\\")}},
    {"EscapesControl", R"("\a\b\f\n\r\t\v\A\B\F\N\R\T\V")",
     {lit("\a\b\f\n\r\t\v\a\b\f\n\r\t\v")}},
    {"EscapeHex", R"("\x41\X4a")", {lit("AJ")}},
    {"EscapeHexStopsAtNonDigit", R"("\x41g")", {lit("Ag")}},
    {"EscapeHexFiveDigitsAtMost", R"("\x000411")", {lit("A1")}},
    {"EscapeOctal", R"("\012")", {lit("\n")}},
    {"EscapeOctalSevenDigitsAtMost", R"("\000001011")", {lit("A1")}},
    {"EscapeZeroHex", R"("\0x41")", {lit("A")}},
    {"EscapeNul", R"("a\x0g")", {lit(std::string("a\0g", 3))}},
    // A digit 1 to 9 is dropped; the next character is the escape.
    {"EscapeDigitDropped", R"("\1n\9\ \12x41")", {lit("\n\\ A")}},
    {"EscapeDigitThenQuote", R"("\5"")", {lit("\"")}},
};

// Tokens with enough of the source behind them are taken whole from the block
// rather than scanned a character at a time (all but the first, which opens the
// block): the same texts after a first word and with room behind them must give
// the same tokens.
TEST_P(TokenTable, SameWithRoomBehind) {
    const TokenCase& c = GetParam();
    // The blank after x keeps it from running into the row's first word, and the final newline
    // closes a row that ends in a comment. Where a row contains Ctrl-Z, the padding lies behind
    // the end of the source and must add nothing.
    LexRun run = lex("x " + c.source + std::string(40, ' ') + "\n");
    std::vector<Tok> want = {id("X")};
    want.insert(want.end(), c.expected.begin(), c.expected.end());
    want.push_back(eof());
    EXPECT_EQ(describe(run.tokens), describe(want));
    EXPECT_TRUE(run.messages.empty());
}

// The row name becomes the last part of the test name, so gtest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Lexer, TokenTable, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    std::string source;
    // Code, line and column, in the order reported; lines and columns count from 1.
    std::vector<Msg> messages;
    std::vector<Tok> expected;  // tokens after the sentinel, TOK_EOF included
    // The highest class among the messages: 3201 followed by 4306 gives 4000.
    int result;
};

class MessageTable : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTable, ReportsAndRecovers) {
    const MessageCase& c = GetParam();
    LexRun run = lex(c.source);
    EXPECT_EQ(run.messages, c.messages);
    // The expected list is used as it stands, with no TOK_EOF added, because a fatal message ends
    // the scan before that token is produced.
    EXPECT_EQ(describe(run.tokens), describe(c.expected));
    EXPECT_EQ(run.result, c.result);
}

// The column depends on the kind of fault. A value over 255 is reported at the backslash: in x
// "ab\0777z" that is column 6, and octal 777 is 511. A bad octal digit is reported at the digit
// itself and swallowed, so "\08z" gives column 4 and leaves only z. A newline inside a literal
// discards that literal, but an earlier complete one on the same line is kept.
const MessageCase kMessageCases[] = {
    {"TabInComment", "a // x\ty\nb", {{2101, 1, 7}}, {id("A"), id("B"), eof()}, 2000},
    {"ControlInComment", "//\x01\x7f", {{2101, 1, 3}, {2101, 1, 4}}, {eof()}, 2000},
    {"TabInLiteralDropped", "\"a\tb\"", {{3301, 1, 3}}, {lit("ab"), eof()}, 3000},
    {"DelInLiteralDropped", "\"a\x7f\x80\"", {{3301, 1, 3}, {3301, 1, 4}}, {lit("a"), eof()}, 3000},
    {"NewlineInLiteral", "\"ab\nX \"c\"", {{3307, 1, 4}}, {id("X"), lit("c"), eof()}, 3000},
    {"NewlineInLiteralDoesNotJoin", "\"a\" \"b\nc", {{3307, 1, 7}}, {lit("a"), id("C"), eof()}, 3000},
    {"EndOfFileInLiteralIsFatal", "a \"bc", {{4306, 1, 5}}, {id("A")}, 4000},
    {"EndOfFileInEscapeIsFatal", "\"b\\", {{3201, 1, 3}, {4306, 1, 3}}, {}, 4000},
    {"IllegalSourceChar", "a \x02 b\x01", {{3401, 1, 3}, {3401, 1, 6}},
     {id("A"), id("B"), eof()}, 3000},
    {"HighByteInSource", "\xe9 a", {{3401, 1, 1}}, {id("A"), eof()}, 3000},
    {"EscapeUnknownChar", R"("a\qb")", {{3201, 1, 4}}, {lit("ab"), eof()}, 3000},
    {"EscapeHexNoDigit", R"("\x")", {{3204, 1, 3}}, {lit(""), eof()}, 3000},
    {"EscapeZeroAloneHasNoDigit", R"("\0")", {{3204, 1, 3}}, {lit(""), eof()}, 3000},
    {"EscapeOctalBadDigit", R"("\08z")", {{3202, 1, 4}}, {lit("z"), eof()}, 3000},
    {"EscapeOctalTooBig", R"(x "ab\0777z")", {{3203, 1, 6}}, {id("X"), lit("abz"), eof()}, 3000},
    {"EscapeOctalStopsAtHexLetter", R"("\07c")", {{3202, 1, 5}}, {lit(""), eof()}, 3000},
    {"EscapeHexTooBig", R"("\x100")", {{3203, 1, 2}}, {lit(""), eof()}, 3000},
    // A backslash at the end of a line does not carry the literal over: the
    // newline still ends it and the next line keeps its number.
    {"EscapeBeforeNewline", "\"a\\\nb", {{3201, 1, 4}, {3307, 1, 4}}, {id("B"), eof()}, 3000},
};

INSTANTIATE_TEST_SUITE_P(Lexer, MessageTable, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LexerMessages, GoOutAsCatalogueTexts) {
    LexRun run = lex("\n  \"a\tb\"");
    // ASSERT rather than EXPECT, since the next line reads element 0.
    ASSERT_EQ(run.texts.size(), 1u);
    EXPECT_EQ(run.texts[0], "DMI0114: ERROR (Line 2, Col 5) Illegal character within literal.");
}

TEST(LexerMessages, EndOfFileInLiteralUsesTheFallbackText) {
    // The column is that of the last character read, the n at 5. Code 4306 has no text of its own,
    // hence the general one.
    LexRun run = lex("\"open");
    ASSERT_EQ(run.texts.size(), 1u);
    EXPECT_EQ(run.texts[0], "DMI0224: FATAL (Line 1, Col 5) Unknown Error.");
    EXPECT_TRUE(mif_fatal());
}

// A comment warning is the only lexical warning; it must leave the file fit to
// install, unlike any lexical error.
TEST(LexerSeverity, WarningOnlyStillAllowsCommit) {
    // The control character is inside the comment, so it costs a warning but no token: Start,
    // Component and TOK_EOF make the three counted below.
    LexRun warned = lex("Start // \x01\nComponent");
    EXPECT_EQ(warned.result, MIF_SEV_WARNING);
    // This and the next check read state kept by the message module, not by the run, so they must
    // come before the second lex() call.
    EXPECT_TRUE(mif_severity_allows_commit());
    EXPECT_FALSE(mif_fatal());
    EXPECT_EQ(warned.tokens.size(), 3u);

    // The same kind of stray character inside a literal is an error, and that alone is enough to
    // forbid the commit.
    lex("Start \"a\tb\"");
    EXPECT_EQ(mif_highest_severity(), MIF_SEV_ERROR);
    EXPECT_FALSE(mif_severity_allows_commit());
}

}  // namespace
