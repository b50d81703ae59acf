// The translator's map: the map file torbin.map, the in-memory map built from
// it and the service layer's component and group lists, and the layout of the
// object identifiers under the own subtree and the mapped subtrees (instance
// arcs, key arcs, row order).
//
// Map file lines (fields separated by white space):
//   "OID" ORDER N N N "COMPONENT NAME" N DIGIT...
// ORDER beginning with N or n sorts a table's rows by their keys; anything else
// keeps the service layer's row order. Lines not starting with a double quote
// are comments. The numeric fields and the tail are checked for form only.
//
// Mapped instance: 1.GROUP.1.ATTRIBUTE.COMPONENT[.KEY ARCS]
// Own subtree instance: 1.1.COLUMN.COMPONENT (columns 1 to 9)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translator/tb_blocks.h"

namespace tb {

inline constexpr const char* OWN_SUBTREE = "1.3.6.1.4.1.38451.5.11.1.1.";
inline constexpr const char* SUBAGENT_ID = "1.3.6.1.4.1.38451.6.55";
inline constexpr const char* TRANSLATOR_ARC = "1.3.6.1.4.1.38451.5.11.";
inline constexpr const char* ENTERPRISES_ARC = "1.3.6.1.4.1.";
inline constexpr const char* OWN_ENTERPRISE = "38451";

// Longest line the reader takes at once; a longer one is read in pieces.
inline constexpr std::size_t MAP_LINE_MAX = 999;
// Longest string key the arcs may describe.
inline constexpr std::uint32_t KEY_STRING_MAX = 4096;

// One well-formed line of the map file.
struct tb_map_line {
    std::string oid;   // always ends with a dot
    bool sorted = false;
    std::string name;
};

struct tb_key_def {
    std::uint32_t attr = 0;
    std::uint32_t type = 0;
};

struct tb_group_node {
    std::uint32_t group = 0, comp = 0;
    std::vector<tb_key_def> keys;
    // Attribute ids of (comp, group), ascending; filled on first use.
    bool attrs_known = false;
    std::vector<std::uint32_t> attrs;
};

struct tb_map_entry {
    std::string oid;
    bool sorted = false;
    std::vector<std::string> names;
    std::vector<tb_group_node> groups;   // by group id, then component id
    bool registered = false;
};

// Parses one line (its line end already removed): true with `out` filled when
// every field has its form.
bool map_parse_line(std::string_view line, tb_map_line& out);
// One piece read from the file (up to MAP_LINE_MAX characters, with its line
// end when it had one): the line end dropped, the text cut at a NUL, parsed.
bool map_read_piece(std::string_view piece, tb_map_line& out);
// Reads map-file text: lines of at most MAP_LINE_MAX characters (longer lines
// are taken in pieces), a trailing line end dropped, ill-formed lines skipped.
std::vector<tb_map_line> map_read_text(std::string_view text);
// Sorts lines by identifier (stable) and merges equal identifiers into entries.
std::vector<tb_map_entry> map_merge(std::vector<tb_map_line> lines);

// ---- Building the map (needs the service layer; runs under the agent lock) ----
// The map file's path from DMIPATH (registry, else environment), "" when none;
// makes the DMI directory the current directory.
std::string map_file_path();
// Reads the map file (missing: no lines).
std::vector<tb_map_line> map_read_file(const std::string& path);
// Loads the map: 0, or 756 / 776 (listings), 901/902, 911/912, 748/758/768/778, 86x.
int map_load();
void map_release();
// Adds the groups of a new component to every entry naming it: 0 or a code.
int map_add_component(std::uint32_t comp, std::string_view name);
void map_delete_component(std::uint32_t comp);
// The identifier of the first entry holding a group of `comp`, "" when none.
std::string map_component_oid(std::uint32_t comp);
// The attribute ids of a node (listed once, then kept): 0 or a code.
int node_attributes(tb_group_node& n, const std::vector<std::uint32_t>*& out);

// Numeric arc-by-arc comparison of identifier texts (<0, 0, >0); a missing arc
// sorts first.
int oid_compare(std::string_view a, std::string_view b);
// Whether the translator registers the subtree of a map entry with the agent.
bool map_entry_registrable(std::string_view oid);
// Sorts the group nodes of an entry by group id, then component id.
void map_sort_groups(tb_map_entry& e);

// ---- Instance text ----
// Decimal arcs of an instance text (no leading dot). False on anything but
// digits and single dots; each arc saturates at 2^64-1.
bool split_arcs(std::string_view text, std::vector<std::uint64_t>& arcs);

// Key arcs of one key value appended to `out` (each arc followed by a dot is
// NOT added: arcs are joined with dots, without a trailing one).
void key_arcs(const tb_value& key, std::string& out);
std::string keys_arcs(const std::vector<tb_value>& keys);

enum class key_parse { ok, incomplete, invalid };
// Reads key values of the given definitions from `arcs`; missing arcs give
// zeros and `incomplete`; a type that cannot be a key gives `invalid`.
key_parse parse_key_arcs(const std::vector<std::uint64_t>& arcs, std::size_t from,
                         const std::vector<tb_key_def>& defs, std::vector<tb_value>& out);
// Compares two key lists in sorted row order.
int keys_compare(const std::vector<tb_value>& a, const std::vector<tb_value>& b);

}  // namespace tb
