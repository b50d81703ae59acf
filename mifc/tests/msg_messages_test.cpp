// Message texts, the code table and the highest-severity rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mifc/mif_catalogue.h"
#include "mifc/mif_messages.h"

namespace {

// Checks how a message code becomes text and how reported codes add up to a verdict. The first
// tests render codes through the catalogue and compare it row by row with the code table. The
// later ones send codes through mif_report() into a sink that stores them, then read the highest
// severity, the fatal flag and the count. Those values are shared by the whole process, so each
// test starts with mif_messages_reset(), and mif_phase_begin() is needed before reports are
// accepted again after a fatal one.
struct TextCase {
    int code, line, column;
    const char* text;
};

// The number in the text is 100 plus the row, not the code: 3503 sits in row 19 and prints
// DMI0119. Codes without a row say FATAL even when their class is lower, as with 3533.
TEST(MessageText, RendersTheCatalogueRowOfTheCode) {
    const TextCase cases[] = {
        {3503, 12, 5, "DMI0119: ERROR (Line 12, Col 5) Illegal value encountered in attribute body."},
        {1530, 1, 1, "DMI0100: INFO (Line 1, Col 1) Not currently implemented."},
        {2101, 3, 17, "DMI0103: WARNING (Line 3, Col 17) Illegal character in comment."},
        {3581, 7, 2, "DMI0214: ERROR (Line 7, Col 2) Database fault during enumeration creation."},
        {4406, 40, 1, "DMI0211: ERROR (Line 40, Col 1) Unexpected EOF in source stream."},
        {4900, 0, 0, "DMI0223: FATAL (Line 0, Col 0) Fatal file error."},
        // No row: the fallback text, whatever the class.
        {3533, 9, 30, "DMI0224: FATAL (Line 9, Col 30) Unknown Error."},
        {4306, 2, 8, "DMI0224: FATAL (Line 2, Col 8) Unknown Error."},
        {0, 0, 0, "DMI0224: FATAL (Line 0, Col 0) Unknown Error."},
        {65535, 1, 1, "DMI0224: FATAL (Line 1, Col 1) Unknown Error."},
        {2147483647, -1, 2147483647,
         "DMI0224: FATAL (Line -1, Col 2147483647) Unknown Error."},
    };
    for (const TextCase& c : cases) {
        char buf[MIF_MESSAGE_TEXT_SIZE];
        std::size_t n = mif_message_text(c.code, c.line, c.column, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.code;
        // The returned length leaves out the terminating NUL.
        EXPECT_EQ(n, std::strlen(c.text)) << c.code;
    }
}

TEST(MessageText, UnloadableTextAndSmallBuffers) {
    char buf[MIF_MESSAGE_TEXT_SIZE];
    // These are row ids, not codes. 125 is the first id past the end, as row 124 holds the
    // fallback text.
    for (int id : {-1, 125, 9999}) {
        mif_message_text_id(id, 1, 2, buf, sizeof buf);
        EXPECT_STREQ(buf, "DMI9999: Unable to load message string.") << id;
    }
    char small[10];
    // Ten bytes hold nine characters and the NUL. The result is the length written, not the length
    // the full text would need.
    EXPECT_EQ(mif_message_text(3503, 12, 5, small, sizeof small), 9u);
    EXPECT_STREQ(small, "DMI0119: ");
    // With size 0 there is no room even for the NUL, so the count must be 0.
    EXPECT_EQ(mif_message_text(3503, 12, 5, small, 0), 0u);
}

// The table and the catalogue agree row by row: the identifier is DMI0 and
// 100 + the id, the severity word is the code's class (except the four codes
// whose texts say ERROR but which are fatal), each text is "ID: WORD (Line %d,
// Col %d) message", and no code has two rows.
TEST(MessageCatalogue, RowsMatchTheCodeTable) {
    const std::set<int> says_error_but_fatal = {4406, 4531, 4532, 4732};
    const char* words[] = {"", "INFO", "WARNING", "ERROR", "FATAL"};
    std::set<int> seen;
    for (int id = 0; id < MIF_MESSAGE_ROWS; ++id) {
        int code = mif_message_codes[id];
        // insert() returns false in second when the code was already met in an earlier row.
        EXPECT_TRUE(seen.insert(code).second) << "duplicate " << code;
        EXPECT_EQ(mif_message_id(code), id);
        int cls = mif_code_class(code) / 1000;
        // Must stop the test here, because cls indexes words below; slot 0 is only a filler that
        // makes class 1000 fall on index 1.
        ASSERT_TRUE(cls >= 1 && cls <= 4) << code;
        const char* word = says_error_but_fatal.count(code) ? "ERROR" : words[cls];
        char prefix[64];
        // The doubled percent signs leave a literal %d in the prefix, since the catalogue text is
        // itself a format. Row 3 with code 2101 gives "DMI0103: WARNING (Line %d, Col %d) ".
        std::snprintf(prefix, sizeof prefix, "DMI0%d: %s (Line %%d, Col %%d) ", 100 + id, word);
        const char* text = mif_catalogue_string(id);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::strncmp(text, prefix, std::strlen(prefix)), 0) << text;
        // Line and column are the only values filled in, so another percent sign in the message
        // part would have no argument.
        EXPECT_EQ(std::strchr(text + std::strlen(prefix), '%'), nullptr) << text;
    }
    EXPECT_STREQ(mif_catalogue_string(124), "DMI0224: FATAL (Line %d, Col %d) Unknown Error.");
    EXPECT_EQ(mif_catalogue_string(125), nullptr);
}

struct Sent {
    int code, line, column;
    std::string text;
};

// ctx must be the std::vector<Sent> given to mif_set_sink(). The text is copied into a string, so
// it can be checked after the callback has returned.
void keep(void* ctx, int code, int line, int column, const char* text) {
    static_cast<std::vector<Sent>*>(ctx)->push_back({code, line, column, text});
}

struct SeverityCase {
    const char* name;
    std::vector<int> codes;
    int highest;
    // True as long as the highest class stays below 3000.
    bool commit;
    bool fatal;
    int sent;  // messages that reach the sink
};

// In "nothing after a fatal" 3503 and 4900 are sent and the other three codes are dropped, giving
// 2. Codes 0 and 999 do reach the sink but belong to no class, so the highest stays 0.
TEST(MessageSeverity, HighestClassDecides) {
    const SeverityCase cases[] = {
        {"none", {}, 0, true, false, 0},
        {"info and warning", {1643, 2641}, 2000, true, false, 2},
        {"lexical warning only", {2101, 2101}, 2000, true, false, 2},
        {"fallback text keeps its class", {3533}, 3000, false, false, 1},
        {"error after warning", {2641, 3715, 1703}, 3000, false, false, 3},
        {"fatal with error text", {4406}, 4000, false, true, 1},
        {"nothing after a fatal", {3503, 4900, 3503, 2101, 4406}, 4000, false, true, 2},
        {"code without class", {0, 999}, 0, true, false, 2},
    };
    for (const SeverityCase& c : cases) {
        std::vector<Sent> sent;
        // Without this the highest class and the count of the previous row would carry over.
        mif_messages_reset();
        mif_set_sink(keep, &sent);
        mif_phase_begin();
        for (int code : c.codes) mif_report(4, 2, code);
        EXPECT_EQ(mif_highest_severity(), c.highest) << c.name;
        EXPECT_EQ(mif_severity_allows_commit(), c.commit) << c.name;
        EXPECT_EQ(mif_fatal(), c.fatal) << c.name;
        EXPECT_EQ(static_cast<int>(sent.size()), c.sent) << c.name;
        // Dropped reports are not counted either, so the count equals what the sink received.
        EXPECT_EQ(mif_message_count(), c.sent) << c.name;
    }
    mif_messages_reset();
}

TEST(MessageSeverity, SinkGetsEveryFieldAndPhasesRestart) {
    std::vector<Sent> sent;
    mif_messages_reset();
    mif_set_sink(keep, &sent);
    // mif_report() returns the class of the code, or 0 when the report is dropped.
    EXPECT_EQ(mif_report(12, 5, 3503), 3000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 3503);
    EXPECT_EQ(sent[0].line, 12);
    EXPECT_EQ(sent[0].column, 5);
    EXPECT_EQ(sent[0].text, "DMI0119: ERROR (Line 12, Col 5) Illegal value encountered in attribute body.");

    EXPECT_EQ(mif_report(1, 1, 4406), 4000);
    EXPECT_EQ(mif_report(1, 1, 3503), 0);  // the phase is over
    mif_phase_begin();                      // the next phase reports again
    EXPECT_FALSE(mif_fatal());
    EXPECT_EQ(mif_highest_severity(), 4000);  // but the install still fails
    EXPECT_EQ(mif_report(2, 2, 1703), 1000);
    // 3503, 4406 and 1703; the report made between the fatal one and the new phase is missing.
    EXPECT_EQ(sent.size(), 3u);

    mif_set_sink(nullptr, nullptr);  // no client: the texts go nowhere, classes still count
    mif_messages_reset();
    EXPECT_EQ(mif_report(1, 1, 2641), 2000);
    EXPECT_EQ(mif_highest_severity(), 2000);
    // Still three, so the report made after the sink was removed did not reach the old vector.
    EXPECT_EQ(sent.size(), 3u);
    mif_messages_reset();
    EXPECT_EQ(mif_highest_severity(), 0);
    EXPECT_EQ(mif_message_count(), 0);
}

}  // namespace
