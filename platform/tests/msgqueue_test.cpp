/*
 * Exercises message queues that belong to a thread, inside one process and across forked children:
 * posts to threads and to named windows, passed descriptors, timers, watched descriptors and the
 * hand-over of a window. A typical test opens a queue on its own thread, has a child or a second
 * thread post to it, and checks what mq_get delivers. mq_get returns 1 for a message, 0 for a quit
 * and an error code otherwise, OS_E_TIMEOUT when nothing came in time. Children cannot use the
 * test macros usefully, so they return a different number for each failed step and the parent
 * expects 0 from wait_child.
 */
#include "platform/msgqueue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/event.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "platform/tests/test_util.h"

namespace {

// Windows and named events live in the runtime directory: this process's own.
const bool g_private_runtime = use_private_runtime_dir();

constexpr int LONG_WAIT = 20000;   // ms; only reached when something is broken
constexpr std::uint32_t MSG_PING = WM_USER + 1;

// The pid keeps the titles of test processes running at the same time apart.
std::string unique_title(const char* what) { return std::string(what) + " " + std::to_string(::getpid()); }

// Child side of the section round trip: posts a section holding "ping" and an
// event, claiming `claimed_pid` in lParam; waits for the event and checks
// that the parent wrote "pong" into the section.
int ping_child(pid_t parent, pid_t parent_tid, pid_t claimed_pid) {
    unique_fd sec;
    ev_event ev;
    // The exit codes 10 to 15 tell the parent which step failed.
    if (sec_create(4096, sec) != OS_OK || ev_create(false, false, ev) != OS_OK) return 10;
    {
        sec_view v;
        if (sec_map(sec.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) return 11;
        std::memcpy(v.data(), "ping", 4);
    }
    // The order is part of the exchange: the parent takes index 0 as the section and index 1 as
    // the event.
    int fds[2] = {sec.get(), ev.fd.get()};
    if (mq_post_thread(parent, parent_tid, MSG_PING, 0, static_cast<std::uint64_t>(claimed_pid), fds) != OS_OK) return 12;
    if (ev_wait(ev, LONG_WAIT) != OS_OK) return 13;
    // Mapped only after the event has fired, because the parent writes "pong" before it sets the
    // event.
    sec_view v;
    if (sec_map(sec.get(), 0, 0, SEC_READ, v) != OS_OK) return 14;
    return std::memcmp(v.data(), "pong", 4) == 0 ? 0 : 15;
}

TEST(MessageQueue, CrossProcessSectionAndEventRoundTrip) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    const pid_t me = ::getpid(), tid = os_thread_id();
    // The first child claims its own pid, the second claims the parent's.
    struct run { bool honest; };
    for (run r : {run{true}, run{false}}) {
        // The lambda runs after the fork, so ::getpid() in it is the child's pid, while `me` was
        // read before and is the parent's.
        pid_t child = spawn_child([&] { return ping_child(me, tid, r.honest ? ::getpid() : me); });
        ASSERT_GT(child, 0);
        mq_message m;
        ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1) << os_last_error();
        EXPECT_EQ(m.message, MSG_PING);
        // The sender's pid is the child's in both runs, even when lParam claims the parent's. A
        // receiver must therefore identify the sender by sender_pid and not by what the message
        // says.
        EXPECT_EQ(m.sender_pid, child);
        EXPECT_EQ(m.sender_uid, ::getuid());
        EXPECT_FALSE(m.from_own_process);
        EXPECT_EQ(m.lparam == static_cast<std::uint64_t>(m.sender_pid), r.honest);
        ASSERT_EQ(m.fds.size(), 2u);

        // Taking a descriptor moves it out of the message without shifting the others: the event
        // is still at index 1 below.
        unique_fd sec = m.take_fd(0);
        sec_view v;
        ASSERT_EQ(sec_map(sec.get(), 0, 0, SEC_READ | SEC_WRITE | SEC_FIXED_SIZE, v), OS_OK) << os_last_error();
        ASSERT_EQ(v.size(), 4096u);
        EXPECT_EQ(std::memcmp(v.data(), "ping", 4), 0);
        // This must come before ev_set, as the child compares the bytes as soon as it wakes.
        std::memcpy(v.data(), "pong", 4);
        ASSERT_EQ(ev_set(m.fds[1].get()), OS_OK);
        EXPECT_EQ(wait_child(child), 0);
    }
}

