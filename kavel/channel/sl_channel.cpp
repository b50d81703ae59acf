#include "kavel/channel/sl_channel.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/registry.h"
#include "protocol/call.h"
#include "protocol/block.h"
#include "kavel/channel/sl_outbox.h"
#include "kavel/core/sl_process.h"
#include "kavel/core/sl_lock.h"
#include "base/sl_chain.h"
#include "base/sl_object.h"

namespace {

// Messages the service posts to its own threads; refused from elsewhere.
inline constexpr std::uint32_t SLM_FORWARDED = 0x7F00;     // a message handed over by the main thread
inline constexpr std::uint32_t SLM_WATCH = 0x7F01;         // watch a client process (pidfd attached)
inline constexpr std::uint32_t SLM_PROCESS_GONE = 0x7F02;  // a watched pidfd became readable

// Guarded by the service lock.
sl_chain<sl_view> g_views;
sl_chain<sl_client> g_clients;  // newest first
std::uint32_t g_last_view_token = 0;
std::uint32_t g_call_number = 0;

// Set by the frame before the channel thread serves; read by it only.
sl_channel_handlers g_handlers;

bool g_secure = false;
bool g_started = false;
ev_event g_start_event;
ev_named g_named_event;

std::thread g_channel_thread;
std::thread g_disconnect_thread;
std::atomic<pid_t> g_channel_tid{0};
std::atomic<pid_t> g_disconnect_tid{0};

// Messages the main thread hands over, with their credentials and descriptors.
inline constexpr std::size_t HANDOFF_LIMIT = 4096;
std::mutex g_handoff_mutex;
std::deque<mq_message> g_handoff;

// Start-up waits until both threads have their queues.
std::mutex g_ready_mutex;
std::condition_variable g_ready_cv;

std::uint32_t new_view_token() {
    for (;;) {
        if (++g_last_view_token == 0) continue;
        if (!find_view(g_last_view_token)) return g_last_view_token;
    }
}

void link_view(sl_view* v) {
    v->token = new_view_token();
    g_views.push_front(v);
}

void unlink_view(sl_view* v) { g_views.unlink(v); }

// Views of client sections whose calls are done, kept for the next call that
// brings the same section (clients reuse their sections), which then costs no
// mmap, page faults and munmap. The descriptor arrives anew with every
// message, so a kept view is taken only for the same open file (kcmp): that
// file was sealed against shrinking when first mapped, and seals cannot be
// taken off. Few and small, and dropped when their client goes. Guarded by the
// service lock.
struct kept_view {
    std::uint32_t pid = 0;
    unique_fd fd;
    sec_view map;
};
inline constexpr std::size_t KEPT_VIEWS = 8;
inline constexpr std::size_t KEPT_VIEW_MAX = 64 * 1024;
std::deque<kept_view> g_kept;

bool same_open_file(int a, int b) {
    const pid_t self = os_process_id();
    return ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b) == 0;
}

// The kept descriptor goes to `stale`: the new one takes its place, and the
// caller closes the old one once the call is handed on (a close on the way to
// the worker's wake-up would only delay it).
bool take_kept_view(int fd, std::uint32_t sender, sec_view& out, unique_fd& stale) {
    sl_lock_guard hold;
    // Newest first: a client's pool hands out the section it got back last.
    for (auto it = g_kept.rbegin(); it != g_kept.rend(); ++it) {
        if (it->pid != sender || !same_open_file(it->fd.get(), fd)) continue;
        out = std::move(it->map);
        stale = std::move(it->fd);
        g_kept.erase(std::next(it).base());
        return true;
    }
    return false;
}

sl_client* newest_client(std::uint32_t pid);

// Under the service lock: keeps the view of a connected client's section whose
// call is done (a client's views go when it disconnects).
bool keep_view(sl_view* v) {
    if (v->service_made || !v->map.valid() || v->map.size() > KEPT_VIEW_MAX || !newest_client(v->peer_pid))
        return false;
    if (g_kept.size() >= KEPT_VIEWS) g_kept.pop_front();
    g_kept.push_back({v->peer_pid, std::move(v->fd), std::move(v->map)});
    return true;
}

// Under the service lock.
void drop_kept_views_of(std::uint32_t pid) {
    for (auto it = g_kept.begin(); it != g_kept.end();) it = it->pid == pid ? g_kept.erase(it) : it + 1;
}

