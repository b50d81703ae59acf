/*
 * Plays a management client against a running service in the tests. A call lays header, command
 * block and confirm buffer in one shared section, posts its descriptor to the service's window,
 * waits on the event for the call status and then on the client's own queue for the completion
 * message. The queue must be opened and a connect made first, since connect creates the event that
 * later calls wait on. Replies keep their section mapped, so a late completion can still be
 * collected with finish.
 */
#include "servicelayer/tests/kavel_client.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/bytes.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "protocol/call.h"
#include "servicelayer/sl_channel.h"
#include "protocol/block.h"
#include "servicelayer/tests/kavel_harness.h"

namespace {
using kavel_harness::clock_type;
int remaining_ms(clock_type::time_point end) { return kavel_harness::left_ms(end); }
}  // namespace

void kv_put(std::vector<std::uint8_t>& b, std::uint32_t off, std::uint32_t v) { zel::put_le32(b, off, v); }
// An offset outside the block reads as 0. A reply whose block was never filled therefore also
// shows status 0, so check event and completed before trusting it.
std::uint32_t kv_get(const std::vector<std::uint8_t>& b, std::uint32_t off) { return zel::get_le32(b, off).value_or(0); }

std::uint32_t kv_reply::status() const { return kv_get(block, CB_STATUS); }
std::uint32_t kv_reply::field(std::uint32_t off) const { return kv_get(block, off); }

std::vector<std::uint8_t> kv_block(std::uint32_t command, std::uint32_t mgmt_handle, std::uint32_t extra,
                                   std::uint32_t confirm_len) {
    return kavel_harness::command_block(command, mgmt_handle, extra, confirm_len);
}

bool kv_client::open() { return mq_open(q_) == OS_OK; }

// Completions may arrive in another order than they are awaited. Messages that do not match are
// kept in backlog_, which is searched first, so a later wait for them still succeeds. The timeout
// covers the whole wait and does not restart with each message.
bool kv_client::wait_message(std::uint32_t number, std::uint64_t lparam, int timeout_ms) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
        if (it->message == number && it->lparam == lparam) {
            backlog_.erase(it);
            return true;
        }
    }
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        mq_message m;
        int r = mq_get(q_, m, remaining_ms(end));
        if (r != 1) return false;
        if (m.message == number && m.lparam == lparam) return true;
        backlog_.push_back(std::move(m));
    }
}

// Returns the service's call status, or -1 when a local step fails or the event does not come in
// time. The event is created once and reused by later connects.
int kv_client::connect(int timeout_ms, bool with_event, std::uint32_t claimed_pid, std::uint32_t options) {
    if (!event_.fd && ev_create(false, false, event_) != OS_OK) return -1;
    unique_fd sec;
    sec_view v;
    if (sec_create(CALL_HEADER_SIZE, sec) != OS_OK || sec_map(sec.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) return -1;
    zel::bytes_mut b = v.bytes();
    zel::put_le32(b, CH_SIZE, CALL_HEADER_SIZE);
    zel::put_le32(b, CH_TAG, CALL_TAG);
    zel::put_le32(b, CH_MESSAGE, SLM_CONNECT);
    // A nonzero claimed_pid puts another process id in the header than the real one.
    zel::put_le32(b, CH_CLIENT_PROCESS, claimed_pid ? claimed_pid : static_cast<std::uint32_t>(getpid()));
    zel::put_le32(b, CH_CLIENT_THREAD, static_cast<std::uint32_t>(os_thread_id()));
    zel::put_le32(b, CH_CLIENT_HANDLE, static_cast<std::uint32_t>(sec.get()));
    zel::put_le32(b, CH_CONNECT_OPTIONS, options);
    // The order matters to the receiver: the section comes first, the event second.
    std::vector<int> fds{sec.get()};
    if (with_event) fds.push_back(event_.fd.get());
    if (mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_CONNECT, 0, 0, fds) != OS_OK) return -1;
    if (ev_wait(event_, timeout_ms) != OS_OK) return -1;
    return static_cast<int>(zel::get_le32(b, CH_CALL_STATUS).value_or(0xFFFFFFFFu));
}

// Each attempt may wait a full second whatever time is left, so the total can be overrun by about
// that much.
bool kv_client::connect_retry(int total_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(total_ms);
    while (remaining_ms(end) > 0) {
        if (connect(1000) == 0) return true;
        usleep(100 * 1000);
    }
    return false;
}

