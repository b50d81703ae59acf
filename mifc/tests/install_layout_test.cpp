// The bytes an install writes are part of the file format: the in-memory index of
// the database (memos, chain ends, value copies) and the compiler's commit order
// may make an install faster, never different. Each case installs MIF text into a
// fresh database and compares a digest of the whole file (creation time cleared)
// with the one the plain chain-walking commit produced.
#include <fstream>
#include <sstream>

#include "mifc/tests/mifc_test_support.h"
#include "mifdb/db_check.h"

using namespace mifc_test;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string example(const std::string& name) {
    const char* root = std::getenv("ZEL_SOURCE_DIR");
    return read_file(std::string(root ? root : "../..") + "/examples/mifs/" + name);
}

// True when b[at..] holds a DMI date, "yyyymmddHHMMSS.uuuuuu+ooo".
bool is_date(const std::string& b, std::size_t at) {
    static const char shape[] = "dddddddddddddd.dddddd+ddd";
    if (at + 25 > b.size()) return false;
    for (std::size_t i = 0; i < 25; ++i) {
        const char c = b[at + i];
        const bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : shape[i] == '+' ? (c == '+' || c == '-') : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

// FNV-1a over the file with the creation time and the install dates zeroed.
std::uint64_t file_digest(const std::string& path) {
    std::string b = read_file(path);
    for (std::uint32_t i = 0; i < 4 && PFH_CREATED + i < b.size(); ++i) b[PFH_CREATED + i] = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (is_date(b, i)) std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(i), 25, '\0');
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A component with plain groups, a keyed table whose key values arrive out of
// order and an unkeyed table of one row, large enough for the chains to span many pages.
std::string generated(int groups, int rows) {
    std::string m = "Start Component\n  Name = \"Layout\"\n";
    for (int g = 1; g <= groups; ++g) {
        m += "  Start Group\n    Name = \"G" + std::to_string(g) + "\"\n    Class = \"" +
             (g == 1 ? std::string("DMTF|ComponentID|001") : "ZEL|L" + std::to_string(g) + "|1") + "\"\n    Id = " +
             std::to_string(g) + "\n";
        for (int a = 6; a >= 1; --a)  // declared from the highest ID down
            m += "    Start Attribute\n      Name = \"A" + std::to_string(a) + "\"\n      Id = " + std::to_string(a) +
                 "\n      Type = " + (a % 2 ? "Integer\n      Value = " + std::to_string(g * 10 + a)
                                            : "String(16)\n      Value = \"v" + std::to_string(a) + "\"") +
                 "\n    End Attribute\n";
        m += "  End Group\n";
    }
    m += "  Start Group\n    Name = \"Row\"\n    Class = \"ZEL|Row|1\"\n    Key = 2,1\n"
         "    Start Attribute\n      Name = \"K1\"\n      Id = 1\n      Type = Integer\n      Value = 0\n    End Attribute\n"
         "    Start Attribute\n      Name = \"K2\"\n      Id = 2\n      Type = String(12)\n      Value = \"\"\n    End Attribute\n"
         "    Start Attribute\n      Name = \"Size\"\n      Id = 3\n      Type = Counter64\n      Value = 7\n    End Attribute\n"
         "  End Group\n  Start Table\n    Name = \"Rows\"\n    Class = \"ZEL|Row|1\"\n    Id = 90\n";
    for (int r = 1; r <= rows; ++r) {
        int k = (r * 7919) % 9973;  // distinct (9973 is prime), in no order
        m += "    { " + std::to_string(k) + ", \"r" + std::to_string(k % 97) + "\", " +
             std::to_string(r * 4096ull) + " }\n";
    }
    m += "  End Table\n  Start Table\n    Name = \"Plain\"\n    Class = \"ZEL|L2|1\"\n    Id = 91\n";
    for (int r = 1; r <= 1; ++r) m += "    { " + std::to_string(r) + ", \"p\", 5, \"q\", 1, \"s\" }\n";
    m += "  End Table\nEnd Component\n";
    return m;
}

TEST(Layout, InstallWritesTheSameBytesAsTheChainWalkingCommit) {
    struct layout_case {
        std::string name;
        std::string text;
        std::uint64_t digest;
    };
    const layout_case cases[] = {
        {"win32sl.mif", example("win32sl.mif"), 8634040935336400947ull},
        {"netcard.mif", example("netcard.mif"), 1229525705043999290ull},
        {"disks.mif", example("disks.mif"), 11168713249974309307ull},
        {"printer.mif", example("printer.mif"), 4615023530710211294ull},
        {"generated", generated(40, 600), 12229894351806647358ull},
    };
    for (const layout_case& c : cases) {
        scratch_db db;
        install_result r = install(c.text);
        ASSERT_EQ(r.rc, MIF_INSTALLED) << c.name << (r.messages.empty() ? "" : ": " + r.messages[0].text);
        EXPECT_EQ(db_check(), std::vector<std::string>{}) << c.name;
        db_flush();
        EXPECT_EQ(file_digest(db.file()), c.digest) << c.name;
    }
}

}  // namespace
