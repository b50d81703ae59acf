// Pieces the service benchmarks share: a command block with its confirm buffer,
// the yardstick peer, a process that answers every ping through the
// message-queue layer, and a Kavel of the benchmark's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/bytes.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "protocol/block.h"

struct Block {
    std::vector<std::uint8_t> bytes;
    Block(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len, std::uint32_t handle)
        : bytes(std::size_t{cmd_len} + confirm_len, 0) {
        cb_init(bytes, code, cmd_len, confirm_len, handle);
    }
    void put(std::uint32_t off, std::uint32_t v) { zel::put_le32(bytes, off, v); }
    std::uint32_t get(std::uint32_t off) const { return zel::get_le32(bytes, off).value_or(0); }
};

// A forked peer that answers `ping` with `pong`; wParam 1 ends it. With `map`
// it first maps the section that came with the ping and writes into it, as the
// service does. Returns once the peer's queue exists.
inline pid_t start_peer(std::uint32_t ping, std::uint32_t pong, bool map) {
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    pid_t peer = fork();
    if (peer == 0) {
        close(ready[0]);
        mq_queue q;
        if (mq_open(q) != OS_OK) _exit(1);
        (void)!write(ready[1], "r", 1);
        mq_message m;
        while (mq_get(q, m) > 0) {
            if (m.message != ping) continue;
            if (m.wparam == 1) _exit(0);
            if (map) {
                unique_fd fd = m.take_fd(0);
                sec_view v;
                if (sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE | SEC_FIXED_SIZE, v) == OS_OK) v.data()[36] = 0;
            }
            m.fds.clear();
            mq_post_thread(m.sender_pid, m.sender_tid, pong, 0, 0);
        }
        _exit(2);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) std::abort();
    close(ready[0]);
    return peer;
}

inline void stop_peer(pid_t peer, std::uint32_t ping) {
    mq_post_thread(peer, peer, ping, 1, 0);
    waitpid(peer, nullptr, 0);
}

// `Kavel DEBUG` on a fresh DMI directory under /tmp with the example MIF files
// in MIFS, its output sent to /dev/null. This process takes the same runtime
// directory, so it finds the service's status file. start() returns once the
// process is spawned; the caller waits for the window or retries its connect.
struct BenchService {
    std::filesystem::path dir;
    pid_t pid = -1;

    bool start(const char* program, const std::filesystem::path& source_dir) {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/kavel-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        fs::create_directories(dir / "MIFS");
        fs::create_directories(dir / "run");
        for (const auto& e : fs::directory_iterator(source_dir / "examples" / "mifs"))
            if (e.path().extension() == ".mif") fs::copy_file(e.path(), dir / "MIFS" / e.path().filename());
        setenv("ZEL_RUNTIME_DIR", (dir / "run").c_str(), 1);
        std::vector<std::string> env{"DMIPATH=" + dir.string(), "ZEL_REGISTRY=" + (dir / "registry.reg").string(),
                                     "ZEL_RUNTIME_DIR=" + (dir / "run").string(),
                                     "ZEL_EVENTLOG=" + (dir / "events.log").string()};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = program, arg = "DEBUG";
        char* argv[] = {prog.data(), arg.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid = -1;
        return rc == 0;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        dir.clear();
    }
    ~BenchService() { stop(); }
};
