#include "platform/rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/internal/unix_socket.h"
#include "platform/os_error.h"

namespace {

int sys_fail(const std::string& what, int err) {
    return os_fail(err == EACCES || err == EPERM ? OS_E_ACCESS : OS_E_SYSTEM, what + ": " + std::strerror(err), err);
}

// A directory this process may own: a real directory (no link), owned by the
// effective user, that neither group nor others may write (else they could
// put sockets of their own in the service's place).
int check_own_dir(const std::string& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return sys_fail(dir, errno);
    if (!S_ISDIR(st.st_mode)) return os_fail(OS_E_ACCESS, dir + " is not a directory");
    if (st.st_uid != ::geteuid())
        return os_fail(OS_E_ACCESS, dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to this service");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return os_fail(OS_E_ACCESS, dir + " may be written by group or others");
    return OS_OK;
}

// True when a process is bound at the socket `path`.
bool someone_listens(const std::string& path) {
    sockaddr_un a;
    socklen_t len;
    if (!plat_detail::path_addr(path, a, len)) return false;
    unique_fd s;
    if (plat_detail::dgram_socket(false, s) != OS_OK) return true;   // cannot tell: keep it
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), len) == 0) return true;
    return errno != ECONNREFUSED && errno != ENOENT;
}

// Removes the entries of `dir` that `stale` picks.
template <class F>
void sweep(const std::string& dir, F stale) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (stale(n, p, st)) ::unlink(p.c_str());
    }
    ::closedir(d);
}

pid_t read_pid(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::atol(buf)) : 0;
}

}  // namespace

std::string os_runtime_dir() {
    if (const char* z = std::getenv("ZEL_RUNTIME_DIR"); z && *z) return z;
    if (const char* r = std::getenv("RUNTIME_DIRECTORY"); r && *r) {
        std::string dir = r;
        return dir.substr(0, dir.find(':'));   // systemd lists several with ':'
    }
    return "/run/zel";
}

std::string os_runtime_queue_dir() { return os_runtime_dir() + "/q"; }

int os_runtime_claim_dir(const std::string& dir, std::string_view name, gid_t group, os_runtime_claim& out,
                         pid_t* holder) {
    if (holder) *holder = 0;
    if (dir.empty() || name.empty()) return os_fail(OS_E_INVALID, "runtime directory or name missing");
    const bool created = ::mkdir(dir.c_str(), 0750) == 0;
    if (!created && errno != EEXIST) return sys_fail("mkdir " + dir, errno);
    if (created) {
        ::chmod(dir.c_str(), 0750);   // whatever the umask left
        if (group != OS_NO_GROUP) (void)!::chown(dir.c_str(), static_cast<uid_t>(-1), group);
    }
    if (int rc = check_own_dir(dir); rc != OS_OK) return rc;

    const std::string lock_path = dir + "/" + std::string(name) + ".lock";
    unique_fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock) return sys_fail(lock_path, errno);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK) return sys_fail("flock " + lock_path, err);
        pid_t p = read_pid(lock.get());
        if (holder) *holder = p;
        return os_fail(OS_E_EXISTS, "runtime directory " + dir + " is held by process " + std::to_string(p), err);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) {
        // The pid is only for messages; the lock is what counts.
    }

    // Held: whatever windows and events are bound here belong to a dead holder.
    sweep(dir, [](const std::string& n, const std::string&, const struct stat& st) {
        return S_ISSOCK(st.st_mode) && (n.rfind("w@", 0) == 0 || n.rfind("e@", 0) == 0);
    });
    const std::string q = dir + "/q";
    if (::mkdir(q.c_str(), 0700) != 0 && errno != EEXIST) return sys_fail("mkdir " + q, errno);
    struct stat st{};
    if (::lstat(q.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return os_fail(OS_E_ACCESS, q + " is not this service's directory");
    if (::chown(q.c_str(), static_cast<uid_t>(-1), ::getegid()) != 0 || ::chmod(q.c_str(), 03733) != 0)
        return sys_fail("chmod " + q, errno);
    // Queues of live clients stay (they may outlive a service); the rest goes.
    sweep(q, [](const std::string&, const std::string& p, const struct stat& s) {
        return !S_ISSOCK(s.st_mode) || !someone_listens(p);
    });
    out.lock = std::move(lock);
    out.dir = dir;
    return OS_OK;
}
