// Installs and deletes through the real Kavel: files and texts, their
// announcements to every watcher, compiler texts, BACKUP copies, and paths the
// client could not open itself.
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "kavel/tests/ci_fixture.h"
#include "mifdb/db_check.h"
#include "mifdb/mifdb.h"
#include "platform/service.h"

using namespace ci_test;

namespace {

// A watcher in its own process: registers with an indication routine, says
// "ready", collects `n` indications (and whatever else comes within a second
// after them), then writes one line per event: "type component length
// has:<name>" and ends.
child start_watcher(std::size_t n, const std::string& name) {
    return run_child([=](int out) {
        client c;
        if (!c.open() || !c.connect() || c.register_mgmt(0x1D) == 0) return 10;
        say(out, "ready");
        c.wait_events(n, 90000);
        c.drain(1000);
        for (const auto& e : c.events) {
            std::string text(e.begin(), e.end());
            say(out, std::to_string(get32(e, 4)) + " " + std::to_string(get32(e, 12)) + " " +
                         std::to_string(get32(e, 8) == e.size() && get32(e, 48) == 80) + " " +
                         std::to_string(text.find(name) != std::string::npos));
        }
        say(out, "end");
        return 0;
    });
}

std::vector<std::string> lines_until_end(child& c) {
    std::vector<std::string> out;
    for (std::string l = c.line(120); !l.empty() && l != "end"; l = c.line(120)) out.push_back(l);
    return out;
}

// CMD_INSTALL_COMPONENT with (type, text) items.
std::vector<std::uint8_t> install_block(std::uint32_t handle,
                                        const std::vector<std::pair<std::uint32_t, std::string>>& items) {
    auto b = block(CMD_INSTALL_COMPONENT, handle, 8 + 8 * static_cast<std::uint32_t>(items.size()), 0);
    put32(b, 68, static_cast<std::uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        put32(b, 72 + 8 * i, items[i].first);
        std::uint32_t at = add_counted(b, items[i].second);
        put32(b, 76 + 8 * i, at);
    }
    return b;
}

std::vector<std::uint8_t> delete_block(std::uint32_t handle, std::uint32_t component) {
    auto b = block(CMD_DELETE_COMPONENT, handle, 4, 0);
    put32(b, 64, component);
    return b;
}

class InstallTest : public KavelFixture {
protected:
    void SetUp() override {
        KavelFixture::SetUp();
        // nobody, the other user of the path test, may change: its group is the admin group.
        set_admin_group("nogroup");
        start_kavel();
    }
    std::vector<std::string> names(const fs::path& d) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(InstallTest, FileAndTextAreAnnouncedToEachWatcherAndDeleteToo) {
    child w1 = start_watcher(3, "Example Sensor");
    child w2 = start_watcher(3, "Example Sensor");
    ASSERT_EQ(w1.line(), "ready");
    ASSERT_EQ(w2.line(), "ready");

    client c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.connect());
    std::uint32_t h = c.register_mgmt();
    ASSERT_NE(h, 0u);
    std::string sensor = slurp(source("examples/component-interface/sensor.mif"));
    reply r = c.call(install_block(h, {{2, source("examples/mifs/printer.mif").string()}, {3, sensor}}), 0, 120000);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status(), SL_OK);
    EXPECT_EQ(r.field(CB_CONFIRM_COUNT), 2u);
    const std::uint32_t sensor_id = r.field(64);
    EXPECT_EQ(sensor_id, 2u);

    // The text is kept in BACKUP under its component's name; no temporary
    // file stays behind.
    EXPECT_EQ(slurp(dmi_ / "BACKUP" / "component-2.mif"), sensor);
    EXPECT_TRUE(names(dmi_ / ".kavel-tmp").empty());

