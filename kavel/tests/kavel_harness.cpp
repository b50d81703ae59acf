/*
 * Builds a throwaway directory tree with a matching environment and starts programs in it.
 * make_kavel_dir fills the environment list, which the caller hands to spawn_in as the child's
 * entire environment. Output sent to files there can be read back with slurp.
 */
#include "kavel/tests/kavel_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace kavel_harness {

// Taken before main(), while the process has one thread (unshare refuses a
// threaded process).
const bool private_names = unshare(CLONE_NEWNET) == 0;

// A file that fails to open adds nothing to the stream, so a missing file and an empty one both
// give "".
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// mkdtemp replaces the X's in place, so `out.root` is the finished name; when it fails, `out` is
// left untouched.
bool make_kavel_dir(const char* prefix, bool units, kavel_dir& out) {
    std::string tmpl = std::string(prefix) + "XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    out.root = tmpl;
    out.dmi = out.root / "dmi";
    fs::create_directories(out.dmi / "MIFS");
    fs::create_directories(out.dmi / "BACKUP");
    fs::create_directories(out.root / "run");
    out.env = {"DMIPATH=" + out.dmi.string(), "ZEL_REGISTRY=" + (out.root / "registry.reg").string(),
               "ZEL_RUNTIME_DIR=" + (out.root / "run").string(), "ZEL_EVENTLOG=" + (out.root / "events.log").string()};
    // The test process finds the service's window in the same runtime directory.
    setenv("ZEL_RUNTIME_DIR", (out.root / "run").c_str(), 1);
    if (units) {
        fs::create_directories(out.root / "units");
        out.env.push_back("ZEL_UNIT_DIR=" + (out.root / "units").string());
    }
    // The child inherits nothing beyond this list, so these are copied by hand; variables unset
    // here are left out.
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) out.env.push_back(std::string(keep) + "=" + v);
    return true;
}

int spawn_in(const std::vector<std::string>& argv, const std::vector<std::string>& env, const spawn_streams& streams,
             pid_t& pid) {
    std::vector<std::string> argv_s = argv, env_s = env;  // posix_spawn wants them writable
    std::vector<char*> args, envp;
    // The pointers refer into argv_s and env_s, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : argv_s) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const int mode = O_WRONLY | O_CREAT | (streams.append ? O_APPEND : O_TRUNC);
    if (!streams.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, streams.out.c_str(), mode, 0644);
    if (!streams.err.empty()) posix_spawn_file_actions_addopen(&fa, 2, streams.err.c_str(), mode, 0644);
    if (streams.null_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // argv[0] is used as a path without a PATH search, and a failure comes back as an error
    // number, not as -1 with errno.
    const int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

}  // namespace kavel_harness
