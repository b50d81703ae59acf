#include "kavel/commands/sl_install.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mifc/mifc.h"
#include "mifdb/db_check.h"
#include "mifdb/db_compact.h"
#include "mifdb/mifdb.h"
#include "base/sl_alloc.h"
#include "protocol/call.h"
#include "kavel/channel/sl_channel.h"
#include "protocol/block.h"
#include "kavel/core/sl_process.h"
#include "kavel/commands/sl_indicate.h"
#include "kavel/commands/sl_list.h"
#include "kavel/core/sl_lock.h"
#include "kavel/commands/sl_register.h"
#include "base/sl_string.h"
#include "platform/eventlog.h"

namespace {

constexpr std::uint32_t LIST_BLOCK_SIZE = 80;
constexpr std::uint32_t LIST_CONFIRM_STEP = 512;
// A listing that does not fit in this much is not announced (it would not fit
// a message to the client either).
constexpr std::uint32_t LIST_CONFIRM_LIMIT = 1u << 20;

// ---- Opening a file with the client's rights ----

// The supplementary groups of `pid`, and whether its real uid is still `uid`
// (the uid the kernel reported with its message; the process behind a pid
// could have changed since).
bool client_groups(std::uint32_t pid, unsigned uid, std::vector<gid_t>& groups) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char line[4096];
    bool uid_ok = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Uid:", 4) == 0) {
            unsigned r = 0, e = 0;
            uid_ok = std::sscanf(line + 4, "%u %u", &r, &e) == 2 && r == uid;
        } else if (std::strncmp(line, "Groups:", 7) == 0) {
            char* p = line + 7;
            for (;;) {
                char* end = nullptr;
                unsigned long g = std::strtoul(p, &end, 10);
                if (end == p) break;
                groups.push_back(static_cast<gid_t>(g));
                p = end;
            }
        }
    }
    std::fclose(f);
    return uid_ok;
}

// Opens `path` read-only, never blocking on a FIFO, and keeps it only when it
// is a regular file. 0 or an errno.
int open_regular(const char* path, int& fd) {
    int f = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0) return errno;
    struct stat st{};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return EINVAL;
    }
    fd = f;
    return 0;
}

