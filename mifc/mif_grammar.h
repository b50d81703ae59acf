// The MIF grammar: matching primitives over the token list and the
// recursive-descent parser that fills the compiler model (mif_model.h).
//
// Every syntax error is reported with a code that says block and kind
// (MIF_SEV_ERROR + block base + number, or one of mif_grammar_code), then the
// parser skips to the end of the block and goes on, so one run reports as many
// errors as it can. A fatal message
// (class 4000) ends the parse at once: every parse function returns as soon as
// mif_fatal() is set. Recovery always consumes tokens or stops at TOK_EOF, so
// the parse ends on any input.
#pragma once

#include <cstdint>
#include <string_view>

#include "mifc/mif_messages.h"
#include "mifc/mif_model.h"
#include "mifc/mif_token.h"

// Block kinds and their message bases.
enum mif_block : int {
    MIF_BLOCK_NONE = 0,
    MIF_BLOCK_ATTRIBUTE = 1,    // base 500
    MIF_BLOCK_COMPONENT = 2,    // base 600
    MIF_BLOCK_ENUMERATION = 3,  // base 550
    MIF_BLOCK_GROUP = 4,        // base 700
    MIF_BLOCK_PATH = 5,         // base 800
    MIF_BLOCK_TABLE = 6,        // base 650
};
int mif_block_base(int block);

