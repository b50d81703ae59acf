// Lumora against a scripted stand-in of the service, for what the real one
// does not send yet or cannot be made to do on demand: indications and texts,
// a released channel, a refused connect, and a completion forged by another
// process. The stand-in is this program run again with --stand-in MODE.
#include <gtest/gtest.h>

#include <sched.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumora.h"
#include "platform/bytes.h"
#include "platform/event.h"
#include "platform/msgqueue.h"
#include "platform/os_error.h"
#include "platform/section.h"
#include "protocol/call.h"
#include "protocol/block.h"

using namespace std::chrono_literals;

namespace {

// The service's window and named event are names in the abstract socket
// namespace, one per network namespace: a private one keeps these tests apart
// from any other Kavel running on the machine. Taken before main(), while the
// process has one thread; without the right to make one the tests fall back to
// the shared names (and ctest's kavel_window lock). The stand-in service is
// this program run again: it must stay in its parent's namespace.
bool take_private_names() {
    if (std::getenv("ZEL_TEST_PRIVATE_NET") != nullptr) return true;
    return unshare(CLONE_NEWNET) == 0 && setenv("ZEL_TEST_PRIVATE_NET", "1", 1) == 0;
}
const bool g_private_names = take_private_names();

// The service's window and named event live in the runtime directory: this
// test's own (the stand-in service, run again from here, inherits it). The
// process that made it removes it when it ends.
struct private_runtime_dir {
    std::string path;
    pid_t owner = 0;
    private_runtime_dir() {
        if (std::getenv("ZEL_TEST_PRIVATE_RUN") != nullptr) return;
        char tmpl[] = "/tmp/zel-lumora-run-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        path = tmpl;
        owner = getpid();
        setenv("ZEL_RUNTIME_DIR", tmpl, 1);
        setenv("ZEL_TEST_PRIVATE_RUN", "1", 1);
    }
    ~private_runtime_dir() {
        std::error_code ec;
        if (!path.empty() && getpid() == owner) std::filesystem::remove_all(path, ec);
    }
};
const private_runtime_dir g_private_run;

constexpr std::uint32_t STAND_IN_HANDLE = 77;
constexpr std::uint32_t INDICATION_VIEW = 0x5555;
constexpr std::uint32_t HELD_STATUS = 0x77;
constexpr std::uint32_t EVENT_SIZE = 64;

// ---------------------------------------------------------------------------
// The stand-in service
// ---------------------------------------------------------------------------

struct Peer {
    pid_t pid = 0, tid = 0;
};

std::uint32_t h32(const sec_view& v, std::uint32_t off) { return zel::get_le32(v.bytes(), off).value_or(0); }
void p32(const sec_view& v, std::uint32_t off, std::uint32_t x) { zel::put_le32(v.bytes(), off, x); }

// A section the service makes for its client (text or indication).
void send_section(const Peer& c, std::uint32_t message, const void* payload, std::uint32_t n, std::uint32_t routine) {
    unique_fd fd;
    sec_view v;
    if (sec_create(CALL_HEADER_SIZE + n, fd) != OS_OK || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK)
        return;
    p32(v, CH_SIZE, CALL_HEADER_SIZE + n);
    p32(v, CH_TAG, CALL_TAG);
    p32(v, CH_MESSAGE, message);
    p32(v, CH_CREATOR, static_cast<std::uint32_t>(getpid()));
    p32(v, CH_SERVICE_VIEW, INDICATION_VIEW);
    p32(v, CH_INDICATION_ROUTINE, routine);
    std::memcpy(v.data() + CALL_HEADER_SIZE, payload, n);
    const int fds[1] = {fd.get()};
    mq_post_thread(c.pid, c.tid, message, 0, 0, fds);
}

void send_text(const Peer& c, const std::string& text) {
    send_section(c, SLM_TEXT, text.c_str(), static_cast<std::uint32_t>(text.size() + 1), 0);
}

int stand_in(const std::string& mode) {
    mq_queue q;
    int win = 0;
    if (mq_open(q) != OS_OK || mq_create_window(q, SL_WINDOW_CLASS, SL_WINDOW_TITLE, win) != OS_OK) return 1;
    // A process of another ordinary user that holds the service's names (as
    // one could in a runtime directory that others may write): the names are
    // bound first, since this one may not write the test's directory, and
    // every message it sends carries its new uid.
    if (mode == "stranger" && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) return 1;
    Peer client;
    unique_fd client_event;
    for (;;) {
        mq_message m;
        if (mq_get(q, m, 30000) != 1) return 0;
        if (m.message == SLM_DISCONNECT) return 0;
        if (m.message == SLM_RETURN) {
            if (m.lparam == INDICATION_VIEW) send_text(client, "indication returned");
            continue;
        }
        if (m.message != SLM_CONNECT && m.message != SLM_COMMAND) continue;
        unique_fd fd = m.take_fd(0);
        sec_view v;
        if (!fd || sec_map(fd.get(), 0, 0, SEC_READ | SEC_WRITE, v) != OS_OK) continue;
        if (m.message == SLM_CONNECT) {
            if (mode == "refuse") {
                p32(v, CH_CALL_STATUS, CALL_CONNECT_REFUSED);
                continue;
            }
            p32(v, CH_CALL_STATUS, 0);
            client = {m.sender_pid, static_cast<pid_t>(h32(v, CH_CLIENT_THREAD))};
            client_event = m.take_fd(1);
            ev_set(client_event.get());
            continue;
        }
        // A command: the block follows the header, its confirm buffer the block.
        p32(v, CH_CALL_STATUS, 0);
        auto block = v.bytes().subspan(CALL_HEADER_SIZE);
        const std::uint32_t code = *zel::get_le32(block, CB_COMMAND);
        const std::uint32_t len = *zel::get_le32(block, CB_LENGTH);
        auto complete = [&] {
            mq_post_thread(client.pid, client.tid, SLM_COMMAND, 0, h32(v, CH_CLIENT_HANDLE));
        };
        if (code == CMD_REGISTER_MGMT) {
            zel::put_le32(block, CB_STATUS, 0);
            zel::put_le32(block.subspan(len), 8, STAND_IN_HANDLE);
            p32(v, CH_RESPONSE_ROUTINE, *zel::get_le32(block, 64));
            complete();
            if (mode == "events") {
                send_text(client, "DMI0100 a compiler message");
                std::uint8_t event[EVENT_SIZE] = {};
                zel::put_le32(event, 0, SL_LEVEL_CHECK_B);
                zel::put_le32(event, 4, 2);
                zel::put_le32(event, 8, EVENT_SIZE);
                send_section(client, SLM_EVENT, event, EVENT_SIZE, *zel::get_le32(block, 68));
            }
        } else if (mode == "echo" || mode == "stranger") {
            zel::put_le32(block, CB_STATUS, 0);
            complete();
        } else if (mode == "release") {
            mq_post_thread(client.pid, client.tid, SLM_DISCONNECT, 0, 0);
            return 0;  // as a service does after a failed start
        } else if (mode == "forge") {
            // Another process posts a completion for this call first; the real
            // one follows once the answer is written.
            const pid_t forger = fork();
            if (forger == 0) _exit(mq_post_thread(client.pid, client.tid, SLM_COMMAND, 0, h32(v, CH_CLIENT_HANDLE)) ? 1 : 0);
            waitpid(forger, nullptr, 0);
            std::this_thread::sleep_for(300ms);
            zel::put_le32(block, CB_STATUS, HELD_STATUS);
            complete();
        }
        ev_set(client_event.get());
    }
}

// ---------------------------------------------------------------------------
// The client side
// ---------------------------------------------------------------------------

struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<void*> confirms;
    std::vector<std::uint32_t> confirm_status;
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint8_t>> indications;
    template <class P>
    bool wait(P pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, pred);
    }
};
Seen& seen() {
    static Seen s;
    return s;
}
void on_confirm(void* block) {
    Seen& s = seen();
    std::lock_guard lk(s.mu);
    s.confirms.push_back(block);
    s.confirm_status.push_back(*zel::get_le32(zel::bytes_view(static_cast<std::uint8_t*>(block), 64), CB_STATUS));
    s.cv.notify_all();
}
void on_indication(void* event) {
    Seen& s = seen();
    const std::uint32_t len = *zel::get_le32(zel::bytes_view(static_cast<std::uint8_t*>(event), 12), 8);
    std::lock_guard lk(s.mu);
    s.indications.emplace_back(static_cast<std::uint8_t*>(event), static_cast<std::uint8_t*>(event) + len);
    s.cv.notify_all();
}
void on_text(const char* text, void* ctx) {
    Seen& s = seen();
    std::lock_guard lk(s.mu);
    s.texts.emplace_back(text);
    EXPECT_EQ(ctx, &s);
    s.cv.notify_all();
}

