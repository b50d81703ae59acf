// How the service opens its database: a file that fails any check is refused with
// the first violation and left byte for byte as it is; what a crash left in the
// journal is rolled back; a missing or empty file becomes a new database; a
// damaged file can be moved aside.
#include <sys/stat.h>

#include <functional>
#include <random>

#include "mifdb/tests/db_fixture.h"

namespace {

class OpenChecked : public DbTest {
protected:
    // A database with two components, closed.
    void make_good() {
        open_db();
        for (const char* n : {"First", "Second"}) {
            db_link c = db_component_create(n);
            ASSERT_NE(c, DB_NO_LINK);
            ASSERT_NE(db_group_create(db_component_id(c), 1, "G"), DB_NO_LINK);
        }
        ASSERT_EQ(db_close(), DB_OK);
    }
    int open_checked(std::string* problem) { return db_open_checked(dir_.c_str(), problem); }
};

struct damage {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    int rc;
    const char* message;  // a part of the problem text
};

void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) { zel::put_le32(b, off, v); }

TEST_F(OpenChecked, DamagedFilesAreRefusedNamedAndLeftAsTheyAre) {
    const damage cases[] = {
        {"a changed magic byte", [](auto& b) { b[0] ^= 1; }, DB_DAMAGED, "magic"},
        {"claim table on the header page", [](auto& b) { zel::put_le16(b, PFH_CLAIM_FIRST, 0); }, DB_DAMAGED, "table positions"},
        {"zeros", [](auto& b) { std::fill(b.begin(), b.end(), 0); }, DB_DAMAGED, "magic"},
        {"a text file", [](auto& b) { b.assign(600, 'x'); }, DB_DAMAGED, "magic"},
        {"a random header page",
         [](auto& b) {
             std::mt19937 r(5);
             for (std::size_t i = 2; i < PF_PAGE_SIZE; ++i) b[i] = static_cast<std::uint8_t>(r());
         },
         DB_DAMAGED, ""},
        {"truncated to its header page", [](auto& b) { b.resize(PF_PAGE_SIZE); }, DB_DAMAGED, "beyond the end of the file"},
        {"cut inside the records", [](auto& b) { b.erase(b.end() - 500, b.end()); }, DB_DAMAGED, "beyond the end of the file"},
        {"cursor moved back onto records", [](auto& b) { put32(b, PFH_CURSOR_PAGE, 7), put32(b, PFH_CURSOR_OFFSET, 8); },
         DB_DAMAGED, "slot 1: link (7,0) does not name a component record"},
        {"cursor beyond the file", [](auto& b) { put32(b, PFH_CURSOR_PAGE, 900); }, DB_DAMAGED, "beyond the end of the file"},
        {"last id below the components", [](auto& b) { zel::put_le16(b, PFH_LAST_ID, 1); }, DB_DAMAGED, "last assigned id"},
        {"a component's group link out of the file",
         [](auto& b) { put32(b, 7 * PF_PAGE_SIZE + COMP_GROUPS, 40000); }, DB_DAMAGED, "component 1"},
        {"another engine's version", [](auto& b) { b[PFH_TEXT + 24] = '1'; }, DB_WRONG_VERSION, "another version"},
    };
    make_good();
    const auto good = file_bytes();
    for (const damage& d : cases) {
        auto b = good;
        d.change(b);
        write_file(b);
        std::string problem;
        EXPECT_EQ(open_checked(&problem), d.rc) << d.what;
        EXPECT_EQ(db_handle(), 0) << d.what;
        EXPECT_NE(problem.find(d.message), std::string::npos) << d.what << ": " << problem;
        EXPECT_FALSE(problem.empty()) << d.what;
        EXPECT_EQ(file_bytes(), b) << d.what << ": the file must stay as it was";
    }
    write_file(good);
    std::string problem;
    ASSERT_EQ(open_checked(&problem), DB_OK) << problem;
    EXPECT_TRUE(db_link_valid(db_component_find(2)));
}

