#include "platform/msgqueue.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/bytes.h"
#include "platform/internal/time_left.h"
#include "platform/internal/unix_socket.h"
#include "platform/os_error.h"
#include "platform/rundir.h"

// Wire form of a cross-process message (little-endian):
//   0 magic "ZMQ1"   4 message   8 wParam (64)   16 lParam (64)
//   24 sender tid    28 descriptor count   32 data length   36 data
// The descriptor count must equal the descriptors that came with SCM_RIGHTS
// and the length must equal the rest of the datagram, else it is dropped.
namespace {

constexpr std::uint32_t WIRE_MAGIC = 0x31514D5Au;   // "ZMQ1"
constexpr std::size_t WIRE_HEADER = 36;
constexpr std::size_t LOCAL_QUEUE_MAX = 10000;       // posts waiting in one thread's list

// epoll tags: kind in the top byte, id (window id, timer id, fd) below.
enum tag_kind : std::uint64_t { TAG_THREAD = 2, TAG_WINDOW = 3, TAG_TIMER = 4, TAG_WATCH = 5 };
constexpr std::uint64_t make_tag(tag_kind k, std::uint32_t id) { return (static_cast<std::uint64_t>(k) << 56) | id; }
constexpr tag_kind tag_of(std::uint64_t t) { return static_cast<tag_kind>(t >> 56); }
constexpr std::uint32_t id_of(std::uint64_t t) { return static_cast<std::uint32_t>(t); }

std::atomic<std::uint64_t> g_dropped{0};

int sys_fail(const char* what, int err) {
    return os_fail(OS_E_SYSTEM, std::string(what) + ": " + std::strerror(err), err);
}

// The process and thread ids are asked for on every post and read, so they
// are cached; a fork clears the cache so the child sees its own. The real uid
// and gid that in-process, timer and watch messages carry are cached the same
// way (two system calls per such message otherwise): the layer's processes
// keep their ids for life, and a child that takes on other ids after a fork
// reads them afresh.
std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;
std::atomic<bool> g_ids_known{false};
std::atomic<uid_t> g_uid{0};
std::atomic<gid_t> g_gid{0};

void forget_ids_after_fork() {
    g_pid.store(0, std::memory_order_relaxed);
    g_ids_known.store(false, std::memory_order_relaxed);
    t_tid = 0;
}

pid_t own_pid() {
    pid_t p = g_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        static const bool registered = (::pthread_atfork(nullptr, nullptr, forget_ids_after_fork), true);
        (void)registered;
        p = ::getpid();
        g_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

// Fills the sender fields of a message this process makes for itself.
void set_own_sender(mq_message& m, pid_t tid) {
    if (!g_ids_known.load(std::memory_order_acquire)) {
        own_pid();   // registers the fork handler
        g_uid.store(::getuid(), std::memory_order_relaxed);
        g_gid.store(::getgid(), std::memory_order_relaxed);
        g_ids_known.store(true, std::memory_order_release);
    }
    m.sender_pid = own_pid();
    m.sender_uid = g_uid.load(std::memory_order_relaxed);
    m.sender_gid = g_gid.load(std::memory_order_relaxed);
    m.sender_tid = tid;
    m.from_own_process = true;
}

pid_t own_tid() {
    if (t_tid == 0) {
        own_pid();   // registers the fork handler
        t_tid = ::gettid();
    }
    return t_tid;
}

}  // namespace

// A window's socket; a window bound in the file system takes its name with it.
struct mq_window_ep {
    unique_fd sock;
    std::string name;
    mq_window_ep() = default;
    mq_window_ep(mq_window_ep&&) noexcept = default;
    mq_window_ep& operator=(mq_window_ep&&) noexcept = default;
    ~mq_window_ep() {
        if (sock && plat_detail::is_path_endpoint(name)) ::unlink(name.c_str());
    }
};

struct mq_queue_state {
    pid_t tid = 0;
    unique_fd epoll;
    unique_fd sock;       // the thread endpoint (blocking; non-blocking reads use MSG_DONTWAIT)
    std::string path;     // its name when bound in the runtime directory (removed at close)
    unique_fd bell;       // connected to `sock`: an empty datagram says "look at `local`"

    std::mutex m;         // guards local, arriving and closed (posters take it)
    std::deque<mq_message> local;
    std::vector<std::pair<int, mq_window_ep>> arriving;   // windows handed over, not yet watched
    bool closed = false;
    std::atomic<int> next_window{1};   // window ids; a hand-over takes one from another thread