// As root: a child takes on the client's uid, gid and groups, opens the file
// and hands the descriptor back, so the kernel itself decides (ACLs and all).
int open_impersonated(const char* path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups, int& fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        return e;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        int result = 0, f = -1;
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            result = EPERM;
        else
            result = open_regular(path, f);
        char buf[CMSG_SPACE(sizeof(int))] = {};
        iovec io{&result, sizeof result};
        msghdr mh{};
        mh.msg_iov = &io;
        mh.msg_iovlen = 1;
        if (f >= 0) {
            mh.msg_control = buf;
            mh.msg_controllen = sizeof buf;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &f, sizeof f);
        }
        sendmsg(sv[1], &mh, MSG_NOSIGNAL);
        _exit(0);
    }
    ::close(sv[1]);
    int result = EIO;
    pollfd pf{sv[0], POLLIN, 0};
    if (poll(&pf, 1, 30000) == 1) {
        int got = -1;
        char buf[CMSG_SPACE(sizeof(int))] = {};
        iovec io{&result, sizeof result};
        msghdr mh{};
        mh.msg_iov = &io;
        mh.msg_iovlen = 1;
        mh.msg_control = buf;
        mh.msg_controllen = sizeof buf;
        if (recvmsg(sv[0], &mh, MSG_CMSG_CLOEXEC) == static_cast<ssize_t>(sizeof result)) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&got, CMSG_DATA(c), sizeof got);
        } else {
            result = EIO;
        }
        if (result == 0 && got >= 0) fd = got;
        else if (got >= 0) ::close(got);
        if (result == 0 && got < 0) result = EIO;
    } else {
        kill(child, SIGKILL);
    }
    ::close(sv[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// The permission bits `want` (4 read, 1 search) of `st` for the client.
bool client_may(const struct stat& st, uid_t uid, gid_t gid, const std::vector<gid_t>& groups, unsigned want) {
    if (uid == 0) return want != 1 || (st.st_mode & 0111) || S_ISDIR(st.st_mode);
    unsigned bits;
    if (st.st_uid == uid) bits = (st.st_mode >> 6) & 7;
    else {
        bool member = st.st_gid == gid;
        for (gid_t g : groups) member = member || g == st.st_gid;
        bits = member ? (st.st_mode >> 3) & 7 : st.st_mode & 7;
    }
    return (bits & want) == want;
}

// Not root and not the client's user: the service cannot become the client,
// so it checks the mode bits of every directory on the resolved path and of
// the file, and opens the resolved path without following a link at its end.
int open_checked(const char* path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups, int& fd) {
    char resolved[PATH_MAX];
    if (!realpath(path, resolved)) return errno;
    std::string p = resolved;
    for (std::size_t at = 0; (at = p.find('/', at)) != std::string::npos; ++at) {
        std::string dir = at == 0 ? "/" : p.substr(0, at);
        struct stat st{};
        if (stat(dir.c_str(), &st) != 0) return errno;
        if (!client_may(st, uid, gid, groups, 1)) return EACCES;
    }
    int f = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (f < 0) return errno;
    struct stat st{};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || !client_may(st, uid, gid, groups, 4)) {
        ::close(f);
        return S_ISREG(st.st_mode) ? EACCES : EINVAL;
    }
    fd = f;
    return 0;
}

// ---- Temporary files ----

// <DMI>/.kavel-tmp: a directory only the service's user can enter.
bool private_tmp_dir(std::string& out) {
    out = sl_dmi_join(".kavel-tmp");
    if (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(out.c_str(), 0700) != 0) return false;
    return true;
}

// Writes `text` to a new private file; its path in `path`. 0 or 525.
std::uint32_t write_temp_mif(std::string_view text, std::string& path) {
    std::string dir;
    if (!private_tmp_dir(dir)) return SL_CANNOT_WRITE;
    std::string tmpl = dir + "/mif-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return SL_CANNOT_WRITE;
    path = name.data();
    for (std::size_t done = 0; done < text.size();) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::close(fd);
            unlink(path.c_str());
            return SL_CANNOT_WRITE;
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    return SL_OK;
}

// Keeps an installed text in BACKUP under a name of its component, never
// replacing a file that is there.
void keep_text_in_backup(const std::string& tmp, std::uint32_t component) {
    std::string backup = sl_dmi_join("BACKUP");
    mkdir(backup.c_str(), 0755);
    chmod(tmp.c_str(), 0644);
    for (int n = 1; n < 1000; ++n) {
        std::string name = backup + "/component-" + std::to_string(component) +
                           (n == 1 ? std::string() : "-" + std::to_string(n)) + ".mif";
        if (link(tmp.c_str(), name.c_str()) == 0 || errno != EEXIST) return;
    }
}

// While an install's commit is between steps (see the install thread below).
// Guarded by the service lock.
bool g_writing = false;
std::vector<sl_pending*> g_held;

// The database file, as the commit found it under the lock (it changes only at
// the service's start and stop).
std::atomic<int> g_db_fd{0};
std::atomic<int> g_gives{0};

// What the install wrote so far reached the file through the page cache's
// write-backs: syncing it now, without the lock, leaves the sync of the flush
// that acknowledges the install (under the lock) little to do.
// A failed sync is reported once: the commit's own sync would then succeed on
// pages the system dropped. Set without the lock, acted on under it. A descriptor
// closed meanwhile (a rollback or a compaction reopened the file) is no failure.
std::atomic<bool> g_sync_ahead_failed{false};
void sync_ahead() {
    const int fd = g_db_fd.load();
    if (fd > 0 && pf_sync_enabled() && fdatasync(fd) != 0 && errno != EBADF && errno != EINVAL)
        g_sync_ahead_failed = true;
}
// Under the service lock.
void note_sync_ahead() {
    if (g_sync_ahead_failed.exchange(false)) db_break_commits("a sync of the file ahead of an install's commit failed");
}

// The commit's lock: the service lock, taken per step.
void commit_take(void*) {
    sl_lock();
    note_sync_ahead();
    g_writing = true;
    g_db_fd.store(db_handle());
}
void commit_give(void*) {
    sl_unlock();
    // About every 0.3 s of writing.
    if (g_gives.fetch_add(1) % 64 == 63) sync_ahead();
    sl_lock_let_waiters_in(SL_LOCK_YIELD_MS);
}

// Compiler messages go to the client that asked for the install.
void client_sink(void* context, const mif_message& m) {
    auto pid = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context));
    notify_client_text(m.text ? m.text : "", pid, nullptr);
}

