// A benchmark's own management client through Lumora: one command in flight at a
// time, its confirm waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "bench/bench_peer.h"
#include "lumora.h"

inline std::atomic<void*> g_confirmed{nullptr};
inline void on_confirm(void* block) {
    g_confirmed.store(block, std::memory_order_release);
    g_confirmed.notify_one();
}

// One command and its confirm, waited for at most `limit`. A command that did not
// go out is confirmed all the same (no service, busy): that confirm is waited for
// too, so that the block is not reused or freed under Lumora. True when the
// command went out and was confirmed.
inline bool lumora_bench_call(Block& b, std::chrono::seconds limit) {
    g_confirmed.store(nullptr, std::memory_order_relaxed);
    const int rc = lumora_command(b.bytes.data());
    if (rc == LUMORA_E_BAD_BLOCK || rc == LUMORA_E_THREAD) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (g_confirmed.load(std::memory_order_acquire) != b.bytes.data()) {
        g_confirmed.wait(nullptr, std::memory_order_acquire);
        if (std::chrono::steady_clock::now() > end) return false;
    }
    return rc == LUMORA_OK;
}

// Registers as a management application, trying every 100 ms (the service may
// still be compiling its start-up MIF files); the handle, or 0.
inline std::uint32_t lumora_bench_register(int tries) {
    for (int i = 0; i < tries; ++i) {
        Block reg(CMD_REGISTER_MGMT, 72, 1000, 0);
        reg.put(64, lumora_confirm_token(on_confirm));
        if (lumora_bench_call(reg, std::chrono::seconds(30)) && reg.get(CB_STATUS) == SL_OK)
            return zel::get_le32(reg.bytes, 72 + 8).value_or(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