    // Owner thread only.
    std::map<int, mq_window_ep> windows;
    std::map<std::uint32_t, unique_fd> timers;
    std::map<int, std::uint32_t> watches;
    std::vector<std::uint64_t> ready;   // sources epoll reported and not yet consumed
};

namespace {

std::mutex g_table_mutex;
std::unordered_map<pid_t, std::weak_ptr<mq_queue_state>> g_table;

std::shared_ptr<mq_queue_state> find_local(pid_t tid) {
    std::lock_guard<std::mutex> hold(g_table_mutex);
    auto it = g_table.find(tid);
    if (it == g_table.end()) return nullptr;
    return it->second.lock();
}

// The process's one sending socket (unbound; the kernel adds credentials).
int sender_socket() {
    static int fd = [] {
        unique_fd s;
        if (plat_detail::dgram_socket(false, s) != OS_OK) return -1;
        int size = 1 << 20;
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        return s.release();
    }();
    return fd;
}

int check_limits(std::span<const int> fds, std::span<const std::uint8_t> data) {
    if (fds.size() > MQ_MAX_FDS)
        return os_fail(OS_E_TOO_BIG, std::to_string(fds.size()) + " descriptors (at most " +
                                         std::to_string(MQ_MAX_FDS) + " per message)");
    if (data.size() > MQ_MAX_DATA)
        return os_fail(OS_E_TOO_BIG, std::to_string(data.size()) + " bytes of data (at most " +
                                         std::to_string(MQ_MAX_DATA) + " per message)");
    for (int fd : fds)
        if (fd < 0) return os_fail(OS_E_INVALID, "invalid descriptor attached");
    return OS_OK;
}

// A message in wire form, ready for sendmsg: header, data, descriptors.
struct wire_message {
    std::uint8_t head[WIRE_HEADER];
    iovec iov[2];
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * MQ_MAX_FDS)];
    msghdr mh{};

    wire_message(std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam, std::span<const int> fds,
                 std::span<const std::uint8_t> data) {
        zel::ByteWriter w(head);
        w.le32(WIRE_MAGIC).le32(message).le64(wparam).le64(lparam)
            .le32(static_cast<std::uint32_t>(own_tid()))
            .le32(static_cast<std::uint32_t>(fds.size()))
            .le32(static_cast<std::uint32_t>(data.size()));
        iov[0] = {head, WIRE_HEADER};
        iov[1] = {const_cast<std::uint8_t*>(data.data()), data.size()};
        mh.msg_iov = iov;
        mh.msg_iovlen = data.empty() ? 1 : 2;
        if (!fds.empty()) {
            std::memset(cbuf, 0, sizeof cbuf);
            mh.msg_control = cbuf;
            mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
    }
    wire_message(const wire_message&) = delete;
    wire_message& operator=(const wire_message&) = delete;
};

// One sendmsg without waiting; 0 or errno.
int send_now(int sock, msghdr& mh) {
    for (;;) {
        if (::sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The calling thread's socket for sends that wait. The kernel puts a sender
// to sleep on a full receiving queue until the reader takes a message (or the
// socket's send time-out passes), which wakes waiting senders one at a time;
// the shared sender socket is non-blocking, so waits go through this one.
int waiting_socket(int wait_ms) {
    thread_local unique_fd sock;
    thread_local int timeout_set = -1;
    if (!sock) {
        if (plat_detail::dgram_socket(false, sock) != OS_OK || !plat_detail::set_blocking(sock.get())) {
            sock.reset();
            return -1;
        }
        int size = 1 << 20;
        ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        timeout_set = -1;
    }
    if (timeout_set != wait_ms) {
        timeval tv{wait_ms / 1000, static_cast<suseconds_t>(wait_ms % 1000) * 1000};
        if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return -1;
        timeout_set = wait_ms;
    }
    return sock.get();
}

int send_wire(std::string_view endpoint, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam,
              std::span<const int> fds, std::span<const std::uint8_t> data, int wait_ms = 0) {
    if (int rc = check_limits(fds, data); rc != OS_OK) return rc;
    sockaddr_un addr;
    socklen_t alen;
    if (!plat_detail::endpoint_addr(endpoint, addr, alen)) return os_fail(OS_E_INVALID, "endpoint name too long");
    int s = sender_socket();
    if (s < 0) return sys_fail("socket", errno);

    wire_message wire(message, wparam, lparam, fds, data);
    wire.mh.msg_name = &addr;
    wire.mh.msg_namelen = alen;
    int err = send_now(s, wire.mh);
    if (err == 0) return OS_OK;
    if (err != EAGAIN || wait_ms <= 0) return plat_detail::send_fail(err, endpoint);

    // A full queue, and the caller may wait for room.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int left = plat_detail::remaining_ms(wait_ms, start);
        if (left <= 0) break;
        const int ws = waiting_socket(left);
        if (ws < 0) return sys_fail("socket", errno);
        if (::sendmsg(ws, &wire.mh, MSG_NOSIGNAL) >= 0) return OS_OK;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return plat_detail::send_fail(errno, endpoint);
    }
    return os_fail(OS_E_FULL, "queue of \"" + std::string(endpoint) + "\" stayed full for " +
                                  std::to_string(wait_ms) + " ms", EAGAIN);
}

// Results of recv_wire besides negative layer codes.
enum recv_result { RECV_NONE = 0, RECV_MESSAGE = 1, RECV_DOORBELL = 2, RECV_DROPPED = 3 };

// Reads one datagram from `sock` (waiting for it when `block`): a message in
// `out`, a doorbell (an empty datagram from this process), nothing waiting,
// or a datagram dropped because it did not parse.
int recv_wire(int sock, mq_message& out, bool block) {
    std::uint8_t buf[WIRE_HEADER + MQ_MAX_DATA];
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * MQ_MAX_FDS) + CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &mh, (block ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? RECV_NONE : sys_fail("recvmsg", errno);

    // Take ownership of every descriptor first, so that any refusal below closes them.
    std::vector<unique_fd> fds;
    bool have_cred = false;
    ucred cred{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
        } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            have_cred = true;
        }
    }
    if (n == 0 && fds.empty() && have_cred && cred.pid == own_pid()) return RECV_DOORBELL;
    auto drop = [&] {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return RECV_DROPPED;
    };
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<std::size_t>(n) > sizeof buf) return drop();
    if (!have_cred) return drop();
    zel::ByteReader r(zel::bytes_view(buf, static_cast<std::size_t>(n)));
    std::uint32_t magic = r.le32(), message = r.le32();
    std::uint64_t wparam = r.le64(), lparam = r.le64();
    std::uint32_t tid = r.le32(), nfds = r.le32(), len = r.le32();
    if (!r.ok() || magic != WIRE_MAGIC || nfds != fds.size() || len != r.remaining()) return drop();
    bool own = cred.pid == own_pid();
    // Only this process may end one of its threads' loops.
    if (message == WM_QUIT && !own) return drop();