// Maps a section a client sent. Null when it cannot be mapped: too small to
// hold a call header, or not sealed against shrinking (a sender could then
// cut it short under the service's feet). `stale` receives a descriptor for
// the caller to close when it is done.
sl_view* map_client_section(unique_fd fd, std::uint32_t sender, unique_fd& stale) {
    if (!fd) return nullptr;
    sec_view map;
    if (!take_kept_view(fd.get(), sender, map, stale) &&
        sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE | SEC_FIXED_SIZE, map) != OS_OK)
        return nullptr;
    if (map.size() < CALL_HEADER_SIZE || map.size() > 0xFFFFFFFFu) return nullptr;
    sl_view* v = sl_new<sl_view>();
    if (!v) return nullptr;
    v->fd = std::move(fd);
    v->base = map.data();
    v->size = static_cast<std::uint32_t>(map.size());
    v->map = std::move(map);
    v->peer_pid = sender;
    sl_lock_guard hold;
    link_view(v);
    return v;
}

sl_client* newest_client(std::uint32_t pid) {
    return g_clients.find([pid](const sl_client* c) { return c->pid == pid; });
}

// The client's event was found to be an eventfd when it connected (a
// descriptor never changes kind), so only the non-blocking flag, which the
// client shares and could clear, is made sure of on every call.
// `accepted`: the call was taken and its completion message will follow.
void set_client_event(std::uint32_t pid, bool accepted = false) {
    sl_lock_guard hold;
    sl_client* c = newest_client(pid);
    if (!c || !c->event_is_eventfd || (accepted && c->event_ends_only)) return;
    const int fl = ::fcntl(c->event_fd, F_GETFL);
    if (fl < 0 || (!(fl & O_NONBLOCK) && ::fcntl(c->event_fd, F_SETFL, fl | O_NONBLOCK) != 0)) return;
    const std::uint64_t one = 1;
    (void)!::write(c->event_fd, &one, sizeof one);   // EAGAIN: at its ceiling, so set already
}

void handle_connect(mq_message& m) {
    std::uint32_t sender = static_cast<std::uint32_t>(m.sender_pid);
    unique_fd event = m.take_fd(1);
    unique_fd stale;
    sl_view* v = map_client_section(m.take_fd(0), sender, stale);
    if (!v) return;
    v->set_header(CH_CALL_STATUS, CALL_CONNECT_REFUSED);
    v->set_header(CH_SERVICE_HANDLE, static_cast<std::uint32_t>(v->fd.get()));
    v->set_header(CH_CLIENT_EVENT, event ? static_cast<std::uint32_t>(event.get()) : 0);

    // A connect is taken only from the process it names, with an event to
    // set, from a process that can be watched.
    unique_fd pidfd;
    bool ok = v->header(CH_CLIENT_PROCESS) == sender && event.valid() &&
              mq_open_sender_pidfd(m, pidfd) == OS_OK;
    sl_client* c = ok ? sl_new<sl_client>() : nullptr;
    if (c) {
        c->pid = sender;
        c->thread_id = v->header(CH_CLIENT_THREAD);
        c->event_ends_only = (v->header(CH_CONNECT_OPTIONS) & CONNECT_EVENT_ENDS_ONLY) != 0;
        c->event_fd = event.release();
        outbox_client_connected(sender);
        sl_lock_guard hold;
        g_clients.push_front(c);
        v->set_header(CH_CALL_STATUS, 0);
        c->event_is_eventfd = ev_set(c->event_fd) == OS_OK;
        int fds[1] = {pidfd.get()};
        mq_post_thread(getpid(), g_disconnect_tid.load(), SLM_WATCH, sender, 0, fds);
        if (g_service.debug_mode) std::fprintf(stderr, "Kavel: client %u connected\n", sender);
    }
    release_call_section(v);
}

// The command block and confirm buffer of a 1027/1028 call, checked against
// the section. 0, or 513 when the block or its confirm buffer does not lie
// inside the section (the status is then written where it fits).
std::uint32_t command_spans(sl_view* v, sl_cmd& cmd) {
    // The status goes into the block wherever its header lies inside the
    // mapping, even when the size field is what was wrong.
    auto refuse = [&] {
        cb_put(v->payload(), CB_STATUS, SL_BAD_BUFFER);
        return SL_BAD_BUFFER;
    };
    std::uint32_t size = v->header(CH_SIZE);
    if (size > v->size || size < CALL_HEADER_SIZE + CB_HEADER_SIZE) return refuse();
    zel::bytes_mut payload = v->bytes().subspan(CALL_HEADER_SIZE, size - CALL_HEADER_SIZE);
    std::uint32_t len = cb_get(payload, CB_LENGTH);
    std::uint32_t confirm_len = cb_get(payload, CB_CONFIRM_LENGTH);
    if (len < CB_HEADER_SIZE || len > payload.size() || confirm_len > payload.size() - len) return refuse();
    cmd.view = v;
    cmd.block = payload.subspan(0, len);
    cmd.confirm = payload.subspan(len, confirm_len);
    // The confirm buffer's "address" is its offset from the block start.
    cb_put(cmd.block, CB_CONFIRM_ADDRESS, len);
    return SL_OK;
}

