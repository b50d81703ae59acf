// Lumora against the real service: Kavel started on a temporary DMI directory
// with two MIF files, then connect, register, list, read descriptions in pieces,
// continue listings, get refusals back, and survive a killed service.
#include <gtest/gtest.h>

#include <sched.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumora.h"
#include "mifdb/mifdb.h"
#include "platform/bytes.h"
#include "platform/msgqueue.h"
#include "protocol/call.h"
#include "protocol/block.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The service's window and named event are names in the abstract socket
// namespace, one per network namespace: a private one keeps these tests apart
// from any other Kavel running on the machine. Taken before main(), while the
// process has one thread; without the right to make one the tests fall back to
// the shared names (and ctest's kavel_window lock).
const bool g_private_names = unshare(CLONE_NEWNET) == 0;

const std::string kLongDescription = [] {
    std::string s;
    for (int i = 0; s.size() < 1200; ++i) s += "part " + std::to_string(i) + " of a long description; ";
    return s.substr(0, 1200);
}();

constexpr int kWidgets = 6;

// The inventory before the service starts, written with the database library:
// "Widget 1" to "Widget 6", each with three groups whose long class strings
// make one component record fill most of a 512-byte confirm buffer, and a
// 1200-byte description on Widget 1 (longer than a MIF text can be).
void build_database(const std::string& dir) {
    ASSERT_TRUE(db_open(dir.c_str()));
    for (int w = 1; w <= kWidgets; ++w) {
        ASSERT_TRUE(db_component_create("Widget " + std::to_string(w)));
        for (std::uint32_t g = 1; g <= 3; ++g) {
            ASSERT_TRUE(db_group_create(w, g, "Group " + std::to_string(g)));
            const std::string cls = "EXAMPLE|A Rather Long Class Name For Group Number " + std::to_string(g) + "|001";
            ASSERT_TRUE(db_link_put(db_group_get(w, g), GRP_CLASS, db_string_store(cls)));
        }
    }
    ASSERT_EQ(db_component_set_description(1, db_string_store(kLongDescription)), DB_OK);
    ASSERT_EQ(db_flush(), DB_OK);
    db_close();
}

// Confirms as the tests see them: which block, on which thread.
struct Confirms {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<void*, std::thread::id>> seen;
};
Confirms& confirms() {
    static Confirms c;
    return c;
}
void on_confirm(void* block) {
    Confirms& c = confirms();
    std::lock_guard lk(c.mu);
    c.seen.emplace_back(block, std::this_thread::get_id());
    c.cv.notify_all();
}

struct Block {
    std::vector<std::uint8_t> bytes;
    std::uint32_t cmd_len;
    Block(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len, std::uint32_t handle)
        : bytes(std::size_t{cmd_len} + confirm_len, 0), cmd_len(cmd_len) {
        cb_init(bytes, code, cmd_len, confirm_len, handle);
    }
    void put(std::uint32_t off, std::uint32_t v) { zel::put_le32(bytes, off, v); }
    std::uint32_t get(std::uint32_t off) const { return *zel::get_le32(bytes, off); }
    std::uint32_t c(std::uint32_t off) const { return *zel::get_le32(bytes, cmd_len + off); }
    std::string text(std::uint32_t off) const {
        return std::string(reinterpret_cast<const char*>(bytes.data()) + cmd_len + off + 4, c(off));
    }
    std::uint32_t status() const { return get(CB_STATUS); }
    std::uint32_t count() const { return get(CB_CONFIRM_COUNT); }
};

