// A hostile client against the real Kavel: random and truncated command
// blocks of every code, forged messages and sections cut short, from a real
// client process. The service must stay up, answer every well-formed call,
// and hold no more descriptors or mappings once the client has gone.
#include <dirent.h>

#include <random>

#include "examples/component-interface/ci_client.h"
#include "kavel/tests/ci_fixture.h"

using namespace ci_test;

namespace {

int count_entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Mappings of sections (memfd objects). Other mappings come and go with the
// allocator (a sanitizer's grows its regions as it likes), so they say
// nothing about sections left mapped.
int count_section_maps(const std::string& file) {
    std::istringstream in(slurp(file));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("/memfd:") != std::string::npos;
    return n;
}

struct usage {
    int fds = 0, maps = 0;
    bool operator==(const usage&) const = default;
};

usage usage_of(pid_t pid) {
    std::string p = "/proc/" + std::to_string(pid);
    return {count_entries(p + "/fd"), count_section_maps(p + "/maps")};
}

const std::uint32_t k_codes[] = {0x100, 0x101, 0x102, 0x200, 0x201, 0x202, 0x203, 0x204, 0x205, 0x206,
                                 0x207, 0x208, 0x209, 0x20A, 0x20B, 0x20C, 0x2FF, 0x300, 0x301, 0x302,
                                 0x303, 0x304, 0x305, 0x306, 0x400, 0x401, 0x402, 0x403, 0x0, 0x999};

// One client process sending `rounds` hostile calls. Writes "sent N
// answered M" for the well-formed ones and ends.
child start_hostile(unsigned seed, int rounds) {
    return run_child([=](int out) {
        client c;
        if (!c.open() || !c.connect()) return 10;
        std::uint32_t handle = c.register_mgmt(0x1D);
        if (handle == 0) return 11;
        std::mt19937 rng(seed);
        auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        // Field values that reach real paths more often than uniform noise.
        auto field = [&]() -> std::uint32_t {
            switch (pick(6)) {
            case 0: return 0;
            case 1: return 1;
            case 2: return 2 + pick(8);
            case 3: return 60 + pick(200);
            case 4: return 0xFFFFFFF0u + pick(16);
            default: return static_cast<std::uint32_t>(rng());
            }
        };
        int sent = 0, answered = 0;
        for (int i = 0; i < rounds; ++i) {
            std::uint32_t code = k_codes[pick(std::size(k_codes))];
            std::uint32_t extra = pick(5) == 0 ? pick(400) : pick(64);
            auto b = block(code, pick(4) ? handle : field(), extra, 0);
            for (std::uint32_t off = 64; off + 4 <= b.size(); off += 4) put32(b, off, field());
            put32(b, CB_CONFIRM_LENGTH, pick(3) ? 512 + pick(2048) : field());
            put32(b, CB_REQUEST_COUNT, pick(4));
            if (pick(8) == 0) put32(b, CB_LENGTH, field());
            if (pick(16) == 0) put32(b, CB_LEVEL_CHECK, field());
            // No interface registration may succeed here: its requests would
            // wait for this process, which does not answer them.
            if (code == CMD_REGISTER_CI) put32(b, 64, 999);
            // Texts to install: sometimes a plausible start, mostly noise.
            if (code == CMD_INSTALL_COMPONENT && b.size() >= 80) {
                put32(b, 68, 1);
                put32(b, 72, 2 + pick(4));
                put32(b, 76, add_counted(b, pick(2) ? "Start Component\n Name = \"x\"\n" : "\x01\x02garbage"));
            }
            std::uint32_t confirm = pick(4) ? 512 + pick(1024) : pick(600);
            std::uint32_t message = pick(10) == 0 ? SLM_COMMAND_ALT : SLM_COMMAND;
            std::size_t real = CALL_HEADER_SIZE + b.size() + confirm;
            std::int64_t size_field = -1;
            std::size_t section = 0;
            bool well_formed = true;
            switch (pick(10)) {
            case 0: section = CALL_HEADER_SIZE + pick(static_cast<std::uint32_t>(b.size())); break;  // truncated
            case 1: size_field = field(); break;                                                    // lying size
            case 2: section = 1 + pick(CALL_HEADER_SIZE); well_formed = false; break;               // no header
            default: break;
            }
            if (section && section < real && section >= CALL_HEADER_SIZE) real = section;
            auto s = c.send(b, confirm, message, size_field, section ? section : real, well_formed ? 10000 : 100);
            if (!s.view.valid()) continue;
            if (well_formed) {
                ++sent;
                answered += s.r.event;
            }
            // Forged messages now and then: answers nobody asked for, returns
            // of sections never given out, events from a non-interface.
            switch (pick(12)) {
            case 0: mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_CI_REQUEST, 0, field()); break;
            case 1: mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_RETURN, 0, field()); break;
            case 2: mq_post_window(SL_WINDOW_CLASS, SL_WINDOW_TITLE, SLM_RELEASE, 0, field()); break;
            case 3: c.send(b, 0, SLM_EVENT, -1, 0, 10000); break;
            default: break;
            }
            if (i % 64 == 0) c.drain(0);  // keep our own queue from filling
        }
        say(out, "sent " + std::to_string(sent) + " answered " + std::to_string(answered));
        return 0;
    });
}