enum class call_taken { dropped, ended, accepted };

// Takes a call whose section is mapped: dropped when it is refused without an
// answer, ended when it ended at once (its status in the header), accepted
// when a completion message will follow.
call_taken take_call(const mq_message& m, sl_view* v, std::uint32_t sender) {
    // The worker may finish a queued command (and release its section) as soon
    // as the lock is free: keep it until this call is fully handled.
    sl_lock_guard hold;
    // A section whose claimed sender is not the real one is refused like one
    // from an unknown client that cannot be answered.
    if (v->header(CH_TAG) != CALL_TAG || v->header(CH_CLIENT_PROCESS) != sender) {
        release_call_section(v);
        return call_taken::dropped;
    }
    v->message = m.message;
    if (v->header(CH_CALL_NUMBER) == 0) v->set_header(CH_CALL_NUMBER, sl_next_call_number());
    v->set_header(CH_CALL_STATUS, 0);
    v->set_header(CH_SERVICE_HANDLE, static_cast<std::uint32_t>(v->fd.get()));

    bool at_once = true;
    // Whether a completion message follows what stays pending: a command
    // does; CMD_REGISTER_CI (whose client learns the result from the block and
    // the event) and an interface's event block do not.
    bool completes = false;
    std::uint32_t result = SL_OK;
    switch (m.message) {
    case SLM_COMMAND:
    case SLM_COMMAND_ALT: {
        v->set_header(CH_ARRIVAL_VIEW, v->token);
        sl_cmd cmd;
        result = command_spans(v, cmd);
        if (result != SL_OK) break;
        std::uint32_t code = cb_get(cmd.block, CB_COMMAND);
        if (g_handlers.calls_begin) g_handlers.calls_begin();
        result = g_handlers.command ? g_handlers.command(cmd, sender) : SL_UNKNOWN_COMMAND;
        at_once = result != SL_OK || code == CMD_UNREGISTER_MGMT || code == CMD_UNREGISTER_CI;
        completes = code != CMD_REGISTER_CI;
        break;
    }
    case SLM_EVENT:
        result = g_handlers.event ? g_handlers.event(v, sender) : SL_UNKNOWN_COMMAND;
        at_once = result != SL_OK;
        break;
    default:  // 1033: a text the client acknowledges
        break;
    }
    if (at_once) {
        v->set_header(CH_CALL_STATUS, result);
        release_call_section(v);
        return call_taken::ended;
    }
    return completes ? call_taken::accepted : call_taken::ended;
}

void handle_call(mq_message& m) {
    std::uint32_t sender = static_cast<std::uint32_t>(m.sender_pid);
    unique_fd stale;  // declared first: closed last, after the worker's wake-up
    sl_view* v = map_client_section(m.take_fd(0), sender, stale);
    if (!v) return;
    v->peer_uid = static_cast<std::uint32_t>(m.sender_uid);
    v->peer_gid = static_cast<std::uint32_t>(m.sender_gid);
    // The worker is woken only once this thread is done with the service
    // lock, the client's event included: else it would wake only to wait.
    const call_taken taken = take_call(m, v, sender);
    if (taken != call_taken::dropped) set_client_event(sender, taken == call_taken::accepted);
    if (g_handlers.calls_done) g_handlers.calls_done();
}

// 1072: the client is done with a section the service made for it.
void handle_return(const mq_message& m) {
    sl_lock_guard hold;
    sl_view* v = find_view(static_cast<std::uint32_t>(m.lparam));
    if (!v || !v->service_made) return;
    if (!m.from_own_process && v->peer_pid != static_cast<std::uint32_t>(m.sender_pid)) return;
    release_call_section(v);
}