TEST(MessageQueue, PostsThatCannotBeDeliveredFailAtOnce) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    // A child that has ended and been reaped supplies a pid that no longer has a queue behind it.
    pid_t gone = spawn_child([] { return 0; });
    ASSERT_EQ(wait_child(gone), 0);

    EXPECT_EQ(mq_post_thread(gone, gone, MSG_PING, 0, 0), OS_E_NOT_FOUND);
    EXPECT_EQ(mq_post_thread(::getpid(), os_thread_id() + 100000, MSG_PING, 0, 0), OS_E_NOT_FOUND);
    EXPECT_EQ(mq_post_window("NoSuchClass", unique_title("nobody"), MSG_PING, 0, 0), OS_E_NOT_FOUND);
    EXPECT_EQ(mq_find_window("NoSuchClass", unique_title("nobody")), OS_E_NOT_FOUND);

    // Too much data or too many descriptors is refused before anything is sent.
    std::vector<std::uint8_t> big(MQ_MAX_DATA + 1);
    // Descriptor 0 is repeated just to exceed the count by one; the post is refused before any of
    // them is passed.
    std::vector<int> many(MQ_MAX_FDS + 1, 0);
    int w = 0;
    ASSERT_EQ(mq_create_window(q, "Big", unique_title("big"), w), OS_OK);
    EXPECT_EQ(mq_post_thread(::getpid(), os_thread_id(), MSG_PING, 0, 0, {}, big), OS_E_TOO_BIG);
    EXPECT_EQ(mq_post_window("Big", unique_title("big"), MSG_PING, 0, 0, {}, big), OS_E_TOO_BIG);
    EXPECT_EQ(mq_post_window("Big", unique_title("big"), MSG_PING, 0, 0, many), OS_E_TOO_BIG);
    // One byte less is exactly MQ_MAX_DATA, the largest size that is accepted.
    big.pop_back();
    EXPECT_EQ(mq_post_window("Big", unique_title("big"), MSG_PING, 0, 0, {}, big), OS_OK);
    mq_message m;
    // The first message to come out has to be the one of the largest size, which shows that the
    // refused posts queued nothing.
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.data.size(), MQ_MAX_DATA);
}

TEST(MessageQueue, FullQueueIsReportedAndNothingIsLost) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    int w = 0;
    ASSERT_EQ(mq_create_window(q, "Full", unique_title("full"), w), OS_OK);
    // `sent` grows only after a successful post, so it ends as the number of queued messages. The
    // limit of 100000 in the loop stops it if the queue never fills, and the check for OS_E_FULL
    // then fails.
    int sent = 0, rc = OS_OK;
    while (sent < 100000 && (rc = mq_post_window("Full", unique_title("full"), MSG_PING, sent, 0)) == OS_OK) ++sent;
    EXPECT_EQ(rc, OS_E_FULL);
    mq_message m;
    int got = 0;
    // A timeout of 0 drains what is already queued. The sender numbered its posts from 0, so
    // comparing wparam with `got` finds a lost, doubled or reordered message.
    while (mq_get(q, m, 0) == 1) {
        EXPECT_EQ(m.wparam, static_cast<std::uint64_t>(got));
        EXPECT_EQ(m.window, w);
        ++got;
    }
    EXPECT_EQ(got, sent);
}

