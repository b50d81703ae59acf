// Test fixture: a fresh temporary DMI directory per test, the database closed and
// checked (every invariant) at the end of each test that leaves it open.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mifdb/db_check.h"
#include "mifdb/mifdb.h"
#include "base/sl_string.h"

// Gives each test its own temporary directory and drives the database through open, check, close
// and removal. SetUp only makes the directory; a test or derived fixture calls open_db itself.
// TearDown checks a database that is still open, then closes it before deleting its directory.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mifdb_test_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, and dir_
        // may be set only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (db_handle() && check_at_end_) {
            auto v = db_check();
            EXPECT_TRUE(v.empty()) << "first violation: " << (v.empty() ? "" : v.front());
        }
        db_close();
        std::filesystem::remove_all(dir_);
    }
    std::string file() const { return dir_ + "/sldb.dmi"; }
    void open_db() { ASSERT_TRUE(db_open(dir_.c_str())); }
    void reopen() {
        ASSERT_EQ(db_close(), DB_OK);
        open_db();
    }
    std::vector<std::uint8_t> file_bytes() const {
        std::ifstream f(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    void write_file(const std::vector<std::uint8_t>& b) const {
        std::ofstream f(file(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static std::vector<std::uint8_t> le32(std::uint32_t v) {
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 24)};
    }
    static std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t off) {
        // A read outside the buffer yields 0xDEADBEEF instead of failing, so a caller cannot tell
        // it from the same stored value.
        return zel::get_le32(b, off).value_or(0xDEADBEEF);
    }

    std::string dir_;
    // A test that damages its database on purpose clears this, or TearDown would report that
    // damage as a failure.
    bool check_at_end_ = true;
};