    out.message = message;
    out.wparam = wparam;
    out.lparam = lparam;
    out.sender_pid = cred.pid;
    out.sender_uid = cred.uid;
    out.sender_gid = cred.gid;
    out.sender_tid = static_cast<pid_t>(tid);
    out.from_own_process = own;
    out.window = 0;
    out.fds = std::move(fds);
    zel::bytes_view rest = r.bytes(len);
    out.data.assign(rest.begin(), rest.end());
    return RECV_MESSAGE;
}

int epoll_add(int ep, int fd, std::uint64_t tag, std::uint32_t events = EPOLLIN) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) return sys_fail("epoll_ctl", errno);
    return OS_OK;
}

// Keeps the ready list ordered by kind (sockets, timers, watches) and
// free of repeats.
void add_ready(mq_queue_state& s, std::uint64_t tag) {
    if (std::find(s.ready.begin(), s.ready.end(), tag) != s.ready.end()) return;
    auto at = std::find_if(s.ready.begin(), s.ready.end(), [&](std::uint64_t t) { return tag_of(t) > tag_of(tag); });
    s.ready.insert(at, tag);
}

void forget_ready(mq_queue_state& s, std::uint64_t tag) {
    s.ready.erase(std::remove(s.ready.begin(), s.ready.end(), tag), s.ready.end());
}

// Owner thread: starts reading the windows other threads handed over. Their
// sockets kept every datagram meanwhile; level-triggered epoll reports them.
void adopt_windows(mq_queue_state& s, std::vector<std::pair<int, mq_window_ep>>& arrived) {
    for (auto& [id, ep] : arrived) {
        if (epoll_add(s.epoll.get(), ep.sock.get(), make_tag(TAG_WINDOW, static_cast<std::uint32_t>(id))) != OS_OK)
            continue;   // the window goes away with its socket rather than sit unread
        s.windows.emplace(id, std::move(ep));
    }
    arrived.clear();
}

