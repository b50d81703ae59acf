/*
 * Checks how a service claims its runtime directory: making it with set modes, refusing unsuitable
 * ones, clearing dead sockets, and holding thread message queues in its q subdirectory. A claim
 * lives in an os_runtime_claim object, and the directory stays taken while that object holds it.
 * The last case runs the whole path, from the claim through an open queue to posts from child
 * processes.
 */
#include "platform/rundir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/tests/test_util.h"

namespace {

constexpr std::uint32_t MSG_PING = WM_USER + 1;

// Uses lstat so that a link is not followed. A missing name gives 0, which the cases below read as
// "gone".
unsigned mode_of(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A datagram socket bound at `path`; closed at once unless kept.
int bind_at(const std::string& path) {
    // Closing a bound Unix socket leaves its name in the file system, which is how a case fakes a
    // process that died.
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

TEST(RuntimeDir, TheServiceMakesItHoldsItAndASecondClaimNamesTheHolder) {
    temp_dir base;
    const std::string dir = base.file("run");
    os_runtime_claim a;
    ASSERT_EQ(os_runtime_claim_dir(dir, "kavel", OS_NO_GROUP, a), OS_OK) << os_last_error();
    EXPECT_EQ(mode_of(dir), 0750u);
    // 03733 is setgid and sticky, with write and search but no read for group and others: they can
    // add names but not list them.
    EXPECT_EQ(mode_of(dir + "/q"), 03733u);

    // flock conflicts between two opens even in one process, as between two services.
    os_runtime_claim b;
    pid_t holder = 0;
    EXPECT_EQ(os_runtime_claim_dir(dir, "kavel", OS_NO_GROUP, b, &holder), OS_E_EXISTS);
    EXPECT_EQ(holder, ::getpid());
    EXPECT_FALSE(b.held());

    // Assigning an empty claim lets go of the lock, so b can now take the same directory.
    a = {};
    EXPECT_EQ(os_runtime_claim_dir(dir, "kavel", OS_NO_GROUP, b), OS_OK);
}

TEST(RuntimeDir, ADirectoryOthersCouldWriteOrThatIsNoDirectoryIsRefused) {
    temp_dir base;
    const std::string good = base.file("good");
    ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
    // The writable directories are made with mode 0 and then given theirs by chmod, because the
    // umask would strip bits from the mode passed to mkdir.
    struct {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"group-writable", [](const std::string& p) { ::mkdir(p.c_str(), 0); ::chmod(p.c_str(), 0770); }},
        {"world-writable", [](const std::string& p) { ::mkdir(p.c_str(), 0); ::chmod(p.c_str(), 01777); }},
        {"a link", [&](const std::string& p) { (void)!::symlink(good.c_str(), p.c_str()); }},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }},
        {"another user's", [](const std::string& p) {
             ::mkdir(p.c_str(), 0755);
             if (::geteuid() == 0) (void)!::chown(p.c_str(), 65534, 65534);
         }},
    };
    for (auto& c : cases) {
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;   // needs root to give it away
        const std::string p = base.file(c.name);
        c.make(p);
        os_runtime_claim claim;
        EXPECT_EQ(os_runtime_claim_dir(p, "kavel", OS_NO_GROUP, claim), OS_E_ACCESS) << c.name;
        EXPECT_FALSE(claim.held()) << c.name;
    }
}

TEST(RuntimeDir, OnlySocketsNobodyListensOnAreCleared) {
    temp_dir base;
    const std::string dir = base.file("run");
    ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((dir + "/q").c_str(), 0700), 0);
    ::close(bind_at(dir + "/w@kavel@dead service"));   // left by a service that died
    ::close(bind_at(dir + "/q/1.1"));                  // a client that died
    // The descriptor stays open until the end of the case, so this name still has a socket behind
    // it when the directory is claimed.
    const int live = bind_at(dir + "/q/2.2");          // a client that outlived its service
    ASSERT_GE(live, 0);
    std::ofstream(dir + "/q/junk") << "x";
    std::ofstream(dir + "/kavel.status") << "state=4\n";

    os_runtime_claim claim;
    ASSERT_EQ(os_runtime_claim_dir(dir, "kavel", OS_NO_GROUP, claim), OS_OK) << os_last_error();
    EXPECT_EQ(mode_of(dir + "/w@kavel@dead service"), 0u);
    EXPECT_EQ(mode_of(dir + "/q/1.1"), 0u);
    // A plain file inside q is cleared as well, while kavel.status, one level up, is kept.
    EXPECT_EQ(mode_of(dir + "/q/junk"), 0u);
    EXPECT_NE(mode_of(dir + "/q/2.2"), 0u);
    EXPECT_NE(mode_of(dir + "/kavel.status"), 0u);
    ::close(live);
}

TEST(RuntimeDir, AThreadsQueueInTheQueueDirectoryTakesOnlyItsOwnerAndTheService) {
    temp_dir base;
    const std::string dir = base.file("run");
    os_runtime_claim claim;
    ASSERT_EQ(os_runtime_claim_dir(dir, "kavel", OS_NO_GROUP, claim), OS_OK) << os_last_error();
    ::setenv("ZEL_RUNTIME_DIR", dir.c_str(), 1);
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    const std::string path = mq_thread_endpoint_path(::getpid(), os_thread_id());
    // The owner may read and write, the group may only write, and others get nothing.
    EXPECT_EQ(mode_of(path), 0620u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, ::getegid());   // the queue directory's group: the service's

    // Taken before the children start, since getpid inside a child would name the child and not
    // the queue's owner.
    const pid_t me = ::getpid(), tid = os_thread_id();
    pid_t friendly = spawn_child([&] { return mq_post_thread(me, tid, MSG_PING, 1, 0) == OS_OK ? 0 : 1; });
    EXPECT_EQ(wait_child(friendly), 0);
    mq_message m;
    ASSERT_EQ(mq_get(q, m, 20000), 1);
    EXPECT_EQ(m.wparam, 1u);
    if (::geteuid() == 0) {
        pid_t stranger = spawn_child([&] {
            // The group has to change first, because once the user is no longer root setgid would
            // be refused. Exit code 10 tells a failed switch apart from a wrong post result.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
            return mq_post_thread(me, tid, MSG_PING, 2, 0) == OS_E_ACCESS ? 0 : 1;
        });
        EXPECT_EQ(wait_child(stranger), 0);
    }
    mq_close(q);
    EXPECT_EQ(mode_of(path), 0u);   // the name goes with the queue
    ::unsetenv("ZEL_RUNTIME_DIR");
}

}  // namespace