std::vector<std::uint8_t> block(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len) {
    std::vector<std::uint8_t> b(std::size_t{cmd_len} + confirm_len, 0);
    zel::put_le32(b, CB_LEVEL_CHECK, SL_LEVEL_CHECK_A);
    zel::put_le32(b, CB_COMMAND, code);
    zel::put_le32(b, CB_LENGTH, cmd_len);
    zel::put_le32(b, CB_CONFIRM_LENGTH, confirm_len);
    return b;
}

std::vector<std::uint8_t> register_block() {
    auto b = block(CMD_REGISTER_MGMT, 72, 1000);
    zel::put_le32(b, 64, lumora_confirm_token(on_confirm));
    zel::put_le32(b, 68, lumora_indication_token(on_indication));
    return b;
}

bool window_exists() { return mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == OS_OK; }

class LumoraChannel : public ::testing::Test {
protected:
    void start(const char* mode) {
        ASSERT_FALSE(window_exists()) << "a service is running on this machine";
        std::string self = "/proc/self/exe", flag = "--stand-in", m = mode;
        char* argv[] = {self.data(), flag.data(), m.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, environ), 0);
        for (int i = 0; i < 200 && !window_exists(); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(window_exists());
        Seen& s = seen();
        std::lock_guard lk(s.mu);
        s.confirms.clear();
        s.confirm_status.clear();
        s.texts.clear();
        s.indications.clear();
        lumora_set_text_function(on_text, &s);
    }
    void TearDown() override {
        lumora_shutdown();
        if (pid_ > 0) {
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
        }
        for (int i = 0; i < 100 && window_exists(); ++i) std::this_thread::sleep_for(20ms);
    }
    pid_t pid_ = 0;
};

}  // namespace