TEST_F(OpenChecked, LinksOtherFilesAndOtherUsersFilesAreRefused) {
    make_good();
    const std::string target = dir_ + "/elsewhere.dmi";
    std::filesystem::rename(file(), target);
    std::filesystem::create_symlink(target, file());
    std::string problem;
    EXPECT_EQ(open_checked(&problem), DB_DAMAGED);
    EXPECT_EQ(problem, "it is a symbolic link");
    // The plain open does not follow it either (nor creates a file through it).
    EXPECT_FALSE(db_open(dir_.c_str()));
    EXPECT_TRUE(std::filesystem::is_symlink(file()));

    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_EQ(open_checked(&problem), DB_DAMAGED);
    EXPECT_EQ(problem, "it is not a regular file");
    std::filesystem::remove(file());

    if (geteuid() == 0) {
        std::filesystem::rename(target, file());
        ASSERT_EQ(chown(file().c_str(), 4321, 4321), 0);
        EXPECT_EQ(open_checked(&problem), DB_DAMAGED);
        EXPECT_NE(problem.find("belongs to user 4321"), std::string::npos) << problem;
    }
}

TEST_F(OpenChecked, MissingOrEmptyFilesBecomeNewDatabasesAndAJournalIsRolledBack) {
    std::string problem;
    ASSERT_EQ(open_checked(&problem), DB_OK);
    ASSERT_EQ(db_close(), DB_OK);
    write_file({});
    ASSERT_EQ(open_checked(&problem), DB_OK);
    EXPECT_TRUE(db_check().empty());
    ASSERT_NE(db_component_create("Kept"), DB_NO_LINK);
    ASSERT_EQ(db_flush(), DB_OK);
    const auto committed = file_bytes();

    // Changes written out by the cache but never committed: a crash now (the
    // journal is copied away before the close would empty it).
    for (int i = 0; i < 200; ++i) ASSERT_NE(db_component_create("Lost"), DB_NO_LINK) << i;
    ASSERT_TRUE(pf_journal_active(db_handle()));
    const std::string journal = file() + "-journal";
    std::filesystem::copy_file(journal, journal + ".saved");
    const auto torn = file_bytes();
    ASSERT_EQ(db_close(), DB_OK);
    std::filesystem::rename(journal + ".saved", journal);
    write_file(torn);
    ASSERT_NE(file_bytes(), committed);

    ASSERT_EQ(open_checked(&problem), DB_OK) << problem;
    EXPECT_FALSE(std::filesystem::exists(journal));
    ASSERT_EQ(db_close(), DB_OK);
    EXPECT_EQ(file_bytes(), committed) << "the file is the last commit again";

    // A journal left beside no file (removed by hand): nothing to roll back into.
    ASSERT_EQ(open_checked(&problem), DB_OK);
    for (int i = 0; i < 200; ++i) ASSERT_NE(db_component_create("Lost"), DB_NO_LINK) << i;
    std::filesystem::copy_file(journal, journal + ".saved");
    ASSERT_EQ(db_close(), DB_OK);
    std::filesystem::rename(journal + ".saved", journal);
    std::filesystem::remove(file());
    ASSERT_EQ(open_checked(&problem), DB_OK) << problem;
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(db_last_component_id(), 0u);
}

TEST_F(OpenChecked, ADamagedFileIsMovedAsideAndANewOneMade) {
    make_good();
    auto b = file_bytes();
    b[1] ^= 0x80;
    write_file(b);
    std::string problem, first, second;
    ASSERT_EQ(open_checked(&problem), DB_DAMAGED);
    ASSERT_EQ(db_move_aside(dir_.c_str(), &first), DB_OK);
    EXPECT_NE(first.find("/sldb.dmi.damaged-"), std::string::npos) << first;
    ASSERT_TRUE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Twice in the same second: the first copy is not overwritten.
    write_file(b);
    ASSERT_EQ(db_move_aside(dir_.c_str(), &second), DB_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(db_move_aside(dir_.c_str(), &second), DB_NOT_FOUND);
    std::ifstream f(first, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {}), b);
    ASSERT_EQ(open_checked(&problem), DB_OK) << problem;
    EXPECT_EQ(db_last_component_id(), 0u);
}

}  // namespace
