// A Kavel of the benchmark's own. Its names are abstract sockets, one set per
// network namespace: a private namespace (taken before any thread starts) keeps it
// apart from any other. The directory gets dmi/MIFS and run/ for the service.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "protocol/call.h"

// False, having said why, when another Kavel answers or the directory cannot be made.
inline bool kavel_bench_dir(const char* prefix, std::filesystem::path& dir) {
    if (unshare(CLONE_NEWNET) != 0) std::fprintf(stderr, "no private network namespace: the shared names are used\n");
    if (mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == OS_OK) {
        std::fprintf(stderr, "another Kavel is running: stop it first\n");
        return false;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return false;
    }
    dir = tmpl;
    std::filesystem::create_directories(dir / "dmi" / "MIFS");
    std::filesystem::create_directories(dir / "run");
    return true;
}
