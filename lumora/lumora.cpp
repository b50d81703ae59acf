// Lumora: the client side of the service layer's channel.
//
// One receiving thread (the "Lumora thread") owns a message queue; the service
// posts completions, indications and texts to it, and it runs every callback.
// Commands are posted straight from the caller's thread to the service's window
// endpoint, so a round trip costs two cross-process messages and no hand-off
// inside this process. Call sections come from a small pool and are reused.
//
// How a command ends, as the service tells it:
//   - completion message (1027/1028, lParam = the call's id): the command is
//     done;
//   - the client event with a call status other than 0 in the header: the
//     service ended the call at once (a refused block) and posts nothing more.
// The connect asks the service to set the event only for such ends (and the
// connect itself), not for every accepted command as well.
// Before posting, the call status is set to a value the service never writes,
// so that a call the service has not looked at yet is told apart.
#include "lumora.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/event.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "platform/service.h"
#include "protocol/call.h"
#include "protocol/block.h"

#define LUMORA_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint32_t CALL_STATUS_UNSEEN = 0xFFFFFFFFu;
constexpr std::uint32_t TOKEN_BASE_CONFIRM = 0x4C430000u;     // "LC"
constexpr std::uint32_t TOKEN_BASE_INDICATION = 0x4C490000u;  // "LI"
constexpr std::uint32_t TOKEN_INDEX_MASK = 0xFFFFu;

// Messages of Lumora's thread to itself (accepted only from this process).
constexpr std::uint32_t LM_WAKE = 0x7F01;        // arm watches, run local confirms
constexpr std::uint32_t LM_EVENT = 0x7F02;       // the client event is readable
constexpr std::uint32_t LM_SERVICE_GONE = 0x7F03;// the service's pidfd is readable
constexpr std::uint32_t LM_QUIT = 0x7F04;         // confirm what is left, then end
constexpr std::uint32_t LM_DROP = 0x7F05;         // the service could not be reached
constexpr std::uint32_t LM_TIMER_ID = 1;
constexpr std::uint32_t LM_TIMER_MS = 1000;

constexpr int CONNECT_WAIT_MS = 2000;
constexpr int SEND_WAIT_MS = LUMORA_SEND_WAIT_MS;
constexpr int CONNECT_TRIES = 3;
constexpr std::size_t POOL_PER_CLASS = 8;

struct Section {
    unique_fd fd;
    sec_view view;
    std::size_t klass = 0;
};

struct Call {
    Section sec;
    std::uint8_t* user = nullptr;  // caller's block (command, then confirm buffer)
    std::uint32_t cmd_len = 0;
    std::uint32_t conf_len = 0;
    std::uint32_t code = 0;
    std::uint32_t mgmt = 0;
    std::uint32_t register_token = 0;  // offset 64 of a CMD_REGISTER_MGMT block
    bool confirm = true;               // false for CMD_UNREGISTER_MGMT
    lumora_grow_fn grow = nullptr;     // lumora_command_growing
    void* grow_ctx = nullptr;
};

// A block confirmed by Lumora itself (the command never reached the service).
struct LocalConfirm {
    std::uint8_t* user;
    std::uint32_t code, mgmt, register_token;
};

enum class ConnectState { none, waiting, accepted };

struct State {
    std::mutex mu;               // everything below
    std::mutex connect_mu;       // one connect at a time
    std::condition_variable cv;  // thread start, connect result

    // Lumora's thread.
    std::thread thread;
    bool thread_running = false;
    bool thread_started = false;  // thread_main has opened (or failed to open) its queue
    pid_t tid = 0;

    // The connection.
    bool connected = false;
    pid_t service_pid = 0;   // 0 while unknown
    unique_fd service_pidfd;
    bool pidfd_armed = false;
    ev_event event;          // the client event handed to the service
    bool event_armed = false;
    Section connect_section;
    ConnectState connect_state = ConnectState::none;

    // Calls in progress by their id, which travels as the "client handle"
    // (offset 52) that the service posts back with the completion. A fresh id
    // per call, not the section's descriptor: sections are reused, and a late
    // or repeated completion of an earlier call must not end a later one.
    std::map<std::uint32_t, Call> inflight;
    std::uint32_t next_call_id = 0;
    std::deque<LocalConfirm> local;