// Sends a block and waits for its one confirm; false on time-out.
bool send_wait(Block& b, std::thread::id* on = nullptr, int* result = nullptr) {
    Confirms& c = confirms();
    std::size_t before;
    {
        std::lock_guard lk(c.mu);
        before = c.seen.size();
    }
    const int r = lumora_command(b.bytes.data());
    if (result) *result = r;
    std::unique_lock lk(c.mu);
    const bool ok = c.cv.wait_for(lk, 60s, [&] {
        for (std::size_t i = before; i < c.seen.size(); ++i)
            if (c.seen[i].first == b.bytes.data()) return true;
        return false;
    });
    if (ok && on)
        for (std::size_t i = before; i < c.seen.size(); ++i)
            if (c.seen[i].first == b.bytes.data()) *on = c.seen[i].second;
    return ok;
}

std::size_t confirm_mark() {
    Confirms& c = confirms();
    std::lock_guard lk(c.mu);
    return c.seen.size();
}
// Confirms of `block` since `mark`, after a pause that lets a second one show.
std::size_t confirms_since(std::size_t mark, const void* block) {
    std::this_thread::sleep_for(200ms);
    Confirms& c = confirms();
    std::lock_guard lk(c.mu);
    return std::count_if(c.seen.begin() + mark, c.seen.end(), [&](auto& s) { return s.first == block; });
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

bool window_exists() { return mq_find_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE) == 0; }

class LumoraKavel : public ::testing::Test {
protected:
    void SetUp() override {
        kavel_ = KAVEL_PROGRAM;
        ASSERT_TRUE(fs::exists(kavel_)) << kavel_;
        ASSERT_FALSE(window_exists()) << "another Kavel is running on this machine";
        char tmpl[] = "/tmp/zel-lumora-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/MIFS");
        fs::create_directories(dir_ + "/run");
        build_database(dir_);
        add_to_database();
        fs::copy_file(std::string(LUMORA_SOURCE_DIR) + "/examples/mifs/netcard.mif", dir_ + "/MIFS/netcard.mif");
        setenv("ZEL_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        before_start();
        start();
    }
    void TearDown() override {
        lumora_shutdown();
        stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void start() {
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setenv("DMIPATH", dir_.c_str(), 1);
            setenv("ZEL_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
            setenv("ZEL_EVENTLOG", (dir_ + "/events.log").c_str(), 1);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            freopen((dir_ + "/kavel.out").c_str(), "a", stdout);
            execl(kavel_.c_str(), kavel_.c_str(), "DEBUG", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_until(window_exists, 30s)) << "Kavel did not open its window";
    }
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        wait_until([] { return !window_exists(); }, 10s);
    }

    // Registers (retrying while the start-up scan still refuses commands).
    std::uint32_t register_mgmt() {
        for (int i = 0; i < 240; ++i) {
            Block reg(CMD_REGISTER_MGMT, 72, 1000, 0);
            reg.put(64, lumora_confirm_token(on_confirm));
            if (!send_wait(reg)) return 0;
            if (reg.status() == SL_OK) return reg.c(8);
            if (reg.status() != SL_OUT_OF_MEMORY) {
                ADD_FAILURE() << "registration status " << reg.status();
                return 0;
            }
            std::this_thread::sleep_for(250ms);
        }
        return 0;
    }

    std::vector<std::pair<std::uint32_t, std::string>> list_components(std::uint32_t handle, std::uint32_t confirm,
                                                                       int* sends = nullptr) {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        Block b(CMD_LIST_FIRST_COMPONENT, 80, confirm, handle);
        for (int round = 0; round < 50; ++round) {
            if (sends) ++*sends;
            b.put(CB_STATUS, 0);
            b.put(CB_CONFIRM_COUNT, 0);
            if (!send_wait(b)) {
                ADD_FAILURE() << "no confirm";
                break;
            }
            for (std::uint32_t i = 0; i < b.count(); ++i) out.emplace_back(b.c(i * 28), b.text(b.c(i * 28 + 8)));
            if (b.status() != SL_MORE_DATA) break;
        }
        EXPECT_EQ(b.status(), SL_OK);
        return out;
    }

    // More of the inventory, for fixtures that need it (the database is open).
    virtual void more_inventory() {}
    // The service's settings and files, for fixtures that need them.
    virtual void before_start() {}
    void add_to_database() {
        ASSERT_TRUE(db_open(dir_.c_str()));
        more_inventory();
        ASSERT_EQ(db_flush(), DB_OK);
        db_close();
    }

    std::string kavel_, dir_;
    pid_t pid_ = 0;
};

}  // namespace

