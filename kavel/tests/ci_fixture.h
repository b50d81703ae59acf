// Shared pieces of the process tests of component interfaces, installs,
// indications and hostile clients: the real Kavel on a temporary DMI
// directory, a plain channel client, and helpers that run a piece of code in
// a child process (every client process is one client of the service).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/event.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "protocol/call.h"
#include "protocol/block.h"
#include "kavel/tests/kavel_harness.h"

namespace ci_test {

namespace fs = std::filesystem;
using kavel_harness::clock_type;

inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t off) {
    return zel::get_le32(b, off).value_or(0xFFFFFFFFu);
}
inline void put32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) { zel::put_le32(b, off, v); }

using kavel_harness::eventually;
using kavel_harness::left_ms;
using kavel_harness::slurp;

inline std::vector<std::uint8_t> block(std::uint32_t command, std::uint32_t handle, std::uint32_t extra,
                                       std::uint32_t confirm_len) {
    return kavel_harness::command_block(command, handle, extra, confirm_len);
}

// Appends a counted string to a block and returns its offset.
inline std::uint32_t add_counted(std::vector<std::uint8_t>& b, std::string_view text) {
    auto at = static_cast<std::uint32_t>(b.size());
    b.resize(b.size() + 4 + text.size());
    put32(b, at, static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), b.begin() + at + 4);
    put32(b, CB_LENGTH, static_cast<std::uint32_t>(b.size()));
    return at;
}

// What a call brought back.
struct reply {
    bool event = false;       // the service set our event
    bool completed = false;   // the completion message came
    std::uint32_t call_status = 0;
    std::vector<std::uint8_t> block, confirm;
    std::uint32_t status() const { return get32(block, CB_STATUS); }
    std::uint32_t field(std::uint32_t off) const { return get32(block, off); }
};

// A client of the channel on the calling thread. Indications (1029) and
// texts (1033) that arrive while it waits are collected; indications are
// handed back to the service (1072) at once.
class client {
public:
    std::vector<std::vector<std::uint8_t>> events;
    std::vector<std::string> texts;
    bool return_events = true;  // hand indications back (1072)
    bool keep_events = true;    // keep their bytes in `events`
    std::size_t event_count = 0;

    bool open() { return mq_open(q_) == OS_OK && ev_create(false, false, ev_) == OS_OK; }