    reply d = c.call(delete_block(h, sensor_id), 0);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.status(), SL_OK);
    reply missing = c.call(delete_block(h, sensor_id), 0);
    ASSERT_TRUE(missing.completed);
    EXPECT_EQ(missing.status(), SL_COMPONENT_NOT_FOUND);

    // Each watcher: its own copy of each of the three events, and nothing for
    // the failed delete.
    const std::vector<std::string> expected{"2 1 1 0", "2 2 1 1", "3 2 1 1"};
    EXPECT_EQ(lines_until_end(w1), expected);
    EXPECT_EQ(lines_until_end(w2), expected);
    EXPECT_EQ(w1.wait(), 0);
    EXPECT_EQ(w2.wait(), 0);
}

// A component whose one attribute has a value of `size` bytes.
std::string blob_mif(const std::string& name, std::uint32_t size) {
    return "Start Component\n  Name = \"" + name + "\"\n  Start Group\n    Name = \"G\"\n    Class = \"Z|G|1\"\n"
           "    Id = 1\n    Start Attribute\n      Name = \"D\"\n      Id = 1\n      Type = DisplayString(" +
           std::to_string(size) + ")\n      Value = \"x\"\n    End Attribute\n  End Group\nEnd Component\n";
}

// Installs MIF text; the new component's id, 0 when the install failed.
std::uint32_t install_text(client& c, std::uint32_t h, const std::string& text) {
    reply r = c.call(install_block(h, {{3, text}}), 0, 120000);
    EXPECT_TRUE(r.completed);
    return r.status() == SL_OK ? r.field(64) : 0u;
}

// A huge value filled the file; deleting its component gives the space back, so
// installs work again.
TEST_F(InstallTest, DeletingTheLastComponentGivesItsSpaceBack) {
    client c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.connect());
    const std::uint32_t h = c.register_mgmt();
    ASSERT_NE(h, 0u);
    auto mif = blob_mif;
    auto install = [&](const std::string& text) { return install_text(c, h, text); };
    const std::uint32_t small = install(mif("Small", 64));
    ASSERT_NE(small, 0u);
    const std::uint32_t huge = install(mif("Huge", 30u << 20));
    ASSERT_NE(huge, 0u);
    EXPECT_EQ(install(mif("Another", 4u << 20)), 0u) << "the file is full";
    EXPECT_EQ(c.call(delete_block(h, huge), 0).status(), SL_OK);
    EXPECT_NE(install(mif("Another", 4u << 20)), 0u) << "the space came back";
    // The first component, deleted under a later one (no space at the end to give
    // back): installs go on, and the later component stays whole.
    EXPECT_EQ(c.call(delete_block(h, small), 0).status(), SL_OK);
    EXPECT_NE(install(mif("Small again", 64)), 0u);
    ASSERT_EQ(c.call(delete_block(h, huge + 1), 0).status(), SL_OK) << "Another is still there";
}

// The huge value's component deleted while a later one lives: the space in the
// middle comes back when the next install finds the file full (the service
// compacts it, says so in the event log, and the install succeeds).
TEST_F(InstallTest, SpaceInTheMiddleComesBackWhenTheFileIsFull) {
    client c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.connect());
    const std::uint32_t h = c.register_mgmt();
    ASSERT_NE(h, 0u);
    const std::uint32_t first = install_text(c, h, blob_mif("First", 64));
    const std::uint32_t huge = install_text(c, h, blob_mif("Huge", 30u << 20));
    const std::uint32_t later = install_text(c, h, blob_mif("Later", 64));
    ASSERT_NE(first * huge * later, 0u);
    EXPECT_EQ(install_text(c, h, blob_mif("Another", 30u << 20)), 0u) << "the file is full of live records";
    EXPECT_EQ(c.call(delete_block(h, huge), 0).status(), SL_OK);
    const std::uint32_t another = install_text(c, h, blob_mif("Another", 30u << 20));
    EXPECT_NE(another, 0u) << "the space in the middle came back";
    EXPECT_NE(slurp(root_ / "events.log").find("was full; compacted from "), std::string::npos) << slurp(root_ / "events.log");
    // Everything else is still served after the file was replaced under the service.
    for (std::uint32_t id : {later, another}) EXPECT_EQ(c.call(delete_block(h, id), 0).status(), SL_OK) << id;
    EXPECT_NE(install_text(c, h, blob_mif("Small", 64)), 0u);
}