// The commit found the file full and compacted it (what deleted components held
// in its middle came back): worth a line, the install took longer than usual.
void log_compaction() {
    const db_compact_stats st = db_last_compaction();
    const std::string text = "Kavel: the MIF database " + st.path +
                             " was full; compacted from " + std::to_string(st.bytes_before) + " to " +
                             std::to_string(st.bytes_after) + " bytes for an install";
    evlog_report(SL_SERVICE_NAME, EVLOG_INFORMATION, 0, {std::string_view(text)});
}

// Installs one item; the status for it.
std::uint32_t install_item(const sl_pending& p, std::uint32_t type, std::string_view text, std::uint32_t pid,
                           std::uint32_t& component, int& event_kind) {
    std::string path;
    int fd = -1;
    bool temp = false;
    switch (type) {
    case ITEM_FILE:
    case ITEM_FILE_ALT: {
        if (text.find('\0') != std::string_view::npos) return MIF_COMPILE_FAILED;
        std::string given(text);
        unsigned uid = p.cmd.view ? p.cmd.view->peer_uid : 0;
        unsigned gid = p.cmd.view ? p.cmd.view->peer_gid : 0;
        if (!p.cmd.view || sl_open_as_client(given.c_str(), pid, uid, gid, fd) != 0) return MIF_COMPILE_FAILED;
        // The compiler reads the file the client was allowed to open.
        path = "/proc/self/fd/" + std::to_string(fd);
        break;
    }
    case ITEM_TEXT:
    case ITEM_TEXT_ALT:
        if (std::uint32_t st = write_temp_mif(text, path); st != SL_OK) return st;
        temp = true;
        break;
    default: return SL_BAD_INSTALL_TYPE;
    }
    const mif_sink sink{client_sink, reinterpret_cast<void*>(static_cast<std::uintptr_t>(pid))};
    const std::uint64_t compactions = db_compactions();
    const mif_db_lock lock{commit_take, commit_give, nullptr};
    int rc = mif_install_stepped(path.c_str(), &sink, &lock, &component, &event_kind);
    if (db_compactions() != compactions) log_compaction();
    if (fd >= 0) ::close(fd);
    if (temp) {
        if (rc == MIF_INSTALLED && type == ITEM_TEXT) keep_text_in_backup(path, component);
        unlink(path.c_str());
    }
    return static_cast<std::uint32_t>(rc);
}

}  // namespace

int sl_open_as_client(const char* path, std::uint32_t pid, unsigned uid, unsigned gid, int& fd) {
    fd = -1;
    if (uid == geteuid() && geteuid() != 0) return open_regular(path, fd);
    std::vector<gid_t> groups;
    if (!client_groups(pid, uid, groups)) return ESRCH;
    if (geteuid() == 0) {
        if (uid == 0) return open_regular(path, fd);
        return open_impersonated(path, uid, gid, groups, fd);
    }
    return open_checked(path, uid, gid, groups, fd);
}