TEST_F(LumoraChannel, IndicationsAndTextsReachTheirFunctionsAndSectionsGoBack) {
    start("events");
    auto reg = register_block();
    ASSERT_EQ(lumora_command(reg.data()), LUMORA_OK);
    Seen& s = seen();
    ASSERT_TRUE(s.wait([&] { return !s.confirms.empty(); }));
    EXPECT_EQ(s.confirms[0], reg.data());
    EXPECT_EQ(*zel::get_le32(reg, 72 + 8), STAND_IN_HANDLE);
    ASSERT_TRUE(s.wait([&] { return !s.indications.empty() && s.texts.size() >= 2; }));
    EXPECT_EQ(s.texts[0], "DMI0100 a compiler message");
    ASSERT_EQ(s.indications[0].size(), EVENT_SIZE);
    EXPECT_EQ(*zel::get_le32(s.indications[0], 0), SL_LEVEL_CHECK_B);
    // The service heard back about its indication section, with its own view.
    EXPECT_EQ(s.texts[1], "indication returned");
}

TEST_F(LumoraChannel, CompletionFromAnotherProcessIsIgnored) {
    start("forge");
    auto reg = register_block();
    ASSERT_EQ(lumora_command(reg.data()), LUMORA_OK);
    Seen& s = seen();
    ASSERT_TRUE(s.wait([&] { return s.confirms.size() == 1; }));
    auto list = block(CMD_LIST_COMPONENT, 80, 1024);
    zel::put_le32(list, CB_MGMT_HANDLE, STAND_IN_HANDLE);
    ASSERT_EQ(lumora_command(list.data()), LUMORA_OK);
    ASSERT_TRUE(s.wait([&] { return s.confirms.size() == 2; }));
    // Only the real completion counted: the block carries the real answer.
    EXPECT_EQ(s.confirm_status[1], HELD_STATUS);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.confirms.size(), 2u);
}