bool pop_local(mq_queue_state& s, mq_message& out) {
    std::vector<std::pair<int, mq_window_ep>> arrived;
    {
        std::lock_guard<std::mutex> hold(s.m);
        if (!s.arriving.empty()) arrived.swap(s.arriving);
        if (arrived.empty() && !s.local.empty()) {
            out = std::move(s.local.front());
            s.local.pop_front();
            return true;
        }
    }
    if (arrived.empty()) return false;
    adopt_windows(s, arrived);
    std::lock_guard<std::mutex> hold(s.m);
    if (s.local.empty()) return false;
    out = std::move(s.local.front());
    s.local.pop_front();
    return true;
}

// Tries the sources epoll reported, in the order sockets, timers, watches.
// 1 / 0 as mq_get; 2 when none of them had a message.
int take_ready(mq_queue_state& s, mq_message& out) {
    while (!s.ready.empty()) {
        std::uint64_t tag = s.ready.front();
        s.ready.erase(s.ready.begin());
        switch (tag_of(tag)) {
        case TAG_THREAD:
        case TAG_WINDOW: {
            int fd = s.sock.get();
            int window = 0;
            if (tag_of(tag) == TAG_WINDOW) {
                auto it = s.windows.find(static_cast<int>(id_of(tag)));
                if (it == s.windows.end()) continue;
                fd = it->second.sock.get();
                window = it->first;
            }
            int rc;
            do {
                rc = recv_wire(fd, out, false);
            } while (rc == RECV_DROPPED);
            if (rc < 0) return rc;
            if (rc == RECV_DOORBELL && pop_local(s, out)) return out.message == WM_QUIT ? 0 : 1;
            // Level-triggered epoll reports the socket again while more wait.
            if (rc != RECV_MESSAGE) continue;
            out.window = window;
            return out.message == WM_QUIT ? 0 : 1;
        }
        case TAG_TIMER: {
            auto it = s.timers.find(id_of(tag));
            if (it == s.timers.end()) continue;
            std::uint64_t expirations;
            if (::read(it->second.get(), &expirations, sizeof expirations) != sizeof expirations) continue;
            out = mq_message{};
            out.message = WM_TIMER;
            out.wparam = it->first;
            set_own_sender(out, s.tid);
            return 1;
        }
        case TAG_WATCH: {
            int fd = static_cast<int>(id_of(tag));
            auto it = s.watches.find(fd);
            if (it == s.watches.end()) continue;
            out = mq_message{};
            out.message = it->second;
            out.wparam = static_cast<std::uint64_t>(fd);
            set_own_sender(out, s.tid);
            return 1;
        }
        }
    }
    return 2;
}


void ring(mq_queue_state& s) { (void)::send(s.bell.get(), nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL); }

// Appends `m` to a thread's in-process list (moving it out on success) and
// rings the thread's socket when the list was empty.
int push_local(mq_queue_state& s, pid_t tid, mq_message& m) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> hold(s.m);
        if (s.closed) return os_fail(OS_E_NOT_FOUND, "thread " + std::to_string(tid) + " has no queue");
        if (s.local.size() >= LOCAL_QUEUE_MAX)
            return os_fail(OS_E_FULL, "queue of thread " + std::to_string(tid) + " is full");
        was_empty = s.local.empty();
        s.local.push_back(std::move(m));
    }
    m = mq_message{};
    // The reader looks at the list before every wait, so only the first post
    // into an empty list needs to wake it, and a thread posting to itself
    // (a worker re-posting its next step) is not waiting at all. A full socket
    // queue (EAGAIN) wakes it anyway; the bell has its own socket so its send
    // buffer never fills.
    if (was_empty && tid != own_tid()) ring(s);
    return OS_OK;
}

}  // namespace

// ---- mq_queue ----

mq_queue::mq_queue() noexcept = default;
mq_queue::~mq_queue() { mq_close(*this); }
mq_queue::mq_queue(mq_queue&& o) noexcept : state_(std::move(o.state_)) {}
mq_queue& mq_queue::operator=(mq_queue&& o) noexcept {
    if (this != &o) {
        mq_close(*this);
        state_ = std::move(o.state_);
    }
    return *this;
}
pid_t mq_queue::tid() const noexcept { return state_ ? state_->tid : 0; }

pid_t os_thread_id() { return own_tid(); }
pid_t os_process_id() { return own_pid(); }

std::string mq_thread_endpoint_name(pid_t pid, pid_t tid) {
    return "zel/q/" + std::to_string(pid) + "/" + std::to_string(tid);
}

