/*
 * Exchanges commands, events and requests with the service through shared sections: a call fills a
 * section, posts its descriptor to the service's window, waits on event_ and reads the result from
 * the same memory. open() must come first, then connect(), which hands event_ over; later calls
 * send only their section and wait on that event. In the other direction next() maps the section
 * that comes with a request, accept() and answer() write into its header, and each then signals
 * the service. Sections of successful registrations are held in kept_.
 */
#include "examples/component-interface/ci_client.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/bytes.h"
#include "platform/os_error.h"
#include "protocol/call.h"
#include "protocol/block.h"
#include "protocol/event.h"
#include "protocol/types.h"

namespace {

// A field that cannot be read counts as 0; next() leans on this when block() or confirm() comes
// back empty.
std::uint32_t get(std::span<const std::uint8_t> b, std::size_t off) { return zel::get_le32(b, off).value_or(0); }
void put(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) { zel::put_le32(b, off, v); }

// A sealed section of `size` bytes with the call header filled in.
bool make_section(std::size_t size, std::uint32_t message, unique_fd& fd, sec_view& v) {
    if (sec_create(size, fd) != OS_OK || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) return false;
    auto b = v.bytes();
    put(b, CH_SIZE, static_cast<std::uint32_t>(size));
    put(b, CH_TAG, CALL_TAG);
    put(b, CH_MESSAGE, message);
    put(b, CH_CLIENT_PROCESS, static_cast<std::uint32_t>(getpid()));
    put(b, CH_CLIENT_THREAD, static_cast<std::uint32_t>(os_thread_id()));
    put(b, CH_CLIENT_HANDLE, static_cast<std::uint32_t>(fd.get()));
    return true;
}

}  // namespace

// CB_LENGTH covers the header and `extra`, not the confirm buffer. `confirm_len` is only recorded
// here; call() must be given the same number, because that is what makes room for the buffer.
std::vector<std::uint8_t> ci_block(std::uint32_t command, std::uint32_t extra, std::uint32_t confirm_len) {
    std::vector<std::uint8_t> b(CB_HEADER_SIZE + extra, 0);
    put(b, CB_LEVEL_CHECK, SL_LEVEL_CHECK_A);
    put(b, CB_COMMAND, command);
    put(b, CB_LENGTH, static_cast<std::uint32_t>(b.size()));
    put(b, CB_CONFIRM_LENGTH, confirm_len);
    return b;
}

std::span<std::uint8_t> ci_request::block() const {
    auto all = view.bytes();
    if (all.size() < CALL_HEADER_SIZE + CB_HEADER_SIZE) return {};
    auto payload = all.subspan(CALL_HEADER_SIZE);
    // Read once into a local, so that the length checked is the length used even if the shared
    // memory changes in between.
    std::uint32_t len = get(payload, CB_LENGTH);
    if (len < CB_HEADER_SIZE || len > payload.size()) return {};
    return payload.first(len);
}

std::span<std::uint8_t> ci_request::confirm() const {
    auto b = block();
    if (b.empty()) return {};
    auto rest = view.bytes().subspan(CALL_HEADER_SIZE + b.size());
    std::uint32_t len = get(b, CB_CONFIRM_LENGTH);
    // The buffer starts right behind the block. A length larger than the section is cut to what is
    // left: 512 claimed with 100 bytes remaining gives 100.
    return rest.first(std::min<std::size_t>(len, rest.size()));
}

// Follows two offsets, both counted from the block's start: the header leads to the request entry,
// the entry to the value. It depends on `type`, which next() fills only when the request area lies
// in the confirm buffer.
std::span<const std::uint8_t> ci_request::new_value() const {
    auto b = block();
    std::uint32_t entry = get(b, CB_REQUEST_OFFSET);
    std::uint32_t at = get(b, entry + VE_VALUE);
    if (b.empty() || at >= b.size()) return {};
    const std::size_t fixed = dmi_type_fixed_size(type);
    // A string is a 4-byte count and its bytes, so a count of 5 gives 9 bytes; a type with no
    // fixed size is taken as 4.
    std::size_t size = dmi_type_is_string(type) ? 4 + std::size_t{get(b, at)} : fixed ? fixed : 4;
    // Subtracting is sound because at < b.size() was checked above, and a huge count cannot wrap
    // the comparison.
    if (size > b.size() - at) return {};
    return b.subspan(at, size);
}

