// Reading a whole database into plain structures, and checking every invariant of
// the format. Used by `dmi db`, the tests and the fuzz target.
//
// Both work on the open database (db_open or db_open_read_only) and never change it.
// The walk is bounded: every chain stops at its first repeated record, and the whole
// walk has a step budget proportional to the file's size, so no file can make it
// loop or run long. Whatever cannot be followed is reported as a problem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mifdb/mifdb.h"

struct db_dump_value {
    bool present = false;  // a value record was linked and readable
    db_link at;
    std::uint32_t kind = 0, block_size = 0, capacity = 0, length = 0;
    std::vector<std::uint8_t> data;  // the current value (`length` bytes), when readable
};

struct db_dump_item {
    std::string name;
    db_dump_value value;
};

struct db_dump_enum {
    db_link at;
    std::string name;
    std::uint32_t type = 0, count = 0;
    std::vector<db_dump_item> items;
};

struct db_dump_attribute {
    db_link at;
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t access = 0;  // low bits of the access word
    bool common = false;       // storage bit
    std::uint32_t type = 0;
    bool has_description = false;
    std::string description;
    db_link enum_at;           // none when the attribute has no enumeration
    bool enum_shared = false;  // the enumeration is one of the component's shared ones
    db_dump_enum enumeration;  // read for every linked enumeration
    db_dump_value value;
};

struct db_dump_cell {
    db_link at;
    std::uint32_t attribute_id = 0, row = 0;
    db_dump_value value;
};

struct db_dump_header_rec {  // row header or key column header
    db_link at;
    std::uint32_t number = 0;
    std::vector<db_dump_cell> cells;  // in chain order
};

struct db_dump_table {
    db_link at;
    std::string name;
    std::uint32_t id = 0, key_count = 0, row_count = 0;
    std::vector<db_dump_header_rec> key_columns;
    std::vector<db_dump_header_rec> rows;
};

struct db_dump_group {
    db_link at;
    std::uint32_t id = 0;
    std::string name;
    bool has_class = false, has_description = false, has_pragma = false, has_keys = false;
    std::string class_string, description, pragma;
    std::vector<std::uint32_t> keys;
    db_link attributes_at;  // head of the attribute chain (may be another group's)
    std::vector<db_dump_attribute> attributes;
    db_link table_at;
};

struct db_dump_path {
    db_link at;
    std::string name;
    std::uint32_t kind = 0, environment = 0;
    bool has_library = false;
    std::string library;
};

struct db_dump_component {
    db_link at;
    std::uint32_t slot_id = 0;  // the slot it was found in
    std::uint32_t id = 0;       // the id in the record
    std::string name;
    bool has_description = false;
    std::string description;
    std::vector<db_dump_path> paths;
    std::vector<db_dump_enum> enums;
    std::vector<db_dump_table> tables;
    std::vector<db_dump_group> groups;
};

struct db_dump {
    std::uint16_t magic = 0;
    std::string text;
    std::uint32_t created = 0;
    db_link cursor;
    std::uint16_t slot_first = 0, slot_pages = 0;
    std::uint32_t id_wrapped = 0;
    std::uint16_t last_id = 0;
    std::uint16_t claim_first = 0, claim_pages = 0, claim_entries = 0;
    std::uint64_t file_length = 0;
    std::vector<db_dump_component> components;  // in slot order
    // Links that could not be followed, chains that loop, the budget running out.
    std::vector<std::string> problems;
    // The highest byte (exclusive, linear) of any record or string reached.
    std::uint64_t extent = 0;
    // No page of the file waits unwritten in the cache: file_length is what a
    // reader of the file finds (the checks of the file's length apply).
    bool file_complete = false;
};

// Reads everything reachable from the slot table. DB_NO_FILE without a database,
// DB_FAULT when the header cannot be read; otherwise DB_OK (problems are listed).
int db_dump_read(db_dump* out);

// Every invariant of the format, on a dump: problems of the walk, slot ids, kinds,
// chains sorted without duplicates, counts, table ids, key columns against the key
// list, cells in their row and key column, records below the cursor. One line per
// violation, naming the place; empty when the database is sound.
std::vector<std::string> db_check_dump(const db_dump& d);

// Gives back the space at the end of the file that no live record reaches (what
// the components deleted last held, e.g. a huge value): the cursor moves back to
// the end of the highest record, string or block still reachable, and the
// allocator hands that space out again (zeroing it). One full walk; nothing moves
// when the walk finds any problem (DB_FAULT) or the database is read-only
// (DB_NO_FILE). *reclaimed gets the bytes given back.
int db_reclaim_tail(std::uint64_t* reclaimed);

// Opens DIR/sldb.dmi for the service, refusing what db_open would replace or
// serve unchecked: a link, anything but a regular file, a file of another user
// (*problem says which), and a file that fails its checks (DB_DAMAGED, *problem
// the first violation). Such a file is left byte for byte as it is. A journal
// left by a crash is rolled back first; a missing or empty file becomes a new
// database. Otherwise as db_open_code (DB_OK, DB_WRONG_VERSION, DB_FAULT).
int db_open_checked(const char* directory, std::string* problem);
// Renames DIR/sldb.dmi (and its journal) to sldb.dmi.damaged-YYYYMMDD-HHMMSS
// (never over an existing file), for a start with a new database. The database
// must not be open. DB_OK with the new path in *moved_to, DB_NOT_FOUND when there
// is no file, DB_FAULT when the rename fails.
int db_move_aside(const char* directory, std::string* moved_to);

// db_dump_read + db_check_dump on the open database.
std::vector<std::string> db_check();

// Text helpers shared by the printers.
const char* db_type_name(std::uint32_t data_type);    // "Integer", ... or "?"
const char* db_access_name(std::uint32_t access);     // "Read-Only", ... or "?"
const char* db_environment_name(std::uint32_t env);   // "Win32", ... or "?"
// A value as text: numbers in decimal, dates and display strings as text, octet
// strings in hex, overlays as "overlay NAME", "(none)" without value.
std::string db_value_text(std::uint32_t type, const db_dump_value& v);
