// The dmi check command as users run it: output lines, exit status, --install
// and --json.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "mifc/tests/mifc_test_support.h"

using namespace mifc_test;

namespace {

using run_result = tool_result;

// Standard output (and with `errors` standard error too) of one dmi check.
run_result run_dmi(const std::string& args, bool errors = false) { return run_dmi_tool("check " + args, errors); }

// Gives a path, not the contents, since the tool opens the file itself. With ZEL_SOURCE_DIR unset
// the path is relative, so the tests then depend on the working directory being two levels below
// the source root.
std::string example(const char* name) {
    const char* root = std::getenv("ZEL_SOURCE_DIR");
    return std::string(root ? root : "../..") + "/examples/mifs/" + name;
}

// Gives each test its own empty directory, so component numbers start at 1 and no database carries
// over from one test to the next.
class DmiCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array, and its result
        // points into that array; dir_ takes a copy before it goes out of scope.
        char tmpl[] = "/tmp/dmi_check_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the teardown.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string write(const char* name, const std::string& text) {
        const std::string p = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the tool is started. An existing file of that name is truncated.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string dir_;
};

TEST_F(DmiCheck, ExamplesAreInstallableAndSaySo) {
    for (const char* f : {"win32sl.mif", "netcard.mif", "disks.mif", "printer.mif"}) {
        run_result r = run_dmi(example(f));
        EXPECT_EQ(r.status, 0) << f;
        EXPECT_EQ(r.out, example(f) + ": installable\n") << f;
        // With --quiet the exit status alone carries the outcome.
        r = run_dmi(example(f) + " --quiet");
        EXPECT_EQ(r.status, 0) << f;
        EXPECT_EQ(r.out, "") << f;
    }
}

TEST_F(DmiCheck, PrintsEveryMessageInOrderAndFailsOnErrors) {
    // Two faulty attributes in one group: the second message shows that checking goes on after the
    // first error.
    const std::string bad = write("bad.mif", group2(attribute("Type = Counter\nValue = -1") + attribute("Type = Float", 2)));
    run_result r = run_dmi(bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "DMI0119: ERROR (Line 23, Col 9) Illegal value encountered in attribute body.\n"
              "DMI0119: ERROR (Line 28, Col 8) Illegal value encountered in attribute body.\n");
    // Warnings alone do not fail the check.
    const std::string warn = write("warn.mif", component("  Start Group\n    Name = \"G\"\n    Class = \"X|Y|1\"\n    Id = 2\n" +
                                                         attribute("Type = Integer\nValue = 1") + "  End Group\n", false));
    r = run_dmi(warn);
    EXPECT_EQ(r.status, 0);
    // rfind limited to position 0 is a prefix test: the warning has to open the output.
    EXPECT_EQ(r.out.rfind("DMI0105: WARNING", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(warn + ": installable\n"), std::string::npos) << r.out;
}

TEST_F(DmiCheck, InstallCommitsIntoTheDirectory) {
    const std::string mif = example("netcard.mif");
    run_result a = run_dmi(mif + " --install " + dir_);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, "installed: component 1\n");
    // The same directory again: the second run has to find the database the first one left, hence
    // component 2.
    run_result b = run_dmi(mif + " --install " + dir_);
    EXPECT_EQ(b.out, "installed: component 2\n");
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/sldb.dmi"));
    const std::string bad = write("bad.mif", "Start Component\nEnd Component\n");
    run_result c = run_dmi(bad + " --install " + dir_);
    // A refused MIF ends with 1; the damaged database below ends with 2.
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("not installed: result 527\n"), std::string::npos) << c.out;

    // A damaged database is left alone, not replaced by a new one.
    const std::string damaged(1024, 'x');
    // Overwrites the database the installs above created.
    write("sldb.dmi", damaged);
    run_result d = run_dmi(mif + " --install " + dir_);
    EXPECT_EQ(d.status, 2);
    std::ifstream f(dir_ + "/sldb.dmi", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), damaged);
}

TEST_F(DmiCheck, JsonCarriesMessagesAndOutcome) {
    const std::string bad = write("bad.mif", group2(attribute("Type = Counter\nValue = -1")));
    run_result r = run_dmi(bad + " --json");
    EXPECT_EQ(r.status, 1);
    // The closing bracket is part of the match, so this message must be the only one in the array.
    EXPECT_NE(r.out.find("\"messages\":[{\"code\":3503,\"line\":23,\"column\":9,\"text\":\"DMI0119: ERROR (Line 23, Col 9) "
                         "Illegal value encountered in attribute body.\"}]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"installable\":false"), std::string::npos);
    r = run_dmi(example("disks.mif") + " --json --install " + dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"installed\":true,\"result\":0,\"component\":1"), std::string::npos) << r.out;
}

TEST_F(DmiCheck, UnreadableInputIsAUsageError) {
    EXPECT_EQ(run_dmi(dir_ + "/missing.mif").status, 2);
    // The reason is given: what a directory or a missing file is.
    for (const auto& [path, why] : {std::pair<std::string, std::string>{dir_, "is a directory"},
                                    {dir_ + "/missing.mif", "No such file or directory"}}) {
        // Standard error is captured too, and the exact comparison allows no output besides the
        // reason.
        run_result r = run_dmi(path, true);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "dmi check: cannot read " + path + ": " + why + "\n");
    }
    // Here the MIF is readable and the install directory is what does not exist.
    EXPECT_EQ(run_dmi(example("disks.mif") + " --install " + dir_ + "/nope").status, 2);
    EXPECT_EQ(run_dmi("").status, 2);
}

}  // namespace
