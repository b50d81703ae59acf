// The service side of the client channel: connected clients, the sections the
// service holds, and the channel and disconnect threads.
//
// Every section the service holds is an sl_view: the descriptor (the
// "service handle"), the mapping, and the token that stands for the view's
// address in 32-bit header fields (offsets 60 and 104). A token is looked up
// in the view table and refused when the service does not hold such a view.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/section.h"
#include "platform/unique_fd.h"

struct sl_view {
    unique_fd fd;                 // service handle of the section
    sec_view map;                 // never extends past the object
    std::uint8_t* base = nullptr; // map.data()
    std::uint32_t size = 0;       // bytes of the section the service uses
    std::uint32_t token = 0;      // stands for the view's address
    std::uint32_t peer_pid = 0;   // process the section came from or went to
    std::uint32_t peer_uid = 0;   // the sender's ids as the kernel reported them
    std::uint32_t peer_gid = 0;
    bool service_made = false;    // created by create_call_section
    std::uint32_t message = 0;    // the number the call came with; completions go back with it
    sl_view* next = nullptr;

    zel::bytes_mut bytes() const { return {base, size}; }
    zel::bytes_mut payload() const;
    std::uint32_t header(std::uint32_t off) const;
    void set_header(std::uint32_t off, std::uint32_t v) const;
};

// One connected client process (newest first; lookups take the newest).
struct sl_client {
    sl_client* next = nullptr;
    std::uint32_t pid = 0;
    std::uint32_t thread_id = 0;  // the client thread that receives our messages
    int event_fd = -1;            // the client's event
    int pidfd = -1;               // watches the process, so a crash disconnects it
    bool event_is_eventfd = false; // found so at the connect: then set without looking again
    bool event_ends_only = false;  // CONNECT_EVENT_ENDS_ONLY
};

// Creates the service lock, the start event, the named event and the channel
// and disconnect threads. 0, 516 or 24577.
int channel_startup();
// Clean-up after a failed start: every client is sent 1026 and forgotten; the
// threads end; the events are closed.
void channel_shutdown();
// Lets the channel thread serve messages (the start event).
void channel_set_start_event();
// Ends the channel and disconnect threads (used on a normal stop and in tests).
void channel_stop_threads();

// Hands a message that reached the main thread (the window or its thread
// queue) to the channel thread, keeping the sender's credentials and
// descriptors. Dropped when the channel thread does not run.
struct mq_message;
void channel_forward(mq_message&& m);

// The value of the registry switch Secure, read by channel_startup.
bool sl_secure_libraries();

// Number of connected client records (for tests and the status line).
int sl_client_count();

// Sections.
sl_view* create_call_section(std::uint32_t size, std::uint32_t message);
int send_section_to_client(sl_view* view, std::uint32_t pid);  // 0 or 516; posts nothing
void release_call_section(sl_view* view);
sl_view* find_view(std::uint32_t token);  // under the service lock

// Clients (callers hold the service lock).
sl_client* find_client(std::uint32_t pid);
// Posts (message, 0, lparam) to the client's thread; false when the client is
// not connected or the post failed.
bool post_to_client(std::uint32_t pid, std::uint32_t message, std::uint32_t lparam);
// Posts a service-made section to its client with the descriptor attached.
bool post_section_to_client(sl_view* view, std::uint32_t pid, std::uint32_t message);
// Compiler texts and completions towards a client: with a command section,
// posts the section's completion; without, sends the text in a new 1033
// section. Nothing happens for a client that is not connected.
void notify_client_text(std::string_view text, std::uint32_t pid, sl_view* command_section);

// The named event ZEL-DMI-SL-DI: reset before a request goes to a component
// interface, then waited for (OS_OK, OS_E_TIMEOUT or another error).
int sl_named_event_reset();
int sl_named_event_wait(int timeout_ms);

// The next call number (skips 0 after wrapping).
std::uint32_t sl_next_call_number();
