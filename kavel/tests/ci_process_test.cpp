// Component interfaces against the real Kavel: registration checks, requests
// answered, cancelled and left behind by a killed process, and events.

#include "examples/component-interface/ci_client.h"
#include "kavel/tests/ci_fixture.h"

using namespace ci_test;

namespace {

constexpr std::uint32_t SENSOR = 1;  // the only MIF in MIFS installs as component 1
constexpr std::uint32_t READINGS = 2, TEMPERATURE = 1, LOCATION = 2;

std::vector<std::uint8_t> get_block(std::uint32_t handle, std::uint32_t cmd_handle,
                                    std::vector<std::pair<std::uint32_t, std::uint32_t>> items) {
    auto b = block(CMD_GET_ATTRIBUTE, handle, 4 + 16 * static_cast<std::uint32_t>(items.size()), 1024);
    put32(b, CB_CMD_HANDLE, cmd_handle);
    put32(b, 64, SENSOR);
    put32(b, CB_REQUEST_COUNT, static_cast<std::uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        put32(b, 68 + 16 * i, items[i].first);
        put32(b, 80 + 16 * i, items[i].second);
    }
    return b;
}

// The value of answer record `i` of a get: its raw bytes.
std::vector<std::uint8_t> value_of(const reply& r, std::uint32_t i, std::size_t size) {
    std::uint32_t off = get32(r.confirm, 16 * i + 12);
    if (off >= r.confirm.size() || size > r.confirm.size() - off) return {};
    return {r.confirm.begin() + off, r.confirm.begin() + off + size};
}

enum class mode { answer, hang, unregister };

// A component interface in a child process: registers for the Readings
// group, says "ready", then serves requests. In hang mode it takes the first
// request, says "taken" and waits for a cancel ("cancel") without answering;
// in unregister mode it unregisters once it has taken the request.
child start_interface(mode m, bool send_event = false) {
    return run_child([=](int out) {
        ci_client ci;
        if (!ci.open() || !ci.connect()) return 10;
        std::uint32_t handle = 0;
        if (ci.register_ci(SENSOR, {{READINGS, 0}}, handle) != SL_OK) return 11;
        if (send_event) {
            std::uint8_t data[4] = {1, 2, 3, 4};
            if (ci.send_event(0x1001, SENSOR, data) != 0) return 12;
        }
        say(out, "ready " + std::to_string(handle));
        std::string location = "rack 4";
        for (;;) {
            ci_request r;
            ci_event_kind k = ci.next(r, 60000);
            if (k == ci_event_kind::cancel) {
                say(out, "cancel");
                continue;
            }
            if (k != ci_event_kind::request) return 0;
            ci.accept(r);
            if (m == mode::hang) {
                say(out, "taken");
                continue;
            }
            if (m == mode::unregister) {
                say(out, "unregistered " + std::to_string(ci.unregister_ci(handle)));
                continue;
            }
            std::vector<std::uint8_t> v;
            if (r.command == CMD_SET_ATTRIBUTE) {
                auto nv = r.new_value();
                if (nv.size() >= 4) location.assign(reinterpret_cast<const char*>(nv.data()) + 4, nv.size() - 4);
            } else if (r.attribute == TEMPERATURE) {
                v.resize(4);
                put32(v, 0, 42);
            } else {
                v.resize(4 + location.size());
                put32(v, 0, static_cast<std::uint32_t>(location.size()));
                std::copy(location.begin(), location.end(), v.begin() + 4);
            }
            ci.answer(r, SL_OK, v);
        }
    });
}

class CiTest : public KavelFixture {
protected:
    void SetUp() override {
        KavelFixture::SetUp();
        add_mif("examples/component-interface/sensor.mif");
        start_kavel();
        ASSERT_TRUE(mgmt_.open());
        ASSERT_TRUE(mgmt_.connect());
        handle_ = mgmt_.register_mgmt(0x1D);
        ASSERT_NE(handle_, 0u);
    }
    client mgmt_;
    std::uint32_t handle_ = 0;
};

TEST_F(CiTest, RegistrationIsCheckedAndAHandleIsGoodOnlyForItsProcess) {
    struct row {
        const char* what;
        std::uint32_t access, cancel, count, component, group, attribute;
        std::uint32_t entries_in_block;  // entries actually inside the command
        std::uint32_t status;
    } rows[] = {
        {"no access routine", 0, 0xC1, 1, SENSOR, READINGS, 0, 1, SL_NO_ACCESS_ROUTINE},
        {"no cancel routine", 0xA1, 0, 1, SENSOR, READINGS, 0, 1, SL_NO_CANCEL_ROUTINE},
        {"no entries", 0xA1, 0xC1, 0, SENSOR, READINGS, 0, 0, SL_BAD_BUFFER},
        {"entries beyond the command", 0xA1, 0xC1, 3, SENSOR, READINGS, 0, 1, SL_BAD_BUFFER},
        {"a bad entry before the command ends", 0xA1, 0xC1, 3, SENSOR, 9, 0, 1, SL_ATTRIBUTE_NOT_FOUND},
        {"component without groups", 0xA1, 0xC1, 1, 77, 0, 0, 1, SL_GROUP_NOT_FOUND},
        {"group without attributes", 0xA1, 0xC1, 1, SENSOR, 9, 0, 1, SL_ATTRIBUTE_NOT_FOUND},
        {"missing attribute", 0xA1, 0xC1, 1, SENSOR, READINGS, 9, 1, SL_ATTRIBUTE_NOT_FOUND},
        {"whole component", 0xA1, 0xC1, 1, SENSOR, 0, 0, 1, SL_OK},
        {"one attribute", 0xA1, 0xC1, 1, SENSOR, READINGS, LOCATION, 1, SL_OK},
    };
    // The interface's calls come from a thread of their own (one queue a thread).
    std::thread([&] {
    client ci;
    ASSERT_TRUE(ci.open());
    ASSERT_TRUE(ci.connect());
    std::vector<std::uint32_t> handles;
    for (const row& t : rows) {
        auto b = block(CMD_REGISTER_CI, 0, 16 + 8 * t.entries_in_block, 512);
        put32(b, 64, t.component);
        put32(b, 68, t.access);
        put32(b, 72, t.cancel);
        put32(b, 76, t.count);
        if (t.entries_in_block) {
            put32(b, 80, t.group);
            put32(b, 84, t.attribute);
        }
        reply r = ci.call(b, 512, 0);
        ASSERT_TRUE(r.event) << t.what;
        EXPECT_EQ(r.status(), t.status) << t.what;
        if (t.status != SL_OK) continue;
        // The answer: "DMI 1.1", the version text and the handle; no completion.
        EXPECT_FALSE(r.completed);
        EXPECT_EQ(r.field(CB_CONFIRM_COUNT), 1u);
        std::uint32_t dmi_at = get32(r.confirm, 0);
        ASSERT_LE(dmi_at + 11, r.confirm.size());
        EXPECT_EQ(std::string(r.confirm.begin() + dmi_at + 4, r.confirm.begin() + dmi_at + 11), "DMI 1.1");
        handles.push_back(get32(r.confirm, 8));
        EXPECT_NE(handles.back(), 0u);
    }
    ASSERT_EQ(handles.size(), 2u);

    // Another process cannot unregister them; the owner can, once.
    child other = run_child([h = handles[0]](int) {
        ci_client c;
        if (!c.open() || !c.connect()) return 10;
        return c.unregister_ci(h) == SL_CI_NOT_FOUND ? 0 : 1;
    });
    EXPECT_EQ(other.wait(), 0);
    for (std::uint32_t h : handles) {
        auto b = block(CMD_UNREGISTER_CI, 0, 4, 0);
        put32(b, 64, h);
        EXPECT_EQ(ci.call(b, 0, 0).call_status, SL_OK);
        EXPECT_EQ(ci.call(b, 0, 0).call_status, SL_CI_NOT_FOUND);
    }
    }).join();
}

TEST_F(CiTest, AnInterfaceAnswersGetsAndSetsNextToStoredValues) {
    child ci = start_interface(mode::answer);
    ASSERT_EQ(ci.line().rfind("ready", 0), 0u);

    // The instrumented temperature, then a stored attribute of another group.
    reply r = mgmt_.call(get_block(handle_, 1, {{READINGS, TEMPERATURE}, {1, 1}}), 1024);
    ASSERT_TRUE(r.completed);
    ASSERT_EQ(r.status(), SL_OK);
    ASSERT_EQ(r.field(CB_CONFIRM_COUNT), 2u);
    EXPECT_EQ(get32(value_of(r, 0, 4), 0), 42u);
    auto maker = value_of(r, 1, 4 + 15);
    ASSERT_EQ(maker.size(), 19u);
    EXPECT_EQ(std::string(maker.begin() + 4, maker.end()), "Example Sensors");

    // A set goes to the interface too, and the next get shows it.
    // (With a confirm buffer: the request area the interface reads lies in it.)
    auto set = block(CMD_SET_ATTRIBUTE, handle_, 4 + 20, 512);
    put32(set, 64, SENSOR);
    put32(set, CB_REQUEST_COUNT, 1);
    put32(set, 68, READINGS);
    put32(set, 80, LOCATION);
    put32(set, 84, add_counted(set, "lab"));
    reply s = mgmt_.call(set, 512);
    ASSERT_TRUE(s.completed);
    EXPECT_EQ(s.status(), SL_OK);
    reply g = mgmt_.call(get_block(handle_, 2, {{READINGS, LOCATION}}), 1024);
    ASSERT_EQ(g.status(), SL_OK);
    ASSERT_EQ(g.field(CB_CONFIRM_COUNT), 1u);
    auto loc = value_of(g, 0, 7);
    ASSERT_EQ(loc.size(), 7u);
    EXPECT_EQ(std::string(loc.begin() + 4, loc.end()), "lab");
    kill(ci.pid, SIGTERM);
    ci.wait();
}

TEST_F(CiTest, ACancelledRequestIsWithdrawnAndTheInterfaceHearsOfIt) {
    child ci = start_interface(mode::hang);
    ASSERT_EQ(ci.line().rfind("ready", 0), 0u);
    auto waiting = mgmt_.send(get_block(handle_, 9, {{READINGS, TEMPERATURE}}), 1024);
    ASSERT_TRUE(waiting.r.event);
    ASSERT_EQ(ci.line(), "taken");

    auto cancel = block(CMD_CANCEL, handle_, 0, 0);
    put32(cancel, CB_CMD_HANDLE, 9);
    reply c = mgmt_.call(cancel, 0);
    EXPECT_TRUE(c.completed);
    EXPECT_EQ(c.status(), SL_OK);
    // The cancelled command is finished without a message of its own: the
    // cancel's completion is the answer.
    EXPECT_FALSE(mgmt_.finish(waiting, 1000).completed);
    EXPECT_EQ(ci.line(), "cancel");
    kill(ci.pid, SIGTERM);
    ci.wait();
}

TEST_F(CiTest, AKilledInterfaceEndsItsWaitingRequestsAndGoesAway) {
    child ci = start_interface(mode::hang);
    ASSERT_EQ(ci.line().rfind("ready", 0), 0u);
    auto first = mgmt_.send(get_block(handle_, 1, {{READINGS, TEMPERATURE}}), 1024);
    ASSERT_EQ(ci.line(), "taken");
    // The second request waits behind the first one in the interface's queue.
    auto second = mgmt_.send(get_block(handle_, 2, {{READINGS, LOCATION}}), 1024);
    kill(ci.pid, SIGKILL);
    ci.wait();
    EXPECT_EQ(mgmt_.finish(first).status(), SL_CI_CANCELLED);
    EXPECT_EQ(mgmt_.finish(second).status(), SL_CI_CANCELLED);
    // Without the interface the stored value is served again.
    reply r = mgmt_.call(get_block(handle_, 3, {{READINGS, TEMPERATURE}}), 1024);
    EXPECT_EQ(r.status(), SL_OK);
    EXPECT_EQ(get32(value_of(r, 0, 4), 0), 0u);
}

TEST_F(CiTest, AnInterfaceThatUnregistersEndsItsRequestAndIsToldToDropIt) {
    child ci = start_interface(mode::unregister);
    ASSERT_EQ(ci.line().rfind("ready", 0), 0u);
    reply r = mgmt_.call(get_block(handle_, 4, {{READINGS, TEMPERATURE}}), 1024);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.status(), SL_CI_CANCELLED);
    EXPECT_EQ(ci.line(), "unregistered 0");
    EXPECT_EQ(ci.line(), "cancel");
    kill(ci.pid, SIGTERM);
    ci.wait();
}