    bool connect(int total_ms = 60000) {
        auto end = clock_type::now() + std::chrono::milliseconds(total_ms);
        while (left_ms(end) > 0) {
            unique_fd fd;
            sec_view v;
            if (!section(CALL_HEADER_SIZE, SLM_CONNECT, fd, v)) return false;
            int fds[2] = {fd.get(), ev_.fd.get()};
            if (mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_CONNECT, 0, 0, fds) == OS_OK &&
                ev_wait(ev_, 1000) == OS_OK && get32(v.bytes(), CH_CALL_STATUS) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A call on its way: the client's own section of it.
    struct sent {
        unique_fd fd;
        sec_view view;
        std::size_t block_len = 0;
        std::uint32_t message = 0;
        reply r;
    };

    // Sends `b` with a confirm buffer of `confirm_len` and waits for the event.
    // `size_field` overrides the header's size, `section_size` the real size.
    sent send(const std::vector<std::uint8_t>& b, std::uint32_t confirm_len, std::uint32_t message = SLM_COMMAND,
              std::int64_t size_field = -1, std::size_t section_size = 0, int event_ms = 30000) {
        sent s;
        s.message = message;
        std::size_t size = section_size ? section_size : CALL_HEADER_SIZE + b.size() + confirm_len;
        if (!section(size, message, s.fd, s.view)) return s;
        if (size_field >= 0) put32(s.view.bytes(), CH_SIZE, static_cast<std::uint32_t>(size_field));
        s.block_len = size > CALL_HEADER_SIZE ? std::min(b.size(), size - CALL_HEADER_SIZE) : 0;
        zel::put_bytes(s.view.bytes(), CALL_HEADER_SIZE, std::span(b).first(s.block_len));
        int fds[1] = {s.fd.get()};
        if (mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, message, 0, 0, fds) != OS_OK) return s;
        s.r.event = ev_wait(ev_, event_ms) == OS_OK;
        s.r.call_status = get32(s.view.bytes(), CH_CALL_STATUS);
        copy_out(s);
        return s;
    }

    // Waits for the completion of a call the service accepted.
    reply& finish(sent& s, int wait_ms = 30000) {
        if (s.r.event && s.r.call_status == 0 && s.message != SLM_EVENT && !s.r.completed)
            s.r.completed = wait_for(s.message, static_cast<std::uint64_t>(s.fd.get()), wait_ms);
        copy_out(s);
        return s.r;
    }

    reply call(const std::vector<std::uint8_t>& b, std::uint32_t confirm_len, int wait_ms = 30000,
               std::uint32_t message = SLM_COMMAND) {
        sent s = send(b, confirm_len, message);
        return finish(s, wait_ms);
    }

    // Registers a management application; the handle (0 on failure).
    std::uint32_t register_mgmt(std::uint32_t indication_routine = 0) {
        for (int i = 0; i < 600; ++i) {
            auto b = block(CMD_REGISTER_MGMT, 0, 8, 1024);
            put32(b, 64, 0x51);
            put32(b, 68, indication_routine);
            reply r = call(b, 1024);
            if (r.status() == SL_OUT_OF_MEMORY) {  // still in its start-up scan
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return r.completed && r.status() == SL_OK ? r.field(CB_MGMT_HANDLE) : 0;
        }
        return 0;
    }

    // Waits until `n` indications were collected.
    bool wait_events(std::size_t n, int ms) {
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (events.size() < n && left_ms(end) > 0) wait_for(0xFFFFFFFFu, 0, left_ms(end));
        return events.size() >= n;
    }
    // Reads whatever comes for `ms`.
    void drain(int ms) { wait_for(0xFFFFFFFFu, 0, ms); }

private:
    static void copy_out(sent& s) {
        if (!s.view.valid() || s.view.size() < CALL_HEADER_SIZE) return;
        auto all = s.view.bytes();
        s.r.block.assign(all.begin() + CALL_HEADER_SIZE, all.begin() + CALL_HEADER_SIZE + s.block_len);
        s.r.confirm.assign(all.begin() + CALL_HEADER_SIZE + s.block_len, all.end());
    }

    static bool section(std::size_t size, std::uint32_t message, unique_fd& fd, sec_view& v) {
        if (sec_create(size, fd) != OS_OK || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) return false;
        auto b = v.bytes();
        put32(b, CH_SIZE, static_cast<std::uint32_t>(size));
        put32(b, CH_TAG, CALL_TAG);
        put32(b, CH_MESSAGE, message);
        put32(b, CH_CLIENT_PROCESS, static_cast<std::uint32_t>(getpid()));
        put32(b, CH_CLIENT_THREAD, static_cast<std::uint32_t>(os_thread_id()));
        put32(b, CH_CLIENT_HANDLE, static_cast<std::uint32_t>(fd.get()));
        return true;
    }

    bool wait_for(std::uint32_t number, std::uint64_t lparam, int ms) {
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it)
            if (it->first == number && it->second == lparam) {
                backlog_.erase(it);
                return true;
            }
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        for (;;) {
            mq_message m;
            if (mq_get(q_, m, left_ms(end)) != 1) return false;
            if (m.message == SLM_EVENT || m.message == SLM_TEXT) {
                unique_fd fd = m.take_fd(0);
                sec_view v;
                if (!fd || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) continue;
                auto all = v.bytes();
                auto payload = all.subspan(CALL_HEADER_SIZE);
                if (m.message == SLM_TEXT) {
                    texts.emplace_back(reinterpret_cast<const char*>(payload.data()));
                    continue;
                }
                std::uint32_t len = std::min<std::uint32_t>(get32(payload, 8), static_cast<std::uint32_t>(payload.size()));
                ++event_count;
                if (keep_events) events.emplace_back(payload.begin(), payload.begin() + len);
                if (return_events)
                    mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_RETURN, 0, get32(all, CH_SERVICE_VIEW));
                if (number == 0xFFFFFFFFu) return true;
                continue;
            }
            if (m.message == number && m.lparam == lparam) return true;
            backlog_.emplace_back(m.message, m.lparam);
        }
    }

    mq_queue q_;
    ev_event ev_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> backlog_;
};

// A child process running `body`; its exit code is what body returns.
struct child {
    pid_t pid = -1;
    int result_fd = -1;  // the child's writes to `out` in body

