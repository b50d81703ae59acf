// In-process checks of the pieces of Kavel that do not need a running service.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/block.h"
#include "servicelayer/sl_dispatch.h"
#include "servicelayer/sl_frame.h"
#include "servicelayer/sl_lock.h"
#include "servicelayer/sl_register.h"

namespace {

TEST(KavelNames, PatternsMatchFileNamesLikeTheDirectorySearch) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Case is ignored and the pattern must cover the whole name. "*" may stand for nothing, as in
    // ".mif", and must reach past the first ".mif" in "a.mif.mif".
    const Case cases[] = {
        {"win32sl.mif", "win32sl.mif", true},  {"win32sl.mif", "WIN32SL.MIF", true},
        {"win32sl.mif", "win32sl.mif~", false}, {"*.mif", "disks.mif", true},
        {"*.mif", "Disks.MIF", true},          {"*.mif", "disks.mif.bak", false},
        {"*.mif", ".mif", true},               {"*.mif", "mif", false},
        {"*.mif", "a.mif.mif", true},          {"d?sks.mif", "disks.mif", true},
    };
    for (const Case& c : cases) EXPECT_EQ(sl_name_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// Only the last path component of the program name is kept, so a relative or bare name gives the
// same result.
TEST(KavelNames, TheServicePathIsTheProgramNameInsideTheDmiDirectory) {
    EXPECT_EQ(build_service_path("/usr/sbin/Kavel", "/var/lib/zel/dmi"), "/var/lib/zel/dmi/Kavel");
    EXPECT_EQ(build_service_path("Kavel", "/dmi"), "/dmi/Kavel");
    EXPECT_EQ(build_service_path("./build/bin/Kavel", "/dmi"), "/dmi/Kavel");
}

TEST(KavelLock, EveryHoldCanBeDroppedAtOnce) {
    EXPECT_EQ(sl_lock_holds(), 0);
    sl_lock();
    sl_lock();
    {
        sl_lock_guard g;
        EXPECT_EQ(sl_lock_holds(), 3);
    }
    // The guard has already dropped its own hold, so two of the three remain to be released and
    // reported.
    EXPECT_EQ(sl_unlock_all(), 2);
    EXPECT_EQ(sl_lock_holds(), 0);
    sl_unlock();  // without a hold: ignored
    EXPECT_EQ(sl_lock_holds(), 0);
}

// Before the command loop runs the worker has no queue: commands are refused
// with 516, and a registration whose completion cannot be queued is undone.
TEST(KavelDispatch, CommandsBeforeTheWorkerRunsAreRefused) {
    ASSERT_TRUE(sl_version_strings_create());
    std::vector<std::uint8_t> block(72, 0), confirm(1024, 0);
    zel::put_le32(block, CB_LEVEL_CHECK, SL_LEVEL_CHECK_B);
    zel::put_le32(block, CB_COMMAND, CMD_REGISTER_MGMT);
    // 64 header bytes plus two fields: the response routine at 64 and the indication routine at
    // 68, left 0 here.
    zel::put_le32(block, CB_LENGTH, 72);
    zel::put_le32(block, CB_CONFIRM_LENGTH, 1024);
    zel::put_le32(block, 64, 0x51);
    // The command works on these vectors themselves, which is why the status can be read back from
    // block below.
    sl_cmd cmd{nullptr, block, confirm};
    EXPECT_EQ(dispatch_command(cmd, 1234), static_cast<std::uint32_t>(SL_OUT_OF_MEMORY));
    EXPECT_EQ(zel::get_le32(block, CB_STATUS), std::optional<std::uint32_t>(SL_OUT_OF_MEMORY));
    // Neither the registration nor a pending entry may stay behind after the refusal.
    EXPECT_EQ(sl_mgmt_count(), 0);
    EXPECT_EQ(sl_pending_count(), 0);
    sl_version_strings_release();
}

}  // namespace