bool gather_component_event_data(std::uint32_t component, sl_event_data& out, std::uint32_t* status) {
    out = {};
    for (std::uint32_t confirm = LIST_CONFIRM_STEP; confirm <= LIST_CONFIRM_LIMIT; confirm += LIST_CONFIRM_STEP) {
        auto* data = static_cast<std::uint8_t*>(sl_alloc(LIST_BLOCK_SIZE + confirm));
        if (!data) {
            if (status) *status = SL_OUT_OF_MEMORY;
            return false;
        }
        zel::bytes_mut all{data, LIST_BLOCK_SIZE + confirm};
        zel::bytes_mut block = all.subspan(0, LIST_BLOCK_SIZE);
        cb_put(block, CB_LEVEL_CHECK, SL_LEVEL_CHECK_B);
        cb_put(block, CB_COMMAND, CMD_LIST_COMPONENT);
        cb_put(block, CB_LENGTH, LIST_BLOCK_SIZE);
        cb_put(block, CB_CONFIRM_LENGTH, confirm);
        cb_put(block, CB_CONFIRM_ADDRESS, LIST_BLOCK_SIZE);
        cb_put(block, RQ_COMPONENT, component);
        sl_list_command(block, all.subspan(LIST_BLOCK_SIZE));
        std::uint32_t st = cb_get(block, CB_STATUS);
        if (st == SL_CONFIRM_TOO_SMALL || st == SL_MORE_DATA) {
            sl_free(data);
            continue;
        }
        if (status) *status = st;
        if (st != SL_OK) {
            sl_free(data);
            return false;
        }
        out.data = data;
        out.size = LIST_BLOCK_SIZE + confirm;
        return true;
    }
    if (status) *status = SL_CONFIRM_TOO_SMALL;
    return false;
}

void sl_event_free(sl_event_data& e) {
    sl_free(e.data);
    e = {};
}

void sl_announce_component(sl_event_data& e, std::uint32_t event_type, std::uint32_t component) {
    zel::bytes_mut ev = e.bytes();
    if (ev.size() < EV_SERVICE_DATA) return;
    std::fill(ev.begin(), ev.begin() + EV_HEADER_SIZE, std::uint8_t{0});
    cb_put(ev, EV_LEVEL_CHECK, SL_LEVEL_CHECK_B);
    cb_put(ev, EV_TYPE, event_type);
    cb_put(ev, EV_LENGTH, e.size);
    cb_put(ev, EV_COMPONENT, component);
    cb_put(ev, EV_DATA_OFFSET, EV_SERVICE_DATA);
    sl_deliver_event(ev);
}

namespace {
// Whether no other component's record lies after `component`'s: installs write a
// component's records one after another, so only then can the end of the file be
// its (or that of components deleted before it).
bool installed_last(db_link component) {
    auto linear = [](db_link l) { return std::uint64_t{l.page} * PF_PAGE_SIZE + l.offset; };
    for (std::uint32_t id = 1; id <= db_max_component_id(); ++id) {
        const db_link other = db_component_find(id);
        if (other && linear(other) > linear(component)) return false;
    }
    return true;
}

// The service layer's own component: the first start installs it from win32sl.mif
// before any other MIF, as component 1, and moves the file to BACKUP, so nothing
// would make it again once it is gone.
bool is_service_layer_component(std::uint32_t component, db_link found) {
    if (component != 1) return false;
    zel::bytes_view rec = db_named_at(found, DB_COMPONENT, DB_COMPONENT_SIZE);
    std::string name;
    return !rec.empty() && db_string_read(db_link_get(rec, NH_NAME), &name) == DB_OK && name == "DMI Service Layer";
}
}  // namespace