TEST_F(InstallTest, CompilerTextsReachTheClientAndAFailingItemEndsTheInstall) {
    client c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.connect());
    std::uint32_t h = c.register_mgmt();
    ASSERT_NE(h, 0u);
    std::string sensor = slurp(source("examples/component-interface/sensor.mif"));
    struct row {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::string>> items;
        std::uint32_t status, count;
        bool texts;
    } rows[] = {
        {"broken text", {{5, "Start Component\n  Name = \n"}}, 527, 0, true},
        {"missing file", {{4, (root_ / "nothing.mif").string()}}, 527, 0, false},
        {"a directory", {{2, root_.string()}}, 527, 0, false},
        {"unknown item type", {{9, sensor}}, SL_BAD_INSTALL_TYPE, 0, false},
        {"stops at the failing item", {{3, sensor}, {9, sensor}, {3, sensor}}, SL_BAD_INSTALL_TYPE, 1, false},
    };
    for (const row& t : rows) {
        c.texts.clear();
        reply r = c.call(install_block(h, t.items), 0, 120000);
        ASSERT_TRUE(r.completed) << t.what;
        EXPECT_EQ(r.status(), t.status) << t.what;
        EXPECT_EQ(r.field(CB_CONFIRM_COUNT), t.count) << t.what;
        EXPECT_EQ(!c.texts.empty(), t.texts) << t.what;
        if (t.texts) {
            EXPECT_NE(c.texts[0].find("DMI0"), std::string::npos) << c.texts[0];
        }
    }
    // A FIFO is refused without the service waiting on it.
    ASSERT_EQ(mkfifo((root_ / "fifo.mif").c_str(), 0644), 0);
    reply f = c.call(install_block(h, {{2, (root_ / "fifo.mif").string()}}), 0, 60000);
    ASSERT_TRUE(f.completed);
    EXPECT_EQ(f.status(), 527u);
    EXPECT_TRUE(names(dmi_ / ".kavel-tmp").empty());
}

TEST_F(InstallTest, APathIsOpenedOnlyWhenTheClientCouldOpenItItself) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    fs::path open_file = root_ / "open.mif", closed_file = root_ / "closed.mif";
    fs::copy_file(source("examples/component-interface/sensor.mif"), open_file);
    fs::copy_file(source("examples/component-interface/sensor.mif"), closed_file);
    chmod(root_.c_str(), 0755);
    chmod(open_file.c_str(), 0644);
    chmod(closed_file.c_str(), 0600);

    child nobody = run_child([&](int out) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
        client c;
        if (!c.open() || !c.connect()) return 11;
        std::uint32_t h = c.register_mgmt();
        if (h == 0) return 12;
        for (const fs::path& p : {closed_file, open_file}) {
            reply r = c.call(install_block(h, {{2, p.string()}}), 0, 120000);
            say(out, std::to_string(r.status()));
        }
        return 0;
    });
    EXPECT_EQ(nobody.line(120), "527");
    EXPECT_EQ(nobody.line(120), "0");
    EXPECT_EQ(nobody.wait(), 0);
}

