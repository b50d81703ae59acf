// The registry: keys and values kept in one text file in REGEDIT4 form.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\Software\ZEL\FWA\Parameters]
//   "DMIPATH"="/var/lib/zel/dmi"
//   "Secure"=dword:00000001
//   "Blob"=hex:01,02,ff
//   "Path"=hex(2):25,48,4f,4d,45,25,00
//   @="default value"
//
// The file is named by the environment variable ZEL_REGISTRY, else
// /etc/zel/registry.reg. A missing file is an empty registry. Key and value
// names compare case-insensitively (ASCII); the spelling first written is kept.
// "HKLM" is accepted for HKEY_LOCAL_MACHINE in key paths given to these functions.
//
// Readers load the whole file; writers take an exclusive flock on "<file>.lock",
// load, change, write a temporary file in the same directory and rename it over
// the old one, so a reader sees either the old or the new file, never a mix.
// A malformed file is refused with OS_E_MALFORMED and os_last_error() reads
// "<file>:<line>: <what is wrong>"; writers never replace a malformed file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Value types, numbered as the registry of the original platform numbers them.
enum reg_type : std::uint32_t {
    REG_TYPE_NONE = 0,
    REG_TYPE_STRING = 1,   // "text"
    REG_TYPE_EXPAND = 2,   // hex(2): text with %VARIABLES%, stored with its NUL
    REG_TYPE_BINARY = 3,   // hex:
    REG_TYPE_DWORD = 4,    // dword: 32-bit
};

// One value. `data` holds the text bytes (no terminating NUL) for STRING and
// EXPAND, four little-endian bytes for DWORD, the raw bytes otherwise.
// Other hex(N): types are kept as raw bytes with their number.
// The empty name is the key's default value (written @=).
struct reg_value {
    std::string name;
    std::uint32_t type = REG_TYPE_NONE;
    std::vector<std::uint8_t> data;
};

reg_value reg_make_string(std::string_view name, std::string_view text);
reg_value reg_make_expand(std::string_view name, std::string_view text);
reg_value reg_make_dword(std::string_view name, std::uint32_t v);
reg_value reg_make_binary(std::string_view name, std::vector<std::uint8_t> bytes);

// Text of a STRING or EXPAND value (OS_E_TYPE for other types).
int reg_value_string(const reg_value& v, std::string& out);
// A DWORD value (OS_E_TYPE for other types).
int reg_value_dword(const reg_value& v, std::uint32_t& out);

// ---- The file model (used by the functions below; usable on its own) ----

struct reg_key {
    std::string path;   // full path as written, e.g. HKEY_LOCAL_MACHINE\Software\ZEL
    std::vector<reg_value> values;
};

// Keys in file order. A key present only as the parent of another key is
// implied, not stored.
struct reg_tree {
    std::vector<reg_key> keys;
};

// Where a parse failed (line counts from 1) and why.
struct reg_diag {
    int line = 0;
    std::string message;
};

// Parses REGEDIT4 text. On failure returns OS_E_MALFORMED with `diag` filled
// and `out` left empty. An empty text is an empty tree.
int reg_parse(std::string_view text, reg_tree& out, reg_diag& diag);

// Writes the tree back in the form reg_parse reads.
std::string reg_format(const reg_tree& tree);

// The registry file in use: $ZEL_REGISTRY or /etc/zel/registry.reg.
std::string reg_file_path();

// Loads a registry file (missing file: empty tree, OS_OK).
int reg_load(const std::string& path, reg_tree& out);

// ---- Reading (key paths use backslashes: HKEY_LOCAL_MACHINE\Software\ZEL) ----

// OS_OK when the key exists (stored or implied by a subkey), else OS_E_NOT_FOUND.
int reg_key_exists(std::string_view key);
int reg_get_value(std::string_view key, std::string_view name, reg_value& out);
int reg_get_string(std::string_view key, std::string_view name, std::string& out);
int reg_get_dword(std::string_view key, std::string_view name, std::uint32_t& out);
// Names of the key's immediate subkeys, in file order, each once.
int reg_list_subkeys(std::string_view key, std::vector<std::string>& out);
// The key's values, in file order.
int reg_list_values(std::string_view key, std::vector<reg_value>& out);

// ---- Writing (each call is one atomic replacement of the file) ----

// Creates the key (and nothing else) when missing; OS_OK when it exists.
int reg_create_key(std::string_view key);
// Creates the key when missing, then adds or replaces the value.
int reg_set_value(std::string_view key, const reg_value& v);
int reg_set_string(std::string_view key, std::string_view name, std::string_view text);
int reg_set_dword(std::string_view key, std::string_view name, std::uint32_t v);
int reg_delete_value(std::string_view key, std::string_view name);
// Deletes the key with all its subkeys and values.
int reg_delete_key(std::string_view key);
