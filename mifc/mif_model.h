// The compiler model of one component: what the grammar builds from the token
// list and what the commit writes into the database.
//
// Everything lives in containers whose memory comes from sl_alloc (zero-filled,
// released at the start and end of every install). The model is process-wide and
// used by one install at a time, under the service lock.
//
// A large MIF makes tens of thousands of small blocks (a value's bytes, a cell, a
// name); each sl_alloc and sl_free of its own would cost more than the parse
// around it. Small blocks are therefore cut from larger sl_alloc blocks and
// handed back all at once by mif_model_reset; a container never outlives the
// model reset that follows its install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/sl_alloc.h"
#include "protocol/types.h"

// Zero-filled, 16-byte aligned memory for the model's containers: a block of more
// than MIF_MODEL_LARGE bytes is an sl_alloc block of its own (released by
// mif_model_free), a smaller one is cut from a shared sl_alloc block and lives until
// mif_model_release. nullptr when memory is short.
inline constexpr std::size_t MIF_MODEL_LARGE = 4096;
void* mif_model_alloc(std::size_t bytes);
void mif_model_free(void* block, std::size_t bytes);
// Releases every shared block (mif_model_reset calls it once the model is empty).
void mif_model_release();

// std allocator over the model memory. A failed allocation throws std::bad_alloc,
// which the install turns into the fatal no-memory message of the block being parsed.
template <class T>
struct sl_allocator {
    using value_type = T;
    sl_allocator() = default;
    template <class U>
    sl_allocator(const sl_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = mif_model_alloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { mif_model_free(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const sl_allocator<U>&) const noexcept { return true; }
};

using mif_str = std::basic_string<char, std::char_traits<char>, sl_allocator<char>>;
template <class T>
using mif_vec = std::vector<T, sl_allocator<T>>;
using mif_bytes = mif_vec<std::uint8_t>;

inline std::string_view mif_view(const mif_str& s) { return {s.data(), s.size()}; }

// Data types, access and storage codes as the database stores them: the
// codes of protocol/types.h, under the compiler's names.
enum : std::uint32_t {
    MIF_DT_COUNTER = DMI_COUNTER,
    MIF_DT_COUNTER64 = DMI_COUNTER64,
    MIF_DT_GAUGE = DMI_GAUGE,
    MIF_DT_INTEGER = DMI_INTEGER,
    MIF_DT_INTEGER64 = DMI_INTEGER64,
    MIF_DT_OCTETSTRING = DMI_OCTETSTRING,
    MIF_DT_DISPLAYSTRING = DMI_DISPLAYSTRING,
    MIF_DT_DATE = DMI_DATE,
};
enum : int {
    MIF_ACCESS_UNSET = 0,
    MIF_ACCESS_READ_ONLY = DMI_ACCESS_READ_ONLY,
    MIF_ACCESS_READ_WRITE = DMI_ACCESS_READ_WRITE,
    MIF_ACCESS_WRITE_ONLY = DMI_ACCESS_WRITE_ONLY,
    MIF_ACCESS_UNSUPPORTED = DMI_ACCESS_UNSUPPORTED,
    MIF_ACCESS_UNKNOWN = DMI_ACCESS_UNKNOWN,
};

// Largest text the install stores for a name, description or item (longer
// literals are cut to this, as the token reader hands back at most this much).
inline constexpr std::size_t MIF_TEXT_MAX = 508;

struct mif_enum_item {
    mif_str name;
    std::uint32_t value = 0;
};

struct mif_enum {
    bool shared = false;  // shared: named, owned by the component; private: owned by an attribute
    mif_str name;         // shared enumerations only
    mif_vec<mif_enum_item> items;
    // Filled by the commit's numbering.
    std::uint32_t uses = 0;
    std::uint32_t serial = 0;
};

struct mif_path_env {
    int kind = 0;  // 0 unset, 1 library path, 2 direct interface
    mif_str library;
};

struct mif_path {
    mif_str name;
    mif_path_env env[9];  // index 1..8: Dos, Macos, Os2, Unix, Win16, Win32, Win9x, Winnt
};

// A value as it will be stored: 4 or 8 bytes little-endian for numbers and
// enumeration values, a counted string for strings and overlay names, 28 bytes
// for a date. `present` false means no value.
struct mif_value {
    bool present = false;
    bool overlay = false;
    mif_bytes bytes;
};

struct mif_attribute {
    std::uint32_t id = 0;
    mif_str name;
    bool has_description = false;
    mif_str description;
    int access = MIF_ACCESS_UNSET;
    int storage = -1;  // -1 unset, 0 Specific, 1 Common
    std::uint32_t type = 0;
    std::uint32_t max_size = 0;  // with the 4-byte length word for strings
    mif_value value;
    int enumeration = -1;  // index into the model's enumerations, or -1
};

struct mif_group {
    mif_str name;
    mif_str class_string;
    std::uint32_t id = 0;  // 0: a template
    bool has_description = false, has_pragma = false;
    mif_str description, pragma;
    bool has_keys = false;
    mif_vec<std::uint32_t> keys;  // ascending
    int tmpl = -1;                // index of the group whose attribute definitions it uses
    bool used_as_template = false;
    mif_vec<mif_attribute> attributes;  // this block's own definitions, in source order
};

struct mif_cell {
    std::uint32_t attribute = 0;
    std::uint32_t row = 0;  // from 1, the row's place in the table block
    int origin = 0;         // 0 stored value, 1 overlay name
    mif_bytes value;
};

struct mif_table_data {
    std::uint32_t table_id = 0;
    mif_vec<mif_cell> cells;  // source order
};

struct mif_model {
    bool has_name = false;
    mif_str name;
    bool has_description = false;
    mif_str description;
    mif_vec<mif_group> groups;
    mif_vec<mif_enum> enums;
    mif_vec<mif_path> paths;
    mif_vec<mif_table_data> tables;
    // Position of Start Component, for messages the commit issues.
    int line = 0, column = 0;
};

// The one process-wide model.
mif_model& mif_the_model();
// Releases everything the model holds and starts it empty.
void mif_model_reset();

// Helpers over the model.
const mif_group* mif_group_by_id(const mif_model& m, std::uint32_t id);
const mif_attribute* mif_attribute_by_id(const mif_group& g, std::uint32_t id);
// The attribute definitions a group uses, sorted by ID (pointers into the model).
mif_vec<const mif_attribute*> mif_sorted_attributes(const mif_model& m, const mif_group& g);
// Value bytes as the database stores them (little-endian numbers, counted strings).
inline void mif_put32(mif_bytes& out, std::uint32_t v) {
    out.resize(4);
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void mif_put64(mif_bytes& out, std::uint64_t v) {
    out.resize(8);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void mif_put_counted(mif_bytes& out, std::string_view text) {
    mif_put32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Fixed value size of a data type: 8 for 2 and 6, 28 for dates, 4 for the others.
std::uint32_t mif_fixed_size(std::uint32_t type);