class HostileTest : public KavelFixture {};

TEST_F(HostileTest, RandomAndTruncatedBlocksNeitherCrashNorLeak) {
    add_mif("examples/component-interface/sensor.mif");
    start_kavel();
    // A first well-behaved client lets the service make whatever it makes
    // once (threads' buffers, pages of the database) before it is measured.
    auto settle = [&] {
        child warm = run_child([](int) {
            client c;
            if (!c.open() || !c.connect() || c.register_mgmt(0x1D) == 0) return 10;
            reply r = c.call(block(CMD_LIST_FIRST_COMPONENT, 0, 16, 2048), 2048);
            return r.event ? 0 : 11;
        });
        return warm.wait();
    };
    ASSERT_EQ(settle(), 0);
    usage before;
    ASSERT_TRUE(eventually([&] {
        usage a = usage_of(kavel_);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        before = usage_of(kavel_);
        return a == before;
    }));

    for (unsigned seed : {1u, 2u}) {
        child h = start_hostile(seed, 1500);
        std::string result = h.line(600);
        EXPECT_EQ(h.wait(600), 0) << "seed " << seed;
        int sent = 0, answered = 0;
        ASSERT_EQ(std::sscanf(result.c_str(), "sent %d answered %d", &sent, &answered), 2) << result;
        EXPECT_GT(sent, 1000);
        EXPECT_EQ(answered, sent) << "seed " << seed;
        ASSERT_EQ(kill(kavel_, 0), 0) << "the service ended";
    }

    // Once the hostile clients are gone, so is everything they made the
    // service hold (sections, registrations, watches).
    usage after;
    bool back = eventually([&] {
        after = usage_of(kavel_);
        return after == before;
    }, 60);
    EXPECT_TRUE(back) << "fds " << before.fds << " -> " << after.fds << ", maps " << before.maps << " -> "
                      << after.maps;
    EXPECT_EQ(settle(), 0);
    EXPECT_EQ(stop_kavel(), 0);
    std::string err = slurp(root_ / "kavel.err");
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
}

TEST_F(HostileTest, AReceiverThatNeverReturnsIndicationsCannotExhaustTheService) {
    add_mif("examples/component-interface/sensor.mif");
    start_kavel();
    // Reads every indication and closes it, but never hands one back.
    child sink = run_child([](int out) {
        client c;
        c.return_events = false;
        c.keep_events = false;
        if (!c.open() || !c.connect() || c.register_mgmt(0x1D) == 0) return 10;
        say(out, "ready");
        for (;;) {
            c.drain(200);
            say(out, std::to_string(c.event_count));
        }
    });
    ASSERT_EQ(sink.line(), "ready");
    usage before = usage_of(kavel_);

    constexpr int k_events = 400;
    child ci = run_child([](int) {
        ci_client c;
        std::uint32_t handle = 0;
        if (!c.open() || !c.connect() || c.register_ci(1, {{2, 0}}, handle) != SL_OK) return 10;
        for (int i = 0; i < k_events; ++i)
            if (c.send_event(0x1001, 1, {}) != 0) return 11;
        return 0;
    });
    EXPECT_EQ(ci.wait(), 0);
    // The sink took what it was sent: no more than the service lets one
    // receiver hold.
    std::string last;
    ASSERT_TRUE(eventually([&] {
        std::string l = sink.line(5);
        bool same = l == last;
        last = l;
        return same && !l.empty();
    }, 60));
    int received = std::atoi(last.c_str());
    EXPECT_GE(received, 200);
    EXPECT_LE(received, 256);
    EXPECT_LE(usage_of(kavel_).fds, before.fds + 256);

    kill(sink.pid, SIGKILL);
    sink.wait();
    usage after;
    // (The baseline included what the sink's own calls left for reuse.)
    EXPECT_TRUE(eventually([&] {
        after = usage_of(kavel_);
        return after.fds <= before.fds && after.maps <= before.maps;
    }, 60))
        << "fds " << before.fds << " -> " << after.fds << ", section maps " << before.maps << " -> " << after.maps;
}

}  // namespace