TEST_F(LumoraKavel, RegisterAndListExactlyWhatWasInstalled) {
    const std::uint32_t h = register_mgmt();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(lumora_connected(), 1);
    EXPECT_EQ(lumora_service_pid(), pid_);

    Block b(CMD_LIST_FIRST_COMPONENT, 80, 4076, h);
    std::thread::id on;
    const std::size_t mark = confirm_mark();
    ASSERT_TRUE(send_wait(b, &on));
    EXPECT_NE(on, std::this_thread::get_id());  // confirmed on Lumora's own thread
    EXPECT_EQ(confirms_since(mark, b.bytes.data()), 1u);
    EXPECT_EQ(b.get(CB_COMMAND), static_cast<std::uint32_t>(CMD_LIST_NEXT_COMPONENT));
    ASSERT_EQ(b.status(), SL_OK);
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < b.count(); ++i) names.insert(b.text(b.c(i * 28 + 8)));
    std::set<std::string> want{"Ethernet Adapter"};  // installed from MIFS at start-up
    for (int w = 1; w <= kWidgets; ++w) want.insert("Widget " + std::to_string(w));
    EXPECT_EQ(names, want);

    // With the smallest buffer a listing allows, it takes several rounds: the
    // block is sent again from the id the service wrote back, and the rounds
    // together list every component once.
    std::vector<std::string> rounds;
    int sends = 0;
    for (auto& [id, name] : list_components(h, 512, &sends)) rounds.push_back(name);
    EXPECT_GT(sends, 2);
    EXPECT_EQ(std::set<std::string>(rounds.begin(), rounds.end()), want);
    EXPECT_EQ(rounds.size(), want.size());
}

TEST_F(LumoraKavel, DescriptionComesBackInPieces) {
    const std::uint32_t h = register_mgmt();
    ASSERT_NE(h, 0u);
    const std::uint32_t widget = 1;

    Block d(CMD_LIST_COMPONENT_DESC, 80, 512, h);
    d.put(64, widget);
    std::string text;
    int pieces = 0;
    for (; pieces < 10; ++pieces) {
        d.put(CB_STATUS, 0);
        ASSERT_TRUE(send_wait(d));
        ASSERT_TRUE(d.status() == SL_OK || d.status() == SL_MORE_DATA) << d.status();
        ASSERT_EQ(d.count(), 1u);
        text += d.text(0);
        if (d.status() == SL_OK) break;
        EXPECT_EQ(d.text(0).size(), 508u);
        EXPECT_EQ(d.get(76), text.size() - 1);  // index of the last byte returned
    }
    EXPECT_EQ(pieces, 2);  // 508 + 508 + 184 bytes
    EXPECT_EQ(text, kLongDescription);
}

TEST_F(LumoraKavel, RefusedBlocksAreConfirmedWithTheirStatus) {
    const std::uint32_t h = register_mgmt();
    ASSERT_NE(h, 0u);
    struct Case { const char* what; std::uint32_t level, handle, confirm, want; };
    const Case cases[] = {
        {"unknown handle", SL_LEVEL_CHECK_A, h + 0x1000, 1024, SL_BAD_MGMT_HANDLE},
        {"reversed level check", 0x31494D44u, h, 1024, SL_BAD_LEVEL_CHECK},
        {"short confirm buffer", SL_LEVEL_CHECK_B, h, 511, SL_BAD_BUFFER},
    };
    for (const auto& k : cases) {
        Block b(CMD_LIST_FIRST_COMPONENT, 80, k.confirm, k.handle);
        b.put(CB_LEVEL_CHECK, k.level);
        const std::size_t mark = confirm_mark();
        ASSERT_TRUE(send_wait(b)) << k.what;
        EXPECT_EQ(b.status(), k.want) << k.what;
        EXPECT_EQ(confirms_since(mark, b.bytes.data()), 1u) << k.what;
    }
    // The connection is still good afterwards.
    EXPECT_EQ(list_components(h, 4076).size(), kWidgets + 1u);
}