namespace {

// ---- The install thread ----
//
// A compile takes seconds for a large MIF (minutes for 50 MB) and must hold
// neither the service lock nor the worker, which answers every other client. The
// worker's step hands an install to a thread of its own and leaves it pending:
//
//   worker, STEP_INSTALL (locked) --queued, W--> install thread (one install at a
//   time, in the order they came; a second one waits in the queue):
//     status file: install_running=1
//     each item:  open it as the client, or write the text out  (no lock)
//                 compile                                      (no lock; each compiler
//                                                               text taken to the client
//                                                               under the lock)
//                 commit in steps of ~5 ms                     (the lock per step;
//                                                               deletes wait: "writing")
//     flush (a failure rolls the database back to its last commit) (locked)
//     announce each component the file holds, completion,
//     finish_command                                           (locked)
//     memory back to the system; status file: install_running=0
//
// While a commit is between steps (`g_writing`), every command that allocates or
// frees space or ids (a delete; another install waits for the thread anyway)
// waits in `g_held` and is posted again to the worker once the commit is over.
// Reads and sets in place run meanwhile (see mif_commit.cpp on what holds between
// steps).

struct install_queue {
    std::mutex mutex;
    std::condition_variable more;
    std::deque<sl_pending*> waiting;
    bool thread_started = false;
};
install_queue& installs() {
    // Never destroyed: the detached install thread waits on it for the life of the
    // process, and destroying a condition variable with a waiter blocks the exit.
    static install_queue& q = *new install_queue;
    return q;
}

// The commit is over (locked): the commands that waited for it go to the worker.
void writing_over() {
    g_writing = false;
    std::vector<sl_pending*> held;
    held.swap(g_held);
    for (sl_pending* q : held) {
        if (sl_repost(q)) continue;
        // The worker's queue refused it: the client still hears of its command.
        cb_put(q->cmd.block, CB_STATUS, SL_OUT_OF_MEMORY);
        sl_post_completion(q->cmd, q->arg.client, false, 0);
        finish_command(q);
    }
}

// Items of CMD_INSTALL_COMPONENT one by one (locked: the block is the client's
// section); false with `status` set when the block is too short or bad.
bool read_item(zel::bytes_view block, std::uint32_t i, std::uint32_t& type, std::string& text, std::uint32_t& status) {
    const std::uint64_t at = IC_ITEMS + std::uint64_t{i} * IC_ITEM_SIZE;
    if (at + IC_ITEM_SIZE > block.size()) {
        status = SL_BAD_BUFFER;
        return false;
    }
    type = cb_get(block, at + IC_ITEM_TYPE);
    const auto t = cs_read(block, cb_get(block, at + IC_ITEM_TEXT));
    if (!t) {
        status = SL_BAD_BUFFER;
        return false;
    }
    text.assign(t->data(), t->size());
    return true;
}

// One install command, on the install thread.
void run_install(sl_pending* p) {
    const std::uint32_t pid = p->arg.client;
    std::uint32_t count;
    {
        sl_lock_guard hold;
        if (p->cancelled) {  // as the worker does with a cancelled command
            finish_command(p);
            return;
        }
        count = cb_get(p->cmd.block, IC_COUNT);
        cb_put(p->cmd.block, CB_CONFIRM_COUNT, 0);
    }
    sl_activity_install(true, pid);
    std::uint32_t status = SL_OK;
    struct added_component {
        std::uint32_t id;
        int kind;
    };
    std::vector<added_component> added;
    for (std::uint32_t i = 0; i < count && status == SL_OK; ++i) {
        std::uint32_t type = 0;
        std::string text;
        {
            sl_lock_guard hold;
            if (!read_item(p->cmd.block, i, type, text, status)) break;
        }
        std::uint32_t component = 0;
        int kind = MIF_EVENT_COMPONENT_ADDED;
        status = install_item(*p, type, text, pid, component, kind);
        sl_lock_guard hold;
        writing_over();
        if (status != SL_OK) break;
        added.push_back(added_component{component, kind});
    }
    sync_ahead();
    {
        sl_lock_guard hold;
        note_sync_ahead();
        // Not in the file (a full disk): the client must not hear of success, and
        // the failed commit rolled the database back to its last commit. A component
        // that an earlier commit (another command's, between the items) covered is
        // in the file all the same: it counts, and is announced. Watchers hear only
        // of what the file holds.
        const bool flushed = db_flush() == DB_OK;
        std::uint32_t kept = 0;
        for (const added_component& a : added) {
            if (!flushed && !db_link_valid(db_component_find(a.id))) continue;
            ++kept;
            cb_put(p->cmd.block, IC_COMPONENT, a.id);
            sl_event_data e;
            if (gather_component_event_data(a.id, e)) {
                sl_announce_component(e, static_cast<std::uint32_t>(a.kind), a.id);
                sl_event_free(e);
            }
        }
        cb_put(p->cmd.block, CB_CONFIRM_COUNT, kept);
        if (!flushed && status == SL_OK && (kept < added.size() || added.empty())) status = SL_CANNOT_WRITE;
        cb_put(p->cmd.block, CB_STATUS, status);
        sl_post_completion(p->cmd, pid, false, 0);
        finish_command(p);
    }
    // A large MIF's model and token list are freed by now (this thread's arena
    // included): their memory goes back to the system instead of staying with
    // the process for its life.
    malloc_trim(0);
    sl_activity_install(false, 0);
}

[[noreturn]] void install_thread() {
    install_queue& q = installs();
    for (;;) {
        sl_pending* p;
        {
            std::unique_lock lk(q.mutex);
            q.more.wait(lk, [&] { return !q.waiting.empty(); });
            p = q.waiting.front();
            q.waiting.pop_front();
        }
        run_install(p);
    }
}

}  // namespace