// 1040 inside the service: release a section and set its client's event.
void handle_release(const mq_message& m) {
    if (!m.from_own_process) return;
    sl_lock_guard hold;
    sl_view* v = find_view(static_cast<std::uint32_t>(m.lparam));
    if (!v) return;
    std::uint32_t pid = v->peer_pid;
    release_call_section(v);
    set_client_event(pid);
}

void serve(mq_message& m) {
    switch (m.message) {
    case SLM_CONNECT: handle_connect(m); break;
    case SLM_COMMAND:
    case SLM_COMMAND_ALT:
    case SLM_EVENT:
    case SLM_TEXT: handle_call(m); break;
    case SLM_RETURN: handle_return(m); break;
    case SLM_RELEASE: handle_release(m); break;
    case SLM_DISCONNECT:
        // A client may only disconnect itself.
        if (m.from_own_process || m.lparam == static_cast<std::uint64_t>(m.sender_pid))
            mq_post_thread(getpid(), g_disconnect_tid.load(), SLM_DISCONNECT, 0, m.lparam);
        break;
    case SLM_CI_REQUEST:
        if (g_handlers.ci_answer) g_handlers.ci_answer(m);
        break;
    default: break;
    }
}

void channel_thread_main() {
    mq_queue q;
    int r = mq_open(q);
    {
        std::lock_guard<std::mutex> lk(g_ready_mutex);
        g_channel_tid.store(r == OS_OK ? os_thread_id() : -1);
        if (g_process) g_process->channel_thread_id = os_thread_id();
    }
    g_ready_cv.notify_all();
    if (r != OS_OK) return;

    ev_wait(g_start_event, -1);
    mq_message m;
    for (;;) {
        int got = mq_get(q, m, -1);
        if (got == 0) break;
        if (got < 0) continue;
        if (m.message == SLM_FORWARDED) {
            if (!m.from_own_process) continue;
            mq_message fwd;
            {
                std::lock_guard<std::mutex> lk(g_handoff_mutex);
                if (g_handoff.empty()) continue;
                fwd = std::move(g_handoff.front());
                g_handoff.pop_front();
            }
            serve(fwd);
            continue;
        }
        if (m.message >= SLM_FORWARDED && m.message <= SLM_PROCESS_GONE) continue;
        serve(m);
    }
    g_channel_tid.store(0);
    mq_close(q);
}

// Removes one client record of `pid` with everything the process registered.
void disconnect_client(std::uint32_t pid) {
    sl_lock_guard hold;
    if (g_handlers.client_gone) g_handlers.client_gone(pid);
    // Indications the process never returned go with it, once its last
    // record goes.
    const std::size_t records = g_clients.count_if([pid](const sl_client* c) { return c->pid == pid; });
    if (records <= 1) {
        drop_kept_views_of(pid);
        outbox_client_gone(pid);
        g_views.remove_if([pid](const sl_view* v) { return v->service_made && v->peer_pid == pid; },
                          [](sl_view* v) { sl_delete(v); });
    }
    if (sl_client* c = newest_client(pid)) {
        g_clients.unlink(c);
        ev_set(c->event_fd);
        ::close(c->event_fd);
        sl_delete(c);
        if (g_service.debug_mode) std::fprintf(stderr, "Kavel: client %u disconnected\n", pid);
    }
}

void disconnect_thread_main() {
    mq_queue q;
    int r = mq_open(q);
    {
        std::lock_guard<std::mutex> lk(g_ready_mutex);
        g_disconnect_tid.store(r == OS_OK ? os_thread_id() : -1);
        if (g_process) g_process->disconnect_thread_id = os_thread_id();
    }
    g_ready_cv.notify_all();
    if (r != OS_OK) return;

    // One pidfd per client record: it fires when the process ends, however it ends.
    std::map<int, std::pair<unique_fd, std::uint32_t>> watches;
    auto drop_watch_of = [&](std::uint32_t pid) {
        for (auto it = watches.begin(); it != watches.end(); ++it) {
            if (it->second.second != pid) continue;
            mq_unwatch_fd(q, it->first);
            watches.erase(it);
            return;
        }
    };
    mq_message m;
    for (;;) {
        int got = mq_get(q, m, -1);
        if (got == 0) break;
        if (got < 0) continue;
        if (m.message == SLM_WATCH && m.from_own_process) {
            unique_fd fd = m.take_fd(0);
            if (!fd) continue;
            int n = fd.get();
            if (mq_watch_fd(q, n, SLM_PROCESS_GONE) != OS_OK) continue;
            watches[n] = {std::move(fd), static_cast<std::uint32_t>(m.wparam)};
        } else if (m.message == SLM_PROCESS_GONE && m.from_own_process) {
            auto it = watches.find(static_cast<int>(m.wparam));
            if (it == watches.end()) continue;
            std::uint32_t pid = it->second.second;
            mq_unwatch_fd(q, it->first);
            watches.erase(it);
            disconnect_client(pid);
        } else if (m.message == SLM_DISCONNECT &&
                   (m.from_own_process || m.lparam == static_cast<std::uint64_t>(m.sender_pid))) {
            std::uint32_t pid = static_cast<std::uint32_t>(m.lparam);
            drop_watch_of(pid);
            disconnect_client(pid);
        }
    }
    g_disconnect_tid.store(0);
    mq_close(q);
}