    std::map<std::size_t, std::vector<Section>> pool;

    std::vector<lumora_confirm_fn> confirm_fns;
    std::vector<lumora_indication_fn> indication_fns;
    std::map<std::uint32_t, std::uint32_t> handle_confirm;  // management handle -> confirm token
    std::uint32_t last_confirm_token = 0;
    lumora_text_fn text_fn = nullptr;
    void* text_ctx = nullptr;
};

State& S() {
    static State* s = new State;  // never destroyed: callbacks may run during exit
    return *s;
}

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

template <class Fn>
std::uint32_t token_of(std::vector<Fn>& table, Fn fn, std::uint32_t base) {
    if (!fn) return 0;
    auto it = std::find(table.begin(), table.end(), fn);
    if (it == table.end()) {
        if (table.size() >= TOKEN_INDEX_MASK) return 0;
        table.push_back(fn);
        it = table.end() - 1;
    }
    return base | static_cast<std::uint32_t>(it - table.begin() + 1);
}

template <class Fn>
Fn fn_of(const std::vector<Fn>& table, std::uint32_t token, std::uint32_t base) {
    if ((token & ~TOKEN_INDEX_MASK) != base) return nullptr;
    const std::uint32_t i = token & TOKEN_INDEX_MASK;
    if (i == 0 || i > table.size()) return nullptr;
    return table[i - 1];
}

// Under S().mu: the confirm function for a block.
lumora_confirm_fn resolve_confirm(State& s, std::uint32_t named, std::uint32_t code, std::uint32_t mgmt,
                                  std::uint32_t register_token) {
    if (auto fn = fn_of(s.confirm_fns, named, TOKEN_BASE_CONFIRM)) return fn;
    if (code == CMD_REGISTER_MGMT)
        if (auto fn = fn_of(s.confirm_fns, register_token, TOKEN_BASE_CONFIRM)) return fn;
    if (auto it = s.handle_confirm.find(mgmt); it != s.handle_confirm.end())
        if (auto fn = fn_of(s.confirm_fns, it->second, TOKEN_BASE_CONFIRM)) return fn;
    return fn_of(s.confirm_fns, s.last_confirm_token, TOKEN_BASE_CONFIRM);
}

// ---------------------------------------------------------------------------
// Section pool
// ---------------------------------------------------------------------------

std::size_t size_class(std::size_t need) {
    std::size_t c = 4096;
    while (c < need) c <<= 1;
    return c;
}

bool take_section(State& s, std::size_t need, Section& out) {
    const std::size_t klass = size_class(need);
    {
        std::lock_guard lk(s.mu);
        auto& free = s.pool[klass];
        if (!free.empty()) {
            out = std::move(free.back());
            free.pop_back();
            return true;
        }
    }
    Section sec;
    sec.klass = klass;
    if (sec_create(klass, sec.fd) != OS_OK) return false;
    if (sec_map(sec.fd.get(), 0, 0, SEC_READ | SEC_WRITE, sec.view) != OS_OK) return false;
    out = std::move(sec);
    return true;
}

// Under S().mu.
void give_section(State& s, Section&& sec) {
    if (!sec.view.valid()) return;
    auto& free = s.pool[sec.klass];
    if (free.size() < POOL_PER_CLASS) free.push_back(std::move(sec));
}

std::uint32_t hget(const Section& sec, std::uint32_t off) {
    return zel::get_le32(sec.view.bytes(), off).value_or(0);
}

// ---------------------------------------------------------------------------
// Completing calls (on Lumora's thread, without the lock while callbacks run)
// ---------------------------------------------------------------------------

int send_command(State& s, std::uint8_t* user, lumora_grow_fn grow, void* grow_ctx);
void run_local_confirms(State& s);

bool is_record_listing(std::uint32_t code) {
    switch (code) {
    case CMD_LIST_COMPONENT: case CMD_LIST_FIRST_COMPONENT: case CMD_LIST_NEXT_COMPONENT:
    case CMD_LIST_GROUP: case CMD_LIST_FIRST_GROUP: case CMD_LIST_NEXT_GROUP:
    case CMD_LIST_ATTRIBUTE: case CMD_LIST_FIRST_ATTRIBUTE: case CMD_LIST_NEXT_ATTRIBUTE: return true;
    default: return false;
    }
}

