#include "kavel/sl_frame.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mifc/mifc.h"
#include "mifdb/db_lock.h"
#include "mifdb/db_check.h"
#include "mifdb/mifdb.h"
#include "platform/event.h"
#include "platform/access.h"
#include "platform/eventlog.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/osversion.h"
#include "platform/registry.h"
#include "platform/rundir.h"
#include "platform/service.h"
#include "protocol/call.h"
#include "kavel/channel/sl_channel.h"
#include "kavel/engine/sl_engine.h"
#include "kavel/sl_route.h"
#include "kavel/core/sl_access.h"
#include "kavel/core/sl_lock.h"
#include "base/sl_object.h"
#include "kavel/commands/sl_register.h"


namespace {

inline constexpr std::size_t DMI_PATH_MAX = 512;

svc_status g_status;
bool g_status_handle = false;       // the control handler was registered
std::atomic<int> g_saved_error{0};  // the error reporter's code: the exit code of STOPPED
ev_event g_stop_event;
std::atomic<bool> g_service_main_running{false};
std::atomic<pid_t> g_main_tid{0};
svc_dispatcher g_dispatcher;
db_file_lock g_db_lock;            // the database's lock, held until the process ends
os_runtime_claim g_runtime;        // the runtime directory's lock, held until the process ends
std::thread g_worker;
// What ended the start before the service served ("" when nothing did), and
// the worker's start-up result when it failed: the exit code falls back on them
// when no error code was saved.
std::string g_start_failure;
std::atomic<std::uint32_t> g_worker_rc{0};
std::atomic<bool> g_stop_requested{false};

// One line on standard error: the event log keeps the design's texts, this
// says what failed and why to whoever started the program by hand, and to the
// journal under systemd.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    std::fputs("Kavel: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// An exit status is 8 bits: a saved code whose low byte is 0 still fails.
int exit_status_of(std::uint32_t code) {
    if (code == 0) return 0;
    return (code & 0xFF) ? static_cast<int>(code & 0xFF) : 1;
}

// The worker's word to the main thread, once the channel serves: hand the
// window to the channel thread (wParam = its id). Taken only from this process.
inline constexpr std::uint32_t SLM_HAND_WINDOW = 0x7E00;

void post_quit_to_main() {
    pid_t tid = g_main_tid.load();
    if (tid) mq_post_thread(getpid(), tid, WM_QUIT, 0, 0);
}

// The messages the window hands to the channel thread.
bool forwarded_window_message(std::uint32_t n) {
    switch (n) {
    case SLM_CONNECT:
    case SLM_COMMAND:
    case SLM_COMMAND_ALT:
    case SLM_EVENT:
    case SLM_TEXT:
    case SLM_RELEASE:
    case SLM_CI_REQUEST:
    case SLM_RETURN:
    case SLM_DISCONNECT:  // a client's own disconnect; the channel checks the sender
        return true;
    default: return false;
    }
}

// Everything a set has changed reaches the file before the process can end.
void flush_database() {
    sl_lock_guard hold;
    db_flush();
}

bool starts_with_word(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

// Windows error numbers for the install and remove texts, which administrators
// know from the Windows service manager.
unsigned win_error(int os_status) {
    switch (os_status) {
    case OS_E_EXISTS: return 0x431;     // the service exists
    case OS_E_ACCESS: return 0x5;       // access denied
    case OS_E_NOT_FOUND: return 0x424;  // the service does not exist
    default: return os_last_errno() ? static_cast<unsigned>(os_last_errno()) : 0x1F;
    }
}

std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Takes the runtime directory or ends the process: a second instance says so
// and fails, so that a unit or a script sees that it did not start.
void claim_runtime_dir() {
    const std::string dir = os_runtime_dir();
    std::optional<gid_t> group = os_group_id(sl_admin_group());
    pid_t holder = 0;
    int rc = os_runtime_claim_dir(dir, "kavel", group.value_or(OS_NO_GROUP), g_runtime, &holder);
    if (rc == OS_OK) return;
    if (rc == OS_E_EXISTS)
        std::fprintf(stderr, "Kavel: another Kavel (pid %d) is running with the runtime directory %s\n",
                     static_cast<int>(holder), dir.c_str());
    else
        std::fprintf(stderr, "Kavel: cannot use the runtime directory %s: %s\n", dir.c_str(), os_last_error().c_str());
    std::fflush(stderr);
    _exit(1);
}

// The tmpfiles.d line that makes the runtime directory at boot with the mode
// and group the service gives it: in $ZEL_TMPFILES_DIR, else next to the unit
// file when its directory was given ($ZEL_UNIT_DIR: a staged install), else
// in /etc/tmpfiles.d.
int write_tmpfiles_conf() {
    const char* d = std::getenv("ZEL_TMPFILES_DIR");
    const char* units = std::getenv("ZEL_UNIT_DIR");
    const std::string dir = d && *d ? d : units && *units ? svc_unit_dir() : "/etc/tmpfiles.d";
    const std::string path = dir + "/zel.conf";
    const std::string text = "# The runtime directory of Kavel: its endpoints, its lock and its status.\n"
                             "d /run/zel 0750 root " + sl_admin_group() + " -\n";
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return -1;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

// 0, or 1 when the unit or its parameters key could not be written.
int do_install(std::string_view argv0, bool dmipath_from_env) {
    std::string dir = svc_unit_dir();
    if (access(dir.c_str(), W_OK) != 0 && errno == EACCES) std::printf("DMI Service install failed: Access denied\n");

    svc_unit u;
    u.name = SL_SERVICE_NAME;
    u.description = SL_WINDOW_TITLE;
    // The service runs the program inside the DMI directory when one is placed
    // there, else the program that was asked to install it.
    u.exec_path = build_service_path(argv0, g_dmi_path);
    if (u.exec_path.empty() || u.exec_path[0] != '/' || access(u.exec_path.c_str(), X_OK) != 0) u.exec_path = self_exe();
    u.working_directory = g_dmi_path;
    if (dmipath_from_env) u.environment.emplace_back("DMIPATH", g_dmi_path);
    if (const char* r = std::getenv("ZEL_REGISTRY"); r && *r) u.environment.emplace_back("ZEL_REGISTRY", r);

    int rc = svc_install(u);
    if (rc != OS_OK) {
        std::printf("failure: Kavel CreateService (0x%02x)\n", win_error(rc));
        std::fflush(stdout);
        say("cannot write the unit %s: %s", svc_unit_path(SL_SERVICE_NAME).c_str(), os_last_error().c_str());
        return 1;
    }
    rc = reg_create_key(SL_SERVICE_PARAMETERS_KEY);
    sl_access_load();
    if (write_tmpfiles_conf() != 0)
        std::printf("warning: cannot write the tmpfiles.d entry of /run/zel: %s\n", std::strerror(errno));
    if (rc == OS_OK) {
        std::printf("Kavel CreateService SUCCESS\n");
        return 0;
    }
    std::printf("failure: CurrentControlSet Kavel RegCreateKeyEx (0x%02x)\n", win_error(rc));
    std::fflush(stdout);
    say("cannot create the registry key %s: %s", SL_SERVICE_PARAMETERS_KEY, os_last_error().c_str());
    return 1;
}

// 0, or 1 when there is no unit or it could not be deleted.
int do_remove() {
    std::string dir = svc_unit_dir();
    if (access(dir.c_str(), W_OK) != 0 && errno == EACCES) std::printf("DMI Service install failed: Access denied\n");
    struct stat st{};
    const std::string unit = svc_unit_path(SL_SERVICE_NAME);
    if (stat(unit.c_str(), &st) != 0) {
        int e = errno;
        std::printf("failure: OpenService (0x%02x)\n", win_error(OS_E_NOT_FOUND));
        std::fflush(stdout);
        say("no unit to remove: %s: %s", unit.c_str(), std::strerror(e));
        return 1;
    }
    int rc = svc_remove(SL_SERVICE_NAME);
    if (rc != OS_OK) {
        std::printf("failure: Kavel DeleteService (0x%02x)\n", win_error(rc));
        std::fflush(stdout);
        say("cannot delete the unit %s: %s", unit.c_str(), os_last_error().c_str());
        return 1;
    }
    std::printf("Kavel DeleteService SUCCESS\n");
    return 0;
}

void print_usage(std::FILE* to) {
    std::fprintf(to,
        "Usage: Kavel [DEBUG | INSTALL | REMOVE | REPAIR]\n"
        "The DMI service layer. Without an argument it runs as a service in the\n"
        "foreground (controls: SIGTERM/SIGINT stop, SIGTSTP pause, SIGCONT continue,\n"
        "SIGUSR1 interrogate; status in $ZEL_RUNTIME_DIR/kavel.status, which also\n"
        "says when a MIF install runs: install_running=1).\n"
        "  DEBUG    the same, with compiler messages and client connects on standard error\n"
        "  INSTALL  write the systemd unit Kavel.service ($ZEL_UNIT_DIR)\n"
        "  REMOVE   delete the unit\n"
        "  REPAIR   move a damaged sldb.dmi aside (sldb.dmi.damaged-TIMESTAMP); the next\n"
        "           start makes a new database. A damaged file is never opened.\n"
        "The DMI directory is the registry value DMIPATH under\n"
        "HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters ($ZEL_REGISTRY), else $DMIPATH.\n"
        "Every acknowledged set, install and delete is synced to the disk first; the\n"
        "DWORD value SyncWrites = 0 there turns the syncs off.\n"
        "Standard error gets one line when it serves (\"ready\"), one per MIF file installed\n"
        "at start-up, one when it stops, and the reason of every failure.\n"
        "Exit status: 0 after a stop, 2 for an unknown command, 1 (or the saved error\n"
        "code) for every failure.\n");
}

// Reports compiler messages of the start-up scan on standard error in debug
// mode; the service itself has nobody to tell.
void debug_sink(void* context, const mif_message& m) {
    std::fprintf(stderr, "%s: %s\n", static_cast<const char*>(context), m.text ? m.text : "");
}

// A database the service will not open: named with its first violation in the
// event log (and on standard error in debug mode). The file is left as it is.
void report_database_refused(const std::string& path, int rc, const std::string& problem) {
    std::string text = "Kavel: the MIF database " + path + " was not opened";
    if (!problem.empty()) text += ": " + problem;
    if (rc == DB_DAMAGED)
        text += ". The file is left as it is; `Kavel REPAIR` moves it aside to start with a new database.";
    if (g_service.debug_mode) std::fprintf(stderr, "%s\n", text.c_str());
    evlog_report(SL_SERVICE_NAME, EVLOG_ERROR, 0, {std::string_view(text)});
}

// Kavel REPAIR: the database moves aside (sldb.dmi.damaged-TIMESTAMP); the next
// start makes a new one and installs the MIF files waiting in the directory.
int do_repair() {
    if (mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == OS_OK) {
        std::printf("Kavel: the service is running; stop it before REPAIR\n");
        return 1;
    }
    std::string to;
    const int rc = db_move_aside(g_dmi_path.c_str(), &to);
    if (rc == DB_OK) {
        std::printf("Kavel: %s moved aside as %s\n", db_file_path(g_dmi_path.c_str()).c_str(), to.c_str());
        evlog_report(SL_SERVICE_NAME, EVLOG_WARNING, 0, {std::string_view("Kavel: the MIF database was moved aside as " + to)});
        return 0;
    }
    if (rc == DB_NOT_FOUND) {
        std::printf("Kavel: there is no %s to move aside\n", db_file_path(g_dmi_path.c_str()).c_str());
        return 0;
    }
    std::printf("Kavel: %s could not be moved aside: %s\n", db_file_path(g_dmi_path.c_str()).c_str(), std::strerror(errno));
    return 1;
}

// Copies src to dst without overwriting: written to a temporary name in the
// same directory, synced, then linked to its name. 0, EEXIST or an errno.
int copy_no_overwrite(const std::string& src, const std::string& dst) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    std::string dir = dst.substr(0, dst.rfind('/') + 1);
    std::string tmp = dir + ".kavel-copy.XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int out = mkstemp(name.data());
    if (out < 0) {
        int e = errno;
        close(in);
        return e;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { err = errno; break; }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) { err = errno; break; }
            done += w;
        }
        if (err) break;
    }
    fchmod(out, 0644);
    if (!err && fsync(out) != 0) err = errno;
    close(in);
    close(out);
    if (!err && link(name.data(), dst.c_str()) != 0) err = errno;
    unlink(name.data());
    return err;
}