// Codes the grammar, the table and attribute parsers and the commit raise by
// name (the catalogue text in the comment). Statement errors that every block
// shares are raised as MIF_SEV_ERROR + the block's base + one of
// mif_block_error; memory running out while a block is parsed as
// MIF_SEV_FATAL + the block's base + MIF_BLOCK_NO_MEMORY
// (MIF_MSG_NO_MEMORY_OUTSIDE_BLOCK outside any block).
enum mif_grammar_code : std::int32_t {
    MIF_MSG_TEMPLATE_UNUSED = 1643,  // There were template(s) defined, but not used.
    MIF_MSG_CLASS_ILL_FORMED = 1703,  // Class string may be ill-formed.
    MIF_MSG_NO_COMPONENTID_GROUP = 2641,  // Required ComponentID group missing.
    MIF_MSG_ID_RESERVED_FOR_COMPONENTID = 2691,  // This ID is reserved for the ComponentID group.
    MIF_MSG_COMPONENTID_CLASS_EXPECTED = 2741,  // Expecting the DMTF ComponentID class string for this group.
    MIF_MSG_ONE_COMPONENT_ONLY = 3417,  // Only one component is allowed per MIF file.
    MIF_MSG_ATTR_ILLEGAL_VALUE = 3503,  // Illegal value encountered in attribute body.
    MIF_MSG_ATTR_EQUALS = 3512,  // Expecting '=' in attribute body.
    MIF_MSG_ATTR_LITERAL = 3513,  // Expecting a literal in attribute body.
    MIF_MSG_ATTR_INTEGER = 3514,  // Expecting an integer in attribute body.
    MIF_MSG_ATTR_STATEMENT = 3515,  // Expecting a statement in attribute body.
    MIF_MSG_ATTR_OVERLAY_NAME = 3518,  // Expecting an overlay name for the attribute value.
    MIF_MSG_ATTR_VALUE_EXPECTED = 3519,  // Expecting an attribute value.
    MIF_MSG_ATTR_VALUE_SIZE = 3520,  // Attribute value has an illegal size.
    MIF_MSG_ATTR_NO_TYPE = 3523,  // Type statement missing from attribute body.
    MIF_MSG_ATTR_NO_VALUE = 3524,  // Value statement missing from attribute body.
    MIF_MSG_ATTR_NO_STRING_SIZE = 3525,  // Size specifier missing for string attribute.
    MIF_MSG_ATTR_CONFLICT = 3528,  // Value conflicts with existing database.
    MIF_MSG_ATTR_DUPLICATE = 3529,  // Duplicate statement encountered in attribute body.
    MIF_MSG_ATTR_TYPE_PAREN = 3533,  // (no text of its own) expecting a ')' in a type statement
    MIF_MSG_ATTR_WRITE_ONLY_VALUE = 3537,  // Cannot assign value to Write-Only attribute.
    MIF_MSG_ENUM_ILLEGAL_VALUE = 3553,  // Illegal value in enumeration body.
    MIF_MSG_ENUM_EQUALS = 3562,  // Expecting an '=' in enumeration body.
    MIF_MSG_ENUM_LITERAL = 3563,  // Expecting a literal in enumeration body.
    MIF_MSG_ENUM_VALUE_EXPECTED = 3569,  // Expecting a value in enumeration body.
    MIF_MSG_ENUM_EMPTY = 3571,  // This enumeration had no statements.
    MIF_MSG_ENUM_CONFLICT = 3578,  // Value conflicts with existing database.
    MIF_MSG_ENUM_NOT_IMPLEMENTED = 3580,  // This feature is not currently implemented for enumerations.
    MIF_MSG_COMPONENT_EXPECTED = 3608,  // Expecting component definition.
    MIF_MSG_COMP_EQUALS = 3612,  // Expecting '=' in component body.
    MIF_MSG_COMP_LITERAL = 3613,  // Expecting a literal in component body.
    MIF_MSG_COMP_STATEMENT = 3615,  // Expecting a statement in component body.
    MIF_MSG_COMP_BLOCK_STATEMENT = 3616,  // Expecting a block statement in component body.
    MIF_MSG_COMP_NO_GROUPS = 3626,  // This component had no recognizable groups.
    MIF_MSG_COMP_DUPLICATE = 3629,  // Duplicate statement encountered in component body.
    MIF_MSG_TABLE_ILLEGAL_VALUE = 3653,  // Illegal value in table body.
    MIF_MSG_TABLE_EQUALS = 3662,  // Expecting a '=' in table definition.
    MIF_MSG_TABLE_LITERAL = 3663,  // Expecting a literal in table definition.
    MIF_MSG_TABLE_INTEGER = 3664,  // Expecting an integer in table definition.
    MIF_MSG_TABLE_STATEMENT = 3665,  // Expecting a statement in table body.
    MIF_MSG_TABLE_OVERLAY_NAME = 3668,  // Expecting an overlay name for a table data entry.
    MIF_MSG_TABLE_VALUE_EXPECTED = 3669,  // Expecting a table entry value.
    MIF_MSG_TABLE_STRING_TOO_LONG = 3670,  // Table string value exceeds size specified in attribute.
    MIF_MSG_TABLE_EMPTY = 3671,  // This table contained no data entries.
    MIF_MSG_TABLE_ROW_SHORT = 3674,  // Expecting additional values in table row.
    MIF_MSG_TABLE_ID_TAKEN = 3678,  // There is already a group or table with this ID.
    MIF_MSG_TABLE_TEMPLATE_CLASS = 3684,  // Expecting the class name of a template.
    MIF_MSG_TABLE_ROW_LONG = 3685,  // The number of values exceeds the number of attributes.
    MIF_MSG_TABLE_SEPARATOR = 3686,  // Expecting a ',' or '}' after a table data entry.
    MIF_MSG_TABLE_ROW_SPLIT = 3694,  // Row values cannot reside in both the database and instrumentation.
    MIF_MSG_TABLE_KEY_NOT_UNIQUE = 3695,  // Key is not unique.
    MIF_MSG_TABLE_NO_DEFAULT = 3696,  // There is no default value in the template.
    MIF_MSG_GROUP_EQUALS = 3712,  // Expecting '=' in group body.
    MIF_MSG_GROUP_LITERAL = 3713,  // Expecting a literal in group body.
    MIF_MSG_GROUP_STATEMENT = 3715,  // Expecting a statement in group body.
    MIF_MSG_GROUP_BLOCK_STATEMENT = 3716,  // Expecting a block statement in group body.
    MIF_MSG_GROUP_NO_ATTRIBUTES = 3727,  // This group had no recognizable attributes.
    MIF_MSG_GROUP_CONFLICT = 3728,  // Value conflicts with existing database.
    MIF_MSG_GROUP_DUPLICATE = 3729,  // Duplicate statement encountered in group body.
    MIF_MSG_KEY_UNKNOWN_ATTRIBUTE = 3753,  // Unknown attribute ID specified in key statement.
    MIF_MSG_KEY_ID_EXPECTED = 3760,  // Expecting an attribute ID in key statement.
    MIF_MSG_KEY_EQUALS = 3762,  // Expecting '=' in key statement.
    MIF_MSG_KEY_DUPLICATE_ID = 3778,  // Duplicate ID encountered in key statement.
    MIF_MSG_PATH_ILLEGAL_VALUE = 3803,  // Illegal value encountered in component paths body.
    MIF_MSG_PATH_EQUALS = 3812,  // Expecting '=' in component paths body.
    MIF_MSG_PATH_LITERAL = 3813,  // Expecting a literal in component paths body.
    MIF_MSG_PATH_STATEMENT = 3815,  // Expecting a statement in component path body.
    MIF_MSG_PATH_END_EXPECTED = 3817,  // Expecting 'End'.
    MIF_MSG_PATH_VALUE_EXPECTED = 3819,  // Expecting a path literal or 'Direct-Interface'.
    MIF_MSG_PATH_INCOMPLETE = 3821,  // Required definitions were missing from component path body.
    MIF_MSG_PATH_CONFLICT = 3828,  // Value conflicts with existing database.
    MIF_MSG_PATH_ENVIRONMENT = 3840,  // Expecting: DOS, OS2, UNIX, WIN16, or WIN32.
    MIF_MSG_TEMPLATE_CLASS_NOT_UNIQUE = 3878,  // Templates must have unique class strings.
    MIF_MSG_TEMPLATE_NOT_KEYED = 3892,  // Templates are required to be keyed.
    MIF_MSG_DB_FAULT = 4631,  // Database fault during component creation.
    MIF_MSG_KEY_ID_EXPECTED_FATAL = 4760,  // (no text of its own) the key statement ends the parse
    MIF_MSG_KEY_EQUALS_FATAL = 4762,  // (no text of its own) the key statement ends the parse
    MIF_MSG_NO_MEMORY_OUTSIDE_BLOCK = 4932,  // (no text of its own)
};
enum mif_block_error : std::int32_t {
    MIF_BLOCK_ILLEGAL_VALUE = 3,     // "Illegal value in ... body."
    MIF_BLOCK_REQUIRED = 11,         // "Expecting the name (class, ID) of this ..."
    MIF_BLOCK_EQUALS = 12,           // "Expecting '=' in ... body."
    MIF_BLOCK_LITERAL = 13,          // "Expecting a literal in ... body."
    MIF_BLOCK_INTEGER = 14,          // "Expecting an integer in ... body."
    MIF_BLOCK_DUPLICATE = 29,        // "Duplicate statement encountered in ... body."
    MIF_BLOCK_NO_MEMORY = 32,        // "No memory to build ... structure." (with MIF_SEV_FATAL)
};