// A sender that may wait sleeps on a full queue until the reader makes room,
// and gives up with OS_E_FULL once its bound has passed.
TEST(MessageQueue, PostsThatMayWaitGetRoomOrFailAfterTheirBound) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    int w = 0, unread = 0;
    const std::string wait_title = unique_title("wait"), unread_title = unique_title("unread");
    ASSERT_EQ(mq_create_window(q, "Wait", wait_title, w), OS_OK);
    ASSERT_EQ(mq_create_window(q, "Unread", unread_title, unread), OS_OK);
    // Through this pipe the child says that the queue is full, so the parent does not make room
    // too early.
    int filled[2];
    ASSERT_EQ(::pipe(filled), 0);
    constexpr int TOTAL = 40;
    pid_t child = spawn_child([&] {
        ::close(filled[0]);
        int sent = 0;
        while (mq_post_window("Wait", wait_title, MSG_PING, sent, 0) == OS_OK) ++sent;
        // The fill must take between 1 and 39 messages, otherwise no post out of the 40 would be
        // left for the waiting call.
        if (sent == 0 || sent >= TOTAL) return 10;
        if (::write(filled[1], "f", 1) != 1) return 11;
        for (; sent < TOTAL; ++sent)
            if (mq_post_window_wait(LONG_WAIT, "Wait", wait_title, MSG_PING, sent, 0) != OS_OK) return 12;
        // Nobody reads the other window: the wait ends with "full".
        while (mq_post_window("Unread", unread_title, MSG_PING, 0, 0) == OS_OK) {
        }
        const auto begin = std::chrono::steady_clock::now();
        if (mq_post_window_wait(300, "Unread", unread_title, MSG_PING, 0, 0) != OS_E_FULL) return 13;
        // The bound is 300 ms; accepting 250 leaves some slack in the measurement while still
        // catching a call that gave up at once.
        if (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(250)) return 14;
        return os_last_error().find("stayed full for 300 ms") == std::string::npos ? 15 : 0;
    });
    ASSERT_GT(child, 0);
    ::close(filled[1]);
    char c;
    ASSERT_EQ(::read(filled[0], &c, 1), 1);   // the queue is full now
    ::close(filled[0]);
    // Numbers 0 to 39 must arrive in order, whether they were posted directly or after a wait.
    // Stopping at TOTAL leaves the second window's messages unread, which the child's last check
    // depends on.
    for (int got = 0; got < TOTAL; ++got) {
        mq_message m;
        ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
        ASSERT_EQ(m.window, w);
        EXPECT_EQ(m.wparam, static_cast<std::uint64_t>(got));
    }
    EXPECT_EQ(wait_child(child), 0);
}

// A connected sender never waits; its socket tells when the reader has made
// room, and a reader that went away makes its next post fail.
TEST(MessageQueue, AConnectedSenderIsWritableOnceTheReaderMadeRoom) {
    std::atomic<pid_t> reader_tid{0};
    // Drives the reader: at 0 it holds still while the queue is filled, at 1 it takes one message,
    // at 2 it leaves and its queue closes. wait(n) blocks while the value is still n.
    std::atomic<int> step{0};
    std::atomic<int> got{0};
    std::thread reader([&] {
        mq_queue q;
        if (mq_open(q) != OS_OK) return;
        // Stored after mq_open succeeded, so a nonzero id tells the main thread that there is a
        // queue to connect to.
        reader_tid = os_thread_id();
        step.wait(0);
        mq_message m;
        if (mq_get(q, m, LONG_WAIT) == 1) got = 1;
        step.wait(1);   // the queue closes at 2
    });
    while (reader_tid.load() == 0) std::this_thread::yield();

    mq_sender to;
    ASSERT_EQ(mq_sender_open(::getpid(), reader_tid.load(), to), OS_OK) << os_last_error();
    int sent = 0, rc;
    while ((rc = mq_sender_post(to, MSG_PING, sent, 0)) == OS_OK) ++sent;
    EXPECT_EQ(rc, OS_E_FULL);
    EXPECT_GT(sent, 0);
    // With the reader's queue full the socket is not writable. The same poll with a long wait
    // returns once the reader has taken a message.
    pollfd p{to.sock.get(), POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    step = 1;
    step.notify_all();
    ASSERT_EQ(::poll(&p, 1, LONG_WAIT), 1);
    EXPECT_TRUE(p.revents & POLLOUT);
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(mq_sender_post(to, MSG_PING, sent, 0), OS_OK);
    step = 2;
    step.notify_all();
    reader.join();
    // The join guarantees that the reader's queue is gone, so the sender opened earlier now fails
    // although its own socket is still open.
    EXPECT_EQ(mq_sender_post(to, MSG_PING, 0, 0), OS_E_NOT_FOUND);

    mq_sender nobody;
    EXPECT_EQ(mq_sender_open(::getpid(), os_thread_id() + 100000, nobody), OS_E_NOT_FOUND);
}

TEST(MessageQueue, UnclaimedDescriptorsAreClosed) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    int w = 0;
    ASSERT_EQ(mq_create_window(q, "Fds", unique_title("fds"), w), OS_OK);
    {
        // The first post opens the process's sending socket; count after it.
        mq_message warm;
        ASSERT_EQ(mq_post_window("Fds", unique_title("fds"), MSG_PING, 0, 0), OS_OK);
        ASSERT_EQ(mq_get(q, warm, LONG_WAIT), 1);
    }
    const int base = open_fd_count();
    {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // Both pipe ends are listed twice. The receiver gets a descriptor of its own for each
        // entry, even where two refer to the same pipe end.
        int fds[4] = {p[0], p[1], p[0], p[1]};
        ASSERT_EQ(mq_post_window("Fds", unique_title("fds"), MSG_PING, 0, 0, fds), OS_OK);
        ASSERT_EQ(mq_post_window("Fds", unique_title("fds"), MSG_PING, 1, 0, fds), OS_OK);
        ::close(p[0]);
        ::close(p[1]);
        mq_message a, b;
        ASSERT_EQ(mq_get(q, a, LONG_WAIT), 1);
        ASSERT_EQ(mq_get(q, b, LONG_WAIT), 1);
        EXPECT_EQ(a.fds.size(), 4u);
        // Two messages with four descriptors each make 8; the sender's own two were closed above.
        EXPECT_EQ(open_fd_count(), base + 8);
        // A taken descriptor belongs to the caller. Taking the same index again, or one past the
        // end such as 9, gives an invalid descriptor rather than an error.
        unique_fd kept = b.take_fd(2);
        EXPECT_TRUE(kept.valid());
        EXPECT_FALSE(b.take_fd(2).valid());
        EXPECT_FALSE(b.take_fd(9).valid());
    }
    // The messages and `kept` went out of scope with the block, and the seven descriptors nobody
    // took were closed along with the one that was taken.
    EXPECT_EQ(open_fd_count(), base);
}

