#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/event.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "platform/tests/test_util.h"

namespace {

// Windows and named events live in the runtime directory: this process's own.
const bool g_private_runtime = use_private_runtime_dir();

TEST(Section, ViewsStayInsideTheObject) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = 3 * page + 100;
    unique_fd fd;
    ASSERT_EQ(sec_create(size, fd), OS_OK);
    std::size_t got = 0;
    ASSERT_EQ(sec_size(fd.get(), got), OS_OK);
    EXPECT_EQ(got, size);

    struct range { std::size_t off, len; int rc; std::size_t view; };
    const range cases[] = {
        {0, 0, OS_OK, size},                  // whole object
        {page + 5, 0, OS_OK, size - page - 5},   // unaligned offset, to the end
        {size - 1, 1, OS_OK, 1},
        {size, 0, OS_E_INVALID, 0},           // nothing left
        {size - 1, 2, OS_E_INVALID, 0},       // one byte past the end
        {size + 1, 0, OS_E_INVALID, 0},
        {1, SIZE_MAX, OS_E_INVALID, 0},       // length that would wrap
    };
    for (const auto& c : cases) {
        sec_view v;
        EXPECT_EQ(sec_map(fd.get(), c.off, c.len, SEC_READ | SEC_WRITE, v), c.rc) << c.off << "+" << c.len;
        EXPECT_EQ(v.size(), c.view);
    }

    // Two views of one object see the same bytes at the right offsets.
    sec_view whole, part;
    ASSERT_EQ(sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, whole), OS_OK);
    ASSERT_EQ(sec_map(fd.get(), page + 5, 10, SEC_READ, part), OS_OK);
    std::memcpy(whole.data() + page + 5, "abc", 3);
    EXPECT_EQ(std::memcmp(part.data(), "abc", 3), 0);
    EXPECT_EQ(whole.data()[size - 1], 0);   // zero-filled

    sec_view moved = std::move(whole);
    EXPECT_FALSE(whole.valid());
    EXPECT_TRUE(moved.valid());
    EXPECT_EQ(sec_map(fd.get(), 0, 0, 0, part), OS_E_INVALID);
}

TEST(Section, SizeIsSealedAndUnsealedObjectsCanBeRefused) {
    unique_fd fd;
    ASSERT_EQ(sec_create(8192, fd), OS_OK);
    EXPECT_TRUE(sec_size_is_fixed(fd.get()));
    EXPECT_NE(::ftruncate(fd.get(), 10), 0);   // nobody can cut it short under a view
    EXPECT_NE(::ftruncate(fd.get(), 1 << 20), 0);

    unique_fd loose(::memfd_create("loose", MFD_CLOEXEC));
    ASSERT_TRUE(loose.valid());
    ASSERT_EQ(::ftruncate(loose.get(), 4096), 0);
    sec_view v;
    EXPECT_EQ(sec_map(loose.get(), 0, 0, SEC_READ | SEC_FIXED_SIZE, v), OS_E_ACCESS);
    EXPECT_EQ(sec_map(loose.get(), 0, 0, SEC_READ, v), OS_OK);
    EXPECT_EQ(sec_create(0, fd), OS_E_INVALID);
}

TEST(Event, ManualAndAutomaticReset) {
    ev_event manual, autom;
    ASSERT_EQ(ev_create(true, false, manual), OS_OK);
    ASSERT_EQ(ev_create(false, true, autom), OS_OK);

    EXPECT_EQ(ev_wait(manual, 0), OS_E_TIMEOUT);
    ASSERT_EQ(ev_set(manual.fd.get()), OS_OK);
    ASSERT_EQ(ev_set(manual.fd.get()), OS_OK);
    EXPECT_EQ(ev_wait(manual, 0), OS_OK);
    EXPECT_EQ(ev_wait(manual, 0), OS_OK);   // stays set
    ASSERT_EQ(ev_reset(manual.fd.get()), OS_OK);
    EXPECT_EQ(ev_wait(manual, 0), OS_E_TIMEOUT);   // one reset undoes any number of sets

    EXPECT_EQ(ev_wait(autom, 0), OS_OK);           // initially set
    EXPECT_EQ(ev_wait(autom, 0), OS_E_TIMEOUT);    // the wait reset it
    ASSERT_EQ(ev_set(autom.fd.get()), OS_OK);
    ASSERT_EQ(ev_set(autom.fd.get()), OS_OK);
    EXPECT_EQ(ev_wait(autom, 0), OS_OK);
    EXPECT_EQ(ev_wait(autom, 0), OS_E_TIMEOUT);    // two sets release one wait
}

TEST(Event, OneAutomaticSetReleasesExactlyOneWaiter) {
    ev_event ev;
    ASSERT_EQ(ev_create(false, false, ev), OS_OK);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (ev_wait(ev, 1500) == OS_OK) ++released;
        });
    ASSERT_EQ(ev_set(ev.fd.get()), OS_OK);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 1);
}

TEST(Event, OnlyEventDescriptorsAreSet) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_EQ(ev_set(p[1]), OS_E_INVALID);   // a client handing over a pipe cannot block the setter
    EXPECT_EQ(ev_reset(p[0]), OS_E_INVALID);
    EXPECT_EQ(ev_set(-1), OS_E_INVALID);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(NamedEvent, SetFromAnotherProcessWaitAndReset) {
    const std::string name = "ZEL-DMI-SL-DI-" + std::to_string(::getpid());
    ev_named ev;
    ASSERT_EQ(ev_named_create(name, ev), OS_OK);
    ev_named second;
    EXPECT_EQ(ev_named_create(name, second), OS_E_EXISTS);
    EXPECT_EQ(ev_named_wait(ev, 0), OS_E_TIMEOUT);

    pid_t child = spawn_child([&] {
        for (int i = 0; i < 50; ++i)   // more sets than the queue holds: still fine
            if (ev_named_set(name) != OS_OK) return 1;
        return 0;
    });
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(ev_named_wait(ev, 20000), OS_OK);
    EXPECT_EQ(ev_named_wait(ev, 0), OS_OK);        // manual reset: stays set
    ASSERT_EQ(ev_named_reset(ev), OS_OK);
    EXPECT_EQ(ev_named_wait(ev, 0), OS_E_TIMEOUT);

    ev.sock.reset();
    EXPECT_EQ(ev_named_set(name), OS_E_NOT_FOUND);
}

}  // namespace
