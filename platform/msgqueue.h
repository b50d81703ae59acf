// Thread message queues, windows as named endpoints, thread timers.
//
// A thread that receives messages opens its queue (mq_open). The queue takes
//   - posts from threads of its own process (an in-process list),
//   - posts from other processes through an AF_UNIX datagram socket, bound at
//     <runtime dir>/q/<pid>.<tid> when a service has made that directory (see
//     platform/rundir.h: only the owner, the service and root may send there),
//     else in the abstract namespace under "zel/q/<pid>/<tid>",
//   - messages sent to the windows the thread owns (one more socket per window,
//     <runtime dir>/w@<class>@<title>; the runtime directory's mode decides who
//     reaches it),
//   - WM_TIMER messages of its timers (one timerfd per timer),
//   - the one-shot readiness messages of descriptors it watches,
// and mq_get waits on all of them at once (one epoll set; a queue with only
// its thread socket waits in one blocking read, in-process posts ring it).
//
// A message is (message, wParam, lParam) with optional descriptors (sent with
// SCM_RIGHTS, so the receiver gets its own copies) and optional bytes. Every
// message read from a socket carries the sender's pid, uid and gid as the
// kernel saw them (SO_PASSCRED): a pid the sender claims inside wParam, lParam
// or the data can be compared with sender_pid.
//
// Posting never waits unless the caller says how long it may: a post to a
// queue or window that does not exist fails at once with OS_E_NOT_FOUND, a
// post to a full queue with OS_E_FULL (the kernel keeps 10 datagrams per
// queue, net.unix.max_dgram_qlen), a post with more than MQ_MAX_FDS
// descriptors or MQ_MAX_DATA bytes with OS_E_TOO_BIG. The _wait posts sleep
// on a full queue of another process until its reader has made room, for at
// most the given time; a sender that must not wait but must not lose messages
// either keeps them and sends them through an mq_sender once the queue has
// room (its socket polls writable).
// The sender keeps its own descriptors. Received descriptors that the reader
// does not take out of the message are closed with it.
//
// WM_QUIT ends the get loop (mq_get returns 0), but only when it was posted by
// this process: another process cannot stop a thread's loop this way; such a
// message is dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

// Message numbers the layer itself gives meaning to (the original platform's values).
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_TIMER = 0x0113;   // wParam = timer id
inline constexpr std::uint32_t WM_USER = 0x0400;

inline constexpr std::size_t MQ_MAX_FDS = 16;      // descriptors per message
inline constexpr std::size_t MQ_MAX_DATA = 8192;   // bytes per message

struct mq_message {
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
    std::uint64_t lparam = 0;

    // Sender. For a message from another process pid/uid/gid are the kernel's;
    // tid is what the sender claims (not checked). For an in-process post all
    // four are the poster's own (uid and gid as the process had them at its
    // first such message, or after its last fork).
    pid_t sender_pid = 0;
    uid_t sender_uid = 0;
    gid_t sender_gid = 0;
    pid_t sender_tid = 0;
    bool from_own_process = false;

    // 0 for the thread queue, timers and watches; else the id of the window
    // (mq_create_window) the message was sent to.
    int window = 0;

    std::vector<unique_fd> fds;        // attached descriptors, owned by the message
    std::vector<std::uint8_t> data;    // attached bytes

    // Takes descriptor `i` out of the message (invalid when out of range or taken).
    unique_fd take_fd(std::size_t i) {
        if (i >= fds.size()) return unique_fd{};
        return std::move(fds[i]);
    }
};

struct mq_queue_state;

// The queue of one thread. Open it on the thread that reads it; post to it
// from anywhere by (pid, tid). Closed (and its names released) when it goes away.
class mq_queue {
public:
    mq_queue() noexcept;
    ~mq_queue();
    mq_queue(const mq_queue&) = delete;
    mq_queue& operator=(const mq_queue&) = delete;
    mq_queue(mq_queue&&) noexcept;
    mq_queue& operator=(mq_queue&&) noexcept;

    bool is_open() const noexcept { return state_ != nullptr; }
    pid_t tid() const noexcept;   // the owning thread (0 when closed)

    std::shared_ptr<mq_queue_state> state_;
};

// The calling thread's id (gettid), the number other processes post to.
pid_t os_thread_id();
// This process's id, kept after the first call (a fork clears it, so the
// child sees its own): callers that name themselves on every message spare
// the system call.
pid_t os_process_id();

// Opens the calling thread's queue. OS_E_EXISTS when this thread has one open.
int mq_open(mq_queue& q);
// Closes the queue: its socket, windows, timers and queued messages go away.
void mq_close(mq_queue& q);

// Waits for the next message. Returns 1 with a message, 0 for WM_QUIT (with
// the quit message in `out`, wParam = exit code), OS_E_TIMEOUT when nothing
// came within `timeout_ms` (-1 waits without limit, 0 only looks), or another
// negative code. In-process posts come first, then socket messages, then
// timers and watches. A datagram that does not parse is dropped and counted.
int mq_get(mq_queue& q, mq_message& out, int timeout_ms = -1);

// Posts to the queue of thread `tid` of process `pid`. A post to a thread of
// this process goes through the in-process list (descriptors are duplicated).
int mq_post_thread(pid_t pid, pid_t tid, std::uint32_t message, std::uint64_t wparam,
                   std::uint64_t lparam, std::span<const int> fds = {},
                   std::span<const std::uint8_t> data = {});

