/*
 * Delivers messages to client threads without blocking the poster: a post is tried directly, and
 * what finds no room goes into a box that one background thread empties. Posters and that thread
 * share the box map under one mutex, and an eventfd tells the thread that the map has changed.
 * Each pass of the thread drains the boxes, works out the nearest deadline and sleeps in poll
 * until a socket has room, a post arrives or the deadline passes. Until outbox_start has run,
 * direct posts still work, but a queued message has no thread to send it.
 */
#include "kavel/channel/sl_outbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavel/core/sl_process.h"
#include "platform/bytes.h"
#include "platform/eventlog.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "protocol/call.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct out_msg {
    std::uint32_t message = 0;
    std::uint32_t lparam = 0;
    unique_fd fd;        // a duplicate of the descriptor posted
    std::string text;    // a 1033 text, made into a section when it goes out
    bool is_text = false;
    // Counts the struct as well as the text, so that many small messages without text also add up
    // towards OUTBOX_MAX_BYTES. The result must not change while a message is queued, because the
    // same amount is added on entry and subtracted on removal.
    std::size_t cost() const { return sizeof(out_msg) + text.size(); }
};

// Invariant: a box with messages has stuck_since set to when it last made
// progress (its first message queued, or a message sent).
struct outbox {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::deque<out_msg> queue;
    std::size_t bytes = 0;
    mq_sender conn;                  // opened by the outbox thread when first needed
    clock_type::time_point stuck_since;
    bool closing = false;            // found stuck: only its 1026 waits
};

std::mutex g_mu;                               // everything below
std::map<std::uint64_t, outbox> g_boxes;       // by (pid, thread)
unique_fd g_wake;                              // eventfd: new messages wait
bool g_stop = false;
outbox_stuck_fn g_stuck = nullptr;
std::chrono::milliseconds g_stuck_after{OUTBOX_STUCK_MS};
std::thread g_thread;

// The pid fills the high 32 bits and the tid the low ones: pid 5, tid 7 gives 0x0000000500000007,
// so two threads of one process get separate boxes.
std::uint64_t key_of(std::uint32_t pid, std::uint32_t tid) { return (std::uint64_t{pid} << 32) | tid; }

void wake_thread() {
    const std::uint64_t one = 1;
    // The eventfd is non-blocking, so this cannot stall a caller that holds g_mu. If the counter
    // were full the write would fail, but the descriptor would already be readable and the wake is
    // not lost.
    if (g_wake) (void)!::write(g_wake.get(), &one, sizeof one);
}

// A 1033 section holding `text`, NUL-terminated after the call header.
bool make_text_section(std::string_view text, unique_fd& out) {
    const std::size_t size = std::size_t{CALL_HEADER_SIZE} + text.size() + 1;
    if (size > 0xFFFFFFFFu || sec_create(size, out) != OS_OK) return false;
    sec_view map;
    if (sec_map(out.get(), 0, 0, SEC_READ | SEC_WRITE, map) != OS_OK) return false;
    zel::bytes_mut b = map.bytes();
    zel::put_le32(b, CH_SIZE, static_cast<std::uint32_t>(size));
    zel::put_le32(b, CH_TAG, CALL_TAG);
    zel::put_le32(b, CH_MESSAGE, SLM_TEXT);
    zel::put_le32(b, CH_CREATOR, static_cast<std::uint32_t>(::getpid()));
    zel::put_bytes(b, CH_PAYLOAD, zel::as_bytes(text));
    return true;
}

// Sends one queued message through the box's connected socket.
int send_queued(const outbox& box, const out_msg& m) {
    // The section is made anew for each attempt and closed on return, so a text that waits holds
    // no descriptor between attempts.
    if (m.is_text) {
        unique_fd sec;
        if (!make_text_section(m.text, sec)) return OS_E_NO_MEMORY;
        const int fds[1] = {sec.get()};
        return mq_sender_post(box.conn, SLM_TEXT, 0, 0, fds);
    }
    if (m.fd) {
        const int fds[1] = {m.fd.get()};
        return mq_sender_post(box.conn, m.message, 0, m.lparam, fds);
    }
    return mq_sender_post(box.conn, m.message, 0, m.lparam);
}

// Under g_mu: queues `m` behind what waits. False for a box being closed.
bool enqueue(std::uint32_t pid, std::uint32_t tid, out_msg&& m) {
    auto [it, fresh] = g_boxes.try_emplace(key_of(pid, tid));
    outbox& box = it->second;
    if (box.closing) return false;
    // The clock starts only with the first waiting message. Later ones must not restart it, or a
    // client that never reads would look alive as long as posts keep coming.
    if (fresh || box.queue.empty()) {
        box.pid = pid;
        box.tid = tid;
        box.stuck_since = clock_type::now();
    }
    box.bytes += m.cost();
    box.queue.push_back(std::move(m));
    wake_thread();
    return true;
}