TEST_F(LumoraChannel, AnswersFromAnotherUsersProcessAreIgnored) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stand-in as another user";
    start("stranger");
    auto reg = register_block();
    ASSERT_EQ(lumora_command(reg.data()), LUMORA_OK);
    // The stranger answers at once; Lumora must not take its completion.
    std::this_thread::sleep_for(1500ms);
    Seen& s = seen();
    {
        std::lock_guard lk(s.mu);
        EXPECT_TRUE(s.confirms.empty());
    }
    // The command is still in flight: shutting down confirms it into `reg`,
    // which must outlive that.
    lumora_shutdown();
}

TEST_F(LumoraChannel, ReleasedChannelConfirmsCommandsInProgress) {
    start("release");
    auto reg = register_block();
    ASSERT_EQ(lumora_command(reg.data()), LUMORA_OK);
    Seen& s = seen();
    ASSERT_TRUE(s.wait([&] { return s.confirms.size() == 1; }));
    auto list = block(CMD_LIST_COMPONENT, 80, 1024);
    zel::put_le32(list, CB_MGMT_HANDLE, STAND_IN_HANDLE);
    ASSERT_EQ(lumora_command(list.data()), LUMORA_OK);
    ASSERT_TRUE(s.wait([&] { return s.confirms.size() == 2; }));
    EXPECT_EQ(s.confirms[1], list.data());
    EXPECT_EQ(s.confirm_status[1], LUMORA_STATUS_NO_SERVICE);
    EXPECT_EQ(lumora_connected(), 0);
}

TEST_F(LumoraChannel, RefusedConnectIsNoService) {
    start("refuse");
    EXPECT_EQ(lumora_connect(), LUMORA_E_NO_SERVICE);
    auto reg = register_block();
    EXPECT_EQ(lumora_command(reg.data()), LUMORA_E_NO_SERVICE);
    Seen& s = seen();
    ASSERT_TRUE(s.wait([&] { return s.confirms.size() == 1; }));  // confirmed all the same
    EXPECT_EQ(s.confirm_status[0], LUMORA_STATUS_NO_SERVICE);
    EXPECT_EQ(lumora_connected(), 0);
}

// A confirm function may send the next command itself (as a listing that
// continues from its own answer does).
std::vector<std::uint8_t> g_nested;
void on_confirm_then_send(void* block) {
    on_confirm(block);
    if (block != g_nested.data()) {
        EXPECT_EQ(lumora_command(g_nested.data()), LUMORA_OK);
    }
}

TEST_F(LumoraChannel, ConfirmFunctionMaySendTheNextCommand) {
    start("echo");
    auto reg = block(CMD_REGISTER_MGMT, 72, 1000);
    zel::put_le32(reg, 64, lumora_confirm_token(on_confirm_then_send));
    g_nested = block(CMD_LIST_COMPONENT, 80, 1024);
    zel::put_le32(g_nested, CB_MGMT_HANDLE, STAND_IN_HANDLE);
    zel::put_le32(g_nested, CB_STATUS, 0xFFFF);
    ASSERT_EQ(lumora_command(reg.data()), LUMORA_OK);
    Seen& s = seen();
    ASSERT_TRUE(s.wait([&] { return s.confirms.size() == 2; }));
    EXPECT_EQ(s.confirms[1], g_nested.data());
    EXPECT_EQ(s.confirm_status[1], 0u);
}

TEST(LumoraBlocks, UnusableBlocksAreRefusedWithoutConfirm) {
    EXPECT_EQ(lumora_command(nullptr), LUMORA_E_BAD_BLOCK);
    auto shortlen = block(CMD_LIST_COMPONENT, 60, 0);
    EXPECT_EQ(lumora_command(shortlen.data()), LUMORA_E_BAD_BLOCK);
    auto huge = block(CMD_LIST_COMPONENT, 64, 0);
    zel::put_le32(huge, CB_CONFIRM_LENGTH, LUMORA_MAX_CONFIRM + 1);
    EXPECT_EQ(lumora_command(huge.data()), LUMORA_E_BAD_BLOCK);
    // Tokens: stable per function, 0 for none, never mistaken for another kind.
    EXPECT_EQ(lumora_confirm_token(on_confirm), lumora_confirm_token(on_confirm));
    EXPECT_EQ(lumora_confirm_token(nullptr), 0u);
    EXPECT_NE(lumora_confirm_token(on_confirm), lumora_indication_token(on_indication));
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--stand-in") == 0) return stand_in(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
