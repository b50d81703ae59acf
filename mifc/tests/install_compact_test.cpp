// Compaction: the file rewritten with the live records only. What clients see stays
// (every component's whole dump, ids, claims), the space deleted components held in
// the middle comes back, a full file is compacted by the install that needs room,
// and a crash or a failed write at any point leaves the old file or the new one.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "mifc/tests/mifc_test_support.h"
#include "mifdb/db_check.h"
#include "mifdb/db_compact.h"
#include "mifdb/db_lock.h"

using namespace mifc_test;

namespace {

std::string example_text(const char* name) {
    const char* root = std::getenv("ZEL_SOURCE_DIR");
    std::ifstream f(std::string(root ? root : "../..") + "/examples/mifs/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string blob_mif(const std::string& name, std::uint32_t size) {
    return "Start Component\n  Name = \"" + name + "\"\n" + component_id_group() +
           "  Start Group\n    Name = \"Blob\"\n    Class = \"ZEL|Blob|1\"\n    Id = 2\n"
           "    Start Attribute\n      Name = \"Data\"\n      Id = 1\n      Type = DisplayString(" +
           std::to_string(size) + ")\n      Value = \"x\"\n    End Attribute\n  End Group\nEnd Component\n";
}

std::uint32_t installed(const std::string& mif) {
    install_result r = install(mif);
    EXPECT_EQ(r.rc, MIF_INSTALLED) << (r.messages.empty() ? "" : r.messages[0].text);
    return r.id;
}

// Everything `dmi db --json` shows of the components (the header, with its cursor
// and length, is left out: that is what compaction changes).
std::string components_seen(const std::string& dir) {
    tool_result r = run_dmi_tool("db " + dir + " --json");
    EXPECT_EQ(r.status, 0) << r.out;
    const auto from = r.out.find("\"components\":");
    return from == std::string::npos ? "(no components: " + r.out + ")" : r.out.substr(from);
}

std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void put_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Installs the examples and a table, deletes two of them from the middle, sets a
// value and claims a component: a file with holes and every kind of record.
struct holed {
    std::uint32_t table = 0, kept_claim = 0;
    void make() {
        for (const char* f : {"win32sl.mif", "netcard.mif", "disks.mif", "printer.mif", "software.mif"})
            installed(example_text(f));
        table = installed(table_mif("Entries", 300));
        installed(table_mif("Later", 20));
        ASSERT_EQ(db_component_delete(db_component_find(2)), DB_OK);
        ASSERT_EQ(db_component_delete(db_component_find(3)), DB_OK);
        const std::uint8_t label[] = {5, 0, 0, 0, 'l', 'a', 'b', 'e', 'l'};
        ASSERT_EQ(db_value_store(db_row_value(table, 2, 2, 7), label), DB_OK);
        kept_claim = 4;
        ASSERT_EQ(db_set_claim(kept_claim, 0x1234), DB_OK);
        ASSERT_EQ(db_flush(), DB_OK);
    }
};

TEST(Compact, KeepsWhatClientsSeeAndGivesTheMiddleBack) {
    scratch_db db;
    holed h;
    ASSERT_NO_FATAL_FAILURE(h.make());
    const std::string before = components_seen(db.dir());
    const std::uint64_t size_before = file_size(db.file());

    db_compact_stats st;
    std::string problem;
    ASSERT_EQ(db_compact(&st, &problem), DB_OK) << problem;
    EXPECT_TRUE(st.rewritten);
    EXPECT_EQ(st.components, 5u);
    EXPECT_EQ(st.bytes_before, size_before);
    EXPECT_EQ(st.bytes_after, file_size(db.file()));
    EXPECT_LT(st.bytes_after, size_before);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(db_compact_temp_path(db.file())));
    std::uint32_t claim = 0;
    EXPECT_EQ(db_get_claim(h.kept_claim, &claim), DB_OK);
    EXPECT_EQ(claim, 0x1234u) << "a client's claim survives the reopen";
    EXPECT_EQ(components_seen(db.dir()), before);

    // Nothing of the deleted components is kept, nothing live is lost: the file is as
    // long as one in which only the survivors were ever installed.
    {
        scratch_db fresh;
        for (const char* f : {"win32sl.mif", "printer.mif", "software.mif"}) installed(example_text(f));
        installed(table_mif("Entries", 300));
        installed(table_mif("Later", 20));
        ASSERT_EQ(db_flush(), DB_OK);
        EXPECT_EQ(file_size(fresh.file()), st.bytes_after);
        db_close();
    }
    ASSERT_TRUE(db_open(db.dir().c_str()));
    // Usable as before, and compact now.
    EXPECT_EQ(install(table_mif("After", 5)).rc, MIF_INSTALLED);
    ASSERT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(db_compact(&st, &problem), DB_OK);
    EXPECT_FALSE(st.rewritten);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
}

// The case: a huge value fills the file, it is deleted while a later
// component lives, and the next install of the same size succeeds (the compiler's
// commit compacts once when the allocator finds the file full).
TEST(Compact, AFullFileIsCompactedByTheInstallThatNeedsRoom) {
    scratch_db db;
    const std::string huge = blob_mif("Huge", 30u << 20);
    const std::uint32_t a = installed(blob_mif("Small A", 64));
    const std::uint32_t b = installed(huge);
    const std::uint32_t c = installed(blob_mif("Small C", 64));
    ASSERT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(install(huge).rc, MIF_COMMIT_FAILED) << "nothing to gain: the file is full of live records";
    const std::uint64_t compactions = db_compactions();
    ASSERT_EQ(db_component_delete(db_component_find(b)), DB_OK);
    ASSERT_EQ(db_flush(), DB_OK);

    install_result again = install(huge);
    ASSERT_EQ(again.rc, MIF_INSTALLED) << (again.messages.empty() ? "" : again.messages[0].text);
    EXPECT_EQ(db_compactions(), compactions + 1);
    ASSERT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
    for (std::uint32_t id : {a, c, again.id}) EXPECT_TRUE(db_link_valid(db_component_find(id))) << id;
}

// A failed write of the new file, and a left-over of a compaction cut off before its
// rename, leave the old file byte for byte and in use.
TEST(Compact, AFailedWriteOrALeftOverKeepsTheOldFile) {
    scratch_db db;
    holed h;
    ASSERT_NO_FATAL_FAILURE(h.make());
    const std::vector<std::uint8_t> old = bytes_of(db.file());
    db_compact_stats st;
    std::string problem;
    pf_inject_write_fault(0, ENOSPC);
    const int rc = db_compact(&st, &problem);
    pf_inject_write_fault(-1, 0);
    EXPECT_EQ(rc, DB_FAULT);
    EXPECT_NE(problem.find("No space left on device"), std::string::npos) << problem;
    EXPECT_FALSE(std::filesystem::exists(db_compact_temp_path(db.file())));
    EXPECT_EQ(bytes_of(db.file()), old);
    EXPECT_EQ(db_check(), std::vector<std::string>{});
    EXPECT_EQ(install(table_mif("Still", 3)).rc, MIF_INSTALLED);
    db_close();

    put_bytes(db.file(), old);
    put_bytes(db_compact_temp_path(db.file()), std::vector<std::uint8_t>(old.begin(), old.begin() + 4096));
    ASSERT_TRUE(db_open(db.dir().c_str()));
    EXPECT_FALSE(std::filesystem::exists(db_compact_temp_path(db.file())));
    EXPECT_EQ(bytes_of(db.file()), old);
}

// A child compacting is killed at random moments; the file opened as the service
// opens it is always sound and shows the same components.
TEST(Compact, AKillAtAnyMomentLeavesTheOldFileOrTheNew) {
    scratch_db db;
    holed h;
    ASSERT_NO_FATAL_FAILURE(h.make());
    db_close();
    const std::vector<std::uint8_t> old = bytes_of(db.file());
    const std::string seen = components_seen(db.dir());
    std::mt19937 rng(12345);
    int old_files = 0, new_files = 0;
    // Round 0 runs to the end and measures; the others are killed somewhere in that time.
    std::chrono::microseconds whole{0};
    for (int round = 0; round < 16; ++round) {
        put_bytes(db.file(), old);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            db_compact_stats st;
            std::string problem;
            _exit(db_open(db.dir().c_str()) && db_compact(&st, &problem) == DB_OK ? 0 : 1);
        }
        if (round > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % (whole.count() + 1)));
            kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (round == 0) whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        std::string problem;
        ASSERT_EQ(db_open_checked(db.dir().c_str(), &problem), DB_OK) << "round " << round << ": " << problem;
        EXPECT_FALSE(std::filesystem::exists(db_compact_temp_path(db.file())));
        (file_size(db.file()) == old.size() ? old_files : new_files)++;
        db_close();
        EXPECT_EQ(components_seen(db.dir()), seen) << "round " << round;
    }
    EXPECT_EQ(old_files + new_files, 16);
    RecordProperty("old_files", old_files);
    RecordProperty("new_files", new_files);
}