std::string mq_thread_endpoint_path(pid_t pid, pid_t tid) {
    return os_runtime_queue_dir() + "/" + std::to_string(pid) + "." + std::to_string(tid);
}

namespace {

// Binds the thread's endpoint: in the runtime directory's queue directory
// when a service has made it (only its owner, the service's group and root
// may send there), else in the abstract namespace. A socket of this user left
// at the same name by an ended process (pid and tid reused) is replaced.
int bind_thread_endpoint(mq_queue_state& s, std::string& name) {
    const std::string path = mq_thread_endpoint_path(own_pid(), s.tid);
    struct stat qs{};
    if (::stat(os_runtime_queue_dir().c_str(), &qs) == 0 && S_ISDIR(qs.st_mode)) {
        int rc = plat_detail::bind_endpoint(path, true, 0620, s.sock);
        if (rc == OS_E_EXISTS) {
            struct stat st{};
            if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() &&
                plat_detail::endpoint_exists(path) == OS_E_NOT_FOUND) {
                ::unlink(path.c_str());
                rc = plat_detail::bind_endpoint(path, true, 0620, s.sock);
            }
        }
        if (rc == OS_OK) {
            s.path = name = path;
            return OS_OK;
        }
        // A queue directory this process may not use (another runtime
        // directory's service, no search right): the abstract name serves.
        if (rc == OS_E_EXISTS) return rc;
    }
    name = mq_thread_endpoint_name(own_pid(), s.tid);
    return plat_detail::bind_abstract(name, true, s.sock);
}

}  // namespace

int mq_open(mq_queue& q) {
    if (q.is_open()) return os_fail(OS_E_EXISTS, "queue already open");
    auto s = std::make_shared<mq_queue_state>();
    s->tid = own_tid();
    {
        std::lock_guard<std::mutex> hold(g_table_mutex);
        auto it = g_table.find(s->tid);
        if (it != g_table.end() && !it->second.expired())
            return os_fail(OS_E_EXISTS, "thread " + std::to_string(s->tid) + " has a queue open");
    }
    s->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!s->epoll) return sys_fail("epoll_create1", errno);
    std::string name;
    if (int rc = bind_thread_endpoint(*s, name); rc != OS_OK) return rc;
    // Any failure below must not leave the name bound.
    auto fail = [&](int rc) {
        if (!s->path.empty()) ::unlink(s->path.c_str());
        return rc;
    };
    if (!plat_detail::set_blocking(s->sock.get())) return fail(sys_fail("fcntl", errno));
    if (int rc = plat_detail::dgram_socket(false, s->bell); rc != OS_OK) return fail(rc);
    sockaddr_un addr;
    socklen_t alen;
    plat_detail::endpoint_addr(name, addr, alen);
    if (::connect(s->bell.get(), reinterpret_cast<sockaddr*>(&addr), alen) != 0) return fail(sys_fail("connect", errno));
    if (int rc = epoll_add(s->epoll.get(), s->sock.get(), make_tag(TAG_THREAD, 0)); rc != OS_OK) return fail(rc);
    {
        std::lock_guard<std::mutex> hold(g_table_mutex);
        g_table[s->tid] = s;
    }
    q.state_ = std::move(s);
    return OS_OK;
}

void mq_close(mq_queue& q) {
    if (!q.state_) return;
    std::shared_ptr<mq_queue_state> s = std::move(q.state_);
    {
        std::lock_guard<std::mutex> hold(g_table_mutex);
        auto it = g_table.find(s->tid);
        if (it != g_table.end() && it->second.lock() == s) g_table.erase(it);
    }
    std::deque<mq_message> left;
    std::vector<std::pair<int, mq_window_ep>> unread;
    {
        std::lock_guard<std::mutex> hold(s->m);
        s->closed = true;
        left.swap(s->local);
        unread.swap(s->arriving);
    }
    // The names go now, so that the thread can open a queue again at once;
    // the sockets themselves live until the last poster lets go.
    if (!s->path.empty()) ::unlink(s->path.c_str());
    s->path.clear();
    s->windows.clear();
    // `left` and the sockets go with their descriptors once the last poster lets go.
}