// Sends a raw datagram with two descriptors to this thread's endpoint.
void send_raw(std::span<const std::uint8_t> bytes, int nfds) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = mq_thread_endpoint_name(::getpid(), os_thread_id());
    // The name starts at the second byte: a leading zero byte puts a Linux socket address in the
    // abstract namespace. Such names are not zero-terminated, so the length must count exactly the
    // bytes used.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(2 * sizeof(int))] = {};
    // The sending socket itself serves as both descriptors, as the receiver only counts and closes
    // them.
    int fds[2] = {s, s};
    msghdr mh{};
    mh.msg_name = &a;
    mh.msg_namelen = alen;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // With nfds 0 no control data is attached at all, which the case "count says two, none came"
    // needs.
    if (nfds) {
        mh.msg_control = cbuf;
        mh.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // cmsg_len leaves out the padding at the end, while msg_controllen above includes it.
        c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
    }
    ASSERT_GE(::sendmsg(s, &mh, 0), 0) << std::strerror(errno);
    ::close(s);
}

// Builds a header of 36 bytes (five 4-byte and two 8-byte fields) followed by `extra` zero bytes.
// The claimed `nfds` and `len` are not tied to what is really sent, so a test can make them
// disagree.
std::vector<std::uint8_t> header(std::uint32_t magic, std::uint32_t nfds, std::uint32_t len, std::size_t extra) {
    std::vector<std::uint8_t> b(36 + extra);
    zel::ByteWriter w(b);
    w.le32(magic).le32(MSG_PING).le64(0).le64(0).le32(1).le32(nfds).le32(len);
    return b;
}

