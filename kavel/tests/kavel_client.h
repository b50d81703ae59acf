// A minimal client of the service's channel for the process tests: connect,
// send command blocks in call sections, collect completions. It speaks the
// channel as a client library must (sl_call.h), with switches to break it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/msgqueue.h"
#include "platform/section.h"

// The client's own section of one call, kept while the reply is in use.
struct kv_section {
    unique_fd fd;
    sec_view view;
    std::size_t block_len = 0;
    std::size_t confirm_len = 0;
};

struct kv_reply {
    bool event = false;            // the service set our event
    bool completed = false;        // the completion message arrived
    std::uint32_t call_status = 0; // offset 36 after the event
    std::uint32_t routine = 0;     // offset 72 at completion
    std::vector<std::uint8_t> block;    // the command block as the service left it
    std::vector<std::uint8_t> confirm;  // the confirm buffer
    std::uint32_t message = 0;
    std::shared_ptr<kv_section> section;
    void refresh();                     // copies block and confirm from the section again
    std::uint32_t status() const;       // block offset 44
    std::uint32_t field(std::uint32_t off) const;
};

struct kv_call_options {
    std::uint32_t message = 1027;
    std::uint32_t claimed_pid = 0;       // 0: our own pid
    std::uint32_t extra_section = 0;     // bytes beyond block + confirm
    std::int64_t section_size = -1;      // size field override (-1: the real size)
    int event_timeout_ms = 10000;
    int completion_timeout_ms = 10000;
};

class kv_client {
public:
    // Opens the calling thread's queue. Call on the thread that uses the client.
    bool open();
    // One connect; the call status (0 accepted), or -1 when no event came.
    // `options` goes into the connect's options word (offset 28).
    int connect(int timeout_ms = 5000, bool with_event = true, std::uint32_t claimed_pid = 0,
                std::uint32_t options = 0);
    // Connects, retrying until the service answers or `total_ms` passed.
    bool connect_retry(int total_ms = 30000);

    kv_reply call(const std::vector<std::uint8_t>& block, std::uint32_t confirm_len,
                  const kv_call_options& opt = {});

    // Registers a management application (retrying while the service answers
    // 516 during its start-up scan); the handle, 0 on failure.
    std::uint32_t register_mgmt(std::uint32_t response = 0x51, std::uint32_t indication = 0,
                                kv_reply* out = nullptr, int total_ms = 60000);

    // Waits for the completion of a call that had not completed yet.
    bool finish(kv_reply& r, int timeout_ms = 10000);

    // Waits for a message of `number` in our queue (other messages are kept).
    bool wait_message(std::uint32_t number, std::uint64_t lparam, int timeout_ms);

private:
    mq_queue q_;
    ev_event event_;
    std::vector<mq_message> backlog_;
};

// A command block: the 64-byte header and `extra` bytes of command fields.
std::vector<std::uint8_t> kv_block(std::uint32_t command, std::uint32_t mgmt_handle,
                                   std::uint32_t extra = 16, std::uint32_t confirm_len = 1024);
void kv_put(std::vector<std::uint8_t>& b, std::uint32_t off, std::uint32_t v);
std::uint32_t kv_get(const std::vector<std::uint8_t>& b, std::uint32_t off);