TEST_F(InstallTest, DmiInstallsDeletesAndWatches) {
    // dmi does not wait for a service that is still starting: wait here.
    child up = run_child([](int) {
        client c;
        return c.open() && c.connect() ? 0 : 1;
    });
    ASSERT_EQ(up.wait(), 0);
    pid_t watch = spawn({DMI_PROGRAM, "watch", "--json"}, "watch");
    ASSERT_TRUE(eventually([&] { return slurp(root_ / "watch.err").find("watching") != std::string::npos; }, 60))
        << slurp(root_ / "watch.err");

    std::string out, err;
    EXPECT_EQ(run_program({DMI_PROGRAM, "install", "--json", source("examples/component-interface/sensor.mif")}, &out), 0);
    EXPECT_NE(out.find("\"component\":1"), std::string::npos) << out;
    EXPECT_EQ(run_program({DMI_PROGRAM, "delete", "Example Sensor"}, &out), 0);
    EXPECT_EQ(run_program({DMI_PROGRAM, "delete", "1"}, &out, &err), 1);
    EXPECT_NE(err.find("status 258"), std::string::npos) << err;
    EXPECT_EQ(run_program({DMI_PROGRAM, "install", (root_ / "none.mif").string()}, &out, &err), 2);

    ASSERT_TRUE(eventually([&] {
        std::string w = slurp(root_ / "watch.out");
        return std::count(w.begin(), w.end(), '\n') >= 2;
    }, 60));
    kill(watch, SIGINT);
    EXPECT_EQ(wait_exit(watch), 0);
    std::string w = slurp(root_ / "watch.out");
    EXPECT_NE(w.find("{\"type\":2,\"kind\":\"component added\",\"component\":1"), std::string::npos) << w;
    EXPECT_NE(w.find("{\"type\":3,\"kind\":\"component deleted\",\"component\":1"), std::string::npos) << w;
    EXPECT_NE(w.find("\"name\":\"Example Sensor\""), std::string::npos) << w;
}

// Component 1 from win32sl.mif is the service layer's own: nothing would install it
// again, so a delete is refused (the command, and dmi by id and by name) and it is
// still there after a restart. Component 1 of another name goes (above).
TEST_F(InstallTest, TheServiceLayersOwnComponentIsNotDeleted) {
    auto wait_up = [] {
        child up = run_child([](int) {
            client c;
            return c.open() && c.connect() ? 0 : 1;
        });
        return up.wait() == 0;
    };
    ASSERT_TRUE(wait_up());
    ASSERT_EQ(stop_kavel(), 0);
    add_mif("examples/mifs/win32sl.mif");
    start_kavel();
    ASSERT_TRUE(wait_up());

    client c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.connect());
    const std::uint32_t h = c.register_mgmt();
    ASSERT_NE(h, 0u);
    reply d = c.call(delete_block(h, 1), 0);
    ASSERT_TRUE(d.completed);
    EXPECT_EQ(d.status(), SL_NOT_PERMITTED);

    std::string out, err;
    for (const std::string comp : {"1", "DMI Service Layer"}) {
        EXPECT_EQ(run_program({DMI_PROGRAM, "delete", comp}, &out, &err), 1) << comp;
        EXPECT_EQ(err, "dmi delete: component 1 is the service layer's own and cannot be deleted\n") << comp;
    }
    ASSERT_EQ(stop_kavel(), 0);
    start_kavel();
    ASSERT_TRUE(wait_up());
    EXPECT_EQ(run_program({DMI_PROGRAM, "components"}, &out, &err), 0) << err;
    EXPECT_NE(out.find("DMI Service Layer"), std::string::npos) << out;
}