TEST_F(LumoraKavel, KilledServiceIsNoticedAndARestartedOneIsReached) {
    const std::uint32_t h = register_mgmt();
    ASSERT_NE(h, 0u);
    const auto before = list_components(h, 4076);
    ASSERT_EQ(before.size(), kWidgets + 1u);

    // A command in progress when the service dies is confirmed all the same:
    // the service is frozen so that the command is surely still unanswered.
    ASSERT_EQ(kill(pid_, SIGSTOP), 0);
    Block pending(CMD_LIST_FIRST_COMPONENT, 80, 4076, h);
    const std::size_t mark = confirm_mark();
    ASSERT_EQ(lumora_command(pending.bytes.data()), LUMORA_OK);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(confirms_since(mark, pending.bytes.data()), 0u);
    stop(SIGKILL);
    ASSERT_TRUE(wait_until([] { return lumora_connected() == 0; }, 10s)) << "the service's end went unnoticed";
    EXPECT_EQ(confirms_since(mark, pending.bytes.data()), 1u);
    EXPECT_EQ(pending.status(), LUMORA_STATUS_NO_SERVICE);
    Block lost(CMD_LIST_FIRST_COMPONENT, 80, 4076, h);
    int r = 0;
    ASSERT_TRUE(send_wait(lost, nullptr, &r));
    EXPECT_EQ(r, LUMORA_E_NO_SERVICE);
    EXPECT_EQ(lost.status(), LUMORA_STATUS_NO_SERVICE);

    start();
    const std::uint32_t h2 = register_mgmt();  // connects again on its own
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(lumora_service_pid(), pid_);
    EXPECT_EQ(list_components(h2, 4076), before);  // the database kept every component
}

namespace {

struct DmiRun {
    int status = -1;
    std::string out, err;
};

// Runs the dmi tool with the test's runtime directory; stdout and stderr apart.
DmiRun dmi(const std::string& args) {
    char errfile[] = "/tmp/zel-dmi-err-XXXXXX";
    const int efd = mkstemp(errfile);
    close(efd);
    DmiRun r;
    const std::string cmd = std::string(DMI_PROGRAM) + " " + args + " 2>" + errfile;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(errfile);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    unlink(errfile);
    return r;
}

}  // namespace

TEST_F(LumoraKavel, DmiToolListsAndSaysWhyItFails) {
    ASSERT_NE(register_mgmt(), 0u);  // the start-up scan is over
    DmiRun comps = dmi("components --json");
    EXPECT_EQ(comps.status, 0) << comps.err;
    for (int w = 1; w <= kWidgets; ++w)
        EXPECT_NE(comps.out.find("\"name\":\"Widget " + std::to_string(w) + "\""), std::string::npos) << comps.out;
    EXPECT_NE(comps.out.find("\"Ethernet Adapter\""), std::string::npos);

    DmiRun groups = dmi("groups \"Widget 2\"");
    EXPECT_EQ(groups.status, 0) << groups.err;
    EXPECT_NE(groups.out.find("EXAMPLE|A Rather Long Class Name For Group Number 3|001"), std::string::npos);

    DmiRun text = dmi("describe 1");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, kLongDescription + "\n");  // read in pieces, printed whole

    DmiRun missing = dmi("groups 99");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("component 99: component not found (status 258)"), std::string::npos) << missing.err;
    DmiRun usage = dmi("attributes 1");
    EXPECT_EQ(usage.status, 2);

    lumora_shutdown();
    stop();
    DmiRun down = dmi("components");
    EXPECT_EQ(down.status, 3);
    EXPECT_NE(down.err.find("the service is not running"), std::string::npos) << down.err;
    EXPECT_EQ(dmi("status").status, 3);
}

