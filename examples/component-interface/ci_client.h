// A small client of Kavel for component-interface processes: connect,
// register as the instrumentation of a component, take requests (message
// 1056), answer them, notice cancels (1040) and send events (1029).
//
// One thread uses a ci_client: the one that opened it (its queue receives the
// service's messages).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/msgqueue.h"
#include "platform/section.h"

// One request handed over by the service: the command's own section.
struct ci_request {
    unique_fd fd;
    sec_view view;
    std::uint32_t command = 0;     // the command code of the block
    std::uint32_t group = 0;       // from the request area at the value place
    std::uint32_t attribute = 0;
    std::uint32_t type = 0;
    std::uint32_t value_offset = 0;  // from the confirm buffer start
    std::uint32_t value_space = 0;
    std::uint32_t token = 0;         // the section's arrival token (offset 104)

    // The command block and its confirm buffer inside the section (empty when
    // the section's fields do not hold together).
    std::span<std::uint8_t> block() const;
    std::span<std::uint8_t> confirm() const;
    // Set commands: the new value the management application sent.
    std::span<const std::uint8_t> new_value() const;
};

enum class ci_event_kind { none, request, cancel, released };

class ci_client {
public:
    // Opens the calling thread's queue.
    bool open();
    // Connects, retrying until the service answers or `total_ms` passed.
    bool connect(int total_ms = 30000);
    // Registers as the interface of `component` for (group, attribute) entries
    // (group 0: the whole component; attribute 0: the whole group). Returns the
    // status; the handle in `handle`. The registration's section stays with
    // the service while it lives.
    std::uint32_t register_ci(std::uint32_t component, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries,
                              std::uint32_t& handle, std::uint32_t access_routine = 0xA1,
                              std::uint32_t cancel_routine = 0xC1);
    std::uint32_t unregister_ci(std::uint32_t handle);

    // Waits for the next message of the service: a request (filled in `r`), a
    // cancel, or the channel's release. none after `timeout_ms`.
    ci_event_kind next(ci_request& r, int timeout_ms);

    // Takes the request (status 0) or refuses it (any other status ends the
    // command with it): writes the status and sets the service's named event.
    void accept(ci_request& r, std::uint32_t status = 0);
    // Answers a taken request: the value (raw bytes of the type's size, or a
    // counted string) at the value place, then the answer to the service.
    bool answer(ci_request& r, std::uint32_t status, std::span<const std::uint8_t> value);

    // Sends an event block of `type` for `component` with `data` behind the
    // 52-byte header. The call status (0 queued), or -1 when no answer came.
    std::int64_t send_event(std::uint32_t type, std::uint32_t component, std::span<const std::uint8_t> data);

    // A call carrying `block` (its confirm buffer of `confirm_len` follows).
    // The call status; the block as the service left it in `out`.
    std::int64_t call(const std::vector<std::uint8_t>& block, std::uint32_t confirm_len,
                      std::vector<std::uint8_t>& out, std::uint32_t message = 1027, bool keep_section = false);

private:
    mq_queue q_;
    ev_event event_;
    std::vector<std::pair<unique_fd, sec_view>> kept_;  // registration sections
};

// A command block: the 64-byte header and `extra` bytes of command fields.
std::vector<std::uint8_t> ci_block(std::uint32_t command, std::uint32_t extra, std::uint32_t confirm_len);