TEST(MessageQueue, MalformedDatagramsAreDroppedWithTheirDescriptors) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    const int base = open_fd_count();
    const std::uint32_t MAGIC = 0x31514D5Au;
    // `nfds` is the number of descriptors really attached; the number claimed is inside `bytes`.
    struct bad { const char* what; std::vector<std::uint8_t> bytes; int nfds; };
    const bad cases[] = {
        {"short", {1, 2, 3}, 2},
        {"wrong magic", header(0x12345678u, 2, 0, 0), 2},
        {"count says one descriptor, two came", header(MAGIC, 1, 0, 0), 2},
        {"count says two, none came", header(MAGIC, 2, 0, 0), 0},
        {"length past the datagram", header(MAGIC, 2, 10, 4), 2},
        {"bytes after the data", header(MAGIC, 2, 0, 4), 2},
    };
    // The last two cases show both ways a length can be wrong: 10 claimed with 4 bytes present,
    // and 0 claimed with 4 present. The length has to match the datagram exactly.
    for (const auto& c : cases) {
        std::uint64_t dropped = mq_dropped_count();
        send_raw(c.bytes, c.nfds);
        mq_message m;
        // mq_get takes the bad datagram off the socket, counts it and closes its descriptors, then
        // reports a timeout as if nothing had come. The caller sees no error, just the higher
        // count.
        EXPECT_EQ(mq_get(q, m, 0), OS_E_TIMEOUT) << c.what;
        EXPECT_EQ(mq_dropped_count(), dropped + 1) << c.what;
        EXPECT_EQ(open_fd_count(), base) << c.what;
    }
    // A well-formed raw datagram gets through, so the cases above fail for their fault.
    send_raw(header(MAGIC, 2, 0, 0), 2);
    mq_message m;
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.fds.size(), 2u);
    EXPECT_TRUE(m.from_own_process);
}

TEST(MessageQueue, QuitEndsTheLoopOnlyFromThisProcess) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    const pid_t me = ::getpid(), tid = os_thread_id();

    pid_t child = spawn_child([&] {
        // The post succeeds for the child; its quit is discarded on the reading side. The ping
        // after it proves that the reader got past it.
        if (mq_post_thread(me, tid, WM_QUIT, 9, 0) != OS_OK) return 1;
        return mq_post_thread(me, tid, MSG_PING, 1, 0) == OS_OK ? 0 : 2;
    });
    mq_message m;
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);   // the foreign WM_QUIT was dropped
    EXPECT_EQ(m.message, MSG_PING);
    EXPECT_EQ(wait_child(child), 0);

    pid_t poster_tid = 0;
    std::thread t([&] {
        poster_tid = os_thread_id();
        mq_post_thread(me, tid, MSG_PING, 2, 0);
        mq_post_thread(me, tid, WM_QUIT, 3, 0);
    });
    // Joining first means both posts are queued before the reads, and poster_tid can be read
    // without a race.
    t.join();
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.wparam, 2u);
    EXPECT_TRUE(m.from_own_process);
    EXPECT_EQ(m.sender_tid, poster_tid);
    // A quit makes mq_get return 0 but still fills the message, so the exit code is available in
    // wparam.
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 0);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wparam, 3u);

    // Needs no thread id: it goes to the calling thread's queue, with the code 4 in wparam.
    ASSERT_EQ(mq_post_quit(4), OS_OK);
    EXPECT_EQ(mq_get(q, m, LONG_WAIT), 0);
    EXPECT_EQ(m.wparam, 4u);
}

TEST(MessageQueue, InProcessPostsWakeAWaitingReader) {
    // Without windows the reader waits on its socket alone; with one it waits
    // through epoll. Posts from another thread must wake it either way.
    for (bool with_window : {false, true}) {
        mq_queue q;
        ASSERT_EQ(mq_open(q), OS_OK);
        int w = 0;
        if (with_window) {
            ASSERT_EQ(mq_create_window(q, "Wake", unique_title("wake"), w), OS_OK);
        }
        const pid_t me = ::getpid(), tid = os_thread_id();
        std::thread t([&] {
            ::usleep(50000);   // let the reader block first (not needed for correctness)
            for (int i = 0; i < 3; ++i) mq_post_thread(me, tid, MSG_PING, i, 0);
        });
        mq_message m;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1) << with_window;
            EXPECT_EQ(m.wparam, static_cast<std::uint64_t>(i));
        }
        t.join();
        // After the join no further post can come, so a timeout here means that three posts gave
        // exactly three messages.
        EXPECT_EQ(mq_get(q, m, 0), OS_E_TIMEOUT);
    }
}