TEST_F(CiTest, EventsComeOnlyFromInterfacesAndReachRegisteredApplications) {
    // A process without a registration cannot send events.
    // (Another process: a second connect from this one would become the
    // record that receives this process's indications.)
    child stranger = run_child([](int) {
        client c;
        if (!c.open() || !c.connect()) return 10;
        std::vector<std::uint8_t> ev(52, 0);
        put32(ev, 0, SL_LEVEL_CHECK_B);
        put32(ev, 4, 0x1001);
        put32(ev, 8, 52);
        auto refused = c.send(ev, 0, SLM_EVENT);
        return refused.r.event && refused.r.call_status == SL_CI_NOT_FOUND ? 0 : 1;
    });
    EXPECT_EQ(stranger.wait(), 0);

    child ci = start_interface(mode::answer, true);
    ASSERT_EQ(ci.line().rfind("ready", 0), 0u);
    ASSERT_TRUE(mgmt_.wait_events(1, 30000));
    const auto& e = mgmt_.events[0];
    ASSERT_EQ(e.size(), 56u);
    EXPECT_EQ(get32(e, 4), 0x1001u);
    EXPECT_EQ(get32(e, 12), SENSOR);
    EXPECT_NE(e[16], 0);  // time stamp filled in
    EXPECT_EQ(get32(e, 44), 0u);
    EXPECT_EQ(get32(e, 52), 0x04030201u);
    mgmt_.drain(500);
    EXPECT_EQ(mgmt_.events.size(), 1u);
    kill(ci.pid, SIGTERM);
    ci.wait();
}