int mif_block_keyword(int block);  // the keyword code that follows End
int mif_current_block();
void mif_set_block(int block);

// Keyword codes the grammar uses (looked up by word at the start of a compile).
struct mif_keywords {
    int access, attribute, cls, comment, component, description, end, enumeration, env, group, id,
        key, language, name, path, start, storage, table, type, value, pragma;
};
const mif_keywords& mif_kw();
void mif_lookup_keywords();

// One argument of a pattern letter: a character / keyword code (0 = any) or a
// text (null = any).
struct mif_arg {
    int code = 0;
    const char* text = nullptr;
    mif_arg(int c) : code(c) {}
    mif_arg(const char* t) : text(t) {}
    mif_arg(std::nullptr_t) {}
};

// A token recorded by a match.
struct mif_rec {
    const mif_token* token = nullptr;  // null: not matched (an optional letter)
    int line = 0, column = 0;
    int kind = 0;
    int code = 0;  // keyword code or character
    std::string_view text() const { return tok_view(token); }
};
mif_rec mif_rec_of(const mif_token* t);

// recs[i] belongs to letter i of the pattern; an optional letter that did not
// match leaves its record empty (token null).
struct mif_match_result {
    bool ok = false;
    int count = 0;  // tokens matched
    mif_rec recs[10];
};