// A client that has not read its messages for long is disconnected like one
// that asked for it (the outbox has logged why).
void disconnect_stuck_client(std::uint32_t pid) {
    const pid_t tid = g_disconnect_tid.load();
    if (tid > 0) mq_post_thread(getpid(), tid, SLM_DISCONNECT, 0, pid);
}

}  // namespace

zel::bytes_mut sl_view::payload() const {
    if (size < CALL_HEADER_SIZE) return {};
    return bytes().subspan(CALL_HEADER_SIZE);
}
std::uint32_t sl_view::header(std::uint32_t off) const { return zel::get_le32(bytes(), off).value_or(0); }
void sl_view::set_header(std::uint32_t off, std::uint32_t v) const { zel::put_le32(bytes(), off, v); }

void channel_set_handlers(const sl_channel_handlers& h) { g_handlers = h; }

bool sl_secure_libraries() { return g_secure; }

int sl_named_event_reset() { return ev_named_reset(g_named_event); }
int sl_named_event_wait(int timeout_ms) { return ev_named_wait(g_named_event, timeout_ms); }

std::uint32_t sl_next_call_number() {
    sl_lock_guard hold;
    if (++g_call_number == 0) ++g_call_number;
    return g_call_number;
}

int channel_startup() {
    if (g_started) return 0;
    std::uint32_t secure = 0;
    g_secure = reg_get_dword(SL_PARAMETERS_KEY, "Secure", secure) == OS_OK && secure != 0;
    // How long a client may leave its queue full before it is disconnected.
    std::uint32_t stuck_ms = OUTBOX_STUCK_MS;
    if (reg_get_dword(SL_PARAMETERS_KEY, "ClientQueueWait", stuck_ms) != OS_OK) stuck_ms = OUTBOX_STUCK_MS;
    if (g_process) g_process->process_id = static_cast<std::uint32_t>(getpid());

    if (ev_create(true, false, g_start_event) != OS_OK) return CALL_CONNECT_REFUSED;
    if (ev_named_create(SL_NAMED_EVENT, g_named_event) != OS_OK) {
        g_start_event = {};
        return SL_OUT_OF_MEMORY;
    }
    // Each thread is started and has its queue before the next one starts.
    // The standard library reports a thread it cannot start by throwing; here
    // that is the start-up result 516.
    auto start_thread = [](std::thread& t, void (*body)(), std::atomic<pid_t>& tid) {
        try {
            t = std::thread(body);
        } catch (...) {
            return false;
        }
        std::unique_lock<std::mutex> lk(g_ready_mutex);
        g_ready_cv.wait(lk, [&] { return tid.load() != 0; });
        return tid.load() > 0;
    };
    bool ok = start_thread(g_channel_thread, channel_thread_main, g_channel_tid) &&
              start_thread(g_disconnect_thread, disconnect_thread_main, g_disconnect_tid) &&
              outbox_start(disconnect_stuck_client, static_cast<int>(std::min<std::uint32_t>(stuck_ms, 3600000)));
    g_started = true;
    if (!ok) {
        channel_shutdown();
        return SL_OUT_OF_MEMORY;
    }
    return 0;
}

void channel_set_start_event() { ev_set(g_start_event.fd.get()); }

void channel_stop_threads() {
    ev_set(g_start_event.fd.get());
    for (auto* tid : {&g_channel_tid, &g_disconnect_tid}) {
        pid_t t = tid->load();
        if (t > 0) mq_post_thread(getpid(), t, WM_QUIT, 0, 0);
    }
    if (g_channel_thread.joinable()) g_channel_thread.join();
    if (g_disconnect_thread.joinable()) g_disconnect_thread.join();
    outbox_stop();
    g_channel_tid.store(0);
    g_disconnect_tid.store(0);
}