// The ids an in-process or timer message carries are read once per process:
// a child that takes on other ids after a fork must see its own, not the ones
// its parent had read before.
TEST(MessageQueue, OwnMessagesCarryTheIdsOfTheProcessAfterAFork) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    // The parent handles a message of its own before the fork so that its ids have already been
    // read. Otherwise the child would have no old values to inherit and the test would prove
    // nothing.
    ASSERT_EQ(mq_post_thread(::getpid(), os_thread_id(), MSG_PING, 0, 0), OS_OK);
    mq_message m;
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.sender_uid, ::getuid());
    EXPECT_EQ(m.sender_gid, ::getgid());
    pid_t child = spawn_child([] {
        // The group is changed first, because after giving up user id 0 the process may no longer
        // change its group ids.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
        mq_queue cq;
        if (mq_open(cq) != OS_OK || mq_set_timer(cq, 1, 1) != OS_OK) return 11;
        if (mq_post_thread(::getpid(), os_thread_id(), MSG_PING, 0, 0) != OS_OK) return 12;
        // The posted message is expected ahead of the timer, although the timer was set first.
        // Both kinds must carry the new ids.
        for (std::uint32_t want : {MSG_PING, WM_TIMER}) {
            mq_message cm;
            if (mq_get(cq, cm, LONG_WAIT) != 1 || cm.message != want) return 13;
            if (cm.sender_pid != ::getpid() || cm.sender_uid != 65534 || cm.sender_gid != 65534) return 14;
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child), 0);
}

TEST(MessageQueue, ForwardingKeepsTheRealSenderAndDescriptors) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    const pid_t me = ::getpid(), tid = os_thread_id();

    // The serving thread opens its queue, then tells the main thread its id.
    std::atomic<pid_t> server_tid{0};
    mq_message served;
    // A value that mq_get is not expected to return; it remains if the thread leaves before
    // reading.
    int served_rc = -100;
    std::thread server([&] {
        mq_queue sq;
        if (mq_open(sq) != OS_OK) return;
        server_tid = os_thread_id();
        served_rc = mq_get(sq, served, LONG_WAIT);
    });
    while (server_tid.load() == 0) ::usleep(1000);

    pid_t child = spawn_child([&] {
        int p[2];
        if (::pipe(p) != 0) return 1;
        // The span covers just the first pipe end, hence the single descriptor checked below.
        return mq_post_thread(me, tid, MSG_PING, 7, 8, std::span<const int>(p, 1)) == OS_OK ? 0 : 2;
    });
    mq_message m;
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    // On success the descriptors move on to the other queue and the message here is left without
    // any. On failure, tried at the end, the caller keeps them.
    ASSERT_EQ(mq_forward_thread(server_tid, m), OS_OK);
    EXPECT_TRUE(m.fds.empty());
    server.join();
    ASSERT_EQ(served_rc, 1);
    // The forwarded message names the child and not this process, so the serving thread can judge
    // the original sender.
    EXPECT_EQ(served.sender_pid, child);
    EXPECT_FALSE(served.from_own_process);
    EXPECT_EQ(served.wparam, 7u);
    ASSERT_EQ(served.fds.size(), 1u);
    EXPECT_TRUE(served.fds[0].valid());
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(mq_forward_thread(server_tid, served), OS_E_NOT_FOUND);   // its queue is gone
    EXPECT_EQ(served.fds.size(), 1u);                                    // and the message is intact
}