// As mq_post_thread, but a full queue of another process is waited for, up
// to `wait_ms` (then OS_E_FULL). Posts inside this process do not wait.
int mq_post_thread_wait(int wait_ms, pid_t pid, pid_t tid, std::uint32_t message, std::uint64_t wparam,
                        std::uint64_t lparam, std::span<const int> fds = {},
                        std::span<const std::uint8_t> data = {});

// Hands a received message on to the queue of thread `tid` of this process
// unchanged: its sender (pid, uid, gid, tid, from_own_process), data and
// descriptors move with it, so the thread that finally serves it sees who
// really sent it. `m` is left empty on success and untouched on failure.
int mq_forward_thread(pid_t tid, mq_message& m);

// Posts WM_QUIT (wParam = exit_code) to the calling thread's own queue.
int mq_post_quit(int exit_code);

// Abstract socket name of a thread queue ("zel/q/<pid>/<tid>", no leading NUL).
std::string mq_thread_endpoint_name(pid_t pid, pid_t tid);
// Its path in the runtime directory ("<runtime dir>/q/<pid>.<tid>").
std::string mq_thread_endpoint_path(pid_t pid, pid_t tid);

// ---- Windows: named endpoints owned by a queue's thread ----

// Creates the window (class, title) owned by the queue's thread in the runtime
// directory; its messages arrive through mq_get with `window` = `id_out`.
// OS_E_EXISTS when a window of that class and title is bound there (a service
// clears those of a dead owner once it holds its runtime directory),
// OS_E_NOT_FOUND when the runtime directory is missing, OS_E_ACCESS when this
// process may not write it. Class names compare case-insensitively, titles exactly.
int mq_create_window(mq_queue& q, std::string_view cls, std::string_view title, int& id_out);
int mq_destroy_window(mq_queue& q, int id);

// Hands window `id` of the calling thread's queue to the queue of thread `tid`
// of this process, which reads its messages from its next mq_get on (with
// `window` = *new_id). The name stays bound all the while: messages already
// waiting and those sent meanwhile are kept, in order. A service can so create
// its window early (as its single-instance test) and let the thread that
// serves the window's messages read them without a hand-off per message.
// OS_E_NOT_FOUND when there is no such window or thread queue.
int mq_hand_window(mq_queue& q, int id, pid_t tid, int* new_id = nullptr);

// OS_OK when a window (class, title) exists, else OS_E_NOT_FOUND; OS_E_ACCESS
// when this process may not reach it.
int mq_find_window(std::string_view cls, std::string_view title);

// Posts to a window, in this or another process (always through its socket).
int mq_post_window(std::string_view cls, std::string_view title, std::uint32_t message,
                   std::uint64_t wparam, std::uint64_t lparam, std::span<const int> fds = {},
                   std::span<const std::uint8_t> data = {});

// As mq_post_window, but a full window queue is waited for, up to `wait_ms`
// (then OS_E_FULL, with the wait in the error text).
int mq_post_window_wait(int wait_ms, std::string_view cls, std::string_view title, std::uint32_t message,
                        std::uint64_t wparam, std::uint64_t lparam, std::span<const int> fds = {},
                        std::span<const std::uint8_t> data = {});

// Socket path of a window ("<runtime dir>/w@<class>@<title>", parts escaped).
// OS_E_INVALID when it does not fit a socket address.
int mq_window_endpoint_name(std::string_view cls, std::string_view title, std::string& out);

// ---- Timers and watched descriptors ----

// Starts (or restarts) timer `id` of the queue: a WM_TIMER with wParam = id
// every `interval_ms` (at least 1). Expirations missed while the thread was
// busy collapse into one message.
int mq_set_timer(mq_queue& q, std::uint32_t id, std::uint32_t interval_ms);
int mq_kill_timer(mq_queue& q, std::uint32_t id);   // OS_E_NOT_FOUND when not set

// Once `fd` is readable, mq_get delivers one `message` with wParam = fd; then
// the watch is spent (call again to re-arm). The queue does not own `fd`.
int mq_watch_fd(mq_queue& q, int fd, std::uint32_t message);
int mq_unwatch_fd(mq_queue& q, int fd);

// ---- Senders ----

// Opens a pidfd for the sender of a message (pidfd_open), so that a service
// can watch a client process: the pidfd becomes readable when it ends.
// OS_E_NOT_FOUND when that process has already gone.
int mq_open_sender_pidfd(const mq_message& m, unique_fd& out);

// Datagrams this process has dropped because they did not parse (for tests
// and diagnostics).
std::uint64_t mq_dropped_count();

// ---- Connected senders ----

// A sending end tied to one thread queue of another process. Its posts never
// wait (OS_E_FULL on a full queue), and its socket polls writable (POLLOUT)
// once the queue has room again, so one thread can keep messages for many
// slow readers and send each reader's as soon as it has read. A reader that
// has gone makes the next post fail with OS_E_NOT_FOUND.
struct mq_sender {
    unique_fd sock;
    std::string endpoint;
    bool is_open() const noexcept { return sock.valid(); }
};
// OS_E_NOT_FOUND when the thread has no queue, OS_E_ACCESS when this process
// may not send to it.
int mq_sender_open(pid_t pid, pid_t tid, mq_sender& out);
int mq_sender_post(const mq_sender& to, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam,
                   std::span<const int> fds = {}, std::span<const std::uint8_t> data = {});