TEST_F(InstallTest, ANameThatSeveralComponentsCarryIsRefusedWithTheirIds) {
    child up = run_child([](int) {
        client c;
        return c.open() && c.connect() ? 0 : 1;
    });
    ASSERT_EQ(up.wait(), 0);
    const std::string mif = source("examples/component-interface/sensor.mif");
    std::string out, err;
    ASSERT_EQ(run_program({DMI_PROGRAM, "install", mif}, &out, &err), 0) << err;
    EXPECT_EQ(err.find("warning"), std::string::npos) << "the first of its name: " << err;
    ASSERT_EQ(run_program({DMI_PROGRAM, "install", mif}, &out, &err), 0) << err;
    EXPECT_NE(err.find("dmi install: warning: component 2 has the same name as component 1 (\"Example Sensor\")"),
              std::string::npos)
        << err;
    ASSERT_EQ(run_program({DMI_PROGRAM, "install", "--json", mif}, &out, &err), 0) << err;
    EXPECT_NE(out.find("\"component\":3,\"same_name\":[1,2]"), std::string::npos) << out;

    // Every command that takes a name refuses it, and nothing is deleted.
    for (std::vector<std::string> cmd : {std::vector<std::string>{"delete", "Example Sensor"},
                                         {"groups", "Example Sensor"},
                                         {"get", "Example Sensor", "1", "1"}}) {
        cmd.insert(cmd.begin(), DMI_PROGRAM);
        EXPECT_EQ(run_program(cmd, &out, &err), 1) << cmd[1];
        EXPECT_NE(err.find(": 'Example Sensor' names 3 components (ids 1, 2, 3); give the id of the one you mean"),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(run_program({DMI_PROGRAM, "delete", "2"}, &out, &err), 0) << err;
    EXPECT_EQ(run_program({DMI_PROGRAM, "components"}, &out, &err), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "a header and components 1 and 3: " << out;

    // A directory is no MIF file.
    EXPECT_EQ(run_program({DMI_PROGRAM, "install", root_.string()}, &out, &err), 2);
    EXPECT_EQ(err, "dmi install: cannot read " + root_.string() + ": is a directory\n");
}

}  // namespace

namespace {

// A table of `rows` rows (one integer key, a label): a few MB of MIF text.
std::string table_mif(const std::string& name, int rows) {
    std::string m = "Start Component\n  Name = \"" + name + "\"\n"
                    "  Start Group\n    Name = \"Entry\"\n    Class = \"ZEL|Entry|1\"\n    Key = 1\n"
                    "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 0\n"
                    "    End Attribute\n"
                    "    Start Attribute\n      Name = \"Label\"\n      Id = 2\n      Type = String(32)\n"
                    "      Value = \"\"\n    End Attribute\n  End Group\n"
                    "  Start Table\n    Name = \"Entries\"\n    Class = \"ZEL|Entry|1\"\n    Id = 2\n";
    for (int r = 1; r <= rows; ++r) m += "    { " + std::to_string(r) + ", \"row " + std::to_string(r) + "\" }\n";
    return m + "  End Table\nEnd Component\n";
}

std::vector<std::uint8_t> get_block(std::uint32_t handle, std::uint32_t component, std::uint32_t group,
                                    std::uint32_t attribute) {
    auto b = block(CMD_GET_ATTRIBUTE, handle, 4 + 16, 1024);
    put32(b, RQ_VALUE_COMPONENT, component);
    put32(b, CB_REQUEST_COUNT, 1);
    put32(b, RQ_ENTRIES + VE_GROUP, group);
    put32(b, RQ_ENTRIES + VE_ATTRIBUTE, attribute);
    return b;
}

}  // namespace

// While a large install compiles and commits, another client's gets are answered,
// the status file says an install runs, and afterwards the component is whole.
TEST_F(InstallTest, ALargeInstallLeavesOtherClientsAnswered) {
    constexpr int kRows = 100000;  // about 2.8 MB of MIF text
    // The installing client is a process of its own (the service tells clients
    // apart by process). It installs a small component, says its id, installs the
    // large one and says how that went.
    const std::string big = table_mif("Big", kRows);
    child installer = run_child([&](int out) {
        client i;
        if (!i.open() || !i.connect()) return 10;
        const std::uint32_t ih = i.register_mgmt();
        if (ih == 0) return 11;
        reply small = i.call(install_block(ih, {{3, table_mif("Small", 3)}}), 0, 120000);
        reply other = i.call(install_block(ih, {{3, table_mif("Other", 3)}}), 0, 120000);
        if (small.status() != SL_OK || other.status() != SL_OK) return 12;
        say(out, std::to_string(small.field(64)) + " " + std::to_string(other.field(64)) + " " +
                     std::to_string(getpid()));
        const auto t0 = clock_type::now();
        reply r = i.call(install_block(ih, {{3, big}}), 0, 280000);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        say(out, std::to_string(r.completed ? r.status() : 99999u) + " " + std::to_string(r.field(64)) + " " +
                     std::to_string(ms));
        return 0;
    });
    std::uint32_t small_id = 0, other_id = 0, installer_pid = 0;
    ASSERT_EQ(std::sscanf(installer.line(120).c_str(), "%u %u %u", &small_id, &other_id, &installer_pid), 3);
    client c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.connect());
    const std::uint32_t h = c.register_mgmt();
    ASSERT_NE(h, 0u);

    const fs::path status_file = root_ / "run" / "kavel.status";
    std::vector<double> waits;
    bool status_said_installing = false;
    std::uint32_t installing_for = 0;
    std::string done;
    bool sent_others = false;
    client::sent deleting, second;
    while (done.empty()) {
        const auto t0 = clock_type::now();
        reply g = c.call(get_block(h, small_id, 2, 2), 1024, 60000);
        waits.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        ASSERT_TRUE(g.completed);
        ASSERT_EQ(g.status(), SL_OK);
        svc_status st;
        if (!status_said_installing && svc_read_status_file(status_file.string(), st) == 0 && st.install_running) {
            status_said_installing = true;
            installing_for = st.install_client;  // the first install that ran: the large one
        }
        // Meanwhile a delete and another install: they wait for the large one
        // (the delete while its commit writes) and must not fail.
        if (status_said_installing && waits.size() >= 20 && !sent_others) {
            deleting = c.send(delete_block(h, other_id), 0);
            second = c.send(install_block(h, {{3, table_mif("Second", 3)}}), 0);
            sent_others = true;
        }
        pollfd pf{installer.result_fd, POLLIN, 0};
        if (poll(&pf, 1, 0) == 1) done = installer.line(10);
    }
    EXPECT_EQ(installer.wait(), 0);
    std::uint32_t status = 0, big_id = 0;
    double install_ms = 0;
    ASSERT_EQ(std::sscanf(done.c_str(), "%u %u %lf", &status, &big_id, &install_ms), 3) << done;
    ASSERT_EQ(status, SL_OK);

    std::vector<double> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    const double longest = sorted.empty() ? 0 : sorted.back();
    std::printf("install of %d rows: %.0f ms; %zu gets meanwhile, median %.2f ms, longest %.1f ms\n", kRows,
                install_ms, waits.size(), sorted.empty() ? 0 : sorted[sorted.size() / 2], longest);
    // Bounds that hold under any load: the gets went on all through the install
    // (one that waited for the whole install would take as long as it).
    EXPECT_GE(waits.size(), 20u);
    EXPECT_LT(longest, install_ms / 4);
    EXPECT_TRUE(status_said_installing);
    EXPECT_EQ(installing_for, installer_pid);
    ASSERT_TRUE(sent_others);
    EXPECT_EQ(c.finish(deleting, 120000).status(), SL_OK);
    const reply& second_done = c.finish(second, 120000);
    EXPECT_EQ(second_done.status(), SL_OK);
    EXPECT_TRUE(second_done.completed);
    EXPECT_TRUE(kavel_harness::eventually([&] {
        svc_status st;
        return svc_read_status_file(status_file.string(), st) == 0 && st.install_running == 0 && st.install_client == 0;
    }));

    // The component is whole: every row, read from the file as a tool does.
    ASSERT_EQ(db_open_read_only(db_file_path(dmi_.c_str()).c_str()), DB_OK);
    int rows = 0;
    for (std::uint32_t r = db_row_next_number(big_id, 2, 0); r != 0 && rows <= kRows; r = db_row_next_number(big_id, 2, r))
        ++rows;
    EXPECT_EQ(rows, kRows);
    EXPECT_FALSE(db_link_valid(db_component_find(other_id)));
    EXPECT_TRUE(db_link_valid(db_component_find(second_done.field(64))));
    EXPECT_EQ(db_check(), std::vector<std::string>{});
    db_close();
}