// A listing sent with lumora_command_growing whose first record did not fit
// (the answer is already in the caller's block): asks the caller for a larger
// block and sends that. True when the call is taken care of, false when the
// caller's block is to be confirmed as it is.
bool grow_listing(State& s, const Call& c) {
    const zel::bytes_view block(c.user, c.cmd_len);
    if (!c.grow || !is_record_listing(c.code) || cb_get(block, CB_STATUS) != SL_CONFIRM_TOO_SMALL ||
        cb_get(block, CB_CONFIRM_COUNT) != 0 || c.conf_len >= LUMORA_MAX_CONFIRM)
        return false;
    const std::uint32_t want = std::min<std::uint32_t>(std::max<std::uint32_t>(c.conf_len * 2, 4096), LUMORA_MAX_CONFIRM);
    auto* bigger = static_cast<std::uint8_t*>(c.grow(c.user, want, c.grow_ctx));
    if (!bigger) return false;
    cb_put({bigger, CB_HEADER_SIZE}, CB_STATUS, 0);
    cb_put({bigger, CB_HEADER_SIZE}, CB_CONFIRM_COUNT, 0);
    if (send_command(s, bigger, c.grow, c.grow_ctx) == LUMORA_E_BAD_BLOCK) {
        // Not a block Lumora can send: it is confirmed as the first one would be.
        cb_put({bigger, CB_HEADER_SIZE}, CB_STATUS, SL_CONFIRM_TOO_SMALL);
        std::lock_guard lk(s.mu);
        s.local.push_back({bigger, c.code, c.mgmt, c.register_token});
    }
    return true;
}

// Copies the answer back into the caller's block and runs the confirm function.
// A call without confirm (CMD_UNREGISTER_MGMT) never touches the caller's
// memory again: the caller was free to reuse it once the call was sent.
void finish_call(State& s, Call&& c) {
    if (!c.confirm) {
        std::lock_guard lk(s.mu);
        give_section(s, std::move(c.sec));
        return;
    }
    auto bytes = c.sec.view.bytes();
    const std::uint32_t named = zel::get_le32(bytes, CH_RESPONSE_ROUTINE).value_or(0);
    std::memcpy(c.user, bytes.data() + CH_PAYLOAD, std::size_t{c.cmd_len} + c.conf_len);
    if (c.grow) {
        {
            std::lock_guard lk(s.mu);
            give_section(s, std::move(c.sec));
        }
        if (grow_listing(s, c)) {
            run_local_confirms(s);
            return;
        }
    }
    lumora_confirm_fn fn = nullptr;
    {
        std::lock_guard lk(s.mu);
        fn = resolve_confirm(s, named, c.code, c.mgmt, c.register_token);
        const std::uint32_t block_status = zel::get_le32({c.user, c.cmd_len}, CB_STATUS).value_or(1);
        if (c.code == CMD_REGISTER_MGMT && block_status == SL_OK && c.conf_len >= REG_RECORD_SIZE) {
            // The confirm record carries the new management handle.
            const std::uint32_t handle = zel::get_le32({c.user + c.cmd_len, c.conf_len}, REG_HANDLE).value_or(0);
            const std::uint32_t tok =
                fn_of(s.confirm_fns, named, TOKEN_BASE_CONFIRM) ? named : c.register_token;
            if (handle != 0 && tok != 0) {
                s.handle_confirm[handle] = tok;
                s.last_confirm_token = tok;
            }
        }
        give_section(s, std::move(c.sec));
    }
    if (fn) fn(c.user);
}

void run_local_confirms(State& s) {
    for (;;) {
        LocalConfirm l;
        lumora_confirm_fn fn;
        {
            std::lock_guard lk(s.mu);
            if (s.local.empty()) return;
            l = s.local.front();
            s.local.pop_front();
            fn = resolve_confirm(s, 0, l.code, l.mgmt, l.register_token);
        }
        if (fn) fn(l.user);
    }
}

