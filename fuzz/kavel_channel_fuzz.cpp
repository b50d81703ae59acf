// Messages of arbitrary kind with call sections of arbitrary bytes, handed to
// the service's channel thread exactly as the main thread hands on what
// arrives (channel_forward: the sender's ids and descriptors kept), from a
// client that connected first. Connects, commands, event blocks, text
// acknowledgements, returns, releases, instrumentation answers and
// disconnects go through the call header checks, the section checks and the
// whole way to the worker. Nothing may crash, read or write outside a section,
// leak, or leave a command pending; the channel must go on serving.
//
// Input: byte 0 picks the message (mod 10: 1025, 1026, 1027, 1028, 1029,
// 1033, 1040, 1056, 1072, or the number in bytes 2-3), byte 1 holds switches,
// byte 4 the confirm buffer's length in 8-byte units, byte 5 the lParam's
// form (even: bytes 6-9; odd: the client's pid); the rest is the section.
//   bit 0  header size = the section's     bit 1  the call tag
//   bit 2  the client's pid in the header  bit 3  the client's management handle
//   bit 4  block and confirm lengths that fit the section
//   bit 5  the level check                 bit 6  no section attached
//   bit 7  posted as if by the service's own threads
// KAVEL_FUZZ_SEEDS=DIR writes a seed for every command code into DIR.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavel/channel/sl_channel.h"
#include "kavel/core/sl_access.h"
#include "kavel_world.h"
#include "platform/event.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "protocol/call.h"

namespace {

using namespace kavel_fuzz;

constexpr std::uint32_t k_messages[] = {SLM_CONNECT, SLM_DISCONNECT, SLM_COMMAND, SLM_COMMAND_ALT, SLM_EVENT,
                                        SLM_TEXT,    SLM_RELEASE,    SLM_CI_REQUEST, SLM_RETURN};
constexpr std::uint32_t UNSEEN = 0xFFFFFFFFu;

std::uint32_t g_pid;
pid_t g_tid;
mq_queue g_queue;  // the client thread's queue: completions, texts and indications
ev_event g_event;  // the client's event
std::uint32_t g_handle = 0;

// A section of `size` bytes and the client's own view of it.
struct section {
    unique_fd fd;
    sec_view map;
    bool make(std::size_t size) {
        return sec_create(size, fd) == OS_OK && sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, map) == OS_OK;
    }
    zel::bytes_mut bytes() { return {map.data(), map.size()}; }
    std::uint32_t get(std::uint32_t off) { return zel::get_le32(bytes(), off).value_or(0); }
    void put(std::uint32_t off, std::uint32_t v) { zel::put_le32(bytes(), off, v); }
};

void put_header(section& s, std::uint32_t message) {
    s.put(CH_SIZE, static_cast<std::uint32_t>(s.map.size()));
    s.put(CH_TAG, CALL_TAG);
    s.put(CH_MESSAGE, message);
    s.put(CH_CLIENT_PROCESS, g_pid);
    s.put(CH_CLIENT_THREAD, static_cast<std::uint32_t>(g_tid));
    s.put(CH_CALL_STATUS, UNSEEN);
}

// Hands a message to the channel thread as the main thread does.
void forward(std::uint32_t message, std::uint64_t lparam, std::vector<int> fds, bool own) {
    mq_message m;
    m.message = message;
    m.lparam = lparam;
    m.sender_pid = static_cast<pid_t>(g_pid);
    m.sender_uid = getuid();
    m.sender_gid = getgid();
    m.sender_tid = g_tid;
    m.from_own_process = own;
    for (int fd : fds) m.fds.emplace_back(::dup(fd));
    channel_forward(std::move(m));
}

// Waits until the channel has written the call status of `s`.
void wait_served(section& s) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int spin = 0; s.get(CH_CALL_STATUS) == UNSEEN; ++spin) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::fprintf(stderr, "the channel stopped serving\n");
            std::abort();
        }
        if (spin < 200) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// The channel has served everything forwarded before: a call it refuses at
// once (a header with no room for a block) comes back after all of it.
void sync_channel() {
    section s;
    if (!s.make(CALL_HEADER_SIZE)) std::abort();
    put_header(s, SLM_COMMAND);
    forward(SLM_COMMAND, 0, {s.fd.get()}, false);
    wait_served(s);
}

void connect() {
    section s;
    if (!s.make(CALL_HEADER_SIZE)) std::abort();
    put_header(s, SLM_CONNECT);
    forward(SLM_CONNECT, 0, {s.fd.get(), g_event.fd.get()}, false);
    sync_channel();  // the status is written twice: refused first, then taken
    if (s.get(CH_CALL_STATUS) != 0) std::abort();
}

