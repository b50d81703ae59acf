// The management entry: command blocks to the service layer through Lumora,
// one at a time, each waited for on the answer event.
//
// A block handed to Lumora must stay alive until its confirm function has run.
// When the wait gives up first, the block is not freed but kept as abandoned
// and freed by the confirm that comes for it later.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <deque>

#include "lumora.h"
#include "platform/event.h"
#include "platform/os_error.h"
#include "translator/tb_state.h"
#include "translator/tb_trap.h"

namespace tb {

namespace {

std::mutex queue_mu;                 // the critical section of the answer queue
std::deque<std::uint8_t*> answers;   // confirmed blocks, oldest first
std::map<std::uint8_t*, std::unique_ptr<std::uint8_t[]>> abandoned;
ev_event answer_event;               // "a management answer has arrived"
std::uint32_t mgmt_handle = 0;
std::uint32_t request_id = 1111;

// The answer event is this process's own eventfd (non-blocking, made by
// mgmt_init): it is set, reset and waited on directly, without the checks the
// platform's event calls make on descriptors of unknown origin (a readlink and
// an fcntl per call, about a fifth of the translator's time in a walk).
void answer_set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(answer_event.fd.get(), &one, sizeof one);   // EAGAIN: set already
}

void answer_reset() {
    std::uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(answer_event.fd.get(), &n, sizeof n);   // EAGAIN: clear already
}

// OS_OK when the event is set within `timeout_ms`, OS_E_TIMEOUT, or OS_E_SYSTEM.
int answer_wait(int timeout_ms) {
    pollfd p{answer_event.fd.get(), POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return OS_OK;
        if (n == 0) return OS_E_TIMEOUT;
        if (errno != EINTR) return OS_E_SYSTEM;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
}

void on_confirm(void* block) {
    auto* b = static_cast<std::uint8_t*>(block);
    std::lock_guard g(queue_mu);
    if (abandoned.erase(b)) return;
    answers.push_back(b);
    answer_set();
}

void on_indication(void* event_block) { indication_intake(event_block); }

// Waits for the confirm of `buf`; 0, 863 or 866.
int wait_answer(std::unique_ptr<std::uint8_t[]>& buf) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_WAIT_MS);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        int rc = answer_wait(left > 0 ? static_cast<int>(left) : 0);
        std::lock_guard g(queue_mu);
        if (rc == OS_OK && !answers.empty()) {
            std::uint8_t* got = answers.front();
            answers.pop_front();
            if (!answers.empty()) answer_set();
            if (got == buf.get()) return 0;
            continue;  // never another block: each one is waited for or abandoned
        }
        if (rc == OS_OK) {
            answer_reset();
            continue;
        }
        abandoned.emplace(buf.get(), std::move(buf));
        if (rc != OS_E_TIMEOUT) return 863;
        answer_set();
        return 866;
    }
}

// Sends `cmd` with a confirm buffer of `confirm_len`; 0 with the block in `out`.
int send_and_wait(const std::vector<std::uint8_t>& cmd, std::uint32_t code, std::uint32_t confirm_len,
                  std::uint32_t& sent_id, tb_answer& out) {
    const std::size_t total = cmd.size() + confirm_len;
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[total]());
    if (!buf) return 8;
    std::copy(cmd.begin(), cmd.end(), buf.get());
    zel::bytes_mut block(buf.get(), cmd.size());
    cb_init(block, code, static_cast<std::uint32_t>(cmd.size()), confirm_len, mgmt_handle);
    sent_id = request_id++;
    zel::put_le32(block, CB_CMD_HANDLE, sent_id);
    {
        std::lock_guard g(queue_mu);
        answer_reset();
    }
    lumora_command(buf.get());
    if (int rc = wait_answer(buf)) return rc;
    out.cmd_len = static_cast<std::uint32_t>(cmd.size());
    out.bytes.assign(buf.get(), buf.get() + total);
    return 0;
}

}  // namespace

bool mgmt_init() { return answer_event.fd.valid() || ev_create(true, false, answer_event) == OS_OK; }

std::uint32_t mgmt_next_request_id() { return request_id; }

int mgmt_register() {
    request_id = 1111;
    mgmt_handle = 0;
    tb_command c(CMD_REGISTER_MGMT, RM_BLOCK_SIZE);
    c.put(RM_CONFIRM_ROUTINE, lumora_confirm_token(on_confirm));
    c.put(RM_INDICATION_ROUTINE, lumora_indication_token(on_indication));
    tb_answer a;
    std::uint32_t id = 0;
    int rc = send_and_wait(c.cmd, CMD_REGISTER_MGMT, REGISTER_CONFIRM_LENGTH, id, a);
    if (rc == 8) return 838;
    if (rc) return rc;
    if (!sl_level_check_ok(cb_get(a.block(), CB_LEVEL_CHECK))) return 832;
    if (cb_get(a.block(), CB_CMD_HANDLE) != id) return 833;
    if (a.status() != 0) return 831;
    mgmt_handle = cb_get(a.confirm(), REG_HANDLE);
    return 0;
}

void mgmt_unregister() {
    tb_command c(CMD_UNREGISTER_MGMT, CB_HEADER_SIZE);
    cb_init(c.cmd, CMD_UNREGISTER_MGMT, CB_HEADER_SIZE, 0, mgmt_handle);
    c.put(CB_CMD_HANDLE, request_id++);
    lumora_command(c.cmd.data());  // Lumora copies it; no confirm comes
    mgmt_handle = 0;
}

int mgmt_request(const tb_command& c, int magic_code, int id_code, tb_answer& out, std::uint32_t confirm_len) {
    const std::uint32_t code = cb_get(c.cmd, CB_COMMAND);
    std::uint32_t id = 0;
    int rc = send_and_wait(c.cmd, code, confirm_len, id, out);
    if (rc == 8) return magic_code - magic_code % 10 + 8;
    if (rc) return rc;
    if (!sl_level_check_ok(cb_get(out.block(), CB_LEVEL_CHECK))) return magic_code;
    if (cb_get(out.block(), CB_CMD_HANDLE) != id) return id_code;
    // The library answers for a service that is gone or could not be reached;
    // the translator hears nothing more from it, as if the wait had run out.
    if (out.status() == LUMORA_STATUS_NO_SERVICE || out.status() == LUMORA_STATUS_BUSY) return 866;
    return 0;
}

}  // namespace tb