int mq_get(mq_queue& q, mq_message& out, int timeout_ms) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    mq_queue_state& s = *q.state_;
    timespec start{};
    if (timeout_ms > 0) ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (pop_local(s, out)) return out.message == WM_QUIT ? 0 : 1;
        int wait = timeout_ms > 0 ? plat_detail::remaining_ms(timeout_ms, start) : timeout_ms;
        if (s.windows.empty() && s.timers.empty() && s.watches.empty()) {
            // Only the thread socket can bring anything (in-process posts ring
            // it too), so wait on it alone: one blocking read, no epoll.
            if (wait >= 0) {
                pollfd p{s.sock.get(), POLLIN, 0};
                int n = ::poll(&p, 1, wait);
                if (n < 0 && errno != EINTR) return sys_fail("poll", errno);
                if (n == 0) return OS_E_TIMEOUT;
                if (n < 0) continue;
            }
            int rc = recv_wire(s.sock.get(), out, wait < 0);
            if (rc < 0) return rc;
            if (rc == RECV_MESSAGE) return out.message == WM_QUIT ? 0 : 1;
            continue;
        }
        if (int rc = take_ready(s, out); rc != 2) return rc;
        if (pop_local(s, out)) return out.message == WM_QUIT ? 0 : 1;
        epoll_event ev[16];
        int n = ::epoll_wait(s.epoll.get(), ev, 16, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_fail("epoll_wait", errno);
        }
        if (n == 0) return OS_E_TIMEOUT;
        for (int i = 0; i < n; ++i) add_ready(s, ev[i].data.u64);
    }
}

namespace {

// Another process's thread queue: a queue opened while a service had made its
// queue directory is there; others are in the abstract namespace. A thread
// posts to the same few peers over and over, so where each was reached last
// is tried first.
int post_other_process(pid_t pid, pid_t tid, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam,
                       std::span<const int> fds, std::span<const std::uint8_t> data, int wait_ms) {
    thread_local std::unordered_map<std::uint64_t, bool> abstract_peer;
    const std::uint64_t key = (static_cast<std::uint64_t>(pid) << 32) | static_cast<std::uint32_t>(tid);
    auto it = abstract_peer.find(key);
    bool abstract = it != abstract_peer.end() && it->second;
    auto endpoint = [&](bool a) { return a ? mq_thread_endpoint_name(pid, tid) : mq_thread_endpoint_path(pid, tid); };
    int rc = send_wire(endpoint(abstract), message, wparam, lparam, fds, data, wait_ms);
    if (rc == OS_E_NOT_FOUND) {
        abstract = !abstract;
        rc = send_wire(endpoint(abstract), message, wparam, lparam, fds, data, wait_ms);
    }
    if (rc == OS_OK) {
        if (abstract_peer.size() >= 1024) abstract_peer.clear();   // peers come and go
        abstract_peer[key] = abstract;
    }
    return rc;
}

}  // namespace

int mq_post_thread_wait(int wait_ms, pid_t pid, pid_t tid, std::uint32_t message, std::uint64_t wparam,
                        std::uint64_t lparam, std::span<const int> fds, std::span<const std::uint8_t> data) {
    if (pid <= 0 || tid <= 0) return os_fail(OS_E_INVALID, "invalid process or thread id");
    if (pid != own_pid()) return post_other_process(pid, tid, message, wparam, lparam, fds, data, wait_ms);
    return mq_post_thread(pid, tid, message, wparam, lparam, fds, data);
}

int mq_post_thread(pid_t pid, pid_t tid, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam,
                   std::span<const int> fds, std::span<const std::uint8_t> data) {
    if (pid <= 0 || tid <= 0) return os_fail(OS_E_INVALID, "invalid process or thread id");
    if (pid != own_pid()) return post_other_process(pid, tid, message, wparam, lparam, fds, data, 0);

    if (int rc = check_limits(fds, data); rc != OS_OK) return rc;
    std::shared_ptr<mq_queue_state> s = find_local(tid);
    if (!s) return os_fail(OS_E_NOT_FOUND, "thread " + std::to_string(tid) + " has no queue");
    mq_message m;
    m.message = message;
    m.wparam = wparam;
    m.lparam = lparam;
    set_own_sender(m, own_tid());
    for (int fd : fds) {
        unique_fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy) return sys_fail("dup", errno);
        m.fds.push_back(std::move(copy));
    }
    m.data.assign(data.begin(), data.end());
    return push_local(*s, tid, m);
}

int mq_forward_thread(pid_t tid, mq_message& m) {
    std::shared_ptr<mq_queue_state> s = find_local(tid);
    if (!s) return os_fail(OS_E_NOT_FOUND, "thread " + std::to_string(tid) + " has no queue");
    m.window = 0;
    return push_local(*s, tid, m);
}

int mq_post_quit(int exit_code) {
    return mq_post_thread(own_pid(), own_tid(), WM_QUIT, static_cast<std::uint64_t>(static_cast<std::int64_t>(exit_code)), 0);
}