void channel_shutdown() {
    if (!g_started) return;
    {
        sl_lock_guard hold;
        while (sl_client* c = g_clients.pop_front()) {
            mq_post_thread(static_cast<pid_t>(c->pid), static_cast<pid_t>(c->thread_id), SLM_DISCONNECT, 0, 0);
            ::close(c->event_fd);
            sl_delete(c);
        }
        g_kept.clear();
    }
    channel_stop_threads();
    {
        std::lock_guard<std::mutex> lk(g_handoff_mutex);
        g_handoff.clear();
    }
    g_start_event = {};
    g_named_event = {};
    g_started = false;
}

void channel_forward(mq_message&& m) {
    pid_t tid = g_channel_tid.load();
    if (tid <= 0) return;
    {
        std::lock_guard<std::mutex> lk(g_handoff_mutex);
        // As bounded as a thread queue: beyond this the channel thread is
        // flooded, and further messages are dropped like posts to a full queue.
        if (g_handoff.size() >= HANDOFF_LIMIT) return;
        g_handoff.push_back(std::move(m));
    }
    if (mq_post_thread(getpid(), tid, SLM_FORWARDED, 0, 0) != OS_OK) {
        std::lock_guard<std::mutex> lk(g_handoff_mutex);
        if (!g_handoff.empty()) g_handoff.pop_back();
    }
}

sl_view* create_call_section(std::uint32_t size, std::uint32_t message) {
    if (size < CALL_HEADER_SIZE) return nullptr;
    unique_fd fd;
    if (sec_create(size, fd) != OS_OK) return nullptr;
    sec_view map;
    if (sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, map) != OS_OK) return nullptr;
    sl_view* v = sl_new<sl_view>();
    if (!v) return nullptr;
    v->fd = std::move(fd);
    v->base = map.data();
    v->size = size;
    v->map = std::move(map);
    v->service_made = true;
    v->message = message;
    v->set_header(CH_SIZE, size);
    v->set_header(CH_TAG, CALL_TAG);
    v->set_header(CH_MESSAGE, message);
    v->set_header(CH_CREATOR, static_cast<std::uint32_t>(getpid()));
    v->set_header(CH_SERVICE_HANDLE, static_cast<std::uint32_t>(v->fd.get()));
    sl_lock_guard hold;
    link_view(v);
    return v;
}

int send_section_to_client(sl_view* view, std::uint32_t pid) {
    sl_lock_guard hold;
    if (!view || !newest_client(pid)) return SL_OUT_OF_MEMORY;
    // The descriptor itself travels with the message that announces the section.
    view->peer_pid = pid;
    return 0;
}

void release_call_section(sl_view* view) {
    if (!view) return;
    sl_lock_guard hold;
    unlink_view(view);
    view->set_header(CH_SERVICE_HANDLE, 0);
    keep_view(view);
    sl_delete(view);  // unmaps and closes what was not kept
}

sl_view* find_view(std::uint32_t token) {
    if (token == 0) return nullptr;
    sl_lock_guard hold;
    return g_views.find([token](const sl_view* v) { return v->token == token; });
}

sl_client* find_client(std::uint32_t pid) {
    sl_lock_guard hold;
    return newest_client(pid);
}

int sl_client_count() {
    sl_lock_guard hold;
    return static_cast<int>(g_clients.size());
}

bool post_to_client(std::uint32_t pid, std::uint32_t message, std::uint32_t lparam) {
    sl_lock_guard hold;
    sl_client* c = newest_client(pid);
    if (!c) return false;
    return outbox_post(pid, c->thread_id, message, lparam);
}

bool post_section_to_client(sl_view* view, std::uint32_t pid, std::uint32_t message) {
    sl_lock_guard hold;
    sl_client* c = newest_client(pid);
    if (!view || !c) return false;
    return outbox_post(pid, c->thread_id, message, 0, view->fd.get());
}

void notify_client_text(std::string_view text, std::uint32_t pid, sl_view* command_section) {
    sl_lock_guard hold;
    sl_client* c = newest_client(pid);
    if (!c) return;
    if (command_section) {
        post_to_client(pid, command_section->message, command_section->header(CH_CLIENT_HANDLE));
        return;
    }
    // The section is made when the text goes out: a text that waits for
    // room holds no descriptor.
    outbox_post_text(pid, c->thread_id, text);
}