namespace {

// Records larger than any fixed confirm buffer a client would choose: a
// component whose name alone is 6000 bytes, with a group named as long, and a
// component with 400 groups whose class strings make its record about 25 KB.
const std::string kHugeName = "Huge " + std::string(5995, 'n');

class LumoraKavelHuge : public LumoraKavel {
protected:
    void more_inventory() override {
        const std::uint32_t huge = kWidgets + 1, wide = kWidgets + 2;
        ASSERT_TRUE(db_component_create(kHugeName));
        ASSERT_TRUE(db_group_create(huge, 1, kHugeName));
        ASSERT_TRUE(db_component_create("Wide"));
        for (std::uint32_t g = 1; g <= 400; ++g) {
            ASSERT_TRUE(db_group_create(wide, g, "Group " + std::to_string(g)));
            const std::string cls = "EXAMPLE|Wide Group Class Number " + std::to_string(g) + "|001";
            ASSERT_TRUE(db_link_put(db_group_get(wide, g), GRP_CLASS, db_string_store(cls)));
        }
    }
};

// Grows a Block in place, counting the calls and the lengths asked for.
struct Grower {
    Block* b;
    std::vector<std::uint32_t> asked;
    bool refuse = false;
};
void* grow_block(void* block, std::uint32_t confirm_length, void* context) {
    auto* g = static_cast<Grower*>(context);
    Confirms& c = confirms();  // the waiting thread looks at the block's address under this lock
    std::lock_guard lk(c.mu);
    g->asked.push_back(confirm_length);
    if (g->refuse || block != g->b->bytes.data()) return nullptr;
    g->b->bytes.resize(std::size_t{g->b->cmd_len} + confirm_length);
    g->b->put(CB_CONFIRM_LENGTH, confirm_length);
    return g->b->bytes.data();
}

}  // namespace

