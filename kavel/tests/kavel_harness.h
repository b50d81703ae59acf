// What the process tests of Kavel share: a temporary DMI directory and the
// environment that points a service at it, starting a program in that
// environment, and waiting for programs to end.
//
// The service's window and named event are sockets in its runtime directory,
// so each test's own directory (make_kavel_dir points the test process at it
// too) keeps it apart from any other Kavel on the machine. Linking
// kavel_harness.cpp also gives the test process a network namespace of its own
// where it may take one, for the queues that stay in the abstract namespace.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "protocol/block.h"

namespace kavel_harness {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// True when the process got its private network namespace.
extern const bool private_names;

// A whole file ("" when it cannot be read).
std::string slurp(const fs::path& p);

// Milliseconds until `end`, 0 once it passed.
inline int left_ms(clock_type::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls `pred` every 50 ms for up to `seconds`; its last answer.
template <class F>
bool eventually(F pred, int seconds = 30) {
    auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// A command block: the header (level check, code, length, handles, confirm
// length; command handle 7) and `extra` zero bytes of command fields.
inline std::vector<std::uint8_t> command_block(std::uint32_t command, std::uint32_t mgmt_handle, std::uint32_t extra,
                                               std::uint32_t confirm_len) {
    std::vector<std::uint8_t> b(CB_HEADER_SIZE + extra, 0);
    cb_init(b, command, static_cast<std::uint32_t>(b.size()), confirm_len, mgmt_handle);
    zel::put_le32(b, CB_CMD_HANDLE, 7);
    return b;
}

// ROOT (made from `prefix` + "XXXXXX") with ROOT/dmi/MIFS, ROOT/dmi/BACKUP
// and ROOT/run, and the environment of a Kavel on it: DMIPATH, its registry
// file, runtime directory and event log (and with `units` a unit directory
// ROOT/units), then PATH and the sanitizers' options of this process.
struct kavel_dir {
    fs::path root, dmi;
    std::vector<std::string> env;
};
bool make_kavel_dir(const char* prefix, bool units, kavel_dir& out);

// Where a spawned program's standard streams go; an empty path leaves the
// stream as the test's own.
struct spawn_streams {
    std::string out, err;
    bool append = false;      // add to the files instead of truncating them
    bool null_stdin = false;  // standard input from /dev/null
};

// Starts argv[0] (a path) with `argv` and exactly `env`: posix_spawn's result,
// with the child's id in `pid` on success.
int spawn_in(const std::vector<std::string>& argv, const std::vector<std::string>& env, const spawn_streams& streams,
             pid_t& pid);

// Waits up to `seconds` for `pid` to end: true with its wait status in `status`.
inline bool wait_for_exit(pid_t pid, int seconds, int& status) {
    return eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
}

// The exit code in a wait status, -1 after a signal.
inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace kavel_harness