// The service is gone (its process ended, it released the channel, or it can no
// longer be reached): every call in progress is confirmed with
// LUMORA_STATUS_NO_SERVICE and the connection is forgotten, so that the next
// command connects again. Runs on Lumora's thread, which owns the watches.
void drop_connection(State& s, mq_queue& q) {
    {
        std::lock_guard lk(s.mu);
        if (s.service_pidfd) mq_unwatch_fd(q, s.service_pidfd.get());
        s.service_pidfd.reset();
        s.pidfd_armed = false;
        s.connected = false;
        s.service_pid = 0;
        // The confirm functions stay known: commands sent with an old handle
        // still need theirs to hear that the service is gone.
        for (auto& [id, c] : s.inflight) {
            if (c.confirm) {
                zel::put_le32({c.user, c.cmd_len}, CB_STATUS, LUMORA_STATUS_NO_SERVICE);
                s.local.push_back({c.user, c.code, c.mgmt, c.register_token});
            }
            give_section(s, std::move(c.sec));
        }
        s.inflight.clear();
        s.cv.notify_all();
    }
    run_local_confirms(s);
}

// The client event fired: a connect was accepted, or calls ended at once.
void on_event(State& s) {
    std::vector<Call> ended;
    {
        std::lock_guard lk(s.mu);
        // Our own eventfd (non-blocking): one read resets it, without the
        // checks ev_reset makes on descriptors of unknown origin.
        if (s.event.fd) {
            std::uint64_t n;
            [[maybe_unused]] ssize_t r = ::read(s.event.fd.get(), &n, sizeof n);
        }
        if (s.connect_state == ConnectState::waiting && s.connect_section.view.valid() &&
            hget(s.connect_section, CH_CALL_STATUS) == 0) {
            s.connect_state = ConnectState::accepted;
            s.cv.notify_all();
        }
        for (auto it = s.inflight.begin(); it != s.inflight.end();) {
            const std::uint32_t st = hget(it->second.sec, CH_CALL_STATUS);
            if (st != CALL_STATUS_UNSEEN && st != 0) {
                ended.push_back(std::move(it->second));
                it = s.inflight.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ended) finish_call(s, std::move(c));
}

// The service's names are sockets in the runtime directory the client was
// given, which may be one that others can write (a directory of the user's
// choosing). A process run by another ordinary user is therefore never taken for
// the service: only root (the service as installed) or the client's own user (a
// service the user started, as in the demo) can answer.
bool trusted_service_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A message from another process must come from the service we talk to. The
// service's pid is known from its status file; failing that, the first sender
// of a completion that names one of our calls is taken for it.
bool from_service(State& s, const mq_message& m) {
    if (m.from_own_process || !trusted_service_uid(m.sender_uid)) return false;
    std::lock_guard lk(s.mu);
    if (s.service_pid != 0) return m.sender_pid == s.service_pid;
    return s.connected;
}

void learn_service(State& s, pid_t pid) {
    std::lock_guard lk(s.mu);
    if (s.service_pid != 0 || !s.connected) return;
    s.service_pid = pid;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) s.service_pidfd.reset(fd);
}

void on_completion(State& s, const mq_message& m) {
    Call c;
    {
        std::lock_guard lk(s.mu);
        auto it = s.inflight.find(static_cast<std::uint32_t>(m.lparam));
        if (it == s.inflight.end()) return;
        c = std::move(it->second);
        s.inflight.erase(it);
    }
    learn_service(s, m.sender_pid);
    finish_call(s, std::move(c));
}

void on_indication(State& s, mq_message& m) {
    unique_fd fd = m.take_fd(0);
    sec_view view;
    if (!fd || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, view) != OS_OK) return;
    auto b = view.bytes();
    if (b.size() < CH_PAYLOAD || zel::get_le32(b, CH_TAG).value_or(0) != CALL_TAG) return;
    const std::uint32_t token = zel::get_le32(b, CH_INDICATION_ROUTINE).value_or(0);
    const std::uint32_t service_view = zel::get_le32(b, CH_SERVICE_VIEW).value_or(0);
    lumora_indication_fn fn;
    {
        std::lock_guard lk(s.mu);
        fn = fn_of(s.indication_fns, token, TOKEN_BASE_INDICATION);
    }
    if (fn) fn(b.data() + CH_PAYLOAD);
    // The service keeps its view until the section comes back.
    mq_post_window_wait(SEND_WAIT_MS, SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_RETURN, 0, service_view);
}