int install_component(sl_pending& p) {
    install_queue& q = installs();
    std::lock_guard lk(q.mutex);
    if (!q.thread_started) {
        // A thread that cannot be started is reported by a throw.
        try {
            std::thread(install_thread).detach();
            q.thread_started = true;
        } catch (...) {
            cb_put(p.cmd.block, CB_STATUS, SL_OUT_OF_MEMORY);
            sl_post_completion(p.cmd, p.arg.client, false, 0);
            return SL_STEP_FINISH;
        }
    }
    q.waiting.push_back(&p);
    q.more.notify_one();
    return SL_STEP_WAIT;  // the install thread posts the completion and finishes it
}

int delete_component(sl_pending& p) {
    // An install is writing: the delete would free space and an id under it.
    if (g_writing) {
        g_held.push_back(&p);
        return SL_STEP_WAIT;
    }
    const zel::bytes_mut block = p.cmd.block;
    const std::uint32_t pid = p.arg.client;
    const std::uint32_t component = cb_get(block, DC_COMPONENT);
    std::uint32_t status = SL_OK;
    sl_event_data e;
    db_link found = db_component_find(component);
    if (!db_link_valid(found)) {
        status = SL_COMPONENT_NOT_FOUND;
    } else if (is_service_layer_component(component, found)) {
        status = SL_NOT_PERMITTED;
    } else {
        // The listing is taken before the component goes.
        gather_component_event_data(component, e);
        if (db_component_delete(found) != DB_OK || db_link_valid(db_component_find(component)))
            status = SL_CANNOT_WRITE;
        // What the component held at the end of the file is handed out again (the
        // format keeps no free list; space in the middle stays until a later delete
        // frees everything after it). The walk that decides it reads the whole file,
        // so it runs only when the component was the last one installed.
        std::uint64_t reclaimed = 0;
        if (status == SL_OK && installed_last(found)) db_reclaim_tail(&reclaimed);
        if (db_flush() != DB_OK) status = SL_CANNOT_WRITE;
    }
    if (status == SL_OK && e.data) sl_announce_component(e, EV_COMPONENT_DELETED, component);
    sl_event_free(e);
    cb_put(block, CB_STATUS, status);
    sl_post_completion(p.cmd, pid, false, 0);
    return SL_STEP_FINISH;
}
