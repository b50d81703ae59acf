// A journal of arbitrary bytes beside a sound database, rolled back by the service's
// open: db_open_checked must roll back what is valid of it, then either open a file
// that passes every check or refuse it, never crash, read out of bounds or hang;
// an opened database must take an install-like series of creates and a flush.
//
// Input: the first byte picks the form. Even: the rest is the whole journal. Odd:
// a valid journal header is made (committed length from the next four bytes), and
// the rest is cut into records of a page number (2 bytes) and up to 512 bytes of
// page, each given its right checksum, so that the pages reach the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mifdb/db_check.h"
#include "mifdb/mifdb.h"

std::size_t g_mifdb_journal_sink;

namespace {

std::string g_dir;
std::vector<std::uint8_t> g_good;

std::string file() { return g_dir + "/sldb.dmi"; }
std::string journal() { return file() + "-journal"; }

void write(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The journal's checksum (pf_journal.cpp): FNV-1a from a seed.
std::uint32_t sum(std::uint32_t seed, const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u ^ seed;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

std::vector<std::uint8_t> valid_journal(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t nonce = 77;
    std::vector<std::uint8_t> j(32, 0);
    std::memcpy(j.data(), "ZELJRNL1", 8);
    zel::put_le32(j, 8, PF_PAGE_SIZE);
    zel::put_le32(j, 12, nonce);
    std::uint32_t committed = 0;
    if (size >= 4) committed = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
    zel::put_le32(j, 16, committed % (64u << 20));
    zel::put_le32(j, 24, sum(0, j.data(), 24));
    std::uint8_t seed[4];
    zel::put_le32(zel::bytes_mut(seed, 4), 0, nonce);
    const std::uint32_t s = sum(0, seed, 4);
    for (std::size_t at = 4; at + 2 <= size;) {
        std::vector<std::uint8_t> rec(4 + PF_PAGE_SIZE + 4, 0);
        zel::put_le32(rec, 0, (data[at] | (data[at + 1] << 8)) % 64u);
        at += 2;
        const std::size_t n = std::min<std::size_t>(PF_PAGE_SIZE, size - at);
        std::memcpy(rec.data() + 4, data + at, n);
        at += n;
        zel::put_le32(rec, 4 + PF_PAGE_SIZE, sum(s, rec.data(), 4 + PF_PAGE_SIZE));
        j.insert(j.end(), rec.begin(), rec.end());
    }
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/mifdb_journal_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    if (!db_open(g_dir.c_str())) std::abort();
    for (std::uint32_t c = 1; c <= 3; ++c) {
        db_component_create("Component");
        for (std::uint32_t g = 1; g <= 3; ++g) {
            db_group_create(c, g, "Group");
            db_attribute_create(c, g, 1, "Attribute");
        }
    }
    db_close();
    std::ifstream f(file(), std::ios::binary);
    g_good.assign(std::istreambuf_iterator<char>(f), {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    pf_set_sync(false);  // the syncs change nothing a fuzzer can see, and cost time
    write(file(), g_good);
    if (data[0] & 1) write(journal(), valid_journal(data + 1, size - 1));
    else write(journal(), std::vector<std::uint8_t>(data + 1, data + size));
    std::string problem;
    if (db_open_checked(g_dir.c_str(), &problem) == DB_OK) {
        g_mifdb_journal_sink += db_check().size();
        db_link c = db_component_create("Added");
        db_group_create(db_component_id(c), 1, "Group");
        db_flush();
        db_close();
    }
    g_mifdb_journal_sink += problem.size();
    ::unlink(journal().c_str());
    return 0;
}