void on_text(State& s, mq_message& m) {
    unique_fd fd = m.take_fd(0);
    sec_view view;
    if (!fd || sec_map(fd.get(), 0, 0, SEC_READ, view) != OS_OK) return;
    auto b = view.bytes();
    if (b.size() <= CH_PAYLOAD || zel::get_le32(b, CH_TAG).value_or(0) != CALL_TAG) return;
    auto payload = b.subspan(CH_PAYLOAD);
    auto nul = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    std::string text(payload.begin(), nul);
    lumora_text_fn fn;
    void* ctx;
    {
        std::lock_guard lk(s.mu);
        fn = s.text_fn;
        ctx = s.text_ctx;
    }
    if (fn) fn(text.c_str(), ctx);
}

// Arms the watches of the client event and the service's pidfd and runs the
// confirms of commands that never reached the service.
void on_wake(State& s, mq_queue& q) {
    {
        std::lock_guard lk(s.mu);
        if (s.event.fd && !s.event_armed) s.event_armed = mq_watch_fd(q, s.event.fd.get(), LM_EVENT) == OS_OK;
        if (s.service_pidfd && !s.pidfd_armed)
            s.pidfd_armed = mq_watch_fd(q, s.service_pidfd.get(), LM_SERVICE_GONE) == OS_OK;
    }
    run_local_confirms(s);
}

// The periodic check for a service whose process Lumora cannot watch.
void on_timer(State& s, mq_queue& q) {
    bool gone = false;
    {
        std::lock_guard lk(s.mu);
        if (!s.connected) return;
        if (s.service_pid != 0) gone = ::kill(s.service_pid, 0) != 0 && errno == ESRCH;
        else gone = mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) != OS_OK;
    }
    if (gone) drop_connection(s, q);
}

void thread_main(State& s) {
    mq_queue q;
    const int opened = mq_open(q);
    {
        std::lock_guard lk(s.mu);
        s.tid = opened == OS_OK ? os_thread_id() : 0;
        s.thread_running = opened == OS_OK;
        s.thread_started = true;
        s.cv.notify_all();
    }
    if (opened != OS_OK) return;
    mq_set_timer(q, LM_TIMER_ID, LM_TIMER_MS);
    for (;;) {
        mq_message m;
        const int r = mq_get(q, m, -1);
        if (r == 0) break;
        if (r < 0) continue;
        if (m.from_own_process) {
            switch (m.message) {
            case LM_QUIT: drop_connection(s, q); goto done;
            case LM_WAKE: on_wake(s, q); break;
            case LM_EVENT: {
                bool current;
                {
                    std::lock_guard lk(s.mu);
                    current = s.event.fd && static_cast<int>(m.wparam) == s.event.fd.get();
                    if (current) s.event_armed = false;
                }
                if (current) {
                    on_event(s);
                    on_wake(s, q);
                }
                break;
            }
            case LM_SERVICE_GONE: {
                bool current;
                {
                    std::lock_guard lk(s.mu);
                    current = s.service_pidfd && static_cast<int>(m.wparam) == s.service_pidfd.get();
                }
                if (current) drop_connection(s, q);
                break;
            }
            case WM_TIMER: on_timer(s, q); break;
            case LM_DROP: drop_connection(s, q); break;
            default: break;
            }
            continue;
        }
        if (!from_service(s, m)) continue;
        switch (m.message) {
        case SLM_COMMAND:
        case SLM_COMMAND_ALT: on_completion(s, m); on_wake(s, q); break;
        case SLM_EVENT: on_indication(s, m); break;
        case SLM_TEXT: on_text(s, m); break;
        case SLM_DISCONNECT: drop_connection(s, q); break;
        default: break;
        }
    }
done:
    mq_close(q);
    std::lock_guard lk(s.mu);
    s.thread_running = false;
    s.tid = 0;
    s.event_armed = false;
    s.pidfd_armed = false;
}

bool ensure_thread(State& s) {
    std::unique_lock lk(s.mu);
    if (s.thread_running) return true;
    if (s.thread.joinable()) {
        lk.unlock();
        s.thread.join();
        lk.lock();
    }
    s.thread_started = false;
    s.thread = std::thread(thread_main, std::ref(s));
    s.cv.wait(lk, [&] { return s.thread_started; });
    return s.thread_running;
}