// Matches `pattern` (at most 10 letters C I K L N; lower case = optional) at the
// cursor. On success the cursor stands after the matched tokens; on failure it is
// back where it started.
mif_match_result mif_match(std::string_view pattern, std::initializer_list<mif_arg> args);

// mif_match("KK", {first, second}).ok without building a match result: the
// block openings and endings the parser tries at every statement.
bool mif_match_keywords(int first, int second);

// Skips forward to the first place where `pattern` matches and matches it; at
// TOK_EOF reports 4406 (fatal) and fails.
mif_match_result mif_skip_to(std::string_view pattern, std::initializer_list<mif_arg> args);
// Skips to "End" and the keyword of the given block.
bool mif_skip_to_end(int block);

// Header statements Keyword = value, in any order. `pattern` letters: I integer,
// L literal; upper case required. `keywords` gives the keyword code per letter.
struct mif_statement_result {
    bool ok = false;
    bool seen[10] = {};
    mif_rec value[10];
    // On failure: the statement keyword at which the error was found, if any, and
    // whether "=" followed it (tables build their own recovery message from it).
    int error_keyword = 0;
    bool error_after_equals = false;
};
mif_statement_result mif_statements(std::string_view pattern, std::initializer_list<int> keywords);

// Number texts: "0x" hexadecimal, leading "0" octal, otherwise decimal; letters
// count as hexadecimal digits. 32-bit and 64-bit results wrap.
std::uint32_t mif_number(std::string_view text);
std::uint64_t mif_number64(std::string_view text);
// Whether a value of data type `type` can hold the number `text` (after a "-"
// when `minus`) without wrapping: Integer -2147483648..2147483647, Counter and
// Gauge 0..4294967295, Integer64 -2^63..2^63-1, Counter64 0..2^64-1. A
// hexadecimal or octal number is a bit pattern: it fits when it fits the
// type's width (0xFFFFFFFF is an Integer -1).
bool mif_number_fits(std::string_view text, bool minus, std::uint32_t type);

// Token helpers.
mif_str mif_rec_string(const mif_rec& r);  // the text, at most 508 characters, as stored
mif_rec mif_current();                     // the token at the cursor
bool mif_at_char(int c);                   // the cursor token is the character c
bool mif_at_keyword(int code);             // the cursor token is that keyword

// Reports `code` at the position of `r` (or of the cursor token).
void mif_error_at(const mif_rec& r, int code);
void mif_error_here(int code);

// Class string check of a group (at the literal `where`).
void mif_check_class(std::string_view cls, std::uint32_t id, const mif_rec& where);

// Parses the whole token list into the model. Returns the highest severity seen.
int mif_parse();

// Block parsers (called by the component and group bodies).
void mif_enum_block(bool shared, int* out_index);  // private: out_index gets the new entry or -1
void mif_path_block();
void mif_group_block();
void mif_attribute_block(int group_index);
void mif_table_block();

// Attribute values and dates.
bool mif_check_date(std::string_view text);
void mif_install_date(std::uint8_t out[28]);

// The largest counted string (length word included) one stored value may hold:
// a value's data block must fit in one database page.
std::uint32_t mif_max_value_size();