TEST_F(LumoraKavelHuge, ListingsGrowTheirConfirmBufferWhenTheFirstRecordDoesNotFit) {
    const std::uint32_t h = register_mgmt();
    ASSERT_NE(h, 0u);

    // Sent as before, the huge component's record does not fit: 512, no record.
    Block plain(CMD_LIST_COMPONENT, 80, 4076, h);
    plain.put(RQ_COMPONENT, kWidgets + 1);
    ASSERT_TRUE(send_wait(plain));
    EXPECT_EQ(plain.status(), SL_CONFIRM_TOO_SMALL);
    EXPECT_EQ(plain.count(), 0u);

    // Growing: every component comes, each once, from a 512-byte start.
    Block b(CMD_LIST_FIRST_COMPONENT, 80, 512, h);
    Grower g{&b, {}, false};
    std::vector<std::string> names;
    for (int round = 0; round < 50; ++round) {
        b.put(CB_STATUS, 0);
        b.put(CB_CONFIRM_COUNT, 0);
        Confirms& c = confirms();
        std::size_t before;
        {
            std::lock_guard lk(c.mu);
            before = c.seen.size();
        }
        ASSERT_EQ(lumora_command_growing(b.bytes.data(), grow_block, &g), LUMORA_OK);
        std::unique_lock lk(c.mu);
        ASSERT_TRUE(c.cv.wait_for(lk, 60s, [&] {
            return std::any_of(c.seen.begin() + before, c.seen.end(), [&](auto& e) { return e.first == b.bytes.data(); });
        }));
        lk.unlock();
        for (std::uint32_t i = 0; i < b.count(); ++i) names.push_back(b.text(b.c(i * CREC_RECORD_SIZE + CREC_NAME)));
        if (b.status() != SL_MORE_DATA) break;
    }
    EXPECT_EQ(b.status(), SL_OK);
    EXPECT_EQ(names.size(), kWidgets + 3u);
    EXPECT_NE(std::find(names.begin(), names.end(), kHugeName), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Wide"), names.end());
    ASSERT_FALSE(g.asked.empty());
    EXPECT_EQ(g.asked.front(), 4096u);  // twice 512, at least 4096
    for (std::size_t i = 1; i < g.asked.size(); ++i) EXPECT_EQ(g.asked[i], g.asked[i - 1] * 2);

    // A caller that will not grow gets the 512 back, confirmed once.
    Block refused(CMD_LIST_COMPONENT, 80, 512, h);
    refused.put(RQ_COMPONENT, kWidgets + 1);
    Grower no{&refused, {}, true};
    const std::size_t mark = confirm_mark();
    ASSERT_EQ(lumora_command_growing(refused.bytes.data(), grow_block, &no), LUMORA_OK);
    ASSERT_TRUE(wait_until([&] { return confirms_since(mark, refused.bytes.data()) == 1; }, 30s));
    EXPECT_EQ(refused.status(), SL_CONFIRM_TOO_SMALL);
    EXPECT_EQ(no.asked.size(), 1u);
}

TEST_F(LumoraKavelHuge, DmiListsComponentsAndGroupsOfAnySize) {
    ASSERT_NE(register_mgmt(), 0u);
    DmiRun comps = dmi("components --json");
    ASSERT_EQ(comps.status, 0) << comps.err;
    EXPECT_NE(comps.out.find("\"name\":\"" + kHugeName + "\""), std::string::npos);
    EXPECT_NE(comps.out.find("EXAMPLE|Wide Group Class Number 400|001"), std::string::npos);
    for (int w = 1; w <= kWidgets; ++w)
        EXPECT_NE(comps.out.find("\"name\":\"Widget " + std::to_string(w) + "\""), std::string::npos);

    DmiRun groups = dmi("groups " + std::to_string(kWidgets + 1));
    EXPECT_EQ(groups.status, 0) << groups.err;
    EXPECT_NE(groups.out.find(kHugeName), std::string::npos);
}

// ---- Load: nothing lost when queues run full ----

namespace {

// The load clients' target: one stored, writable Integer (group 2, attribute 1).
const std::string kLoadMifPath = std::string(LUMORA_SOURCE_DIR) + "/lumora/tests/load_target.mif";

// A MIF that installs with `n` warnings: comments holding a control character.
std::string noisy_mif(int n) {
    std::string m = "Start Component\n  Name = \"Noisy\"\n";
    for (int i = 0; i < n; ++i) m += "// warning " + std::to_string(i) + " \x01\n";
    return m + "  Start Group\n    Name = \"G\"\n    Class = \"ZEL|G|1\"\n    Id = 2\n"
               "    Start Attribute\n      Name = \"A\"\n      Id = 1\n      Type = Integer\n      Value = 1\n"
               "    End Attribute\n  End Group\nEnd Component\n";
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Load clients (lumora_load_client) started at once; each one's output line
// and exit status.
struct LoadRun {
    int status = -1;
    std::string line;
};
std::vector<LoadRun> run_clients(int clients, const std::string& args) {
    std::vector<FILE*> pipes;
    for (int i = 0; i < clients; ++i) pipes.push_back(popen((std::string(LOAD_CLIENT_PROGRAM) + " " + args).c_str(), "r"));
    std::vector<LoadRun> runs;
    for (FILE* p : pipes) {
        LoadRun r;
        if (p) {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) r.line += buf;
            const int st = pclose(p);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        runs.push_back(r);
    }
    return runs;
}

class LumoraKavelLoad : public LumoraKavel {
protected:
    // What is measured is the channel: sets are not synced, so a slow disk
    // does not hold the clients' sends back towards their bound.
    void before_start() override { write_settings(""); }
    void write_settings(const std::string& more) {
        std::ofstream(dir_ + "/registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"
                                                 "\"SyncWrites\"=dword:00000000\n" << more;
    }
    // Installs the load target; its component id.
    std::string install_target() {
        DmiRun r = dmi("install " + kLoadMifPath);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string mark = "installed as component ";
        const std::size_t at = r.out.find(mark);
        if (at == std::string::npos) {
            ADD_FAILURE() << r.out;
            return "0";
        }
        return std::to_string(std::stoul(r.out.substr(at + mark.size())));
    }
};

}  // namespace

// 24 client processes with 8 commands in flight each, then one with 32: many
// times what the service's queue and each client's queue hold.
TEST_F(LumoraKavelLoad, ManyClientsWithCommandsInFlightEachGetEveryAnswer) {
    ASSERT_NE(register_mgmt(), 0u);
    const std::string comp = install_target();
    const std::vector<LoadRun> runs = run_clients(24, comp + " 2 1 8 --count 160");
    for (const LoadRun& r : runs) {
        EXPECT_EQ(r.status, 0) << r.line;
        EXPECT_NE(r.line.find("sent=160 failed=0 answered=160 lost=0 errors=0"), std::string::npos) << r.line;
    }
    // One client with 32 in flight whose thread pauses in its first confirm (well
    // below the service's bound): the completions meanwhile wait in the service.
    const std::vector<LoadRun> deep = run_clients(1, comp + " 2 1 32 --count 640 --stall-ms 300");
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(deep[0].status, 0) << deep[0].line;
    EXPECT_NE(deep[0].line.find("sent=640 failed=0 answered=640 lost=0"), std::string::npos) << deep[0].line;
}

// Every compiler message of an install reaches the client, and so does the
// install's answer, also while other clients keep the service busy.
TEST_F(LumoraKavelLoad, AnInstallWithThousandsOfMessagesArrivesWhole) {
    ASSERT_NE(register_mgmt(), 0u);
    const std::string comp = install_target();
    std::ofstream(dir_ + "/noisy.mif") << noisy_mif(1600);
    std::thread load([&] { run_clients(8, comp + " 2 1 4 --count 200"); });
    DmiRun r = dmi("install " + dir_ + "/noisy.mif");
    load.join();
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 400);
    EXPECT_EQ(count_of(r.err, "Illegal character in comment."), 1600u);
    EXPECT_NE(r.out.find("installed as component"), std::string::npos) << r.out;
}

namespace {

// A client that leaves its queue full is let go after half a second here.
class LumoraKavelStall : public LumoraKavelLoad {
protected:
    void before_start() override { write_settings("\"ClientQueueWait\"=dword:000001f4\n"); }
};

}  // namespace

// A client whose thread stops reading fills its queue; past the service's
// bound it is disconnected with an event-log line, hears so once it reads
// again (every command it sent is confirmed), and the service goes on.
TEST_F(LumoraKavelStall, AClientThatStopsReadingIsDisconnectedAndTold) {
    ASSERT_NE(register_mgmt(), 0u);
    const std::string comp = install_target();
    const std::vector<LoadRun> runs = run_clients(1, comp + " 2 1 40 --count 40 --stall-ms 3000");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, 1) << runs[0].line;
    EXPECT_NE(runs[0].line.find("sent=40 failed=0"), std::string::npos) << runs[0].line;
    EXPECT_NE(runs[0].line.find("lost=0"), std::string::npos) << runs[0].line;
    EXPECT_EQ(runs[0].line.find("no_service=0 "), std::string::npos) << runs[0].line;
    const std::string events = [&] {
        std::ifstream e(dir_ + "/events.log");
        return std::string(std::istreambuf_iterator<char>(e), {});
    }();
    EXPECT_NE(events.find("disconnected: its queue stayed full for 500 ms"), std::string::npos) << events;
    EXPECT_EQ(dmi("components").status, 0);
}
