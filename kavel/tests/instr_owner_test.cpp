// The owner check of instrumentation libraries, on files made for it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kavel/instr/sl_instr.h"

namespace fs = std::filesystem;

// Creates small files and directories with chosen modes under a fresh temporary root and compares
// the verdict of library_owner_check with the expected one. The table is checked with the second
// argument true. One refused path is then tried with false, where the answer depends on the
// effective user.
TEST(LibraryOwnerCheck, RefusesWhatOthersCouldHaveChanged) {
    char tmpl[] = "/tmp/instr-owner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    auto make = [&](const std::string& dir, mode_t dir_mode, mode_t file_mode) {
        fs::create_directories(root / dir);
        const fs::path f = root / dir / "lib.so";
        std::ofstream(f) << "x";
        // chmod sets the exact bits, whereas a mode given at creation is cut by the umask: 0666
        // under umask 022 becomes 0644.
        chmod(f.c_str(), file_mode);
        chmod((root / dir).c_str(), dir_mode);
        return f.string();
    };
    // Rows are initialised in order, and cases[2] is picked by position after the loop, so a row
    // inserted before it changes that check.
    struct {
        const char* what;
        std::string path;
        bool allowed;
    } cases[] = {
        {"owned, writable by the owner only", make("good", 0755, 0755), true},
        {"file writable by the group", make("groupfile", 0755, 0775), false},
        {"file writable by anyone", make("otherfile", 0755, 0666), false},
        {"directory writable by anyone", make("otherdir", 0777, 0755), false},
        {"sticky world-writable directory", make("sticky", 01777, 0755), false},
        {"relative path", "good/lib.so", false},
        {"a directory", (root / "good").string(), false},
        {"missing file", (root / "good" / "none.so").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(library_owner_check(c.path.c_str(), true), c.allowed);
    }
    // Without Secure a service that is not root loads what it is given; a root
    // service checks all the same.
    EXPECT_EQ(library_owner_check(cases[2].path.c_str(), false), geteuid() != 0);
    std::error_code ec;
    fs::remove_all(root, ec);
}
