// Helpers shared by the platform tests: temporary directories, child
// processes and descriptor counts.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
struct temp_dir {
    std::string path;
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zel-plat-XXXXXX";
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs `body` in a child process; its return value is the child's exit code.
inline pid_t spawn_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// Waits for a child; its exit code, or 128 + signal when a signal ended it.
inline int wait_child(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Number of open descriptors of this process.
inline int open_fd_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;   // the directory's own descriptor
}

// Points the process (and the children it starts) at a runtime directory of
// its own, so that the windows and named events of a test meet no other
// process's. Call it before the first test (from a global's initialiser).
inline bool use_private_runtime_dir() {
    static temp_dir dir;
    if (dir.path.empty()) return false;
    return ::setenv("ZEL_RUNTIME_DIR", dir.path.c_str(), 1) == 0;
}

