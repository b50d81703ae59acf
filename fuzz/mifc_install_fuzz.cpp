// mif_install on arbitrary input, against a scratch database in a temporary
// directory. Beyond "no crash, no hang, no leak" it checks what an install
// promises: the token arena is empty afterwards, and an install that does not
// return 0 leaves the allocation cursor and the component counter untouched.
// One input in five also makes one database operation of the commit fail, so
// the undo path is exercised with real partial writes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mifc/mif_commit.h"
#include "mifc/mif_lex.h"
#include "mifc/mifc.h"
#include "mifdb/mifdb.h"

namespace {

std::string g_dir;
int g_installs = 0;

void fresh_database() {
    db_close();
    std::filesystem::remove(g_dir + "/" + DB_FILE_NAME);
    if (!db_open(g_dir.c_str())) std::abort();
    g_installs = 0;
}

// Only the directory: at exit the database library's own statics may be gone.
void cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/mifc_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::atexit(cleanup);
    fresh_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Keep the scratch file small and the IDs inside the slot table.
    if (g_installs >= 200) fresh_database();

    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    mif_commit_fail_at(size % 5 == 0 ? static_cast<int>(1 + h % 80) : 0);

    db_link cursor_before;
    std::uint16_t last_before = 0;
    pf_get_cursor(db_handle(), &cursor_before);
    pf_get_last_id(db_handle(), &last_before);

    std::uint32_t id = 0;
    const int rc = mif_install_memory(data, size, nullptr, &id);
    mif_commit_fail_at(0);

    if (mif_lex_arena_bytes() != 0) std::abort();
    if (rc != MIF_INSTALLED && rc != MIF_COMPILE_FAILED && rc != MIF_COMMIT_FAILED) std::abort();
    if (rc != MIF_INSTALLED) {
        db_link cursor_after;
        std::uint16_t last_after = 0;
        pf_get_cursor(db_handle(), &cursor_after);
        pf_get_last_id(db_handle(), &last_after);
        if (!(cursor_after == cursor_before) || last_after != last_before || id != 0) std::abort();
    } else {
        if (id == 0 || db_component_find(id).null()) std::abort();
        ++g_installs;
    }
    return 0;
}
