/*
 * Runs a program as a systemd service: it writes and removes the unit file, turns signals into
 * control codes for a handler, and publishes the service's state. Signals are blocked first and
 * then read from a signalfd by a dispatcher thread, which an eventfd ends. State goes two ways
 * from svc_report_status: to a small key=value file that other processes can read back, and to
 * systemd over the socket in NOTIFY_SOCKET. Both the unit file and the status file are written in
 * full under a temporary name before they appear under their own. The service name is checked
 * before it becomes part of a path that is written or removed.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/os_error.h"
#include "platform/rundir.h"
#include "platform/unique_fd.h"

namespace {

int sys_fail(const std::string& what, int err) {
    return os_fail(err == EACCES || err == EPERM ? OS_E_ACCESS : OS_E_SYSTEM, what + ": " + std::strerror(err), err);
}

// The one list for both the blocked mask and the signalfd. A signal in the signalfd but not
// blocked would take its default action instead of being queued for the dispatcher.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGUSR1}) sigaddset(&set, s);
    return set;
}

// 0 stands for a signal without a control code; the dispatcher loop then skips the handler.
std::uint32_t control_of(std::uint32_t sig) {
    switch (sig) {
    case SIGTERM:
    case SIGINT: return SVC_CONTROL_STOP;
    case SIGTSTP: return SVC_CONTROL_PAUSE;
    case SIGCONT: return SVC_CONTROL_CONTINUE;
    case SIGUSR1: return SVC_CONTROL_INTERROGATE;
    }
    return 0;
}

bool has_control_chars(std::string_view s) {
    // The unit file is made of lines, so a newline inside a value would end its setting and begin
    // another. The unsigned type keeps UTF-8 bytes from 0x80 up out of the `< 0x20` test, where a
    // signed char would be negative.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Unit-file text: '%' starts a specifier everywhere in a unit file.
std::string unit_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// A quoted word: blanks and quotes survive. In ExecStart= '$' also starts a
// variable, so there it is doubled; Environment= takes it as it is.
std::string quote_word(std::string_view s, bool exec) {
    // With exec set, the text 5$ "x" becomes "5$$ \"x\"": the dollar is doubled, each inner quote
    // gets a backslash, and the blank is kept by the outer quotes.
    std::string out = "\"";
    for (char c : s) {
        // Only the backslash is added here; the character itself follows through the last branch
        // below.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += "%%";
        else if (c == '$' && exec) out += "$$";
        else out += c;
    }
    return out + '"';
}

bool valid_unit_name(std::string_view n) {
    // The limit leaves room for what is appended: 200 bytes plus ".service" and the temporary
    // suffix ".XXXXXX" make 215, under the usual 255 for a file name. With no '/' among the
    // accepted characters, a name stays inside its directory.
    if (n.empty() || n.size() > 200) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '@'))
            return false;
    return n.front() != '.';
}

bool valid_env_name(std::string_view n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Returns 0 or a plain errno number, not an OS_E code; the caller turns it into one. A write may
// take only part of the text, so the rest is offered again until nothing is left.
int write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Writes `text` to a new temporary file next to `path`; returns its name.
int write_temp(const std::string& path, const std::string& text, mode_t mode, std::string& tmp) {
    tmp = path + ".XXXXXX";
    // mkstemp puts the chosen name into `tmp` itself. Staying in the directory of `path` keeps
    // both names on one file system, which the later link or rename requires.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return sys_fail(tmp, errno);
    unique_fd hold(fd);
    // mkstemp creates the file with mode 0600, so others could not read it; fchmod sets the exact
    // mode regardless of the umask.
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (!err) err = write_all(fd, text);
    // The data must reach the disk before the file gets its final name, or a crash could leave
    // that name on an empty or partial file.
    if (!err && ::fsync(fd) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return sys_fail(path, err);
    }
    return OS_OK;
}

// Creates each leading part in turn: "/run/zel" gives "/run" and then "/run/zel". The search
// starts one past the last slash, so the root itself is not tried, and the pass that finds no
// further slash handles the whole path. Directories that exist are left with their mode.
int make_dirs(const std::string& dir) {
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return sys_fail(cur, errno);
    }
    return OS_OK;
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

const char* svc_state_name(std::uint32_t state) {
    switch (state) {
    case SVC_STOPPED: return "STOPPED";
    case SVC_START_PENDING: return "START_PENDING";
    case SVC_STOP_PENDING: return "STOP_PENDING";
    case SVC_RUNNING: return "RUNNING";
    case SVC_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SVC_PAUSE_PENDING: return "PAUSE_PENDING";
    case SVC_PAUSED: return "PAUSED";
    }
    return "UNKNOWN";
}

// ---- Unit file ----

std::string svc_unit_dir() { return env_or("ZEL_UNIT_DIR", "/etc/systemd/system"); }

std::string svc_unit_path(std::string_view name) { return svc_unit_dir() + "/" + std::string(name) + ".service"; }

// All fields are checked before any text is built, and `out` is assigned only at the end, so a
// refused unit leaves it unchanged.
int svc_unit_text(const svc_unit& u, std::string& out) {
    if (!valid_unit_name(u.name)) return os_fail(OS_E_INVALID, "invalid service name \"" + u.name + "\"");
    if (u.exec_path.empty() || u.exec_path.front() != '/' || has_control_chars(u.exec_path))
        return os_fail(OS_E_INVALID, "service program must be an absolute path: \"" + u.exec_path + "\"");
    if (has_control_chars(u.description)) return os_fail(OS_E_INVALID, "description holds control characters");
    for (const auto& a : u.args)
        if (has_control_chars(a)) return os_fail(OS_E_INVALID, "argument holds control characters");
    if (!u.working_directory.empty() && (u.working_directory.front() != '/' || has_control_chars(u.working_directory)))
        return os_fail(OS_E_INVALID, "working directory must be an absolute path");
    for (const auto& [k, v] : u.environment)
        if (!valid_env_name(k) || has_control_chars(v))
            return os_fail(OS_E_INVALID, "invalid environment setting \"" + k + "\"");

    std::string t = "[Unit]\nDescription=" + unit_escape(u.description.empty() ? u.name : u.description) + "\n";
    // With Type=notify systemd regards the service as started only when READY=1 arrives, which
    // svc_report_status sends for SVC_RUNNING. A service that does not report that state runs into
    // the start timeout.
    t += "After=network.target\n\n[Service]\nType=notify\nExecStart=" + quote_word(u.exec_path, true);
    for (const auto& a : u.args) t += " " + quote_word(a, true);
    t += "\n";
    if (!u.working_directory.empty()) t += "WorkingDirectory=" + unit_escape(u.working_directory) + "\n";
    for (const auto& [k, v] : u.environment) t += "Environment=" + quote_word(k + "=" + v, false) + "\n";
    // systemd creates /run/zel for the service and passes it in RUNTIME_DIRECTORY; preserving it
    // keeps the status file readable after the service has stopped. SIGTERM is the signal that
    // control_of maps to SVC_CONTROL_STOP.
    t += "RuntimeDirectory=zel\nRuntimeDirectoryMode=0750\nRuntimeDirectoryPreserve=yes\nKillSignal=SIGTERM\nTimeoutStopSec=30\n";
    t += "\n[Install]\nWantedBy=multi-user.target\n";
    out = std::move(t);
    return OS_OK;
}

int svc_install(const svc_unit& u) {
    std::string text;
    if (int rc = svc_unit_text(u, text); rc != OS_OK) return rc;
    std::string path = svc_unit_path(u.name);
    std::string tmp;
    if (int rc = write_temp(path, text, 0644, tmp); rc != OS_OK) return rc;
    // link() refuses an existing name, so two installers cannot both win.
    int err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(tmp.c_str());
    // `err` was taken before the unlink, which could have changed errno. The temporary name is
    // gone by now in either case; on success the link keeps the file.
    if (err == EEXIST) return os_fail(OS_E_EXISTS, path + " exists", err);
    if (err) return sys_fail(path, err);
    return OS_OK;
}

int svc_remove(std::string_view name) {
    if (!valid_unit_name(name)) return os_fail(OS_E_INVALID, "invalid service name \"" + std::string(name) + "\"");
    std::string path = svc_unit_path(name);
    if (::unlink(path.c_str()) == 0) return OS_OK;
    // errno still belongs to the failed unlink, since nothing was called in between.
    if (errno == ENOENT) return os_fail(OS_E_NOT_FOUND, path + " does not exist", errno);
    return sys_fail(path, errno);
}

// ---- Dispatcher ----

struct svc_dispatcher_state {
    unique_fd sigfd;
    // Written once to end the thread and not read back, so it stays readable and the stop cannot
    // be missed.
    unique_fd stop;
    svc_handler handler;
    std::thread thread;
};

svc_dispatcher::svc_dispatcher() noexcept = default;
svc_dispatcher::~svc_dispatcher() { svc_dispatcher_stop(*this); }

// Threads inherit the mask of the thread that creates them, so call this before starting others. A
// thread that leaves these signals unblocked could receive one itself, and the default action of
// SIGTERM would end the process.
int svc_block_signals() {
    sigset_t set = control_signals();
    // pthread_sigmask returns the error number and does not set errno.
    int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return err ? sys_fail("pthread_sigmask", err) : OS_OK;
}

// The handler runs on the dispatcher's own thread, one control at a time, so a slow handler delays
// the controls behind it. The signals stay blocked in the calling thread, even after the
// dispatcher has stopped.
int svc_dispatcher_start(svc_dispatcher& d, svc_handler handler) {
    if (d.running()) return os_fail(OS_E_EXISTS, "dispatcher already running");
    if (!handler) return os_fail(OS_E_INVALID, "dispatcher needs a handler");
    if (int rc = svc_block_signals(); rc != OS_OK) return rc;
    auto s = std::make_unique<svc_dispatcher_state>();
    sigset_t set = control_signals();
    // Must be non-blocking: the thread reads until nothing is left, and a blocking read would hang
    // there and miss the stop event.
    s->sigfd.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!s->sigfd) return sys_fail("signalfd", errno);
    s->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->stop) return sys_fail("eventfd", errno);
    s->handler = std::move(handler);
    // The thread keeps a plain pointer; moving the unique_ptr into d.state_ does not move the
    // object it points to.
    svc_dispatcher_state* st = s.get();
    s->thread = std::thread([st] {
        pollfd p[2] = {{st->sigfd.get(), POLLIN, 0}, {st->stop.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the signals, so once a stop is seen here, signals still pending are
            // not handed to the handler.
            if (p[1].revents) return;
            signalfd_siginfo si;
            while (::read(st->sigfd.get(), &si, sizeof si) == sizeof si)
                if (std::uint32_t c = control_of(si.ssi_signo)) st->handler(c);
        }
    });
    d.state_ = std::move(s);
    return OS_OK;
}

// Waits for a running handler to return, unless the handler itself is the caller. Calling it
// again, or on a dispatcher that was not started, does nothing.
void svc_dispatcher_stop(svc_dispatcher& d) {
    if (!d.state_) return;
    std::uint64_t one = 1;
    (void)!::write(d.state_->stop.get(), &one, sizeof one);
    if (d.state_->thread.get_id() == std::this_thread::get_id()) {
        // Called from the handler: the thread still runs on its state after the
        // handler returns, so the state stays alive (a few bytes, once).
        d.state_->thread.detach();
        (void)d.state_.release();
        return;
    }
    // The join comes before the reset because the thread uses the descriptors and the handler
    // until it ends.
    if (d.state_->thread.joinable()) d.state_->thread.join();
    d.state_.reset();
}

// ---- Status ----

std::string svc_status_path(std::string_view name) {
    const std::string dir = os_runtime_dir();
    std::string file;
    // Only ASCII letters are folded, so "Fwa" and "FWA" share one file, fwa.status. Writer and
    // reader both get their path here and so agree on the spelling.
    for (char c : name) file += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return dir + "/" + file + ".status";
}

int svc_notify(std::string_view text) {
    const char* ns = std::getenv("NOTIFY_SOCKET");
    // Without NOTIFY_SOCKET there is nobody to tell, which is success, so the same program also
    // runs outside systemd.
    if (!ns || !*ns) return OS_OK;
    std::string_view path(ns);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since one byte must remain for the terminating
    // NUL.
    if ((path.front() != '/' && path.front() != '@') || path.size() >= sizeof addr.sun_path)
        return os_fail(OS_E_INVALID, "NOTIFY_SOCKET is neither an absolute path nor an abstract name");
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path.front() == '@') addr.sun_path[0] = '\0';
    // A file path counts its NUL, an abstract name must not, because there each byte counted
    // belongs to the name. With sun_path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@n" gives
    // 2 + 2 = 4.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '/' ? 1 : 0));
    unique_fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return sys_fail("socket", errno);
    if (::sendto(s.get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0)
        return sys_fail("sd_notify", errno);
    return OS_OK;
}

int svc_write_status(std::string_view name, const svc_status& st_in) {
    if (!valid_unit_name(name)) return os_fail(OS_E_INVALID, "invalid service name \"" + std::string(name) + "\"");
    svc_status st = st_in;
    // The pid is this process's own; whatever the caller put in the field is ignored.
    st.pid = ::getpid();
    std::string body;
    // The keys must match those in svc_read_status_file. name and state_name are skipped there;
    // the other values have to be decimal numbers of at most 32 bits.
    body += "name=" + std::string(name) + "\n";
    body += "state=" + std::to_string(st.state) + "\n";
    body += "state_name=" + std::string(svc_state_name(st.state)) + "\n";
    body += "controls_accepted=" + std::to_string(st.controls_accepted) + "\n";
    body += "checkpoint=" + std::to_string(st.checkpoint) + "\n";
    body += "wait_hint=" + std::to_string(st.wait_hint) + "\n";
    body += "exit_code=" + std::to_string(st.exit_code) + "\n";
    body += "specific_exit_code=" + std::to_string(st.specific_exit_code) + "\n";
    body += "service_type=" + std::to_string(st.service_type) + "\n";
    body += "pid=" + std::to_string(st.pid) + "\n";
    body += "install_running=" + std::to_string(st.install_running) + "\n";
    body += "install_client=" + std::to_string(st.install_client) + "\n";
    body += "install_started=" + std::to_string(st.install_started) + "\n";

    int result = OS_OK;
    std::string path = svc_status_path(name);
    std::string dir = path.substr(0, path.rfind('/'));
    std::string tmp;
    int rc = make_dirs(dir);
    if (rc == OS_OK) rc = write_temp(path, body, 0644, tmp);
    // rename replaces an existing file in one step, so a reader sees the old status or the new
    // one, never part of one. svc_install uses link instead because it must not replace anything.
    if (rc == OS_OK && ::rename(tmp.c_str(), path.c_str()) != 0) {
        rc = sys_fail(path, errno);
        ::unlink(tmp.c_str());
    }
    if (rc != OS_OK) result = rc;
    return result;
}

int svc_report_status(std::string_view name, const svc_status& st_in) {
    int result = svc_write_status(name, st_in);
    // A status file that could not be written does not keep the state from systemd; only an
    // invalid name ends the call here.
    if (result != OS_OK && !valid_unit_name(name)) return result;
    svc_status st = st_in;
    std::string n;
    switch (st.state) {
    // Sent on every report of SVC_RUNNING, also on the return from a pause.
    case SVC_RUNNING: n = "READY=1\n"; break;
    case SVC_STOP_PENDING: n = "STOPPING=1\n"; break;
    default: break;
    }
    n += "STATUS=" + std::string(svc_state_name(st.state)) + "\n";
    bool pending = st.state == SVC_START_PENDING || st.state == SVC_STOP_PENDING ||
                   st.state == SVC_PAUSE_PENDING || st.state == SVC_CONTINUE_PENDING;
    // wait_hint is in milliseconds and systemd wants microseconds. It is widened first: 5000000 ms
    // become 5000000000, more than 32 bits hold.
    if (pending && st.wait_hint) n += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t(st.wait_hint) * 1000) + "\n";
    if (st.state == SVC_STOPPED && st.exit_code) n += "ERRNO=" + std::to_string(st.exit_code) + "\n";
    // When both steps fail, the error of the status file is the one returned.
    if (int nrc = svc_notify(n); nrc != OS_OK && result == OS_OK) result = nrc;
    return result;
}

int svc_read_status_file(const std::string& path, svc_status& out) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return os_fail(OS_E_NOT_FOUND, path + " does not exist", errno);
        return sys_fail(path, errno);
    }
    // One read is enough for what svc_write_status produces: a name of at most 200 bytes and a
    // number of short lines.
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return sys_fail(path, errno);
    std::string_view text(buf, static_cast<std::size_t>(n));
    // Filled apart from `out`, which therefore keeps its content when a line is refused.
    svc_status st;
    bool have_state = false;
    int line = 0;
    while (!text.empty()) {
        ++line;
        std::size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        // A last line without a newline is still taken. Empty lines are skipped below but counted,
        // so the number in a message matches the file.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (l.empty()) continue;
        std::size_t eq = l.find('=');
        if (eq == std::string_view::npos)
            return os_fail(OS_E_MALFORMED, path + ":" + std::to_string(line) + ": not a key=value line");
        std::string_view key = l.substr(0, eq);
        std::string val(l.substr(eq + 1));
        if (key == "name" || key == "state_name") continue;
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an older error
        // would look like a bad number.
        errno = 0;
        unsigned long long v = std::strtoull(val.c_str(), &end, 10);
        // `*end` catches trailing text such as "12x", and errno a number too big for 64 bits. "-1"
        // is caught by the 32-bit limit, because strtoull turns it into 18446744073709551615.
        if (val.empty() || *end || errno || v > 0xFFFFFFFFull)
            return os_fail(OS_E_MALFORMED, path + ":" + std::to_string(line) + ": bad number for " + std::string(key));
        auto u = static_cast<std::uint32_t>(v);
        // A key not listed here is ignored as long as its value is a valid number, and of a
        // repeated key the last line counts.
        if (key == "state") { st.state = u; have_state = true; }
        else if (key == "controls_accepted") st.controls_accepted = u;
        else if (key == "checkpoint") st.checkpoint = u;
        else if (key == "wait_hint") st.wait_hint = u;
        else if (key == "exit_code") st.exit_code = u;
        else if (key == "specific_exit_code") st.specific_exit_code = u;
        else if (key == "service_type") st.service_type = u;
        else if (key == "pid") st.pid = static_cast<pid_t>(u);
        else if (key == "install_running") st.install_running = u;
        else if (key == "install_client") st.install_client = u;
        else if (key == "install_started") st.install_started = u;
    }
    // Only the state is required; other missing keys leave their fields at the defaults of
    // svc_status.
    if (!have_state) return os_fail(OS_E_MALFORMED, path + ": no state line");
    out = st;
    return OS_OK;
}

int svc_read_status(std::string_view name, svc_status& out) {
    // The same check as on writing; it also keeps a name with '/' from leading to a file outside
    // the runtime directory.
    if (!valid_unit_name(name)) return os_fail(OS_E_INVALID, "invalid service name \"" + std::string(name) + "\"");
    return svc_read_status_file(svc_status_path(name), out);
}