// ---- Windows ----

int mq_window_endpoint_name(std::string_view cls, std::string_view title, std::string& out) {
    if (cls.empty()) return os_fail(OS_E_INVALID, "window class is empty");
    std::string name = os_runtime_dir() + "/w@" + plat_detail::escape_part(cls, true) + "@" +
                       plat_detail::escape_part(title, false);
    if (name.size() >= sizeof(sockaddr_un::sun_path))
        return os_fail(OS_E_INVALID, "window endpoint too long for a socket path: " + name);
    out = std::move(name);
    return OS_OK;
}

int mq_create_window(mq_queue& q, std::string_view cls, std::string_view title, int& id_out) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    mq_queue_state& s = *q.state_;
    std::string name;
    if (int rc = mq_window_endpoint_name(cls, title, name); rc != OS_OK) return rc;
    mq_window_ep ep;
    // Who reaches the window is decided by the runtime directory's mode.
    if (int rc = plat_detail::bind_endpoint(name, true, 0666, ep.sock); rc != OS_OK) return rc;
    ep.name = std::move(name);
    int id = s.next_window.fetch_add(1);
    if (int rc = epoll_add(s.epoll.get(), ep.sock.get(), make_tag(TAG_WINDOW, static_cast<std::uint32_t>(id))); rc != OS_OK)
        return rc;
    s.windows.emplace(id, std::move(ep));
    id_out = id;
    return OS_OK;
}

int mq_hand_window(mq_queue& q, int id, pid_t tid, int* new_id) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    mq_queue_state& s = *q.state_;
    auto it = s.windows.find(id);
    if (it == s.windows.end()) return os_fail(OS_E_NOT_FOUND, "no window " + std::to_string(id));
    std::shared_ptr<mq_queue_state> to = tid > 0 ? find_local(tid) : nullptr;
    if (!to) return os_fail(OS_E_NOT_FOUND, "thread " + std::to_string(tid) + " has no queue");
    if (to.get() == &s) {
        if (new_id) *new_id = id;
        return OS_OK;
    }
    int given;
    {
        std::lock_guard<std::mutex> hold(to->m);
        if (to->closed) return os_fail(OS_E_NOT_FOUND, "thread " + std::to_string(tid) + " has no queue");
        // The name stays bound throughout, so no other process can take it
        // and nothing sent to it is lost; it only changes readers.
        ::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, it->second.sock.get(), nullptr);
        given = to->next_window.fetch_add(1);
        to->arriving.emplace_back(given, std::move(it->second));
    }
    forget_ready(s, make_tag(TAG_WINDOW, static_cast<std::uint32_t>(id)));
    s.windows.erase(it);
    ring(*to);
    if (new_id) *new_id = given;
    return OS_OK;
}

int mq_destroy_window(mq_queue& q, int id) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    mq_queue_state& s = *q.state_;
    auto it = s.windows.find(id);
    if (it == s.windows.end()) return os_fail(OS_E_NOT_FOUND, "no window " + std::to_string(id));
    ::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, it->second.sock.get(), nullptr);
    forget_ready(s, make_tag(TAG_WINDOW, static_cast<std::uint32_t>(id)));
    s.windows.erase(it);
    return OS_OK;
}

int mq_find_window(std::string_view cls, std::string_view title) {
    std::string name;
    if (int rc = mq_window_endpoint_name(cls, title, name); rc != OS_OK) return rc;
    return plat_detail::endpoint_exists(name);
}

int mq_post_window(std::string_view cls, std::string_view title, std::uint32_t message, std::uint64_t wparam,
                   std::uint64_t lparam, std::span<const int> fds, std::span<const std::uint8_t> data) {
    return mq_post_window_wait(0, cls, title, message, wparam, lparam, fds, data);
}

int mq_post_window_wait(int wait_ms, std::string_view cls, std::string_view title, std::uint32_t message,
                        std::uint64_t wparam, std::uint64_t lparam, std::span<const int> fds,
                        std::span<const std::uint8_t> data) {
    // A thread posts to the same window over and over (a client to its
    // service): the escaped name of the last one is kept, for the runtime
    // directory it was built in.
    struct last_window {
        std::string dir, cls, title, name;
    };
    thread_local last_window last;
    std::string dir = os_runtime_dir();
    if (last.name.empty() || last.cls != cls || last.title != title || last.dir != dir) {
        std::string name;
        if (int rc = mq_window_endpoint_name(cls, title, name); rc != OS_OK) return rc;
        last = {std::move(dir), std::string(cls), std::string(title), std::move(name)};
    }
    return send_wire(last.name, message, wparam, lparam, fds, data, wait_ms);
}