void post_self(State& s, std::uint32_t message) {
    pid_t tid;
    {
        std::lock_guard lk(s.mu);
        tid = s.tid;
    }
    if (tid) mq_post_thread(os_process_id(), tid, message, 0, 0);
}

void wake(State& s) { post_self(s, LM_WAKE); }

// The service's pid from its status file, when that process is alive.
pid_t service_pid_from_status() {
    svc_status st;
    if (svc_read_status("Kavel", st) != OS_OK || st.pid <= 0) return 0;
    if (::kill(st.pid, 0) != 0 && errno == ESRCH) return 0;
    return st.pid;
}

// Under S().mu: the next call id (never 0).
std::uint32_t new_call_id(State& s) {
    if (++s.next_call_id == 0) ++s.next_call_id;
    return s.next_call_id;
}

void fill_header(Section& sec, std::uint32_t message, pid_t tid, std::uint32_t call_id) {
    auto b = sec.view.bytes();
    std::memset(b.data(), 0, CALL_HEADER_SIZE);
    zel::put_le32(b, CH_SIZE, static_cast<std::uint32_t>(b.size()));
    zel::put_le32(b, CH_TAG, CALL_TAG);
    zel::put_le32(b, CH_MESSAGE, message);
    zel::put_le32(b, CH_CLIENT_PROCESS, static_cast<std::uint32_t>(os_process_id()));
    zel::put_le32(b, CH_CLIENT_THREAD, static_cast<std::uint32_t>(tid));
    zel::put_le32(b, CH_CALL_STATUS, CALL_STATUS_UNSEEN);
    zel::put_le32(b, CH_CLIENT_HANDLE, call_id);
}

enum class ConnectResult { accepted, refused, no_answer, busy };

// One connect handshake. A service that saw the connect and refused it leaves
// 24577 in the call status; one that never saw it (a connect posted before its
// channel serves) leaves the section as it was, and the connect is tried again.
ConnectResult connect_once(State& s) {
    if (mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) != OS_OK) return ConnectResult::refused;
    const pid_t pid = service_pid_from_status();
    Section sec;
    if (!take_section(s, CALL_HEADER_SIZE, sec)) return ConnectResult::refused;
    pid_t tid;
    {
        std::lock_guard lk(s.mu);
        // One client event for the life of the library: Lumora's thread keeps
        // a watch on it, so it is never replaced while watched.
        if (!s.event.fd && ev_create(false, false, s.event) != OS_OK) return ConnectResult::refused;
        tid = s.tid;
        s.connect_section = std::move(sec);
        fill_header(s.connect_section, SLM_CONNECT, tid, new_call_id(s));
        // Every accepted command is completed by a message, so the event is
        // wanted only for calls that end at once: set for the others too, it
        // would wake this library's thread a second time per command.
        zel::put_le32(s.connect_section.view.bytes(), CH_CONNECT_OPTIONS, CONNECT_EVENT_ENDS_ONLY);
        s.connect_state = ConnectState::waiting;
    }
    wake(s);  // arm the event's watch
    int fds[2];
    {
        std::lock_guard lk(s.mu);
        fds[0] = s.connect_section.fd.get();
        fds[1] = s.event.fd.get();
    }
    // Many clients connecting at once fill the service's queue: wait for room.
    const int posted = mq_post_window_wait(SEND_WAIT_MS, SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_CONNECT, 0, 0, fds);
    std::unique_lock lk(s.mu);
    if (posted == OS_OK)
        s.cv.wait_for(lk, std::chrono::milliseconds(CONNECT_WAIT_MS),
                      [&] { return s.connect_state != ConnectState::waiting; });
    const bool ok = s.connect_state == ConnectState::accepted;
    const bool refused = hget(s.connect_section, CH_CALL_STATUS) == CALL_CONNECT_REFUSED;
    s.connect_state = ConnectState::none;
    give_section(s, std::move(s.connect_section));
    s.connect_section = Section{};
    if (!ok) {
        if (posted == OS_E_FULL) return ConnectResult::busy;
        return refused || posted != OS_OK ? ConnectResult::refused : ConnectResult::no_answer;
    }
    s.connected = true;
    s.service_pid = pid;
    if (pid != 0) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) s.service_pidfd.reset(fd);
        s.pidfd_armed = false;
    }
    return ConnectResult::accepted;
}