    // Waits for the child; its exit code, or -1 after a signal or time-out.
    int wait(int seconds = 120) {
        int status = 0;
        if (pid <= 0) return -1;
        bool done = kavel_harness::wait_for_exit(pid, seconds, status);
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        return done ? kavel_harness::exit_code(status) : -1;
    }
    // One line the child wrote (up to '\n'); empty after `seconds`.
    std::string line(int seconds = 60) {
        std::string out;
        auto end = clock_type::now() + std::chrono::seconds(seconds);
        char c;
        while (left_ms(end) > 0) {
            pollfd pf{result_fd, POLLIN, 0};
            if (poll(&pf, 1, left_ms(end)) != 1) break;
            if (read(result_fd, &c, 1) != 1) break;
            if (c == '\n') return out;
            out += c;
        }
        return out;
    }
};

// Children still running when a test ends (they hold copies of the test's
// descriptors, its queue's socket among them).
inline std::vector<pid_t>& live_children() {
    static std::vector<pid_t> pids;
    return pids;
}

// Forks; the child runs body(write end of a pipe) and exits with its result.
inline child run_child(std::function<int(int out)> body) {
    int p[2];
    child c;
    if (pipe(p) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        close(p[0]);
        int rc = 99;
        try {
            rc = body(p[1]);
        } catch (...) {
        }
        _exit(rc);
    }
    close(p[1]);
    c.result_fd = p[0];
    live_children().push_back(c.pid);
    return c;
}

inline void say(int fd, const std::string& text) {
    std::string s = text + "\n";
    (void)!write(fd, s.data(), s.size());
}

// A temporary DMI directory (MIFS, BACKUP, registry, runtime, event log) and
// one Kavel DEBUG on it.
class KavelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kavel_harness::kavel_dir d;
        ASSERT_TRUE(kavel_harness::make_kavel_dir("/tmp/kavel-ci-", false, d));
        root_ = d.root;
        dmi_ = d.dmi;
        env_ = std::move(d.env);
    }

    void TearDown() override {
        for (pid_t p : live_children()) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, WNOHANG);
        }
        live_children().clear();
        if (kavel_ > 0) {
            kill(kavel_, SIGKILL);
            waitpid(kavel_, nullptr, 0);
        }
        if (HasFailure()) std::fprintf(stderr, "--- Kavel's standard error:\n%s\n", slurp(root_ / "kavel.err").c_str());
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path source(const std::string& rel) const { return fs::path(KAVEL_SOURCE_DIR) / rel; }
    void add_mif(const std::string& rel) {
        fs::copy_file(source(rel), dmi_ / "MIFS" / fs::path(rel).filename());
    }

    // Starts `argv` with the fixture's environment; its output goes to
    // <tag>.out and <tag>.err in the temporary directory.
    pid_t spawn(std::vector<std::string> argv, const std::string& tag) {
        kavel_harness::spawn_streams io{(root_ / (tag + ".out")).string(), (root_ / (tag + ".err")).string()};
        io.null_stdin = true;
        pid_t pid = -1;
        if (kavel_harness::spawn_in(argv, env_, io, pid) != 0) pid = -1;
        return pid;
    }

    // Waits for a spawned program; its exit code, -1 after a signal or time-out.
    static int wait_exit(pid_t pid, int seconds = 120) {
        int status = 0;
        if (pid <= 0) return -1;
        if (!kavel_harness::wait_for_exit(pid, seconds, status)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return kavel_harness::exit_code(status);
    }

    // Runs a program to its end: its exit code, standard output in `out`.
    int run_program(std::vector<std::string> argv, std::string* out = nullptr, std::string* err = nullptr) {
        int rc = wait_exit(spawn(std::move(argv), "run"));
        if (out) *out = slurp(root_ / "run.out");
        if (err) *err = slurp(root_ / "run.err");
        return rc;
    }

    // Names the service's admin group in the fixture's registry file (read
    // when the service starts).
    void set_admin_group(const std::string& group) {
        std::ofstream(root_ / "registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"
                                              << "\"AdminGroup\"=\"" << group << "\"\n";
    }

    void start_kavel() {
        kavel_ = spawn({KAVEL_PROGRAM, "DEBUG"}, "kavel");
        ASSERT_GT(kavel_, 0);
    }

    // Stops the service; its exit code (-1 after a signal or time-out).
    int stop_kavel() {
        if (kavel_ <= 0) return -1;
        kill(kavel_, SIGTERM);
        int status = 0;
        if (!kavel_harness::wait_for_exit(kavel_, 60, status)) return -1;
        kavel_ = -1;
        return kavel_harness::exit_code(status);
    }

    fs::path root_, dmi_;
    std::vector<std::string> env_;
    pid_t kavel_ = -1;
};

}  // namespace ci_test