// dmi db --compact: refused while the file's lock is held (a running service); an
// interrupted commit waiting in the journal is named by dump and check, and rolled
// back before compacting.
TEST(Compact, TheToolRefusesUnderTheServiceAndRollsBackFirst) {
    scratch_db db;
    holed h;
    ASSERT_NO_FATAL_FAILURE(h.make());
    const std::string seen = components_seen(db.dir());
    // An install cut off half-way (a disk that filled up) leaves its journal.
    pf_inject_write_fault(3, ENOSPC);
    install(table_mif("Cut off", 800));
    db_flush();
    db_close();
    pf_inject_write_fault(-1, 0);
    ASSERT_GT(file_size(db.file() + "-journal"), 0u);

    tool_result dump = run_dmi_tool("db " + db.dir() + " --check", true);
    EXPECT_NE(dump.out.find("waits to be rolled back"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("Starting Kavel"), std::string::npos) << dump.out;
    {
        db_file_lock lock;
        ASSERT_EQ(db_lock_take(db.dir().c_str(), DB_LOCK_EXCLUSIVE, lock), DB_LOCK_TAKEN);
        tool_result busy = run_dmi_tool("db " + db.dir() + " --compact", true);
        EXPECT_EQ(busy.status, 1);
        EXPECT_NE(busy.out.find("stop the service"), std::string::npos) << busy.out;
        EXPECT_GT(file_size(db.file() + "-journal"), 0u) << "nothing was touched";
    }
    tool_result done = run_dmi_tool("db " + db.dir() + " --compact", true);
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_NE(done.out.find("rolled back an interrupted commit"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("compacted from "), std::string::npos) << done.out;
    EXPECT_FALSE(std::filesystem::exists(db.file() + "-journal"));
    EXPECT_EQ(components_seen(db.dir()), seen);
    tool_result check = run_dmi_tool("db " + db.dir() + " --check", true);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("waits"), std::string::npos) << check.out;
    tool_result twice = run_dmi_tool("db " + db.dir() + " --compact");
    EXPECT_NE(twice.out.find("already compact"), std::string::npos) << twice.out;
    EXPECT_EQ(run_dmi_tool("db " + db.dir() + " --compact --check").status, 2);
}

}  // namespace