bool on_lumora_thread(State& s) {
    std::lock_guard lk(s.mu);
    return s.thread_running && s.thread.get_id() == std::this_thread::get_id();
}

int ensure_connected(State& s) {
    if (!ensure_thread(s)) return LUMORA_E_THREAD;
    // A connect needs Lumora's thread to see the service's answer, so a
    // callback (which runs on that thread) cannot wait for one.
    if (on_lumora_thread(s)) {
        std::lock_guard lk(s.mu);
        return s.connected ? LUMORA_OK : LUMORA_E_NO_SERVICE;
    }
    std::lock_guard clk(s.connect_mu);
    {
        std::lock_guard lk(s.mu);
        if (s.connected) return LUMORA_OK;
    }
    for (int i = 0; i < CONNECT_TRIES; ++i) {
        const ConnectResult r = connect_once(s);
        if (r == ConnectResult::accepted) {
            wake(s);  // arm the pidfd's watch
            return LUMORA_OK;
        }
        if (r == ConnectResult::refused) break;
        if (r == ConnectResult::busy) return LUMORA_E_BUSY;
    }
    return LUMORA_E_NO_SERVICE;
}

int confirm_locally(State& s, std::uint8_t* user, std::uint32_t cmd_len, std::uint32_t code, std::uint32_t mgmt,
                    std::uint32_t register_token, int result) {
    if (code == CMD_UNREGISTER_MGMT) return result;
    zel::put_le32({user, cmd_len}, CB_STATUS, result == LUMORA_E_BUSY ? LUMORA_STATUS_BUSY : LUMORA_STATUS_NO_SERVICE);
    {
        std::lock_guard lk(s.mu);
        s.local.push_back({user, code, mgmt, register_token});
    }
    wake(s);
    return result;
}

// Posts one prepared call; OS result of the post. When the post fails, the call
// comes back in `c` (taken back from the calls in progress), unless a dropped
// connection has already taken it to confirm it: then *confirmed is set.
int post_call(State& s, Call&& c, std::uint32_t id, bool* confirmed) {
    const int fd = c.sec.fd.get();
    *confirmed = false;
    {
        std::lock_guard lk(s.mu);
        s.inflight.emplace(id, std::move(c));
    }
    const int fds[1] = {fd};
    // A full service queue is waited for: the service is busy, not gone.
    const int r = mq_post_window_wait(SEND_WAIT_MS, SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_COMMAND, 0, 0, fds);
    if (r != OS_OK) {
        std::lock_guard lk(s.mu);
        auto it = s.inflight.find(id);
        if (it != s.inflight.end()) {
            c = std::move(it->second);
            s.inflight.erase(it);
        } else {
            *confirmed = true;
        }
    }
    return r;
}

}  // namespace

LUMORA_API uint32_t lumora_confirm_token(lumora_confirm_fn fn) {
    State& s = S();
    std::lock_guard lk(s.mu);
    return token_of(s.confirm_fns, fn, TOKEN_BASE_CONFIRM);
}

LUMORA_API uint32_t lumora_indication_token(lumora_indication_fn fn) {
    State& s = S();
    std::lock_guard lk(s.mu);
    return token_of(s.indication_fns, fn, TOKEN_BASE_INDICATION);
}

LUMORA_API void lumora_set_text_function(lumora_text_fn fn, void* context) {
    State& s = S();
    std::lock_guard lk(s.mu);
    s.text_fn = fn;
    s.text_ctx = fn ? context : nullptr;
}

LUMORA_API int lumora_connect(void) { return ensure_connected(S()); }

LUMORA_API int lumora_connected(void) {
    State& s = S();
    std::lock_guard lk(s.mu);
    return s.connected ? 1 : 0;
}

LUMORA_API int32_t lumora_service_pid(void) {
    State& s = S();
    std::lock_guard lk(s.mu);
    return s.connected ? s.service_pid : 0;
}

LUMORA_API int lumora_command(void* block) { return send_command(S(), static_cast<std::uint8_t*>(block), nullptr, nullptr); }

