// The MIF compiler's numbered messages.
//
// A message is a code, a line and a column. The thousands digit of the code is its
// severity class (1000 information, 2000 warning, 3000 error, 4000 fatal), taken
// from the code alone. A fixed table maps the code to the id of its catalogue text
// (mif_catalogue.h); a code without a row shows the fallback text and keeps its
// own class.
//
// Process-wide state, reset at the start of every install: the message sink, the
// highest severity seen, and whether a fatal message has ended the current phase.
//
// Fatal messages and phases: a phase (tokenising, parsing) starts with
// mif_phase_begin. When a fatal message is reported the phase is over: mif_fatal()
// turns true and stays true until the next mif_phase_begin, and every further
// mif_report of that phase is dropped (not sent, not counted), so the phase's code
// can unwind by plain returns ("if (mif_fatal()) return ...") without adding
// follow-on noise. The phase's result is mif_highest_severity().
#pragma once

#include <cstddef>
#include <cstdint>

enum mif_severity : std::int32_t {
    MIF_SEV_NONE = 0,
    MIF_SEV_INFO = 1000,
    MIF_SEV_WARNING = 2000,
    MIF_SEV_ERROR = 3000,
    MIF_SEV_FATAL = 4000,
};

// Codes the lexer and the install raise by name.
enum mif_lex_code : std::int32_t {
    MIF_MSG_COMMENT_CHAR = 2101,    // illegal character in comment (warning)
    MIF_MSG_ESC_CHAR = 3201,        // illegal character in escape sequence
    MIF_MSG_ESC_DIGIT = 3202,       // illegal digit in escape sequence
    MIF_MSG_ESC_VALUE = 3203,       // illegal value in escape sequence
    MIF_MSG_ESC_MISSING = 3204,     // missing digit in escape sequence
    MIF_MSG_LITERAL_CHAR = 3301,    // illegal character within literal
    MIF_MSG_LITERAL_NEWLINE = 3307, // unexpected new line in literal
    MIF_MSG_SOURCE_CHAR = 3401,     // illegal character in source stream
    MIF_MSG_LITERAL_EOF = 4306,     // end of file inside a literal (fatal, no row)
    MIF_MSG_SOURCE_EOF = 4406,      // unexpected end of file while parsing (fatal)
    MIF_MSG_FILE_ERROR = 4900,      // no memory for tokens: "Fatal file error." (fatal)
};

// Number of rows of the message code table; the fallback text has this id.
inline constexpr int MIF_MESSAGE_ROWS = 124;
inline constexpr int MIF_MESSAGE_FALLBACK_ID = 124;
// Size of the buffer a message text is formatted into (terminator included).
inline constexpr std::size_t MIF_MESSAGE_TEXT_SIZE = 240;

// The message code table: the index of a code is the id of its catalogue text.
extern const std::uint16_t mif_message_codes[MIF_MESSAGE_ROWS];

// Severity class of a code: code / 1000 * 1000 (negative codes count as 0).
int mif_code_class(int code);

// Catalogue id of a code: its index in the table, or 124 when it has none.
int mif_message_id(int code);

// Formats the text of `code` at (line, column) into buf (NUL-terminated, cut to
// size). When the catalogue text cannot be had the text is
// "DMI9999: Unable to load message string.". Returns the length written.
std::size_t mif_message_text(int code, int line, int column, char* buf, std::size_t size);

// The same from a catalogue id (used by mif_message_text; an id outside 0..124
// gives the DMI9999 text).
std::size_t mif_message_text_id(int id, int line, int column, char* buf, std::size_t size);

// Where message texts go. `context` is what was given to mif_set_sink. The text
// is the formatted catalogue line, without a newline.
using mif_message_sink = void (*)(void* context, int code, int line, int column,
                                  const char* text);

// Sets the sink for this install (nullptr: texts go nowhere, as at start-up).
void mif_set_sink(mif_message_sink sink, void* context);

// Issues one message: formats it, sends it to the sink, raises the highest
// severity to its class, and, for a fatal class, ends the current phase (see
// above). Returns the class. Dropped (returns 0) when the phase already ended.
int mif_report(int line, int column, int code);

// Highest class reported since mif_messages_reset (0 when none).
int mif_highest_severity();

// True when the messages so far allow the install to go on: nothing worse than a
// warning (information and warnings, lexical or not, never block a commit).
bool mif_severity_allows_commit();

// Number of messages reported since mif_messages_reset (dropped ones not counted).
int mif_message_count();

// Start of a phase: clears the fatal state (keeps the highest severity).
void mif_phase_begin();

// True once a fatal message ended the current phase.
bool mif_fatal();

// Start (and end) of an install: highest severity 0, no fatal, count 0, no sink.
void mif_messages_reset();
