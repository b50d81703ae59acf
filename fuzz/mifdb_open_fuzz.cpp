// sldb.dmi made of arbitrary bytes: opened read-only and walked in full (dump, every
// invariant check, the finding operations), then opened read-write and extended with
// the creating operations, then checked again. Nothing may crash, read out of bounds,
// leak or hang.
//
// Input: the first byte picks the form. Even: the rest is the whole file. Odd: the
// rest is a list of 3-byte patches (16-bit offset, byte) applied to a rich database
// made at start-up, so that mutations reach deep into records, chains and tables.
// Write the raw corpus seed with MIFDB_FUZZ_SEED=FILE.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mifdb/db_check.h"
#include "mifdb/mifdb.h"

// Checks that the component database code survives damaged files. Start-up builds one well-formed
// database in a temporary directory and keeps its bytes; each non-empty input then overwrites that
// same file, with raw bytes or a patched copy. The read-only pass comes first, so it sees the
// bytes before the creating calls change them. Most database calls take no handle and act on
// whichever database is open, so each successful open is closed before the next. Results are added
// to g_mifdb_fuzz_sink, which gives them a use and keeps the compiler from dropping the reads.
std::size_t g_mifdb_fuzz_sink;

namespace {

std::string g_dir;
// Filled once by build_rich and only copied afterwards, so patches from one input never carry over
// to the next.
std::vector<std::uint8_t> g_rich;

std::string file() { return g_dir + "/sldb.dmi"; }

// Truncation matters because the file is reused: a shorter input must not keep the tail of the one
// before. The stream closes on return, so the bytes are written out before the database opens the
// file.
void write_file(const std::uint8_t* p, std::size_t n) {
    std::ofstream f(file(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

std::vector<std::uint8_t> read_file() {
    std::ifstream f(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    zel::put_le32(b, 0, v);
    return b;
}

// A 32-bit length, then the text without a terminator: "hello" takes 4 + 5 = 9 bytes and an empty
// string takes 4.
std::vector<std::uint8_t> counted(std::string_view s) {
    std::vector<std::uint8_t> b(4 + s.size());
    zel::put_le32(b, 0, static_cast<std::uint32_t>(s.size()));
    std::copy(s.begin(), s.end(), b.begin() + 4);
    return b;
}

// The attribute must already exist. The value link is an argument, so its creation has finished
// before the record is fetched here. Without e the attribute gets a default link as its
// enumeration.
void set_attr(std::uint32_t c, std::uint32_t g, std::uint32_t a, std::uint32_t type, db_link value, db_link e = {}) {
    auto r = db_attribute_get(c, g, a);
    zel::put_le32(r, ATTR_ACCESS, ACCESS_READ_WRITE);
    zel::put_le32(r, ATTR_TYPE, type);
    db_link_put(r, ATTR_VALUE, value);
    db_link_put(r, ATTR_ENUM, e);
}

// Two components: descriptions, paths, a shared and a private enumeration, scalar
// groups and a keyed table with a few rows.
void build_rich() {
    std::remove(file().c_str());
    if (!db_open(g_dir.c_str())) std::abort();
    for (int k = 0; k < 2; ++k) {
        std::uint32_t c = db_component_id(db_component_create(k ? "Second" : "First"));
        db_component_set_description(c, db_string_store("A component made for fuzzing"));
        db_link p = db_path_create(c, "ovl");
        auto pr = db_named_at(p, DB_PATH, DB_PATH_SIZE, PF_WRITE);
        zel::put_le32(pr, PATH_KIND, DB_PATH_LIBRARY);
        zel::put_le32(pr, PATH_ENV, DB_ENV_WIN32);
        db_link_put(db_named_at(p, DB_PATH, DB_PATH_SIZE, PF_WRITE), PATH_LIBRARY, db_string_store("/lib/x.so"));
        db_link e = db_enum_create(c, "Enum1(1)");
        db_enum_set_type(e, DT_INTEGER);
        db_enum_add_item(e, "one", le32(1));
        db_enum_add_item(e, "two", le32(2));
        // Created under component number 0 instead of c, and requested again under the same name
        // in the second pass.
        db_link pe = db_enum_create(0, "Enum(1, 1, 2)");
        db_enum_set_type(pe, DT_INTEGER);
        db_enum_add_item(pe, "x", le32(7));
        db_group_create(c, 1, "General");
        db_link_put(db_group_get(c, 1), GRP_CLASS, db_string_store("DMTF|ComponentID|001"));
        db_attribute_create(c, 1, 1, "Name");
        set_attr(c, 1, 1, DT_DISPLAYSTRING, db_value_create(DT_DISPLAYSTRING, 68, 68, 9, 9, counted("hello")));
        db_attribute_create(c, 1, 2, "Kind");
        set_attr(c, 1, 2, DT_INTEGER, db_value_create(DT_INTEGER, 4, 4, 4, 4, le32(1)), e);
        db_attribute_create(c, 1, 3, "Other");
        set_attr(c, 1, 3, DT_INTEGER, db_value_create(DT_INTEGER, 4, 4, 4, 4, le32(7)), pe);
        db_attribute_create(c, 1, 4, "Live");
        // The overlay text is the name of the path created above; 7 is its counted size, 4 + 3.
        set_attr(c, 1, 4, DT_COUNTER, db_value_create(DB_VALUE_OVERLAY, 7, 4, 4, 7, counted("ovl")));
        db_group_create(c, 2, "Table");
        db_attribute_create(c, 2, 1, "Index");
        set_attr(c, 2, 1, DT_INTEGER, db_value_create(DT_INTEGER, 4, 4, 4, 4, le32(0)));
        db_attribute_create(c, 2, 2, "Label");
        set_attr(c, 2, 2, DT_DISPLAYSTRING, db_value_create(DT_DISPLAYSTRING, 20, 20, 4, 4, counted("")));
        const std::uint32_t keys[] = {1};
        db_key_list_store(c, 2, keys);
        db_link t = db_table_create(c, 2, "Table");
        for (std::uint32_t row = 1; row <= 3; ++row) {
            // Column 1 is the key, so rows 1 to 3 have keys 10, 20 and 30. exercise_finds looks up
            // key 20, which is row 2 here.
            db_cell_create(t, 1, row, db_value_create(DT_INTEGER, 4, 4, 4, 4, le32(row * 10)));
            auto s = counted("row" + std::to_string(row));
            db_cell_create(t, 2, row, db_value_create(DT_DISPLAYSTRING, 20, 20, static_cast<std::uint32_t>(s.size()),
                                                      static_cast<std::uint32_t>(s.size()), s));
        }
    }
    // Any finding here would mean that patched inputs start from an already faulty database, so
    // start-up stops.
    if (!db_check().empty()) std::abort();
    db_close();
    g_rich = read_file();
}

// Needs an open database. Each walk asks for the record after the last id and stops unless the id
// grows, so a chain that loops back cannot hold it forever.
void exercise_finds() {
    std::uint32_t max = db_max_component_id();
    for (std::uint32_t c = 0; c <= max; ) {
        auto r = db_component_next(c);
        if (r.empty()) break;
        std::uint32_t id = zel::get_le32(r, COMP_ID).value_or(0);
        if (id <= c) break;  // ids from a damaged record must not send us backwards
        c = id;
        g_mifdb_fuzz_sink += db_component_description(c).size() + db_path_lookup(c, 0, "ovl").size() +
                             db_path_kind(c, DB_ENV_WIN32, "ovl") + db_enum_find(c, "Enum1(1)").page;
        // A second bound besides the growing ids: at most 64 groups are visited per component.
        int groups = 0;
        for (auto g = db_group_next_record(c, 0); !g.empty() && groups < 64; ++groups) {
            std::uint32_t gid = zel::get_le32(g, GRP_ID).value_or(0);
            g_mifdb_fuzz_sink += db_group_class(c, gid).size() + db_group_keys(c, gid).size();
            for (auto a = db_attribute_next_record(c, gid, 0); !a.empty();) {
                std::uint32_t aid = zel::get_le32(a, ATTR_ID).value_or(0);
                std::vector<std::uint8_t> v;
                db_value_load(db_attribute_value_link(c, gid, aid), &v);
                g_mifdb_fuzz_sink += v.size() + db_value_data(db_attribute_value(a, PF_READ), PF_READ).size();
                // The rich table has rows 1 to 3, so row 4 also tries a missing row.
                for (std::uint32_t row = 1; row <= 4; ++row) db_value_load(db_row_value(c, gid, aid, row), &v);
                a = db_attribute_next_record(c, gid, aid);
                if (!a.empty() && zel::get_le32(a, ATTR_ID).value_or(0) <= aid) break;
            }
            auto k = le32(20);
            db_key_value keys[] = {{1, DT_INTEGER, k}};
            g_mifdb_fuzz_sink += db_row_match(c, gid, keys) + db_row_next_number(c, gid, 0);
            g = db_group_next_record(c, gid);
            if (!g.empty() && zel::get_le32(g, GRP_ID).value_or(0) <= gid) break;
        }
    }
}

// Needs a database open for writing. Links pass straight from one call to the next without a test,
// because a damaged file may make any step fail.
void exercise_creates() {
    db_link c = db_component_create("New");
    std::uint32_t id = db_component_id(c);
    // A newly made component has no group 2, table or "Enum1(1)", so the calls below run both with
    // and without their targets.
    for (std::uint32_t target : {1u, id}) {
        db_group_create(target, 3, "Added");
        db_link ga = db_attribute_create(target, 1, 9, "Added");
        db_attribute_fill(ga, ACCESS_READ_WRITE, DT_DISPLAYSTRING, DB_NO_LINK,
                          db_value_create(DT_DISPLAYSTRING, 2004, 2004, 9, 9, counted("long")), DB_NO_LINK);
        db_attribute_create(target, 2, 3, "Added");
        db_group_set_texts(db_group_find(target, 3), db_string_store("X|Y|1"), DB_NO_LINK, DB_NO_LINK);
        db_path_set(db_path_create(target, "more"), DB_PATH_DIRECT, DB_ENV_WIN32, DB_NO_LINK);
        db_enum_add_item(db_enum_find(target, "Enum1(1)"), "three", le32(3));
        db_link t = db_table_find(target, 2);
        db_cell_create(t, 1, 9, db_value_create(DT_INTEGER, 4, 4, 4, 4, le32(90)));
        // In the rich database this cell exists already and its column holds display strings, so
        // the call meets both a duplicate and another type.
        db_cell_create(t, 2, 2, db_value_create(DT_INTEGER, 4, 4, 4, 4, le32(1)));
        db_value_store(db_attribute_value_link(target, 1, 1), counted("bye"));
    }
    db_component_delete(db_component_find(2));
    // Findings are only counted, since a damaged file may well have some; build_rich aborts on
    // them instead.
    g_mifdb_fuzz_sink += db_check().size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/mifdb_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    build_rich();
    if (const char* seed = std::getenv("MIFDB_FUZZ_SEED")) {
        std::ofstream f(seed, std::ios::binary);
        // The zero byte is even, so the seed replays as a whole file.
        f.put('\0');
        f.write(reinterpret_cast<const char*>(g_rich.data()), static_cast<std::streamsize>(g_rich.size()));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        write_file(data + 1, size - 1);
    } else {
        std::vector<std::uint8_t> b = g_rich;
        // One or two bytes left over at the end are ignored.
        for (std::size_t i = 1; i + 3 <= size; i += 3) {
            // Low byte first: 10 01 FF (hex) gives offset 0x0110 = 272 and sets that byte to 255.
            // Offsets past the end are skipped, so the size never changes.
            std::size_t off = data[i] | (data[i + 1] << 8);
            if (off < b.size()) b[off] = data[i + 2];
        }
        write_file(b.data(), b.size());
    }
    if (db_open_read_only(file().c_str()) == DB_OK) {
        db_dump d;
        if (db_dump_read(&d) == DB_OK) g_mifdb_fuzz_sink += db_check_dump(d).size() + d.components.size();
        exercise_finds();
        db_close();
    }
    // Tried even when the read-only open refused the file.
    if (db_open(g_dir.c_str())) {
        exercise_finds();
        exercise_creates();
        db_flush();
        db_close();
    }
    return 0;
}