LUMORA_API int lumora_command_growing(void* block, lumora_grow_fn grow, void* context) {
    return send_command(S(), static_cast<std::uint8_t*>(block), grow, context);
}

namespace {

int send_command(State& s, std::uint8_t* user, lumora_grow_fn grow, void* grow_ctx) {
    if (!user) return LUMORA_E_BAD_BLOCK;
    const zel::bytes_view head(user, CB_HEADER_SIZE);
    const std::uint32_t cmd_len = *zel::get_le32(head, CB_LENGTH);
    const std::uint32_t conf_len = *zel::get_le32(head, CB_CONFIRM_LENGTH);
    if (cmd_len < CB_HEADER_SIZE || cmd_len > LUMORA_MAX_COMMAND || conf_len > LUMORA_MAX_CONFIRM)
        return LUMORA_E_BAD_BLOCK;
    const std::uint32_t code = *zel::get_le32(head, CB_COMMAND);
    const std::uint32_t mgmt = *zel::get_le32(head, CB_MGMT_HANDLE);
    const std::uint32_t reg_token =
        code == CMD_REGISTER_MGMT ? cb_get(zel::bytes_view(user, cmd_len), RM_CONFIRM_ROUTINE) : 0;

    if (!ensure_thread(s)) return LUMORA_E_THREAD;
    if (int r = ensure_connected(s); r != LUMORA_OK)
        return confirm_locally(s, user, cmd_len, code, mgmt, reg_token, r);
    Call c;
    if (!take_section(s, std::size_t{CALL_HEADER_SIZE} + cmd_len + conf_len, c.sec))
        return confirm_locally(s, user, cmd_len, code, mgmt, reg_token, LUMORA_E_NO_MEMORY);
    pid_t tid;
    std::uint32_t id;
    {
        std::lock_guard lk(s.mu);
        tid = s.tid;
        id = new_call_id(s);
    }
    fill_header(c.sec, SLM_COMMAND, tid, id);
    std::memcpy(c.sec.view.data() + CH_PAYLOAD, user, std::size_t{cmd_len} + conf_len);
    c.user = user;
    c.cmd_len = cmd_len;
    c.conf_len = conf_len;
    c.code = code;
    c.mgmt = mgmt;
    c.register_token = reg_token;
    c.confirm = code != CMD_UNREGISTER_MGMT;
    c.grow = grow;
    c.grow_ctx = grow ? grow_ctx : nullptr;
    bool confirmed = false;
    const int r = post_call(s, std::move(c), id, &confirmed);
    if (r == OS_OK) {
        if (code == CMD_UNREGISTER_MGMT) {
            std::lock_guard lk(s.mu);
            s.handle_confirm.erase(mgmt);
        }
        return LUMORA_OK;
    }
    {
        std::lock_guard lk(s.mu);
        give_section(s, std::move(c.sec));
    }
    if (confirmed) return LUMORA_E_NO_SERVICE;  // the dropped connection answered it
    if (r == OS_E_FULL) return confirm_locally(s, user, cmd_len, code, mgmt, reg_token, LUMORA_E_BUSY);
    if (r != OS_E_NOT_FOUND) return confirm_locally(s, user, cmd_len, code, mgmt, reg_token, LUMORA_E_SEND);
    // The service's window is gone: drop the connection (on Lumora's thread)
    // and answer this command; the next one connects afresh.
    post_self(s, LM_DROP);
    return confirm_locally(s, user, cmd_len, code, mgmt, reg_token, LUMORA_E_NO_SERVICE);
}

}  // namespace

LUMORA_API void lumora_shutdown(void) {
    State& s = S();
    if (on_lumora_thread(s)) return;  // it would wait for itself
    bool was_connected;
    {
        std::lock_guard lk(s.mu);
        was_connected = s.connected;
    }
    if (was_connected)
        mq_post_window_wait(SEND_WAIT_MS, SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_DISCONNECT, 0,
                            static_cast<std::uint64_t>(::getpid()));
    post_self(s, LM_QUIT);  // the thread confirms what is left, then ends
    if (s.thread.joinable()) s.thread.join();
    std::lock_guard lk(s.mu);
    s.local.clear();
}
