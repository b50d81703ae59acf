// The dmi db command on databases made here: exit codes and what it names.
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "mifdb/tests/db_fixture.h"

namespace {

// Runs the dmi tool as a separate process and judges it by exit status and printed text. The
// fixture builds a database with one component and a one-row table, and flushes it so that the
// other process can read it from disk. A status of -1 means that the tool was not found, could not
// be started or did not exit normally.
struct DmiRun {
    int status = -1;
    std::string out;
};

DmiRun dmi(const std::string& args) {
    // The tool sits in bin/ beside this test's tests/ folder when ZEL_BIN_DIR is not set.
    const char* bin = std::getenv("ZEL_BIN_DIR");
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string exe = bin ? std::string(bin) + "/dmi" : (self.parent_path().parent_path() / "bin" / "dmi").string();
    DmiRun r;
    if (!std::filesystem::exists(exe)) return r;
    // The command goes through a shell, so args is split and interpreted there; 2>&1 puts error
    // messages into the same captured text.
    std::FILE* p = popen((exe + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class DmiDbTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Skipping here, before open_db, leaves no database for TearDown to check, and the test
        // body does not run.
        if (dmi("--help").status != 0) GTEST_SKIP() << "the dmi tool is not built";
        open_db();
        ASSERT_NE(db_component_create("Disk \"A\""), DB_NO_LINK);
        ASSERT_NE(db_group_create(1, 2, "Table"), DB_NO_LINK);
        ASSERT_NE(db_attribute_create(1, 2, 1, "Index"), DB_NO_LINK);
        const std::uint32_t keys[] = {1};
        ASSERT_NE(db_key_list_store(1, 2, keys), DB_NO_LINK);
        table_ = db_table_create(1, 2, "Table");
        std::uint8_t v[4] = {5, 0, 0, 0};
        ASSERT_NE(db_cell_create(table_, 1, 1, db_value_create(0, 4, 4, 4, 4, v)), DB_NO_LINK);
        ASSERT_EQ(db_flush(), DB_OK);
    }
    db_link table_;
};

TEST_F(DmiDbTest, CheckPassesThenNamesAViolation) {
    DmiRun ok = dmi("db " + dir_ + " --check");
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("ok, 1 components"), std::string::npos) << ok.out;

    // The table holds one row, so a stored count of 7 contradicts its chain. The flush that
    // follows puts the change on disk before the tool looks.
    zel::put_le32(db_named_at(table_, DB_TABLE, DB_TABLE_SIZE, PF_WRITE), TBL_ROW_COUNT, 7);
    ASSERT_EQ(db_flush(), DB_OK);
    DmiRun bad = dmi("db " + dir_ + " --check");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("row count 7 but 1 rows"), std::string::npos) << bad.out;
    check_at_end_ = false;
}

TEST_F(DmiDbTest, PrintsTextAndJsonAndRefusesWhatIsNoDatabase) {
    DmiRun text = dmi("db " + dir_);
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("component 1 \"Disk \\\"A\\\"\""), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("row 1: 1="), std::string::npos) << text.out;
    DmiRun json = dmi("db " + dir_ + " --json");
    EXPECT_EQ(json.status, 0);
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the JSON object.
    EXPECT_EQ(json.out.rfind("{\"file\":", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"name\":\"Disk \\\"A\\\"\""), std::string::npos) << json.out;
    EXPECT_EQ(dmi("db " + dir_ + "/nowhere").status, 2);
    EXPECT_EQ(dmi("db").status, 2);
    std::filesystem::create_directories(dir_ + "/x");
    std::ofstream(dir_ + "/x/sldb.dmi") << "not a database";
    // A file that exists but is no database gives status 1, while the missing directory and the
    // missing argument above give 2.
    EXPECT_EQ(dmi("db " + dir_ + "/x").status, 1);
}

}  // namespace