TEST_F(CiTest, TheExampleSensorServesItsAttributesAndSendsAnEvent) {
    pid_t sensor = spawn({CI_SENSOR_PROGRAM, std::to_string(SENSOR), "--requests", "3"}, "sensor");
    ASSERT_TRUE(eventually([&] { return slurp(root_ / "sensor.out").find("registered") != std::string::npos; }, 60))
        << slurp(root_ / "sensor.err");
    // Each read warms it by 5 degrees from 21; passing 30 sends one event.
    for (std::uint32_t want : {26u, 31u}) {
        reply r = mgmt_.call(get_block(handle_, want, {{READINGS, TEMPERATURE}}), 1024);
        ASSERT_EQ(r.status(), SL_OK);
        EXPECT_EQ(get32(value_of(r, 0, 4), 0), want);
    }
    reply loc = mgmt_.call(get_block(handle_, 3, {{READINGS, LOCATION}}), 1024);
    ASSERT_EQ(loc.status(), SL_OK);
    auto v = value_of(loc, 0, 4 + 6);
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(std::string(v.begin() + 4, v.end()), "rack 4");
    ASSERT_TRUE(mgmt_.wait_events(1, 30000));
    EXPECT_EQ(get32(mgmt_.events[0], 4), 0x1001u);
    EXPECT_EQ(get32(mgmt_.events[0], 52), 31u);  // the temperature that passed 30
    // After its three requests it unregisters and ends.
    EXPECT_EQ(wait_exit(sensor), 0);
}

}  // namespace