void kv_reply::refresh() {
    if (!section) return;
    zel::bytes_mut b = section->view.bytes();
    routine = zel::get_le32(b, CH_RESPONSE_ROUTINE).value_or(0);
    call_status = zel::get_le32(b, CH_CALL_STATUS).value_or(0);
    // The lengths are those the call was made with. The confirm buffer starts right behind the
    // block, at CALL_HEADER_SIZE + block_len.
    block.assign(b.begin() + CALL_HEADER_SIZE, b.begin() + CALL_HEADER_SIZE + section->block_len);
    auto conf = b.subspan(CALL_HEADER_SIZE + section->block_len, section->confirm_len);
    confirm.assign(conf.begin(), conf.end());
}

bool kv_client::finish(kv_reply& r, int timeout_ms) {
    if (!r.section) return false;
    // A completion message is consumed when found, so a reply already completed must not wait for
    // it again. The open section keeps its descriptor number from being reused, which would make
    // the match ambiguous.
    r.completed = r.completed || wait_message(r.message, static_cast<std::uint64_t>(r.section->fd.get()), timeout_ms);
    r.refresh();
    return r.completed;
}

kv_reply kv_client::call(const std::vector<std::uint8_t>& block, std::uint32_t confirm_len, const kv_call_options& opt) {
    kv_reply r;
    r.message = opt.message;
    std::size_t size = CALL_HEADER_SIZE + block.size() + confirm_len + opt.extra_section;
    auto s = std::make_shared<kv_section>();
    s->block_len = block.size();
    s->confirm_len = confirm_len;
    if (sec_create(size, s->fd) != OS_OK || sec_map(s->fd.get(), 0, 0, SEC_READ | SEC_WRITE, s->view) != OS_OK) return r;
    // Stored before posting, so that finish can still wait on this section after a timeout here.
    r.section = s;
    unique_fd& sec = s->fd;
    zel::bytes_mut b = s->view.bytes();
    // A section_size of 0 or more replaces the true size in the header only; the section itself
    // keeps its real size.
    zel::put_le32(b, CH_SIZE, opt.section_size >= 0 ? static_cast<std::uint32_t>(opt.section_size) : static_cast<std::uint32_t>(size));
    zel::put_le32(b, CH_TAG, CALL_TAG);
    zel::put_le32(b, CH_MESSAGE, opt.message);
    zel::put_le32(b, CH_CLIENT_PROCESS, opt.claimed_pid ? opt.claimed_pid : static_cast<std::uint32_t>(getpid()));
    zel::put_le32(b, CH_CLIENT_HANDLE, static_cast<std::uint32_t>(sec.get()));
    zel::put_bytes(b, CALL_HEADER_SIZE, block);
    int fds[1] = {sec.get()};
    if (mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, opt.message, 0, 0, fds) != OS_OK) return r;
    r.event = ev_wait(event_, opt.event_timeout_ms) == OS_OK;
    r.call_status = zel::get_le32(b, CH_CALL_STATUS).value_or(0);
    // A completion is awaited only for an accepted call. Its lparam is this process's descriptor
    // number, the one written to CH_CLIENT_HANDLE.
    if (r.event && r.call_status == 0)
        r.completed = wait_message(opt.message, static_cast<std::uint64_t>(sec.get()), opt.completion_timeout_ms);
    r.refresh();
    return r;
}

std::uint32_t kv_client::register_mgmt(std::uint32_t response, std::uint32_t indication, kv_reply* out, int total_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(total_ms);
    for (;;) {
        auto blk = kv_block(CMD_REGISTER_MGMT, 0, 8, 1024);
        kv_put(blk, 64, response);
        kv_put(blk, 68, indication);
        kv_reply r = call(blk, 1024);
        // The service answers this status while its worker has no queue yet, so a registration
        // soon after start is repeated until the time is up; the last reply is then returned as it
        // is.
        if (r.status() == SL_OUT_OF_MEMORY && remaining_ms(end) > 0) {
            usleep(100 * 1000);
            continue;
        }
        std::uint32_t handle = r.field(CB_MGMT_HANDLE);
        if (out) *out = std::move(r);
        return handle;
    }
}