bool ci_client::open() { return mq_open(q_) == OS_OK && ev_create(false, false, event_) == OS_OK; }

// Tries at least once, even with total_ms 0, and each try uses a fresh section. The deadline is
// checked only between tries, so the last one can overrun it by its one-second wait. Failing to
// create a section ends the attempt at once.
bool ci_client::connect(int total_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    do {
        unique_fd fd;
        sec_view v;
        if (!make_section(CALL_HEADER_SIZE, SLM_CONNECT, fd, v)) return false;
        int fds[2] = {fd.get(), event_.fd.get()};
        if (mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_CONNECT, 0, 0, fds) == OS_OK &&
            ev_wait(event_, 1000) == OS_OK && get(v.bytes(), CH_CALL_STATUS) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The 64-bit result keeps -1, for a failed post or wait, apart from every 32-bit status the
// service can write.
std::int64_t ci_client::call(const std::vector<std::uint8_t>& block, std::uint32_t confirm_len,
                             std::vector<std::uint8_t>& out, std::uint32_t message, bool keep_section) {
    unique_fd fd;
    sec_view v;
    if (!make_section(CALL_HEADER_SIZE + block.size() + confirm_len, message, fd, v)) return -1;
    zel::put_bytes(v.bytes(), CALL_HEADER_SIZE, block);
    int fds[1] = {fd.get()};
    if (mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, message, 0, 0, fds) != OS_OK) return -1;
    if (ev_wait(event_, 30000) != OS_OK) return -1;
    auto b = v.bytes();
    // The call header is dropped, so block offsets apply to `out` directly and the confirm buffer
    // starts at block.size().
    out.assign(b.begin() + CALL_HEADER_SIZE, b.end());
    std::int64_t status = get(b, CH_CALL_STATUS);
    if (keep_section) kept_.emplace_back(std::move(fd), std::move(v));
    return status;
}

std::uint32_t ci_client::register_ci(std::uint32_t component,
                                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries,
                                     std::uint32_t& handle, std::uint32_t access_routine,
                                     std::uint32_t cancel_routine) {
    handle = 0;
    const auto count = static_cast<std::uint32_t>(entries.size());
    auto blk = ci_block(CMD_REGISTER_CI, RCI_ENTRIES - CB_HEADER_SIZE + RCI_ENTRY_SIZE * count, 512);
    put(blk, RCI_COMPONENT, component);
    put(blk, RCI_ACCESS, access_routine);
    put(blk, RCI_CANCEL, cancel_routine);
    put(blk, RCI_COUNT, count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put(blk, RCI_ENTRIES + RCI_ENTRY_SIZE * i, entries[i].first);      // group
        put(blk, RCI_ENTRIES + RCI_ENTRY_SIZE * i + 4, entries[i].second); // attribute
    }
    std::vector<std::uint8_t> out;
    for (int tries = 0;; ++tries) {
        // A service still in its start-up scan refuses commands with 516.
        std::int64_t cs = call(blk, 512, out, SLM_COMMAND, true);
        // Nothing was added to kept_ in this case; call() stores the section only once an answer
        // has come, which is why the pop_back() calls below remove this try's own section.
        if (cs < 0) return SL_CI_CANCELLED;
        std::uint32_t status = get(out, CB_STATUS);
        // Up to 300 retries, 100 ms apart, give the scan about 30 seconds before the refusal is
        // returned.
        if (status == SL_OUT_OF_MEMORY && tries < 300) {
            kept_.pop_back();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The handle comes back in the confirm buffer, behind the block; after a refusal it stays
        // 0.
        if (status == SL_OK) handle = get(std::span<const std::uint8_t>(out).subspan(blk.size()), REG_HANDLE);
        else kept_.pop_back();
        return status;
    }
}

std::uint32_t ci_client::unregister_ci(std::uint32_t handle) {
    auto blk = ci_block(CMD_UNREGISTER_CI, UCI_HANDLE + 4 - CB_HEADER_SIZE, 0);
    put(blk, UCI_HANDLE, handle);
    std::vector<std::uint8_t> out;
    std::int64_t cs = call(blk, 0, out);
    return cs < 0 ? SL_CI_CANCELLED : static_cast<std::uint32_t>(cs);
}

ci_event_kind ci_client::next(ci_request& r, int timeout_ms) {
    // One deadline covers the whole call, so skipped messages do not lengthen the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        mq_message m;
        if (left < 0 || mq_get(q_, m, static_cast<int>(left)) != 1) return ci_event_kind::none;
        // Only the service may send requests, cancels and releases: a process
        // of another ordinary user (one that took the service's names, say) is
        // not listened to.
        if (!m.from_own_process && m.sender_uid != 0 && m.sender_uid != ::geteuid()) continue;
        // The names run crosswise to the results: SLM_RELEASE reports a cancel, SLM_DISCONNECT the
        // channel's release.
        if (m.message == SLM_RELEASE) return ci_event_kind::cancel;
        if (m.message == SLM_DISCONNECT) return ci_event_kind::released;
        if (m.message != SLM_CI_REQUEST) continue;
        // Clears what an earlier request left, so fields not set below read as 0.
        r = ci_request{};
        r.fd = m.take_fd(0);
        if (!r.fd || sec_map(r.fd.get(), 0, 0, SEC_READ | SEC_WRITE, r.view) != OS_OK) continue;
        auto all = r.view.bytes();
        put(all, CH_INTERFACE_HANDLE, static_cast<std::uint32_t>(r.fd.get()));
        r.token = get(all, CH_ARRIVAL_VIEW);
        r.value_offset = get(all, CH_VALUE_OFFSET);
        auto b = r.block();
        auto c = r.confirm();
        r.command = get(b, CB_COMMAND);
        r.value_space = get(b, CB_VALUE_SPACE);
        if (r.value_offset < c.size()) {
            auto area = c.subspan(r.value_offset);
            r.group = get(area, RA_GROUP);
            r.attribute = get(area, RA_ATTRIBUTE);
            r.type = get(area, RA_TYPE);
        } else if (r.command >= CMD_SET_ATTRIBUTE && r.command <= CMD_RELEASE_ATTRIBUTE) {
            // Sent without a confirm buffer, the request area stayed in the
            // service; the request entry says enough.
            std::uint32_t entry = get(b, CB_REQUEST_OFFSET);
            r.group = get(b, entry + VE_GROUP);
            r.attribute = get(b, entry + VE_ATTRIBUTE);
        }
        return ci_event_kind::request;
    }
}

void ci_client::accept(ci_request& r, std::uint32_t status) {
    // The status must be in the section before the event is set, since the event tells the service
    // to look.
    put(r.view.bytes(), CH_CI_STATUS, status);
    ev_named_set(SL_NAMED_EVENT);
}

bool ci_client::answer(ci_request& r, std::uint32_t status, std::span<const std::uint8_t> value) {
    auto all = r.view.bytes();
    auto c = r.confirm();
    if (status == 0 && r.command >= CMD_SET_ATTRIBUTE && r.command <= CMD_RELEASE_ATTRIBUTE) value = {};  // sets carry no value back
    if (!value.empty()) {
        // Compared by subtraction so that the sum cannot overflow: offset 500 in a 512-byte buffer
        // leaves room for 12 bytes. On false nothing has been posted, so the request is still open
        // for another answer.
        if (r.value_offset > c.size() || value.size() > c.size() - r.value_offset) return false;
        zel::put_bytes(c, r.value_offset, value);
    }
    put(all, CH_ANSWER_LEVEL, SL_LEVEL_CHECK_A);
    put(all, CH_ANSWER_STATUS, status);
    // No descriptor goes along; the token tells the service which section is answered, so the
    // fields above must be written first.
    return mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_CI_REQUEST, 0, r.token) == OS_OK;
}

// Events use their own header layout and SL_LEVEL_CHECK_B, but travel through call() like
// commands, with no confirm buffer. Four data bytes behind the 52-byte header give EV_LENGTH 56.
std::int64_t ci_client::send_event(std::uint32_t type, std::uint32_t component, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> ev(EV_HEADER_SIZE + data.size(), 0);
    put(ev, EV_LEVEL_CHECK, SL_LEVEL_CHECK_B);
    put(ev, EV_TYPE, type);
    put(ev, EV_LENGTH, static_cast<std::uint32_t>(ev.size()));
    put(ev, EV_COMPONENT, component);
    put(ev, EV_DATA_OFFSET, EV_HEADER_SIZE);
    zel::put_bytes(ev, EV_HEADER_SIZE, data);
    std::vector<std::uint8_t> out;
    return call(ev, 0, out, SLM_EVENT);
}