TEST(MessageQueue, AHandedWindowKeepsEveryMessageInOrder) {
    // The new reader may be blocked on its thread socket alone or, with a
    // timer, in epoll when the window arrives; it must start reading it either way.
    for (bool reader_in_epoll : {false, true}) {
        const std::string title = unique_title(reader_in_epoll ? "hand epoll" : "hand plain");
        mq_queue q;
        ASSERT_EQ(mq_open(q), OS_OK);
        int w = 0;
        ASSERT_EQ(mq_create_window(q, "Hand", title, w), OS_OK);
        EXPECT_EQ(mq_hand_window(q, w + 1, os_thread_id()), OS_E_NOT_FOUND);   // no such window
        EXPECT_EQ(mq_hand_window(q, w, ::getpid() + 1000000), OS_E_NOT_FOUND); // no such queue: it stays ours
        ASSERT_EQ(mq_post_window("Hand", title, MSG_PING, 0, 0), OS_OK);         // waits in the socket

        std::atomic<pid_t> reader_tid{0};
        std::vector<mq_message> got;
        std::thread reader([&] {
            mq_queue rq;
            if (mq_open(rq) != OS_OK) return;
            // A timer of one hour does not fire during the test; it is there to make the reader
            // wait in epoll.
            if (reader_in_epoll) mq_set_timer(rq, 1, 3600000);
            reader_tid = os_thread_id();
            mq_message m;
            while (got.size() < 3 && mq_get(rq, m, LONG_WAIT) == 1)
                if (m.message == MSG_PING) got.push_back(std::move(m));
        });
        while (reader_tid.load() == 0) ::usleep(1000);
        ::usleep(20000);   // let the reader block first (not needed for correctness)
        // Receives the window's number in the new queue. Later messages carry this number, so the
        // old `w` must not be used to recognise them.
        int given = 0;
        ASSERT_EQ(mq_hand_window(q, w, reader_tid.load(), &given), OS_OK);
        EXPECT_EQ(mq_destroy_window(q, w), OS_E_NOT_FOUND);   // no longer this queue's
        EXPECT_EQ(mq_find_window("Hand", title), OS_OK);      // the name never went away

        pid_t child = spawn_child([&] { return mq_post_window("Hand", title, MSG_PING, 1, 0) == OS_OK ? 0 : 1; });
        // Waiting for the child before posting again fixes the order: 0 was queued before the
        // hand-over, 1 comes from the child, 2 from this thread.
        EXPECT_EQ(wait_child(child), 0);
        ASSERT_EQ(mq_post_window("Hand", title, MSG_PING, 2, 0), OS_OK);
        reader.join();
        ASSERT_EQ(got.size(), 3u) << reader_in_epoll;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].wparam, i);
            EXPECT_EQ(got[i].window, given);
        }
        EXPECT_EQ(got[1].sender_pid, child);
        EXPECT_FALSE(got[1].from_own_process);
        EXPECT_TRUE(got[2].from_own_process);
        mq_message m;
        EXPECT_EQ(mq_get(q, m, 0), OS_E_TIMEOUT);   // nothing was left behind here
    }
}

TEST(MessageQueue, OneQueuePerThreadAndClosedQueuesTakeNoPosts) {
    mq_queue q, second;
    ASSERT_EQ(mq_open(q), OS_OK);
    EXPECT_EQ(mq_open(second), OS_E_EXISTS);
    // Left unread on purpose: the queue opened under the same name further down must start empty.
    ASSERT_EQ(mq_post_thread(::getpid(), os_thread_id(), MSG_PING, 0, 0), OS_OK);
    mq_close(q);
    EXPECT_EQ(mq_post_thread(::getpid(), os_thread_id(), MSG_PING, 0, 0), OS_E_NOT_FOUND);
    mq_message m;
    // Reading a closed queue gives its own error, distinct from the timeout of an open but empty
    // one.
    EXPECT_EQ(mq_get(q, m, 0), OS_E_CLOSED);
    ASSERT_EQ(mq_open(second), OS_OK);   // the name is free again
    EXPECT_EQ(mq_get(second, m, 0), OS_E_TIMEOUT);
}

TEST(MessageQueue, WindowsAreFoundByClassAndTitle) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    const std::string title = unique_title("DMI Service Layer 01.03.02");
    int w = 0;
    ASSERT_EQ(mq_create_window(q, "Kavel", title, w), OS_OK);
    EXPECT_EQ(mq_find_window("KAVEL", title), OS_OK);        // classes ignore case
    EXPECT_EQ(mq_find_window("Kavel", title + "x"), OS_E_NOT_FOUND);

    pid_t child = spawn_child([&] {
        mq_queue cq;
        int cw = 0;
        // The child opens its own queue, yet the window name is shared between processes, so
        // creating it again fails. The different spelling "kavel" does not get round this, as
        // creation ignores case too.
        if (mq_open(cq) != OS_OK) return 1;
        if (mq_create_window(cq, "kavel", title, cw) != OS_E_EXISTS) return 2;   // a second instance
        return mq_post_window("Kavel", title, MSG_PING, 5, 6) == OS_OK ? 0 : 3;
    });
    mq_message m;
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.window, w);
    EXPECT_EQ(m.sender_pid, child);
    EXPECT_EQ(m.lparam, 6u);
    EXPECT_EQ(wait_child(child), 0);

    ASSERT_EQ(mq_destroy_window(q, w), OS_OK);
    EXPECT_EQ(mq_find_window("Kavel", title), OS_E_NOT_FOUND);
    std::string name;
    // A title too long for an endpoint name is refused rather than cut, since two long titles
    // could otherwise end up as the same name.
    EXPECT_EQ(mq_window_endpoint_name("C", std::string(200, 'x'), name), OS_E_INVALID);
    EXPECT_EQ(mq_window_endpoint_name("a/b", "c/d", name), OS_OK);
    EXPECT_EQ(name, std::string(std::getenv("ZEL_RUNTIME_DIR")) + "/w@a%2Fb@c%2Fd");   // '/' cannot fake another class
}

