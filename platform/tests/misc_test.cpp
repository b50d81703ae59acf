// Event log, dynamic libraries, version query, single-instance lock, console control.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/console.h"
#include "platform/dynlib.h"
#include "platform/eventlog.h"
#include "platform/instance.h"
#include "platform/os_error.h"
#include "platform/osversion.h"
#include "platform/tests/test_util.h"

namespace {

TEST(EventLog, OneLinePerEntryWithSeverity) {
    temp_dir dir;
    std::string path = dir.file("events.log");
    ::setenv("ZEL_EVENTLOG", path.c_str(), 1);
    // Id 0 is left out of the entry, as the expected text below shows, while id 7 appears as
    // "id=7". Several strings are joined with " | ".
    ASSERT_EQ(evlog_report("Kavel", EVLOG_ERROR, 0, {"Kavel error: 5", "SetServiceStatus"}), OS_OK);
    ASSERT_EQ(evlog_report("Kavel", EVLOG_INFORMATION, 7, {"two\nlines"}), OS_OK);
    ::unsetenv("ZEL_EVENTLOG");

    std::ifstream in(path);
    std::string l1, l2, extra;
    ASSERT_TRUE(std::getline(in, l1));
    ASSERT_TRUE(std::getline(in, l2));
    EXPECT_FALSE(std::getline(in, extra));   // the line break inside a string did not split the entry
    std::string pid = "[" + std::to_string(::getpid()) + "]";
    EXPECT_NE(l1.find(" Kavel" + pid + " error: Kavel error: 5 | SetServiceStatus"), std::string::npos) << l1;
    EXPECT_NE(l2.find(" Kavel" + pid + " information id=7: two lines"), std::string::npos) << l2;
}

TEST(DynamicLibrary, OpenLookUpAndClearErrors) {
    dl_library lib;
    ASSERT_EQ(dl_open("libm.so.6", lib), OS_OK) << os_last_error();
    auto cosine = dl_function<double (*)(double)>(lib, "cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    // A failed lookup returns null and leaves the symbol's name in os_last_error, so a caller can
    // report what was missing.
    EXPECT_EQ(dl_symbol(lib, "no_such_symbol_here"), nullptr);
    EXPECT_NE(os_last_error().find("no_such_symbol_here"), std::string::npos) << os_last_error();

    // Moving hands over the open handle and leaves the source closed. A lookup in a closed library
    // gives null.
    dl_library moved = std::move(lib);
    EXPECT_FALSE(lib.is_open());
    EXPECT_TRUE(moved.is_open());
    dl_close(moved);
    EXPECT_EQ(dl_symbol(moved, "cos"), nullptr);

    dl_library missing;
    EXPECT_EQ(dl_open("/nonexistent/libzel_instr.so", missing), OS_E_NOT_FOUND);
    EXPECT_NE(os_last_error().find("/nonexistent/libzel_instr.so"), std::string::npos) << os_last_error();
    EXPECT_FALSE(missing.is_open());
}

TEST(OsVersion, LinuxIsNtUnlessWindows95IsAskedFor) {
    ::unsetenv("ZEL_PLATFORM");
    os_version v;
    ASSERT_EQ(os_get_version(v), OS_OK);
    EXPECT_EQ(v.platform, OS_PLATFORM_NT);
    EXPECT_GE(v.major, 3u);
    EXPECT_TRUE(os_is_nt());
    ::setenv("ZEL_PLATFORM", "95", 1);
    // The variable is read again on this call, since the same process got NT a moment ago.
    ASSERT_EQ(os_get_version(v), OS_OK);
    EXPECT_EQ(v.platform, OS_PLATFORM_WIN95);
    EXPECT_EQ(v.major, 4u);
    EXPECT_FALSE(os_is_nt());
    ::unsetenv("ZEL_PLATFORM");
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstEnds) {
    const std::string name = "Kavel-test-" + std::to_string(::getpid());
    os_instance_lock a, b;
    ASSERT_EQ(os_instance_acquire(name, a), OS_OK);
    // The lock is tried from another process first, then from this one through a second object.
    // Both are refused, so holding the lock gives the owning process no right to take it twice.
    pid_t child = spawn_child([&] {
        os_instance_lock c;
        return os_instance_acquire(name, c) == OS_E_EXISTS ? 0 : 1;
    });
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(os_instance_acquire(name, b), OS_E_EXISTS);
    os_instance_release(a);
    EXPECT_EQ(os_instance_acquire(name, b), OS_OK);
}

TEST(ConsoleControl, HandlerRunsOnItsThreadAndRefusalEndsTheProgram) {
    // The child writes one byte per event into this pipe, which lets the parent check the order of
    // events across the process boundary.
    int up[2];
    ASSERT_EQ(::pipe(up), 0);
    pid_t child = spawn_child([&] {
        ::close(up[0]);
        int rc = con_set_handler([&](std::uint32_t ev) {
            unsigned char b = static_cast<unsigned char>(ev);
            (void)!::write(up[1], &b, 1);
            return ev != CON_CTRL_CLOSE;   // handle Ctrl-C and shutdown, refuse close
        });
        if (rc != OS_OK) return 1;
        // Sent once the handler is installed. The parent waits for it, as a signal sent earlier
        // could end the child by its default action.
        unsigned char r = 'R';
        (void)!::write(up[1], &r, 1);
        // The main thread never returns, so the child can end only through a signal, here the
        // refused close.
        for (;;) ::pause();
    });
    ::close(up[1]);
    auto next = [&] {
        // 0xFF stays in place when nothing arrives within 20 seconds, so a lost event fails the
        // comparison instead of blocking the test.
        unsigned char b = 0xFF;
        pollfd p{up[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) == 1) (void)!::read(up[0], &b, 1);
        return b;
    };
    ASSERT_EQ(next(), 'R');
    ASSERT_EQ(::kill(child, SIGINT), 0);
    EXPECT_EQ(next(), CON_CTRL_C);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(next(), CON_CTRL_SHUTDOWN);
    ASSERT_EQ(::kill(child, SIGHUP), 0);
    EXPECT_EQ(next(), CON_CTRL_CLOSE);
    // Refusing the event ends the child with 128 plus the signal number: SIGHUP is 1, so 129.
    EXPECT_EQ(wait_child(child), 128 + SIGHUP);
    ::close(up[0]);
}

}  // namespace
