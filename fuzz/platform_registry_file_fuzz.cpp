// A registry file of arbitrary bytes, read the way the programs read their
// settings (the service's DMIPATH, Secure and SyncWrites; every key and value
// listed) and then written once. A file the reader takes reads the same through
// every function, and a write keeps every other value as it was; a file the
// reader refuses is refused by every function with "<file>:<line>: ..." for a
// line inside it, and a write leaves it byte for byte.
//
// Input: the whole file. The directory is on /dev/shm when there is one: every
// write syncs, and a sync on a disk would set the pace.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/registry.h"
#include "protocol/codes.h"

namespace {

std::string g_file;

void write_file(std::string_view text) {
    std::ofstream f(g_file, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file() {
    std::ifstream f(g_file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool same(const reg_value& a, const reg_value& b) { return a.name == b.name && a.type == b.type && a.data == b.data; }

// The refusal names the file and a line of it.
void check_refusal(std::string_view text) {
    const std::string& e = os_last_error();
    if (e.rfind(g_file + ":", 0) != 0) std::abort();
    const long line = std::strtol(e.c_str() + g_file.size() + 1, nullptr, 10);
    long lines = 1;
    for (char c : text) lines += c == '\n';
    if (line < 1 || line > lines) std::abort();
}

// Every key and value of `tree` reads back through the lookup functions.
void check_readers(const reg_tree& tree) {
    for (const reg_key& k : tree.keys) {
        if (reg_key_exists(k.path) != OS_OK) std::abort();
        std::vector<reg_value> values;
        if (reg_list_values(k.path, values) != OS_OK || values.size() != k.values.size()) std::abort();
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!same(values[i], k.values[i])) std::abort();
            reg_value one;
            if (reg_get_value(k.path, k.values[i].name, one) != OS_OK || !same(one, k.values[i])) std::abort();
            std::string s;
            std::uint32_t d = 0;
            const bool text = one.type == REG_TYPE_STRING || one.type == REG_TYPE_EXPAND;
            if ((reg_value_string(one, s) == OS_OK) != text) std::abort();
            if ((reg_value_dword(one, d) == OS_OK) != (one.type == REG_TYPE_DWORD && one.data.size() == 4)) std::abort();
        }
        std::vector<std::string> subkeys;
        if (reg_list_subkeys(k.path, subkeys) != OS_OK) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/registry_file_fuzz_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_file = tmpl + "/registry.reg";
    setenv("ZEL_REGISTRY", g_file.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    write_file(text);
    reg_tree tree;
    const int loaded = reg_load(g_file, tree);
    // What the service reads at its start.
    std::string dmipath;
    std::uint32_t secure = 0, sync = 0;
    const int got = reg_get_string(SL_PARAMETERS_KEY, "DMIPATH", dmipath);
    reg_get_dword(SL_PARAMETERS_KEY, "Secure", secure);
    reg_get_dword(SL_PARAMETERS_KEY, "SyncWrites", sync);
    std::vector<std::string> top;
    reg_list_subkeys("HKEY_LOCAL_MACHINE", top);

    if (loaded != OS_OK) {
        if (loaded != OS_E_MALFORMED) std::abort();
        check_refusal(text);
        if (got != OS_E_MALFORMED) std::abort();
        // A writer never replaces a file it cannot read.
        if (reg_set_dword(SL_PARAMETERS_KEY, "SyncWrites", 1) != OS_E_MALFORMED) std::abort();
        if (read_file() != text) std::abort();
        return 0;
    }
    check_readers(tree);

    // One write: the value is there afterwards, everything else as it was.
    const std::uint32_t mark = size * 2654435761u;
    if (reg_set_dword(SL_PARAMETERS_KEY, "SyncWrites", mark) != OS_OK) std::abort();
    reg_tree after;
    if (reg_load(g_file, after) != OS_OK) std::abort();
    std::uint32_t back = 0;
    if (reg_get_dword(SL_PARAMETERS_KEY, "SyncWrites", back) != OS_OK || back != mark) std::abort();
    for (const reg_key& k : tree.keys) {
        for (const reg_value& v : k.values) {
            if (lower(k.path) == lower(SL_PARAMETERS_KEY) && lower(v.name) == "syncwrites") continue;
            reg_value now;
            if (reg_get_value(k.path, v.name, now) != OS_OK || !same(now, v)) std::abort();
        }
    }
    check_readers(after);
    return 0;
}
