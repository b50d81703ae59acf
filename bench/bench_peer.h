// Pieces the service benchmarks share: a command block with its confirm buffer,
// and the yardstick peer, a process that answers every ping through the
// message-queue layer.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/bytes.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "servicelayer/sl_codes.h"

struct Block {
    std::vector<std::uint8_t> bytes;
    Block(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len, std::uint32_t handle)
        : bytes(std::size_t{cmd_len} + confirm_len, 0) {
        put(CB_LEVEL_CHECK, SL_LEVEL_CHECK_A);
        put(CB_COMMAND, code);
        put(CB_LENGTH, cmd_len);
        put(CB_MGMT_HANDLE, handle);
        put(CB_CONFIRM_LENGTH, confirm_len);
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
