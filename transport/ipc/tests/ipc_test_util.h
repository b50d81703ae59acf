// Helpers of the shared-memory tests: a private object namespace per test process,
// the objects it holds, and child processes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tests/test_util.h"

namespace ipctest {

// Gives this process (and its children) a namespace of its own: every queue,
// body and segment name starts with it, so parallel tests never meet.
inline std::string use_private_namespace() {
    static const std::string ns = "zt" + std::to_string(::getpid());
    ::setenv("ZEL_SHM_NAMESPACE", ns.c_str(), 1);
    return ns;
}

// Names under /dev/shm of this namespace, sorted; `part` filters ("" = all).
inline std::vector<std::string> objects(const std::string& part = "") {
    const std::string prefix = std::string(std::getenv("ZEL_SHM_NAMESPACE")) + ".";
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0 && n.find(part) != std::string::npos) out.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Removes every object of this namespace (test clean-up).
inline void remove_all_objects() {
    for (const std::string& n : objects()) ::unlink(("/dev/shm/" + n).c_str());
}

// Child processes as the platform tests run them.
using ::spawn_child;
using ::wait_child;

// A pipe a child writes one byte to when it is ready.
struct ready_pipe {
    int fd[2] = {-1, -1};
    ready_pipe() {
        if (::pipe(fd) != 0) fd[0] = fd[1] = -1;
    }
    ~ready_pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void signal() const {
        char c = 1;
        (void)!::write(fd[1], &c, 1);
    }
    bool wait() const {
        char c;
        return ::read(fd[0], &c, 1) == 1;
    }
};

}  // namespace ipctest