TEST(MessageQueue, TimersAndWatchesArriveThroughTheSameWait) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    // The first number is the timer's id, which comes back in wparam; the second is the period of
    // 10 ms.
    ASSERT_EQ(mq_set_timer(q, 7, 10), OS_OK);
    mq_message m;
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wparam, 7u);
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);   // periodic
    EXPECT_EQ(m.message, WM_TIMER);
    ASSERT_EQ(mq_kill_timer(q, 7), OS_OK);
    EXPECT_EQ(mq_kill_timer(q, 7), OS_E_NOT_FOUND);
    // Five periods pass without a message, so an expiry from before the kill is not delivered
    // late.
    EXPECT_EQ(mq_get(q, m, 50), OS_E_TIMEOUT);

    ev_event ev;
    ASSERT_EQ(ev_create(true, false, ev), OS_OK);
    ASSERT_EQ(mq_watch_fd(q, ev.fd.get(), WM_USER + 9), OS_OK);
    ASSERT_EQ(ev_set(ev.fd.get()), OS_OK);
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.message, WM_USER + 9);
    EXPECT_EQ(m.wparam, static_cast<std::uint64_t>(ev.fd.get()));
    EXPECT_EQ(mq_get(q, m, 50), OS_E_TIMEOUT);   // spent until re-armed
    // The event is still set, so re-arming the watch delivers a second message without another
    // ev_set. A handler must therefore reset or drain its descriptor before it re-arms, or it will
    // be called again at once.
    ASSERT_EQ(mq_watch_fd(q, ev.fd.get(), WM_USER + 9), OS_OK);
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    EXPECT_EQ(m.message, WM_USER + 9);
    EXPECT_EQ(mq_unwatch_fd(q, ev.fd.get()), OS_OK);
}

TEST(MessageQueue, PidfdOfTheSenderShowsItsEnd) {
    mq_queue q;
    ASSERT_EQ(mq_open(q), OS_OK);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t me = ::getpid(), tid = os_thread_id();
    pid_t child = spawn_child([&] {
        ::close(go[1]);
        if (mq_post_thread(me, tid, MSG_PING, 0, 0) != OS_OK) return 1;
        char c;
        // Blocks until the parent closes its write end; the child closed its own copy first, as
        // the read would otherwise never see the end. End of file returns 0, which counts as
        // success.
        return ::read(go[0], &c, 1) >= 0 ? 0 : 2;   // ends when the parent lets it
    });
    ::close(go[0]);
    mq_message m;
    ASSERT_EQ(mq_get(q, m, LONG_WAIT), 1);
    unique_fd pidfd;
    ASSERT_EQ(mq_open_sender_pidfd(m, pidfd), OS_OK) << os_last_error();
    pollfd p{pidfd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);   // still alive
    ::close(go[1]);
    // A pidfd becomes readable when its process ends, even before the process is reaped.
    EXPECT_EQ(::poll(&p, 1, LONG_WAIT), 1);
    EXPECT_EQ(wait_child(child), 0);
    // Once wait_child has reaped the child, its pid no longer names a process, so a pidfd must be
    // opened while the sender is still there.
    EXPECT_EQ(mq_open_sender_pidfd(m, pidfd), OS_E_NOT_FOUND);
}

}  // namespace