// While this is true a direct post would overtake older messages, so callers must go through
// enqueue, which refuses a closing box.
bool waiting_for(std::uint32_t pid, std::uint32_t tid) {
    auto it = g_boxes.find(key_of(pid, tid));
    return it != g_boxes.end() && (!it->second.queue.empty() || it->second.closing);
}

// Results of one pass over a box.
enum class pass { idle, waiting, stuck, drop };

// Under g_mu: sends what the client has room for. `idle` when nothing waits
// any more, `waiting` when the rest waits for room, `stuck` when it waited too
// long, `drop` when the client has gone (or the 1026 of a stuck one went out).
pass drain(outbox& box, clock_type::time_point now) {
    if (box.queue.empty()) return pass::idle;
    if (!box.conn.is_open()) {
        const int rc = mq_sender_open(static_cast<pid_t>(box.pid), static_cast<pid_t>(box.tid), box.conn);
        if (rc == OS_E_NOT_FOUND) return pass::drop;
        if (rc != OS_OK) return !box.closing && now - box.stuck_since >= g_stuck_after ? pass::stuck : pass::waiting;
    }
    while (!box.queue.empty()) {
        const int rc = send_queued(box, box.queue.front());
        // The message stays at the front, so the next pass retries it first and the order holds.
        if (rc == OS_E_FULL || rc == OS_E_NO_MEMORY) break;
        if (rc == OS_E_NOT_FOUND) return pass::drop;
        // Sent, or refused for good (nothing to retry): either way it is done.
        box.bytes -= box.queue.front().cost();
        box.queue.pop_front();
        // Any progress restarts the bound: with 10000 ms, a client that makes room for one message
        // every 9 seconds is never stuck by time, only by bytes.
        box.stuck_since = now;
    }
    if (box.queue.empty()) return box.closing ? pass::drop : pass::idle;
    if (box.closing) return pass::waiting;   // its 1026 waits until the client reads or goes
    if (box.bytes > OUTBOX_MAX_BYTES) return pass::stuck;
    return now - box.stuck_since >= g_stuck_after ? pass::stuck : pass::waiting;
}

// Figures copied out under g_mu, because the box is emptied before the report is written without
// the lock.
struct stuck_client {
    std::uint32_t pid;
    std::size_t waiting;
    bool overflow;
};

void report_stuck(const stuck_client& s) {
    char text[256];
    if (s.overflow)
        std::snprintf(text, sizeof text,
                      "Kavel: client process %u disconnected: more than %zu MiB of messages waited for it (%zu messages)",
                      s.pid, OUTBOX_MAX_BYTES >> 20, s.waiting);
    else
        std::snprintf(text, sizeof text,
                      "Kavel: client process %u disconnected: its queue stayed full for %lld ms (%zu messages waiting)",
                      s.pid, static_cast<long long>(g_stuck_after.count()), s.waiting);
    if (g_service.debug_mode) std::fprintf(stderr, "%s\n", text);
    evlog_report(SL_SERVICE_NAME, EVLOG_WARNING, 0, {std::string_view(text)});
}

void outbox_thread_main() {
    std::vector<pollfd> polls;
    std::vector<stuck_client> stuck;
    for (;;) {
        // Slot 0 is the wake eventfd; the sockets behind it are collected again on each pass,
        // since boxes come and go.
        polls.assign(1, pollfd{g_wake.get(), POLLIN, 0});
        stuck.clear();
        int timeout = -1;
        {
            std::lock_guard<std::mutex> hold(g_mu);
            if (g_stop) return;
            const auto now = clock_type::now();
            for (auto it = g_boxes.begin(); it != g_boxes.end();) {
                outbox& box = it->second;
                const pass p = drain(box, now);
                if (p == pass::idle || p == pass::drop) {
                    // Erasing an idle box lets the next post to that thread go out directly again.
                    it = g_boxes.erase(it);
                    continue;
                }
                if (p == pass::stuck) {
                    // Recorded before the queue is cleared, while the count and the bytes still
                    // describe what is being dropped.
                    stuck.push_back({box.pid, box.queue.size(), box.bytes > OUTBOX_MAX_BYTES});
                    box.queue.clear();
                    box.queue.push_back(out_msg{SLM_DISCONNECT, 0, {}, {}, false});
                    box.bytes = box.queue.front().cost();
                    box.closing = true;
                    box.stuck_since = now;
                }
                // A closing box has no deadline, so it adds none to the timeout.
                if (!box.closing) {
                    const auto due = box.stuck_since + g_stuck_after;
                    // The cast truncates, so 1 is added to avoid waking just before the deadline:
                    // 2.6 ms left becomes 2, then 3.
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
                    if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::max<long long>(left, 1));
                }
                if (box.conn.is_open()) polls.push_back(pollfd{box.conn.sock.get(), POLLOUT, 0});
                else timeout = timeout < 0 ? 100 : std::min(timeout, 100);   // no socket yet: look again soon
                ++it;
            }
        }
        // Runs after g_mu is released, so the handler may call outbox functions that take it, such
        // as outbox_client_gone. It is called once per stuck box: a process with two stuck threads
        // gets two calls.
        for (const stuck_client& s : stuck) {
            report_stuck(s);
            if (g_stuck) g_stuck(s.pid);
        }
        if (!stuck.empty()) continue;   // the 1026s go out (or wait) on the next pass
        if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) return;
        // Reading resets the counter to zero; otherwise poll would return at once forever. Several
        // posts collapse into one wake, which is enough because the next pass looks at all boxes.
        // A post made just before poll leaves the counter set, so it is noticed too.
        if (polls[0].revents & POLLIN) {
            std::uint64_t n;
            (void)!::read(g_wake.get(), &n, sizeof n);
        }
    }
}

}  // namespace