void move_to_backup(const std::string& src, const std::string& name) {
    std::string backup = sl_dmi_join("BACKUP");
    mkdir(backup.c_str(), 0755);
    int err = copy_no_overwrite(src, backup + "/" + name);
    // An older copy of the same name stays; the installed file leaves MIFS.
    // When no copy could be made the file stays where it is rather than be lost.
    if (err == 0 || err == EEXIST) {
        unlink(src.c_str());
        return;
    }
    std::string text = "cannot copy " + src + " to BACKUP: " + std::strerror(err);
    evlog_report(SL_SERVICE_NAME, EVLOG_WARNING, 0, {text});
}

}  // namespace

std::string build_service_path(std::string_view argv0, std::string_view dmi_path) {
    std::size_t slash = argv0.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    std::string out(dmi_path);
    out += '/';
    out += name;
    return out;
}

bool sl_name_matches(std::string_view pattern, std::string_view name) {
    // Iterative glob with one backtrack point: "*" any run, "?" any one character.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    auto eq = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && eq(pattern[p], name[n])))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

int install_pending_mifs(std::string_view pattern) {
    std::string mifs = sl_dmi_join("MIFS");
    std::vector<std::string> names;
    if (DIR* d = opendir(mifs.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == ".." || !sl_name_matches(pattern, n)) continue;
            struct stat st{};
            if (stat((mifs + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            names.emplace_back(n);
        }
        closedir(d);
    }
    // Name order, so that a start-up installs the same files in the same order
    // on every file system.
    std::sort(names.begin(), names.end());
    int installed = 0;
    for (const std::string& name : names) {
        std::string src = mifs + "/" + name;
        mif_sink sink;
        if (g_service.debug_mode) sink = {debug_sink, const_cast<char*>(src.c_str())};
        std::uint32_t id = 0;
        // Clients may already be connected: the compile runs without the service
        // lock, the commit in steps under it (nothing else installs or deletes yet:
        // the worker that would run such commands is this thread).
        const mif_db_lock lock{[](void*) { sl_lock(); },
                               [](void*) {
                                   sl_unlock();
                                   sl_lock_let_waiters_in(SL_LOCK_YIELD_MS);
                               },
                               nullptr};
        // The status file shows the scan's installs too (the service's own pid).
        sl_activity_install(true, static_cast<std::uint32_t>(getpid()));
        const int rc = mif_install_stepped(src.c_str(), &sink, &lock, &id, nullptr);
        sl_activity_install(false, 0);
        if (rc != MIF_INSTALLED) {  // stays in MIFS, tried again at the next start
            say("%s not installed (result %d); it stays in MIFS", src.c_str(), rc);
            continue;
        }
        say("%s installed as component %u", src.c_str(), id);
        ++installed;
        move_to_backup(src, name);
    }
    return installed;
}

namespace {
// The control handler, the main thread and the install thread all report.
std::mutex g_status_mutex;

std::uint32_t current_state() {
    std::lock_guard lk(g_status_mutex);
    return g_status.state;
}

// Under g_status_mutex: what the service is busy with into the status record.
void take_activity() {
    const sl_activity busy = sl_activity_now();
    g_status.install_running = busy.install_running ? 1 : 0;
    g_status.install_client = busy.install_client;
    g_status.install_started = busy.install_started;
}

// The install thread's report: the status file again with what the service is
// busy with now; the state is unchanged, so systemd hears nothing.
void refresh_status() {
    std::lock_guard lk(g_status_mutex);
    if (!g_status_handle) return;
    take_activity();
    if (svc_write_status(SL_SERVICE_NAME, g_status) != OS_OK && g_service.debug_mode) {
        static bool warned = false;
        if (!warned) std::fprintf(stderr, "Kavel: cannot write the status file: %s\n", os_last_error().c_str());
        warned = true;
    }
}

// The same state reported again (the answer to other controls).
void report_again() {
    std::uint32_t state, exit_code, checkpoint, wait_hint;
    {
        std::lock_guard lk(g_status_mutex);
        state = g_status.state;
        exit_code = g_status.exit_code;
        checkpoint = g_status.checkpoint;
        wait_hint = g_status.wait_hint;
    }
    report_service_status(state, exit_code, checkpoint, wait_hint);
}
}  // namespace

int report_service_status(std::uint32_t state, std::uint32_t exit_code, std::uint32_t checkpoint,
                          std::uint32_t wait_hint) {
    std::unique_lock lk(g_status_mutex);
    take_activity();
    g_status.controls_accepted = state == SVC_START_PENDING ? 0 : (SVC_ACCEPT_STOP | SVC_ACCEPT_PAUSE_CONTINUE);
    g_status.state = state;
    g_status.exit_code = exit_code;
    g_status.checkpoint = checkpoint;
    g_status.wait_hint = wait_hint;
    g_status.specific_exit_code = 0;
    if (!g_status_handle) return OS_OK;
    int rc = svc_report_status(SL_SERVICE_NAME, g_status);
    lk.unlock();
    if (rc == OS_OK) return rc;
    // In debug mode the states are reported for tools and tests; a status file
    // that cannot be written is only worth a warning there.
    if (g_service.debug_mode) {
        static bool warned = false;
        if (!warned) std::fprintf(stderr, "Kavel: cannot report the service status: %s\n", os_last_error().c_str());
        warned = true;
        return OS_OK;
    }
    report_fatal_error("SetServiceStatus");
    return rc;
}

void report_fatal_error(std::string_view text) {
    int code = errno;
    g_saved_error.store(code);
    char head[64];
    std::snprintf(head, sizeof head, "Kavel error: %d", code);
    evlog_report(SL_SERVICE_NAME, EVLOG_ERROR, 0, {std::string_view(head), text});
    if (g_stop_event.fd) ev_set(g_stop_event.fd.get());
    if (g_service_main_running.load()) post_quit_to_main();
}

void service_control_handler(std::uint32_t control) {
    switch (control) {
    case SVC_CONTROL_STOP:
        g_stop_requested.store(true);
        report_service_status(SVC_STOP_PENDING, 0, 1, 3000);
        if (g_stop_event.fd) ev_set(g_stop_event.fd.get());
        report_service_status(SVC_STOP_PENDING, 0, 0, 0);
        post_quit_to_main();
        return;
    case SVC_CONTROL_PAUSE:
        if (current_state() == SVC_RUNNING) {
            sl_worker_pause(true);
            report_service_status(SVC_PAUSED, 0, 0, 0);
            return;
        }
        break;
    case SVC_CONTROL_CONTINUE:
        if (current_state() == SVC_PAUSED) {
            sl_worker_pause(false);
            report_service_status(SVC_RUNNING, 0, 0, 0);
            return;
        }
        break;
    default: break;
    }
    report_again();
}

void worker_main() {
    std::uint32_t rc = worker_startup(g_dmi_path);
    if (g_stop_requested.load()) return;  // the command loop ended for a stop
    g_worker_rc.store(rc ? rc : 1);
    char text[96];
    std::snprintf(text, sizeof text, "DMTF service layer initialization failed.  RC = %08x\n", rc);
    if (g_service.debug_mode) std::fputs(text, stderr);
    if (g_service.win95_mode)
        post_quit_to_main();
    else
        report_fatal_error(text);
}

// Says why the DMI directory cannot hold the database, if it cannot (missing,
// not a directory); false when the directory itself is fine.
static bool say_if_dmi_dir_unusable(const std::string& dmi_path) {
    struct stat st{};
    if (stat(dmi_path.c_str(), &st) != 0) {
        say("the DMI directory %s cannot be used: %s", dmi_path.c_str(), std::strerror(errno));
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        say("the DMI directory %s is not a directory", dmi_path.c_str());
        return true;
    }
    return false;
}

// A reader such as `dmi db` holds the lock shared for the moment it reads; a
// service starting meanwhile waits for it instead of failing. Only a holder
// that keeps it (another service, a long offline install) makes the start fail.
static db_lock_result take_database_lock(const std::string& dmi_path) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    bool said = false;
    for (;;) {
        const db_lock_result r = db_lock_take(dmi_path.c_str(), DB_LOCK_EXCLUSIVE, g_db_lock);
        if (r != DB_LOCK_BUSY || clock::now() >= deadline) return r;
        if (!said) say("waiting up to 10 seconds for another process to let go of %s", sl_dmi_join(DB_FILE_NAME).c_str());
        said = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::uint32_t worker_startup(const std::string& dmi_path) {
    bool channel_up = false, db_up = false, versions_up = false;
    std::uint32_t rc = 0;
    auto cleanup = [&] {
        if (versions_up) sl_version_strings_release();
        if (db_up) {
            sl_lock_guard hold;
            db_close();
        }
        if (channel_up) channel_shutdown();
    };

    sl_route_wire();
    rc = static_cast<std::uint32_t>(channel_startup());
    if (rc != 0) {
        say("cannot start the client channel (result %u): %s", rc, os_last_error().c_str());
        cleanup();
        return rc;
    }
    channel_up = true;
    // The database stays locked for as long as the service runs (the kernel
    // lets go when the process ends), so that no offline writer changes it
    // under the service and no second service opens it.
    switch (take_database_lock(dmi_path)) {
    case DB_LOCK_TAKEN: break;
    case DB_LOCK_BUSY:
        std::fprintf(stderr, "Kavel: %s is in use by another process (a service or 'dmi check --install')\n",
                     sl_dmi_join(DB_FILE_NAME).c_str());
        cleanup();
        return 527;
    default:
        if (!say_if_dmi_dir_unusable(dmi_path))
            say("cannot lock %s: %s", db_lock_path(dmi_path.c_str()).c_str(), std::strerror(errno));
        cleanup();
        return 527;
    }
    {
        // SyncWrites 0 under the parameters key: acknowledgements without fdatasync
        // (a killed service still loses nothing, a power cut may lose the last ones).
        std::uint32_t sync = 1;
        if (reg_get_dword(SL_PARAMETERS_KEY, "SyncWrites", sync) != OS_OK) sync = 1;
        pf_set_sync(sync != 0);
        sl_lock_guard hold;
        std::string problem;
        const int rc_db = db_open_checked(dmi_path.c_str(), &problem);
        db_up = rc_db == DB_OK;
        if (!db_up) report_database_refused(db_file_path(dmi_path.c_str()), rc_db, problem);
    }
    if (!db_up) {
        int e = errno;
        if (!say_if_dmi_dir_unusable(dmi_path))
            say("cannot open or create the database %s/sldb.dmi: %s", dmi_path.c_str(),
                e ? std::strerror(e) : "not a database of this engine");
        cleanup();
        return 527;
    }
    versions_up = sl_version_strings_create();
    if (!versions_up) {
        say("cannot create the version strings (out of memory)");
        cleanup();
        return 516;
    }
    channel_set_start_event();
    // The main thread made the window (it is the single-instance test) but
    // only forwards its messages: from now on the channel thread reads it
    // itself, which spares every call one thread hand-off.
    pid_t main_tid = g_main_tid.load();
    if (g_process && g_process->channel_thread_id > 0 && main_tid > 0)
        mq_post_thread(getpid(), main_tid, SLM_HAND_WINDOW, static_cast<std::uint64_t>(g_process->channel_thread_id), 0);

    install_pending_mifs("win32sl.mif");
    install_pending_mifs("*.mif");
    flush_database();
    say("ready: serving the DMI directory %s (pid %d)", dmi_path.c_str(), static_cast<int>(getpid()));

    rc = static_cast<std::uint32_t>(command_loop());
    cleanup();
    return rc;
}

void service_main() {
    g_process = sl_new<sl_process_record>();
    if (!g_process) return;
    g_main_tid.store(os_thread_id());
    g_process->main_thread_id = os_thread_id();
    g_process->process_id = static_cast<std::uint32_t>(getpid());

    // The runtime directory is the service's: its lock is the single-instance
    // test, and only once it is held are the sockets of a dead holder cleared.
    // Everything that finds the service looks there, so two services with two
    // runtime directories never meet.
    sl_access_load();
    claim_runtime_dir();

    mq_queue q;
    int window_id = 0;
    bool ok = true;
    os_version ver;
    auto failed = [](std::string what) {
        g_start_failure = what + (os_last_error().empty() ? "" : ": " + os_last_error());
        return false;
    };
    if (ok && os_get_version(ver) != OS_OK) {
        std::printf("Error getting version info\n");
        ok = failed("cannot get the version of the system");
    }
    if (ok) g_service.win95_mode = ver.platform != OS_PLATFORM_NT;
    if (ok && mq_open(q) != OS_OK) ok = failed("cannot open the main thread's message queue");
    if (ok && mq_create_window(q, SL_WINDOW_CLASS, SL_WINDOW_TITLE, window_id) != OS_OK)
        ok = failed("cannot create the service's window endpoint");
    // The control signals are blocked before any other thread exists, so every
    // control reaches the handler (in debug mode too: a stop still flushes).
    // The main queue is open by now, so even an early stop is not lost.
    if (ok && svc_dispatcher_start(g_dispatcher, service_control_handler) != OS_OK)
        ok = failed("cannot start the control handler");
    if (ok) g_service_main_running.store(true);

    if (ok && !g_service.win95_mode) {
        g_service.service_mode = !g_service.debug_mode;
        g_status_handle = true;
        g_status.service_type = 16;
        g_status.specific_exit_code = 0;
        ok = report_service_status(SVC_START_PENDING, 0, 1, 3000) == OS_OK;
        if (ok && ev_create(true, false, g_stop_event) != OS_OK) ok = failed("cannot create the stop event");
        g_service.stop_event_created = ok;
        if (ok) ok = report_service_status(SVC_START_PENDING, 0, 2, 3000) == OS_OK;
    } else if (ok) {
        g_status.state = SVC_RUNNING;
    }
    if (ok) {
        // A thread that cannot be started is reported by a throw; it ends the start.
        try {
            g_worker = std::thread(worker_main);
        } catch (...) {
        }
        ok = g_worker.joinable();
        if (!ok) failed("cannot start the worker thread");
    }
    if (ok && g_status_handle) ok = report_service_status(SVC_RUNNING, 0, 0, 0) == OS_OK;
    if (ok && g_status_handle) sl_set_status_refresher(refresh_status);

    if (ok) {
        mq_message m;
        for (;;) {
            int r = mq_get(q, m, -1);
            if (r == 0) break;
            if (r < 0) continue;
            if (m.message == SLM_HAND_WINDOW && m.window == 0 && m.from_own_process) {
                // Until the hand-over succeeds the window's messages keep coming
                // here and are forwarded, so a failure only costs speed.
                if (window_id != 0 && mq_hand_window(q, window_id, static_cast<pid_t>(m.wparam)) == OS_OK)
                    window_id = 0;
                continue;
            }
            if (m.window != 0 && !forwarded_window_message(m.message)) continue;
            channel_forward(std::move(m));
        }
    }

    g_service_main_running.store(false);
    g_stop_event = {};
    flush_database();
    if (g_status_handle)
        report_service_status(SVC_STOPPED, static_cast<std::uint32_t>(g_saved_error.load()), 0, 0);
    // The exit code: the saved error, else what ended the start.
    std::uint32_t code = static_cast<std::uint32_t>(g_saved_error.load());
    if (code == 0) code = g_worker_rc.load();
    if (code == 0 && !g_start_failure.empty()) code = 1;
    if (!g_start_failure.empty()) say("%s", g_start_failure.c_str());
    if (g_worker.joinable()) say("stopped (exit code %d)", exit_status_of(code));
    // The other threads end with the process; the database is flushed.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exit_status_of(code));
}

int kavel_main(int argc, char** argv) {
    std::string cmdline;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) cmdline += ' ';
        cmdline += argv[i];
    }
    if (cmdline == "--help" || cmdline == "-h") {
        print_usage(stdout);
        return 0;
    }
    // Any other word would run the service unasked.
    if (!cmdline.empty() && !starts_with_word(cmdline, "DEBUG") && !starts_with_word(cmdline, "INSTALL") &&
        !starts_with_word(cmdline, "REMOVE") && !starts_with_word(cmdline, "REPAIR")) {
        say("unknown command '%s'", cmdline.c_str());
        print_usage(stderr);
        return 2;
    }

    os_version ver;
    if (os_get_version(ver) != OS_OK) {
        std::printf("Error getting version info\n");
        g_service.stop_at_entry = true;
    } else {
        g_service.win95_mode = ver.platform != OS_PLATFORM_NT;
    }

    bool from_env = false;
    if (!g_service.stop_at_entry) {
        std::string v;
        if (reg_get_string(SL_PARAMETERS_KEY, "DMIPATH", v) != OS_OK || v.size() >= DMI_PATH_MAX)
            g_service.stop_at_entry = true;
        else
            g_dmi_path = v;
    }
    if (g_service.stop_at_entry) {
        const char* env = std::getenv("DMIPATH");
        if (env && *env && std::strlen(env) < DMI_PATH_MAX) {
            g_service.stop_at_entry = false;
            g_dmi_path = env;
            from_env = true;
        }
    }
    if (g_service.stop_at_entry) {
        say("no DMI directory: set the registry value DMIPATH under %s (registry file $ZEL_REGISTRY) or the "
            "environment variable DMIPATH",
            SL_PARAMETERS_KEY);
        return 1;
    }
    if (!g_dmi_path.empty()) {
        // Paths inside the directory stay right once it is the current one.
        if (char* abs = realpath(g_dmi_path.c_str(), nullptr)) {
            g_dmi_path = abs;
            std::free(abs);
        }
        if (chdir(g_dmi_path.c_str()) != 0) {
            // A directory that cannot be entered is not fatal here: opening
            // the database in it fails later and says so.
            say("cannot enter the DMI directory %s: %s", g_dmi_path.c_str(), std::strerror(errno));
        }
    }

    if (starts_with_word(cmdline, "DEBUG"))
        g_service.debug_mode = 1;
    else if (!g_service.win95_mode && starts_with_word(cmdline, "INSTALL"))
        g_service.install_requested = true;
    else if (!g_service.win95_mode && starts_with_word(cmdline, "REMOVE"))
        g_service.remove_requested = true;
    else if (starts_with_word(cmdline, "REPAIR"))
        return do_repair();

    if (g_service.install_requested) return do_install(argc > 0 ? argv[0] : "Kavel", from_env);
    if (g_service.remove_requested) return do_remove();
    service_main();
    return 0;
}
