// dmi db DMIDIR [--json] [--check | --compact]: prints or checks the MIF database
// sldb.dmi, offline (the file is opened read-only; a running service is not
// disturbed), or compacts it while the service is stopped.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>

#include "mifdb/db_check.h"
#include "mifdb/db_compact.h"
#include "mifdb/db_lock.h"
#include "mifdb/mifdb.h"
#include "tools/dmi/dmi.h"

namespace {

// Reads the MIF database in DMIDIR into a db_dump and prints it as text or JSON, lists the
// violations found in it, or compacts the file in place. run() parses the options and builds the
// file path; --compact branches off to compact(), which takes an exclusive lock, while the other
// modes ask for a shared lock and open the file read-only. db_dump_read() fills the dump, which
// then goes to db_check_dump(), print_json() or print_text(). The dump is still used after
// db_close(), so the printing code works from it alone. Results go to stdout and warnings to
// stderr; the exit status is 0, 1 for a problem with the database, or 2 for bad usage or a file
// that cannot be opened or locked.
const char* kCmd = "db";

// Puts `s` in double quotes on one line of plain ASCII, so control characters in a stored name
// cannot break the listing. A quote or backslash gets a backslash in front; a byte below 0x20 or
// from 0x7F up becomes \x and two hex digits. Multi-byte characters are escaped byte by byte: the
// UTF-8 pair C3 A9 prints as \xc3\xa9.
std::string quote(std::string_view s) {
    std::string o = "\"";
    // The bytes must be unsigned: as a signed char, 0xC3 would be negative, pass the c < 0x20 test
    // and print as \xffffffc3 instead of \xc3.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

// Formats seconds since 1970 in UTC, so the output does not depend on the local time zone: 0 gives
// "1970-01-01 00:00:00 UTC". Gives "?" if gmtime_r() cannot convert the value.
std::string utc(std::uint32_t t) {
    std::time_t tt = t;
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) return "?";
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return b;
}

// Shows a link as (page,offset): page 3, offset 128 gives "(3,128)".
std::string link_text(db_link l) { return "(" + std::to_string(l.page) + "," + std::to_string(l.offset) + ")"; }

// The word for the "kind" field in JSON. `present` has to be tested first, since the kind counts
// only for a value that is there; any kind other than 0 and DB_VALUE_OVERLAY is reported as
// stored.
const char* value_kind(const db_dump_value& v) {
    if (!v.present) return "missing";
    if (v.kind == 0) return "none";
    if (v.kind == DB_VALUE_OVERLAY) return "overlay";
    return "stored";
}

// The value as the text listing shows it. Only stored display strings and dates go through
// quote(); numbers, overlays and values without data keep the text that db_value_text() gives, so
// an overlay can be told from a stored string by its missing quotes.
std::string value_show(std::uint32_t type, const db_dump_value& v) {
    std::string t = db_value_text(type, v);
    if (v.present && v.kind != 0 && v.kind != DB_VALUE_OVERLAY &&
        (type == DT_DISPLAYSTRING || type == DT_DATE))
        return quote(t);
    return t;
}

// Joins the items as "name"=value with commas between them, for example "Yes"=1, "No"=2. The
// values are formatted with the type of the enumeration, not one of their own. No items give an
// empty string.
std::string enum_items(const db_dump_enum& e) {
    std::string o;
    for (const auto& it : e.items) {
        if (!o.empty()) o += ", ";
        o += quote(it.name) + "=" + db_value_text(e.type, it.value);
    }
    return o;
}

// Finds the table holding the rows of group `g` by matching its position against g.table_at.
// Returns nullptr when no table of the component matches, and the callers then print no rows. The
// pointer leads into c.tables, so it lasts only as long as that vector is unchanged.
const db_dump_table* table_of(const db_dump_component& c, const db_dump_group& g) {
    for (const auto& t : c.tables)
        if (t.at == g.table_at) return &t;
    return nullptr;
}

// A row's cells carry an attribute id but no type, so the type is looked up here in the group's
// attributes. An id the group does not have gives 0, which the callers pass on as the type.
std::uint32_t attr_type(const db_dump_group& g, std::uint32_t id) {
    for (const auto& a : g.attributes)
        if (a.id == id) return a.type;
    return 0;
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

void print_text(const std::string& path, const db_dump& d) {
    // The order is header, components, problems. Within a component, the paths, enumerations and
    // tables come before the groups, and a table's line gives only its row count; the rows
    // themselves appear under the group that points to the table.
    std::printf("%s\n", path.c_str());
    std::printf("  magic 0x%04x, %s, created %s\n", d.magic, quote(d.text).c_str(), utc(d.created).c_str());
    std::printf("  cursor %s, file %" PRIu64 " bytes\n", link_text(d.cursor).c_str(), d.file_length);
    // Page ranges are inclusive, hence the - 1: a slot table that starts at page 2 and has 4 pages
    // prints as pages 2-5.
    std::printf("  slot table: pages %u-%u; claim table: pages %u-%u, %u entries\n", d.slot_first,
                d.slot_first + d.slot_pages - 1, d.claim_first, d.claim_first + d.claim_pages - 1, d.claim_entries);
    std::printf("  last component id %u%s\n", d.last_id, d.id_wrapped ? " (wrapped)" : "");
    std::printf("  %zu component%s\n", d.components.size(), d.components.size() == 1 ? "" : "s");
    for (const auto& c : d.components) {
        std::printf("\ncomponent %u %s\n", c.slot_id, quote(c.name).c_str());
        if (c.has_description) std::printf("  description %s\n", quote(c.description).c_str());
        for (const auto& p : c.paths) {
            std::printf("  path %s %s %s", quote(p.name).c_str(), db_environment_name(p.environment),
                        p.kind == DB_PATH_DIRECT ? "direct interface" : "library");
            if (p.has_library) std::printf(" %s", quote(p.library).c_str());
            std::printf("\n");
        }
        for (const auto& e : c.enums)
            std::printf("  enumeration %s %s: %s\n", quote(e.name).c_str(), db_type_name(e.type), enum_items(e).c_str());
        for (const auto& t : c.tables) {
            std::string cols;
            // The comma goes in front of each number except the first, so key columns 1 and 3
            // print as [1,3] and an empty list as [].
            for (const auto& k : t.key_columns) cols += (cols.empty() ? "" : ",") + std::to_string(k.number);
            std::printf("  table %u %s: key columns [%s], %zu rows\n", t.id, quote(t.name).c_str(), cols.c_str(), t.rows.size());
        }
        for (const auto& g : c.groups) {
            std::printf("  group %u %s", g.id, quote(g.name).c_str());
            if (g.has_class) std::printf(" class %s", quote(g.class_string).c_str());
            if (g.has_keys) {
                std::string keys;
                for (std::uint32_t k : g.keys) keys += (keys.empty() ? "" : ",") + std::to_string(k);
                std::printf(" keys [%s]", keys.c_str());
            }
            std::printf("\n");
            if (g.has_description) std::printf("    description %s\n", quote(g.description).c_str());
            if (g.has_pragma) std::printf("    pragma %s\n", quote(g.pragma).c_str());
            for (const auto& a : g.attributes) {
                std::printf("    attribute %u %s: %s %s %s", a.id, quote(a.name).c_str(), db_access_name(a.access),
                            a.common ? "Common" : "Specific", db_type_name(a.type));
                // A value that is present with kind 0 prints no " = ..." part but still shows its
                // capacity, so reserved room without data stays visible. A missing value shows
                // neither.
                if (a.value.present && a.value.kind != 0)
                    std::printf(" = %s", value_show(a.type, a.value).c_str());
                if (a.value.present) std::printf(" (capacity %u)", a.value.capacity);
                std::printf("\n");
                if (a.has_description) std::printf("      description %s\n", quote(a.description).c_str());
                // enum_at is zero for an attribute without an enumeration. "private" marks one
                // that is not shared.
                if (a.enum_at)
                    std::printf("      enumeration %s%s: %s\n", a.enum_shared ? "" : "private ", quote(a.enumeration.name).c_str(),
                                enum_items(a.enumeration).c_str());
            }
            // A group that matches no table prints no row lines.
            if (const db_dump_table* t = table_of(c, g)) {
                for (const auto& r : t->rows) {
                    std::printf("    row %u:", r.number);
                    // Cells print as id=value, for example 1="eth0" 2=5, with the type of each
                    // taken from the group's attribute of that id.
                    for (const auto& cell : r.cells)
                        std::printf(" %u=%s", cell.attribute_id, value_show(attr_type(g, cell.attribute_id), cell.value).c_str());
                    std::printf("\n");
                }
            }
        }
    }
    // Problems come last, after whatever could be read; run() returns 1 when there are any, even
    // though the dump was printed.
    for (const auto& p : d.problems) std::printf("problem: %s\n", p.c_str());
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

void json_value(JsonWriter& j, std::uint32_t type, const db_dump_value& v) {
    // The object grows with the state of the value: a missing one has only "kind", one of kind
    // "none" adds capacity and length, and the others add the text too. A reader of the JSON
    // therefore has to look at "kind" before expecting "text".
    j.begin_object();
    j.field("kind", value_kind(v));
    if (v.present) {
        j.field("capacity", v.capacity);
        j.field("length", v.length);
        // The text goes in without quote(), unlike in the text listing, so strings do not carry a
        // second pair of quotes.
        if (v.kind != 0) j.field("text", db_value_text(type, v));
    }
    j.end_object();
}

void json_enum(JsonWriter& j, const db_dump_enum& e) {
    // Item values are written as text whatever the enumeration's type, so a reader gets strings
    // here and not numbers.
    j.begin_object();
    j.field("name", e.name);
    j.field("type", db_type_name(e.type));
    j.key("items").begin_array();
    for (const auto& it : e.items) {
        j.begin_object();
        j.field("name", it.name);
        j.field("value", db_value_text(e.type, it.value));
        j.end_object();
    }
    j.end_array();
    j.end_object();
}

void json_opt_string(JsonWriter& j, std::string_view key, bool has, const std::string& s) {
    // The key is written in both cases, with null for an absent string. That keeps an absent
    // description apart from one that is present but empty.
    j.key(key);
    if (has) j.str(s);
    else j.null();
}

void print_json(const std::string& path, const db_dump& d) {
    // Writes the whole dump as one object: "file", "header", "components" and "problems". Each
    // begin_object() or begin_array() below needs its own end call at the same level, in loops and
    // branches too, or everything after it ends up nested wrongly.
    JsonWriter j;
    j.begin_object();
    j.field("file", path);
    j.key("header").begin_object();
    j.field("magic", d.magic);
    j.field("text", d.text);
    j.field("created", d.created);
    j.key("cursor").begin_object().field("page", d.cursor.page).field("offset", d.cursor.offset).end_object();
    j.key("slot_table").begin_object().field("first_page", d.slot_first).field("pages", d.slot_pages).end_object();
    j.key("claim_table")
        .begin_object()
        .field("first_page", d.claim_first)
        .field("pages", d.claim_pages)
        .field("entries", d.claim_entries)
        .end_object();
    j.field("last_id", d.last_id);
    j.field("id_wrapped", d.id_wrapped != 0);
    j.field("file_length", d.file_length);
    j.end_object();
    j.key("components").begin_array();
    for (const auto& c : d.components) {
        j.begin_object();
        j.field("id", c.slot_id);
        j.field("name", c.name);
        json_opt_string(j, "description", c.has_description, c.description);
        j.key("paths").begin_array();
        for (const auto& p : c.paths) {
            j.begin_object();
            j.field("name", p.name);
            // A path kind that is neither direct nor library is shown as "?".
            j.field("kind", p.kind == DB_PATH_DIRECT ? "direct" : p.kind == DB_PATH_LIBRARY ? "library" : "?");
            j.field("environment", db_environment_name(p.environment));
            json_opt_string(j, "library", p.has_library, p.library);
            j.end_object();
        }
        j.end_array();
        j.key("enumerations").begin_array();
        for (const auto& e : c.enums) json_enum(j, e);
        j.end_array();
        j.key("tables").begin_array();
        for (const auto& t : c.tables) {
            j.begin_object();
            j.field("id", t.id);
            j.field("name", t.name);
            j.key("key_columns").begin_array();
            for (const auto& k : t.key_columns) j.unum(k.number);
            j.end_array();
            // Only the number of rows is given here; their cells are written under the group that
            // table_of() links to this table.
            j.field("rows", static_cast<std::uint64_t>(t.rows.size()));
            j.end_object();
        }
        j.end_array();
        j.key("groups").begin_array();
        for (const auto& g : c.groups) {
            j.begin_object();
            j.field("id", g.id);
            j.field("name", g.name);
            json_opt_string(j, "class", g.has_class, g.class_string);
            json_opt_string(j, "description", g.has_description, g.description);
            json_opt_string(j, "pragma", g.has_pragma, g.pragma);
            j.key("keys").begin_array();
            // A group without keys gets an empty array, not null.
            for (std::uint32_t k : g.keys) j.unum(k);
            j.end_array();
            j.key("attributes").begin_array();
            for (const auto& a : g.attributes) {
                j.begin_object();
                j.field("id", a.id);
                j.field("name", a.name);
                j.field("access", db_access_name(a.access));
                j.field("storage", a.common ? "Common" : "Specific");
                j.field("type", db_type_name(a.type));
                json_opt_string(j, "description", a.has_description, a.description);
                j.key("enumeration");
                // The key is already written, so one of the two branches has to supply a value for
                // it.
                if (a.enum_at) {
                    json_enum(j, a.enumeration);
                } else {
                    j.null();
                }
                j.key("value");
                json_value(j, a.type, a.value);
                j.end_object();
            }
            j.end_array();
            j.key("rows").begin_array();
            // "rows" is an array in every group, and stays empty when the group has no table.
            if (const db_dump_table* t = table_of(c, g)) {
                for (const auto& r : t->rows) {
                    j.begin_object();
                    j.field("row", r.number);
                    j.key("cells").begin_array();
                    for (const auto& cell : r.cells) {
                        j.begin_object();
                        j.field("attribute", cell.attribute_id);
                        j.key("value");
                        json_value(j, attr_type(g, cell.attribute_id), cell.value);
                        j.end_object();
                    }
                    j.end_array();
                    j.end_object();
                }
            }
            j.end_array();
            j.end_object();
        }
        j.end_array();
        j.end_object();
    }
    j.end_array();
    j.key("problems").begin_array();
    for (const auto& p : d.problems) j.str(p);
    j.end_array();
    j.end_object();
    j.finish();
}

// Bytes in the journal beside `path` (0: none, or empty: nothing waits).
long long journal_bytes(const std::string& path) {
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link with the journal's name is not a regular
    // file and counts as no journal. A failed lstat() also gives 0, whatever the reason.
    if (::lstat((path + "-journal").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<long long>(st.st_size);
}

// dmi db DMIDIR --compact: the service must be stopped (it holds the file's lock
// while it runs); an interrupted commit is rolled back first, as the service would.
int compact(const std::string& dir, const std::string& path, bool json) {
    // Declared at function level so that the lock object lives through the rollback, the open, the
    // compaction and the close.
    db_file_lock lock;
    switch (db_lock_take(dir.c_str(), DB_LOCK_EXCLUSIVE, lock)) {
        // Only DB_LOCK_TAKEN goes on. A busy lock gives exit status 1, and a lock that could not
        // be tried gives 2 with the system's reason.
        case DB_LOCK_TAKEN: break;
        case DB_LOCK_BUSY:
            return dmi_fail(kCmd, 1, path + " is in use by the running service (or another dmi command): stop the service "
                                           "before compacting; the service compacts by itself when its file is full");
        default: return dmi_fail(kCmd, 2, "cannot lock " + db_lock_path(dir.c_str()) + ": " + std::strerror(errno));
    }
    struct stat st {};
    // A missing file is reported here with its errno text, before the rollback or the open touches
    // anything.
    if (::lstat(path.c_str(), &st) != 0) return dmi_fail(kCmd, 2, "cannot open " + path + ": " + std::strerror(errno));
    // Stays 0 when no journal waits, and is reported as rolled_back_pages in JSON.
    std::uint32_t restored = 0;
    // The rollback has to come before db_open_checked(): otherwise the check and the compaction
    // would work on pages of a commit that never finished.
    if (journal_bytes(path) > 0) {
        if (pf_journal_recover(path.c_str(), (path + "-journal").c_str(), &restored) != DB_OK)
            return dmi_fail(kCmd, 1, "cannot roll back the interrupted commit in " + path + "-journal: " + std::strerror(errno));
        // Silent in JSON mode, where stdout should hold nothing but the one object; the page count
        // appears there as a field.
        if (!json) std::printf("%s: rolled back an interrupted commit (%u pages)\n", path.c_str(), restored);
    }
    std::string problem;
    if (int rc = db_open_checked(dir.c_str(), &problem); rc != DB_OK)
        return dmi_fail(kCmd, 1, "cannot compact " + path + (problem.empty() ? " (code " + std::to_string(rc) + ")" : ": " + problem));
    db_compact_stats s;
    const int rc = db_compact(&s, &problem);
    // Closed before rc is looked at, so that success and failure both leave the database closed.
    db_close();
    // s.rewritten is consulted on failure as well: the message says that the file is left as it
    // was only if the compaction had not rewritten it.
    if (rc != DB_OK)
        return dmi_fail(kCmd, 1, "cannot compact " + path + (problem.empty() ? " (code " + std::to_string(rc) + ")" : ": " + problem) +
                                     (s.rewritten ? "" : "; the file is left as it was"));
    // "compacted" is false when nothing had to be rewritten. That still counts as success, and the
    // text form then says "already compact".
    if (json) {
        JsonWriter j;
        j.begin_object().field("file", path).field("compacted", s.rewritten);
        j.field("bytes_before", s.bytes_before).field("bytes_after", s.bytes_after);
        j.field("components", s.components).field("rolled_back_pages", restored).end_object();
        j.finish();
    } else if (s.rewritten) {
        std::printf("%s: compacted from %" PRIu64 " to %" PRIu64 " bytes (%u component%s)\n", path.c_str(), s.bytes_before,
                    s.bytes_after, s.components, s.components == 1 ? "" : "s");
    } else {
        std::printf("%s: already compact, %" PRIu64 " bytes (%u component%s)\n", path.c_str(), s.bytes_before, s.components,
                    s.components == 1 ? "" : "s");
    }
    return 0;
}

// Returns the command's exit status. The order matters: --compact leaves before the journal
// warning and the shared lock, and the lock is asked for before the file is opened.
int run(const std::vector<std::string>& args) {
    DmiOptions o;
    if (!dmi_parse_options(kCmd, args, {"json", "check", "compact"}, {}, o)) return 2;
    if (o.positional.size() != 1) return dmi_fail(kCmd, 2, "usage: dmi db DMIDIR [--json] [--check | --compact]");
    if (o.has("check") && o.has("compact")) return dmi_fail(kCmd, 2, "--check and --compact do not go together");
    std::string path = o.positional[0];
    // back() on the next line needs a string that is not empty, so the empty case is replaced
    // first. A slash is added only if there is none: "data" and "data/" give the same path.
    if (path.empty()) path = ".";
    if (path.back() != '/') path += '/';
    path += DB_FILE_NAME;
    // compact() takes its own exclusive lock and rolls the journal back itself, so it has to start
    // before the shared lock is requested below.
    if (o.has("compact")) return compact(o.positional[0], path, o.has("json"));
    // What is read is the file before the rollback of an interrupted commit.
    const bool journal_waits = journal_bytes(path) > 0;
    // The warning goes to stderr, which keeps stdout valid JSON under --json.
    if (journal_waits)
        std::fprintf(stderr,
                     "dmi db: %s-journal holds an interrupted commit that waits to be rolled back; what is shown is the "
                     "file before the rollback. Starting Kavel (or 'dmi db DMIDIR --compact') rolls it back.\n",
                     path.c_str());
    // A shared lock keeps offline writers out while this reads; a running
    // service holds the lock alone, and its copy may change under the reader.
    db_file_lock lock;
    // A busy lock is only a warning: the read goes on, and the problems it finds may then come
    // from a file that is changing.
    if (db_lock_take(o.positional[0].c_str(), DB_LOCK_SHARED, lock) == DB_LOCK_BUSY)
        std::fprintf(stderr, "dmi db: %s is open in a running service or being written; what is read may be changing\n",
                     path.c_str());
    switch (db_open_read_only(path.c_str())) {
        case DB_OK: break;
        // The open gives this one code both for a file that is not there and for one with another
        // magic. Opening the file by hand tells them apart: exit status 2 if that fails, 1 if the
        // file exists but is no MIF database.
        case DB_NOT_FOUND: {
            std::FILE* f = std::fopen(path.c_str(), "rb");
            if (!f) return dmi_fail(kCmd, 2, "cannot open " + path);
            std::fclose(f);
            return dmi_fail(kCmd, 1, path + " is not a MIF database (magic is not 0x4259)");
        }
        case DB_WRONG_VERSION: return dmi_fail(kCmd, 1, path + " was written by another database engine version");
        default: return dmi_fail(kCmd, 1, path + ": the header's table positions are unusable");
    }
    db_dump d;
    int rc = db_dump_read(&d);
    if (rc != DB_OK) {
        // From here on the database is open, so each way out has to pass through db_close().
        db_close();
        return dmi_fail(kCmd, 1, path + ": the header cannot be read");
    }
    if (o.has("check")) {
        // `v` holds one line of text per violation; an empty list means the check passed.
        auto v = db_check_dump(d);
        db_close();
        if (o.has("json")) {
            JsonWriter j;
            // journal_waiting tells a script that the verdict is about the file before the
            // rollback, as the text form says in brackets.
            j.begin_object().field("file", path).field("ok", v.empty()).field("journal_waiting", journal_waits);
            j.key("violations").begin_array();
            for (const auto& s : v) j.str(s);
            j.end_array().end_object();
            j.finish();
        } else if (v.empty()) {
            std::printf("%s: ok, %zu components%s\n", path.c_str(), d.components.size(),
                        journal_waits ? " (before the rollback of the waiting journal)" : "");
        } else {
            for (const auto& s : v) std::printf("%s: %s\n", path.c_str(), s.c_str());
            // The count goes to stderr, so stdout has exactly one line per violation.
            std::fprintf(stderr, "dmi db: %zu violation%s\n", v.size(), v.size() == 1 ? "" : "s");
        }
        return v.empty() ? 0 : 1;
    }
    // Closing before printing shortens the time the file is open; the printers need only `d`.
    db_close();
    if (o.has("json")) print_json(path, d);
    else print_text(path, d);
    // Problems met while reading give exit status 1 even without --check, after the dump has been
    // printed.
    return d.problems.empty() ? 0 : 1;
}

// run() is not called by name in this file; it is handed over here together with the usage line
// and the summary.
DmiCommandRegistration reg{{"db", "DMIDIR [--json] [--check | --compact]",
                            "print or check the MIF database sldb.dmi (offline), or compact it (service stopped)", run}};

}  // namespace