bool outbox_start(outbox_stuck_fn stuck, int stuck_ms) {
    std::lock_guard<std::mutex> hold(g_mu);
    // A second start while the thread exists succeeds but keeps the first handler and bound.
    if (g_thread.joinable()) return true;
    g_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!g_wake) return false;
    g_stop = false;
    g_stuck = stuck;
    g_stuck_after = std::chrono::milliseconds(std::max(stuck_ms, 100));
    try {
        g_thread = std::thread(outbox_thread_main);
    } catch (...) {
        // Undone so that a later start can begin afresh.
        g_wake.reset();
        return false;
    }
    return true;
}

void outbox_stop() {
    {
        std::lock_guard<std::mutex> hold(g_mu);
        if (!g_thread.joinable()) return;
        g_stop = true;
        wake_thread();
    }
    // Joined without g_mu, which the thread needs in order to see g_stop. Must not be called from
    // the stuck handler, as that runs on the thread being joined.
    g_thread.join();
    std::lock_guard<std::mutex> hold(g_mu);
    g_boxes.clear();
    g_wake.reset();
}

bool outbox_post(std::uint32_t pid, std::uint32_t tid, std::uint32_t message, std::uint32_t lparam, int fd) {
    // Held from the check through the post or the queueing, so two posters cannot swap order and
    // the box cannot change in between.
    std::lock_guard<std::mutex> hold(g_mu);
    if (!waiting_for(pid, tid)) {
        const int fds[1] = {fd};
        const int rc = mq_post_thread(static_cast<pid_t>(pid), static_cast<pid_t>(tid), message, 0, lparam,
                                      fd >= 0 ? std::span<const int>(fds) : std::span<const int>());
        if (rc == OS_OK) return true;
        if (rc != OS_E_FULL && rc != OS_E_NO_MEMORY) return false;
    }
    out_msg m{message, lparam, {}, {}, false};
    if (fd >= 0) {
        // The caller keeps its own descriptor and may close it after return, so the queued message
        // needs one of its own.
        m.fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!m.fd) return false;
    }
    return enqueue(pid, tid, std::move(m));
}

bool outbox_post_text(std::uint32_t pid, std::uint32_t tid, std::string_view text) {
    // Checked before queueing because the section's size field has 32 bits; a queued text that
    // could never become a section would be retried until the client counted as stuck.
    if (text.size() > 0xFFFFFFFFu - CALL_HEADER_SIZE - 1) return false;
    std::lock_guard<std::mutex> hold(g_mu);
    if (!waiting_for(pid, tid)) {
        unique_fd sec;
        if (!make_text_section(text, sec)) return false;
        const int fds[1] = {sec.get()};
        const int rc = mq_post_thread(static_cast<pid_t>(pid), static_cast<pid_t>(tid), SLM_TEXT, 0, 0, fds);
        if (rc == OS_OK) return true;
        if (rc != OS_E_FULL && rc != OS_E_NO_MEMORY) return false;
    }
    return enqueue(pid, tid, out_msg{SLM_TEXT, 0, {}, std::string(text), true});
}

void outbox_client_connected(std::uint32_t pid) {
    std::lock_guard<std::mutex> hold(g_mu);
    // Covers the boxes of all the process's threads. An old 1026 left here would reach the new
    // connection.
    std::erase_if(g_boxes, [pid](const auto& b) { return b.second.pid == pid; });
}

void outbox_client_gone(std::uint32_t pid) {
    std::lock_guard<std::mutex> hold(g_mu);
    // A closing box is spared because the stuck handler's disconnect may itself lead here, before
    // the 1026 has gone out.
    std::erase_if(g_boxes, [pid](const auto& b) { return b.second.pid == pid && !b.second.closing; });
}

std::size_t outbox_waiting(std::uint32_t pid) {
    std::lock_guard<std::mutex> hold(g_mu);
    std::size_t n = 0;
    // Sums over the process's threads; a closing box counts as 1, its 1026.
    for (const auto& [key, box] : g_boxes)
        if (box.pid == pid) n += box.queue.size();
    return n;
}