// ---- Timers and watches ----

int mq_set_timer(mq_queue& q, std::uint32_t id, std::uint32_t interval_ms) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    if (interval_ms == 0) interval_ms = 1;
    mq_queue_state& s = *q.state_;
    auto it = s.timers.find(id);
    if (it == s.timers.end()) {
        unique_fd t(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!t) return sys_fail("timerfd_create", errno);
        if (int rc = epoll_add(s.epoll.get(), t.get(), make_tag(TAG_TIMER, id)); rc != OS_OK) return rc;
        it = s.timers.emplace(id, std::move(t)).first;
    }
    itimerspec spec{};
    spec.it_interval.tv_sec = interval_ms / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(it->second.get(), 0, &spec, nullptr) != 0) return sys_fail("timerfd_settime", errno);
    return OS_OK;
}

int mq_kill_timer(mq_queue& q, std::uint32_t id) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    mq_queue_state& s = *q.state_;
    auto it = s.timers.find(id);
    if (it == s.timers.end()) return os_fail(OS_E_NOT_FOUND, "no timer " + std::to_string(id));
    ::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);
    forget_ready(s, make_tag(TAG_TIMER, id));
    s.timers.erase(it);
    return OS_OK;
}

int mq_watch_fd(mq_queue& q, int fd, std::uint32_t message) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    if (fd < 0) return os_fail(OS_E_INVALID, "invalid descriptor");
    mq_queue_state& s = *q.state_;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = make_tag(TAG_WATCH, static_cast<std::uint32_t>(fd));
    bool known = s.watches.count(fd) != 0;
    if (::epoll_ctl(s.epoll.get(), known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) return sys_fail("epoll_ctl", errno);
    s.watches[fd] = message;
    return OS_OK;
}

int mq_unwatch_fd(mq_queue& q, int fd) {
    if (!q.state_) return os_fail(OS_E_CLOSED, "queue not open");
    mq_queue_state& s = *q.state_;
    auto it = s.watches.find(fd);
    if (it == s.watches.end()) return os_fail(OS_E_NOT_FOUND, "descriptor " + std::to_string(fd) + " not watched");
    ::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    forget_ready(s, make_tag(TAG_WATCH, static_cast<std::uint32_t>(fd)));
    s.watches.erase(it);
    return OS_OK;
}

// ---- Senders ----

int mq_open_sender_pidfd(const mq_message& m, unique_fd& out) {
    if (m.sender_pid <= 0) return os_fail(OS_E_INVALID, "message has no sender");
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, m.sender_pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) return os_fail(OS_E_NOT_FOUND, "process " + std::to_string(m.sender_pid) + " has ended", errno);
        return sys_fail("pidfd_open", errno);
    }
    out.reset(fd);
    return OS_OK;
}

std::uint64_t mq_dropped_count() { return g_dropped.load(std::memory_order_relaxed); }

// ---- Connected senders ----

int mq_sender_open(pid_t pid, pid_t tid, mq_sender& out) {
    if (pid <= 0 || tid <= 0) return os_fail(OS_E_INVALID, "invalid process or thread id");
    int rc = OS_E_NOT_FOUND;
    for (const std::string& endpoint : {mq_thread_endpoint_path(pid, tid), mq_thread_endpoint_name(pid, tid)}) {
        sockaddr_un addr;
        socklen_t alen;
        if (!plat_detail::endpoint_addr(endpoint, addr, alen)) continue;
        unique_fd s;
        if (int made = plat_detail::dgram_socket(false, s); made != OS_OK) return made;
        int size = 1 << 20;
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), alen) == 0) {
            out.sock = std::move(s);
            out.endpoint = endpoint;
            return OS_OK;
        }
        rc = plat_detail::send_fail(errno, endpoint);
        if (rc != OS_E_NOT_FOUND) return rc;
    }
    return rc;
}

int mq_sender_post(const mq_sender& to, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam,
                   std::span<const int> fds, std::span<const std::uint8_t> data) {
    if (!to.sock) return os_fail(OS_E_CLOSED, "sender not open");
    if (int rc = check_limits(fds, data); rc != OS_OK) return rc;
    wire_message wire(message, wparam, lparam, fds, data);
    const int err = send_now(to.sock.get(), wire.mh);
    return err == 0 ? OS_OK : plat_detail::send_fail(err, to.endpoint);
}
