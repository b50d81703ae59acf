// A Kavel of the benchmark's own. Its names are abstract sockets, one set per
// network namespace: a private namespace (taken before any thread starts) keeps it
// apart from any other. The directory gets dmi/MIFS and run/ for the service.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Starts `args` with exactly `env`; standard output to `out`, standard error to
// `err` ("" for the same file as the output, "-" to keep this process's). -1 when it
// cannot be started.
inline pid_t kavel_bench_spawn(std::vector<std::string> args, const std::vector<std::string>& env,
                               const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err.empty()) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else if (err != "-") posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Resident memory of a process, in KiB (0 when it cannot be read).
inline long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long v = 0;
    while (in >> key)
        if (key == "VmRSS:" && in >> v) return v;
    return 0;
}