// Waits until the disconnect thread has dropped client records down to `n`.
void wait_clients(int n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sl_client_count() > n) {
        if (std::chrono::steady_clock::now() > give_up) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// What the service posted to the client thread; sections it made are handed
// back as a client does when it is done with them.
void drain_client_queue() {
    mq_message m;
    while (mq_get(g_queue, m, 0) > 0) {
        if (m.fds.empty()) continue;
        section s;
        s.fd = m.take_fd(0);
        if (!s.fd || sec_map(s.fd.get(), 0, 0, SEC_READ, s.map) != OS_OK) continue;
        if (const std::uint32_t view = s.get(CH_SERVICE_VIEW)) forward(SLM_RETURN, view, {}, false);
    }
}

void write_seeds(const std::string& dir) {
    for (std::size_t i = 0; i < k_code_count; ++i) {
        std::vector<std::uint8_t> in = {2, 0x3f, 0, 0, 64, 1, 0, 0, 0, 0};
        std::vector<std::uint8_t> section(CALL_HEADER_SIZE, 0);
        auto b = sample_block(k_codes[i], 0);
        b.resize(b.size() + 512);
        section.insert(section.end(), b.begin(), b.end());
        in.insert(in.end(), section.begin(), section.end());
        write_seed(dir, "code-" + std::to_string(k_codes[i]), in);
    }
    for (std::size_t i = 0; i < std::size(k_messages); ++i) {
        if (k_messages[i] == SLM_COMMAND || k_messages[i] == SLM_COMMAND_ALT) continue;
        std::vector<std::uint8_t> in = {static_cast<std::uint8_t>(i), 0x07, 0, 0, 0, 1, 0, 0, 0, 0};
        in.resize(in.size() + CALL_HEADER_SIZE + 64, 0);
        write_seed(dir, "message-" + std::to_string(k_messages[i]), in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start("kavel_channel_fuzz");
    g_pid = static_cast<std::uint32_t>(getpid());
    g_tid = os_thread_id();
    if (mq_open(g_queue) != OS_OK || ev_create(false, false, g_event) != OS_OK) std::abort();
    if (channel_startup() != 0) std::abort();
    channel_set_start_event();
    std::atexit([] { channel_stop_threads(); });  // joined before the threads' objects go
    if (const char* dir = std::getenv("KAVEL_FUZZ_SEEDS")) write_seeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return 0;
    if (!find_client(g_pid)) connect();
    {
        bool registered;
        {
            sl_lock_guard hold;
            const sl_mgmt* m = g_handle ? sl_find_mgmt(g_handle) : nullptr;
            registered = m && m->client_pid == g_pid;
        }
        if (!registered) g_handle = register_mgmt(g_pid, 0x51);
    }
    const std::uint8_t pick = data[0] % 10, flags = data[1];
    const std::uint32_t message = pick < 9 ? k_messages[pick] : static_cast<std::uint32_t>(data[2] | (data[3] << 8));
    const std::uint64_t lparam = (data[5] & 1) ? g_pid : zel::get_le32(zel::bytes_view(data + 6, 4), 0).value_or(0);
    const std::size_t body = size - 10;

    section s;
    std::vector<int> fds;
    if (!(flags & 64) && body > 0) {
        if (!s.make(body)) std::abort();
        std::memcpy(s.map.data(), data + 10, body);
        if (flags & 1) s.put(CH_SIZE, static_cast<std::uint32_t>(body));
        if (flags & 2) s.put(CH_TAG, CALL_TAG);
        if (flags & 4) s.put(CH_CLIENT_PROCESS, g_pid);
        s.put(CH_CLIENT_THREAD, static_cast<std::uint32_t>(g_tid));
        zel::bytes_mut payload = body > CALL_HEADER_SIZE ? s.bytes().subspan(CALL_HEADER_SIZE) : zel::bytes_mut{};
        if (flags & 8) cb_put(payload, CB_MGMT_HANDLE, g_handle);
        if ((flags & 16) && payload.size() >= CB_HEADER_SIZE) {
            const std::uint32_t confirm =
                std::min<std::uint32_t>(data[4] * 8u, static_cast<std::uint32_t>(payload.size()) - CB_HEADER_SIZE);
            cb_put(payload, CB_LENGTH, static_cast<std::uint32_t>(payload.size()) - confirm);
            cb_put(payload, CB_CONFIRM_LENGTH, confirm);
        }
        if (flags & 32) cb_put(payload, CB_LEVEL_CHECK, SL_LEVEL_CHECK_A);
        fds.push_back(s.fd.get());
        // A connect brings the client's event along.
        if (message == SLM_CONNECT) fds.push_back(g_event.fd.get());
    }
    forward(message, lparam, fds, (flags & 128) != 0);
    sync_channel();
    drain();
    drain_client_queue();

    // A connect that was taken added a client record; the client keeps one. A
    // component interface it registered goes with a disconnect (the next input
    // connects again): the client never answers requests, and a value it
    // covered would wait for it.
    for (int n = sl_client_count(); n > 0 && (n > 1 || sl_ci_count() > 0); n = sl_client_count()) {
        forward(SLM_DISCONNECT, g_pid, {}, false);
        wait_clients(n - 1);
    }
    const bool command = message == SLM_COMMAND || message == SLM_COMMAND_ALT;
    if (command && s.map.valid() && sl_is_changing_command(s.get(CALL_HEADER_SIZE + CB_COMMAND))) reset_database();
    return 0;
}
