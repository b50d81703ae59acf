// Process tests: the real Kavel on a temporary DMI directory.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mifdb/db_lock.h"
#include "mifdb/mifdb.h"
#include "platform/service.h"
#include "platform/unique_fd.h"
#include "protocol/call.h"
#include "kavel/channel/sl_channel.h"
#include "protocol/block.h"
#include "kavel/tests/kavel_client.h"
#include "kavel/tests/kavel_harness.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kavel_harness::eventually;
using kavel_harness::slurp;

void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A temporary DMI directory with its own registry, runtime directory, event
// log and unit directory, and the Kavel processes started on it.
class KavelTest : public ::testing::Test {
protected:
    void SetUp() override {
        kavel_harness::kavel_dir d;
        ASSERT_TRUE(kavel_harness::make_kavel_dir("/tmp/kavel-test-", true, d));
        root_ = d.root;
        dmi_ = d.dmi;
        env_ = std::move(d.env);
        kavel_ = KAVEL_PROGRAM;
        examples_ = fs::path(KAVEL_SOURCE_DIR) / "examples" / "mifs";
    }

    void TearDown() override {
        for (pid_t p : running_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void add_example_mifs() {
        for (const auto& e : fs::directory_iterator(examples_))
            if (e.path().extension() == ".mif") fs::copy_file(e.path(), dmi_ / "MIFS" / e.path().filename());
    }

    // Starts Kavel with `args`; its output goes to files named after `tag`.
    pid_t start(std::vector<std::string> args, const std::string& tag = "kavel") {
        std::vector<std::string> argv{kavel_};
        argv.insert(argv.end(), args.begin(), args.end());
        kavel_harness::spawn_streams io{(root_ / (tag + ".out")).string(), (root_ / (tag + ".err")).string()};
        io.null_stdin = true;
        pid_t pid = -1;
        int rc = kavel_harness::spawn_in(argv, env_, io, pid);
        EXPECT_EQ(rc, 0);
        if (rc == 0) running_.push_back(pid);
        return pid;
    }

    // Waits for the process to end; its exit code, or -1 on a time-out or a signal.
    int wait_exit(pid_t pid, int seconds = 60) {
        int status = 0;
        if (!kavel_harness::wait_for_exit(pid, seconds, status)) return -1;
        std::erase(running_, pid);
        return kavel_harness::exit_code(status);
    }

    int stop(pid_t pid) {
        kill(pid, SIGTERM);
        return wait_exit(pid);
    }

    // Runs Kavel to its end and returns what it printed on standard output.
    std::string run(std::vector<std::string> args, int* exit_code = nullptr) {
        pid_t pid = start(std::move(args), "once");
        int rc = wait_exit(pid);
        if (exit_code) *exit_code = rc;
        return slurp(root_ / "once.out");
    }

    std::string err_text(const std::string& tag = "kavel") { return slurp(root_ / (tag + ".err")); }

    std::string status_state() {
        svc_status st;
        if (svc_read_status_file((root_ / "run" / "kavel.status").string(), st) != 0) return "";
        return svc_state_name(st.state);
    }

    std::vector<std::string> dir_names(const fs::path& d) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The components the service lists, through one CMD_LIST_FIRST_COMPONENT.
    std::uint32_t list_components(kv_client& c, std::uint32_t handle, kv_reply* out = nullptr) {
        auto b = kv_block(CMD_LIST_FIRST_COMPONENT, handle, 16, 4096);
        kv_reply r = c.call(b, 4096);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.status(), SL_OK);
        EXPECT_EQ(r.field(CB_COMMAND), static_cast<std::uint32_t>(CMD_LIST_NEXT_COMPONENT));
        if (out) *out = r;
        return r.field(CB_CONFIRM_COUNT);
    }

    fs::path root_, dmi_, examples_;
    std::string kavel_;
    std::vector<std::string> env_;
    std::vector<pid_t> running_;
};

TEST_F(KavelTest, StartUpScanInstallsMifsAndARestartKeepsThem) {
    add_example_mifs();
    spit(dmi_ / "MIFS" / "broken.MIF", "Start Component\n  Name = \n");
    std::vector<std::string> examples = dir_names(dmi_ / "MIFS");
    std::erase(examples, "broken.MIF");
    // An older copy in BACKUP is kept; the newly installed file still leaves MIFS.
    spit(dmi_ / "BACKUP" / "disks.mif", "older copy\n");

    pid_t pid = start({"DEBUG"});
    {
        kv_client c;
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.connect_retry());
        std::uint32_t h = c.register_mgmt();
        ASSERT_NE(h, 0u);

        // Installed files moved to BACKUP; the one that failed stays for the next start.
        EXPECT_EQ(dir_names(dmi_ / "BACKUP"), examples);
        EXPECT_EQ(dir_names(dmi_ / "MIFS"), std::vector<std::string>{"broken.MIF"});
        EXPECT_EQ(slurp(dmi_ / "BACKUP" / "disks.mif"), "older copy\n");
        EXPECT_EQ(slurp(dmi_ / "BACKUP" / "netcard.mif"), slurp(examples_ / "netcard.mif"));
        EXPECT_EQ(list_components(c, h), examples.size());

        // A second instance finds the runtime directory held and fails at once, saying so.
        int rc = -2;
        run({"DEBUG"}, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err_text("once").find("another Kavel (pid " + std::to_string(pid) + ") is running"), std::string::npos)
            << err_text("once");
        EXPECT_EQ(kill(pid, 0), 0) << "the first instance must keep running";
        EXPECT_EQ(stop(pid), 0);
    }
    // Standard error tells the start, each file of the scan and the stop.
    const std::string said = err_text();
    for (const std::string& line : {"Kavel: " + (dmi_ / "MIFS" / "netcard.mif").string() + " installed as component",
                                    "Kavel: " + (dmi_ / "MIFS" / "broken.MIF").string() +
                                        " not installed (result 527); it stays in MIFS",
                                    "Kavel: ready: serving the DMI directory " + fs::canonical(dmi_).string(),
                                    std::string("Kavel: stopped (exit code 0)")})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    EXPECT_LT(said.find("installed as component"), said.find("ready: serving"));

    // A claim left in the file (a service that died in the middle of a get)
    // must not hold commands off after a restart.
    ASSERT_TRUE(db_open(dmi_.c_str()));
    ASSERT_EQ(db_claim_component(1, 0x7777), 1);
    db_flush();
    db_close();

    pid = start({"DEBUG"});
    kv_client c2;
    ASSERT_TRUE(c2.open());
    ASSERT_TRUE(c2.connect_retry());
    std::uint32_t h = c2.register_mgmt();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(list_components(c2, h), examples.size());
    EXPECT_EQ(dir_names(dmi_ / "MIFS"), std::vector<std::string>{"broken.MIF"});

    auto get = kv_block(CMD_GET_ATTRIBUTE, h, 20, 1024);
    kv_put(get, 64, 1);               // component 1
    kv_put(get, CB_REQUEST_COUNT, 1);
    kv_reply r = c2.call(get, 1024);
    EXPECT_TRUE(r.completed) << "the stale claim was not cleared";
    EXPECT_EQ(stop(pid), 0);
}

// The next state the service sent to systemd ("" after 30 s without one).
std::string next_notified_state(int sock) {
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, 30000) != 1) return "";
    char buf[512];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n <= 0) return "";
    std::string d(buf, static_cast<std::size_t>(n));
    auto at = d.find("STATUS=");
    if (at == std::string::npos) return "?";
    return d.substr(at + 7, d.find('\n', at) - at - 7);
}

TEST_F(KavelTest, ControlsPauseTheWorkerAndReportStatesInOrder) {
    add_example_mifs();
    // Service mode and debug mode report the same states.
    for (const char* mode : {"", "DEBUG"}) {
        SCOPED_TRACE(*mode ? mode : "service mode");
        // Every sd_notify datagram, in order.
        std::string sock_path = (root_ / "notify.sock").string();
        unlink(sock_path.c_str());
        unique_fd ns(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(ns.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::erase_if(env_, [](const std::string& e) { return e.rfind("NOTIFY_SOCKET=", 0) == 0; });
        env_.push_back("NOTIFY_SOCKET=" + sock_path);
        auto next = [&] { return next_notified_state(ns.get()); };
        // Sends a control and returns the state it made the service report.
        auto control = [&](pid_t pid, int sig) {
            kill(pid, sig);
            return next();
        };

        pid_t pid = start(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
        EXPECT_EQ(next(), "START_PENDING");
        EXPECT_EQ(next(), "START_PENDING");
        EXPECT_EQ(next(), "RUNNING");
        kv_client c;
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.connect_retry());
        std::uint32_t h = c.register_mgmt();
        ASSERT_NE(h, 0u);

        EXPECT_EQ(control(pid, SIGCONT), "RUNNING");  // continue while running
        EXPECT_EQ(control(pid, SIGTSTP), "PAUSED");
        EXPECT_EQ(control(pid, SIGTSTP), "PAUSED");   // pause while paused
        EXPECT_EQ(control(pid, SIGUSR1), "PAUSED");   // interrogate
        EXPECT_EQ(status_state(), "PAUSED");
        // Clients are still served while paused: the command is accepted and waits.
        kv_call_options opt;
        opt.completion_timeout_ms = 1500;
        kv_reply r = c.call(kv_block(CMD_LIST_FIRST_COMPONENT, h, 16, 1024), 1024, opt);
        EXPECT_TRUE(r.event);
        EXPECT_EQ(r.call_status, 0u);
        EXPECT_FALSE(r.completed);

        EXPECT_EQ(control(pid, SIGCONT), "RUNNING");
        EXPECT_TRUE(c.finish(r)) << "the queued command completes after continue";
        EXPECT_EQ(r.status(), SL_OK);

        kill(pid, SIGTERM);
        EXPECT_EQ(next(), "STOP_PENDING");
        EXPECT_EQ(next(), "STOP_PENDING");
        EXPECT_EQ(next(), "STOPPED");
        EXPECT_EQ(wait_exit(pid), 0);
        svc_status st;
        ASSERT_EQ(svc_read_status_file((root_ / "run" / "kavel.status").string(), st), 0);
        EXPECT_EQ(st.state, static_cast<std::uint32_t>(SVC_STOPPED));
        EXPECT_EQ(st.exit_code, 0u);
        // The restart in debug mode finds the database it left.
        EXPECT_TRUE(dir_names(dmi_ / "MIFS").empty());
    }
}

// A service on an empty DMI directory with one connected, registered client.
class KavelClientTest : public KavelTest {
protected:
    void SetUp() override {
        KavelTest::SetUp();
        pid_ = start({"DEBUG"});
        ASSERT_TRUE(c_.open());
        ASSERT_TRUE(c_.connect_retry());
        h_ = c_.register_mgmt();
        ASSERT_NE(h_, 0u);
    }
    pid_t pid_ = -1;
    kv_client c_;
    std::uint32_t h_ = 0;
};

TEST_F(KavelClientTest, MalformedBlocksGetTheirStatus) {
    struct Case {
        const char* what;
        std::uint32_t command;
        std::uint32_t confirm_len;
        std::uint32_t want_status;
        bool queued;  // answered by a completion (else the call ends at once)
        void (*edit)(std::vector<std::uint8_t>& block, std::uint32_t& handle, kv_call_options& opt);
    };
    const Case cases[] = {
        {"level check in reversed byte order", CMD_LIST_FIRST_COMPONENT, 1024, SL_BAD_LEVEL_CHECK, false,
         [](auto& b, auto&, auto&) { kv_put(b, CB_LEVEL_CHECK, 0x31494D44); }},
        {"unknown management handle", CMD_LIST_FIRST_COMPONENT, 1024, SL_BAD_MGMT_HANDLE, false,
         [](auto&, auto& h, auto&) { h += 1000; }},
        {"confirm buffer of 511 bytes for a list", CMD_LIST_FIRST_COMPONENT, 511, SL_BAD_BUFFER, false, nullptr},
        {"confirm buffer of 511 bytes for a set is accepted", CMD_SET_ATTRIBUTE, 511, SL_COMPONENT_NOT_FOUND, true,
         [](auto& b, auto&, auto&) {
             kv_put(b, 64, 99);
             kv_put(b, CB_REQUEST_COUNT, 1);
         }},
        {"unknown code of the list family", 0x2FF, 1024, SL_UNKNOWN_COMMAND, true, nullptr},
        {"unknown code family", 0x500, 1024, SL_UNKNOWN_COMMAND, false, nullptr},
        {"command length beyond the section", CMD_LIST_FIRST_COMPONENT, 1024, SL_BAD_BUFFER, false,
         [](auto& b, auto&, auto&) { kv_put(b, CB_LENGTH, 1u << 20); }},
        {"confirm buffer beyond the section", CMD_LIST_FIRST_COMPONENT, 1024, SL_BAD_BUFFER, false,
         [](auto& b, auto&, auto&) { kv_put(b, CB_CONFIRM_LENGTH, 4096); }},
        {"size field beyond the section", CMD_LIST_FIRST_COMPONENT, 1024, SL_BAD_BUFFER, false,
         [](auto&, auto&, auto& opt) { opt.section_size = 1u << 20; }},
        {"cancel of a command that does not exist", CMD_CANCEL, 0, SL_OK, true,
         [](auto& b, auto&, auto&) { kv_put(b, CB_CMD_HANDLE, 4242); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::uint32_t handle = h_;
        kv_call_options opt;
        auto b = kv_block(k.command, handle, 32, k.confirm_len);
        if (k.edit) k.edit(b, handle, opt);
        kv_put(b, CB_MGMT_HANDLE, handle);
        kv_reply r = c_.call(b, k.confirm_len, opt);
        ASSERT_TRUE(r.event);
        EXPECT_EQ(r.completed, k.queued);
        EXPECT_EQ(r.call_status, k.queued ? 0u : k.want_status);
        EXPECT_EQ(r.status(), k.want_status);
    }
    EXPECT_EQ(kill(pid_, 0), 0);
}

TEST_F(KavelClientTest, RegistrationsUnregistrationAndForgedSenders) {
    // No routines: a handle and 517, and that handle is refused with 517.
    kv_reply reg;
    std::uint32_t h0 = c_.register_mgmt(0, 0, &reg);
    EXPECT_NE(h0, 0u);
    EXPECT_EQ(reg.call_status, static_cast<std::uint32_t>(SL_NO_RESPONSE_ROUTINE));
    kv_reply r = c_.call(kv_block(CMD_LIST_FIRST_COMPONENT, h0), 1024);
    EXPECT_EQ(r.status(), static_cast<std::uint32_t>(SL_NO_RESPONSE_ROUTINE));

    // The registration answer: the two version texts and the handle.
    std::uint32_t h = c_.register_mgmt(0x77, 0, &reg);
    ASSERT_TRUE(reg.completed);
    EXPECT_EQ(reg.routine, 0x77u);
    EXPECT_EQ(reg.field(CB_CONFIRM_COUNT), 1u);
    auto text_at = [&](std::uint32_t place) {
        std::uint32_t off = kv_get(reg.confirm, place);
        std::uint32_t len = kv_get(reg.confirm, off);
        return std::string(reinterpret_cast<const char*>(reg.confirm.data()) + off + 4, len);
    };
    EXPECT_EQ(text_at(0), "DMI 1.1");
    EXPECT_EQ(text_at(4), "ZEL WIN32 SL Ver. 01.03.02");
    EXPECT_EQ(kv_get(reg.confirm, 8), h);

    // Unregistering is told twice: the event ends the call, and a completion
    // with the response routine follows. The handle is gone afterwards.
    r = c_.call(kv_block(CMD_UNREGISTER_MGMT, h, 0, 0), 0);
    EXPECT_TRUE(r.event);
    EXPECT_EQ(r.call_status, 0u);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.routine, 0x77u);
    r = c_.call(kv_block(CMD_LIST_FIRST_COMPONENT, h), 1024);
    EXPECT_EQ(r.status(), static_cast<std::uint32_t>(SL_BAD_MGMT_HANDLE));

    // A call that claims another process as its sender is not served.
    kv_call_options forged;
    forged.claimed_pid = static_cast<std::uint32_t>(pid_);
    forged.event_timeout_ms = 1000;
    r = c_.call(kv_block(CMD_LIST_FIRST_COMPONENT, h_), 1024, forged);
    EXPECT_FALSE(r.event);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.status(), 0u);
    // The genuine client is still served.
    r = c_.call(kv_block(CMD_LIST_FIRST_COMPONENT, h_), 1024);
    EXPECT_TRUE(r.completed);
}

// A client that connected asking for ends only hears accepted calls through
// their completion alone; calls that end at once still set its event, with
// the status in the header. A later plain connect (the newest record) gets
// the event for every call again.
TEST_F(KavelClientTest, EventForEndsOnlyLeavesAcceptedCallsToTheirCompletion) {
    ASSERT_EQ(c_.connect(5000, true, 0, CONNECT_EVENT_ENDS_ONLY), 0);
    kv_call_options quiet;
    quiet.event_timeout_ms = 500;
    kv_reply r = c_.call(kv_block(CMD_LIST_FIRST_COMPONENT, h_), 1024, quiet);
    EXPECT_FALSE(r.event);
    EXPECT_EQ(r.call_status, 0u);
    ASSERT_TRUE(c_.finish(r));
    const std::uint32_t listed = r.status();

    auto reversed = kv_block(CMD_LIST_FIRST_COMPONENT, h_);
    kv_put(reversed, CB_LEVEL_CHECK, 0x31494D44);
    r = c_.call(reversed, 1024);
    EXPECT_TRUE(r.event);
    EXPECT_EQ(r.call_status, static_cast<std::uint32_t>(SL_BAD_LEVEL_CHECK));
    EXPECT_FALSE(r.completed);

    ASSERT_EQ(c_.connect(), 0);
    r = c_.call(kv_block(CMD_LIST_FIRST_COMPONENT, h_), 1024);
    EXPECT_TRUE(r.event);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.status(), listed);
}

TEST_F(KavelClientTest, AClientThatIsKilledIsDisconnected) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        kv_client c;
        if (!c.open() || !c.connect_retry() || c.register_mgmt() == 0) _exit(1);
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    std::string connected = "client " + std::to_string(child) + " connected";
    std::string gone = "client " + std::to_string(child) + " disconnected";
    EXPECT_NE(err_text().find(connected), std::string::npos);
    EXPECT_EQ(err_text().find(gone), std::string::npos);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return err_text().find(gone) != std::string::npos; }));
    // The service goes on serving the others.
    kv_reply r = c_.call(kv_block(CMD_LIST_FIRST_COMPONENT, h_), 1024);
    EXPECT_TRUE(r.completed);
}

TEST_F(KavelTest, InstallAndRemoveWriteAndDeleteTheUnitFile) {
    // DMIPATH from the registry file this time.
    spit(root_ / "registry.reg",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n\"DMIPATH\"=\"" + dmi_.string() + "\"\n");
    std::erase_if(env_, [](const std::string& e) { return e.rfind("DMIPATH=", 0) == 0; });
    fs::path unit = root_ / "units" / "Kavel.service";

    int rc = -1;
    EXPECT_EQ(run({"INSTALL"}, &rc), "Kavel CreateService SUCCESS\n");
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(fs::exists(unit));
    EXPECT_NE(slurp(unit).find("ExecStart="), std::string::npos);
    // The runtime directory is made with the service's mode, at start and at boot.
    EXPECT_NE(slurp(unit).find("RuntimeDirectoryMode=0750\n"), std::string::npos);
    EXPECT_NE(slurp(root_ / "units" / "zel.conf").find("\nd /run/zel 0750 root zel-dmi -\n"), std::string::npos);
    EXPECT_NE(slurp(root_ / "registry.reg").find("Services\\Kavel\\Parameters"), std::string::npos);
    // A failure keeps the design's text on standard output, says why on
    // standard error and ends with a non-zero status.
    EXPECT_EQ(run({"install"}, &rc), "failure: Kavel CreateService (0x431)\n");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err_text("once").find("Kavel: cannot write the unit " + unit.string() + ": "), std::string::npos)
        << err_text("once");

    EXPECT_EQ(run({"REMOVE"}, &rc), "Kavel DeleteService SUCCESS\n");
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(run({"REMOVE"}, &rc), "failure: OpenService (0x424)\n");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err_text("once").find("no unit to remove: " + unit.string() + ": No such file or directory"),
              std::string::npos)
        << err_text("once");

    // On the Windows 95 family there is no service manager: INSTALL is not a
    // command there, and the program runs as the service.
    env_.push_back("ZEL_PLATFORM=95");
    pid_t pid = start({"INSTALL"});
    kv_client c;
    ASSERT_TRUE(c.open());
    EXPECT_TRUE(c.connect_retry());
    EXPECT_EQ(stop(pid), 0);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(slurp(root_ / "kavel.out"), "");
}

TEST_F(KavelTest, AStartUpFailureIsLoggedAndStopsTheService) {
    fs::create_directories(dmi_ / "sldb.dmi");  // neither opened nor created
    pid_t pid = start({});
    const int rc = wait_exit(pid);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1);
    svc_status st;
    ASSERT_EQ(svc_read_status_file((root_ / "run" / "kavel.status").string(), st), 0);
    EXPECT_EQ(st.state, static_cast<std::uint32_t>(SVC_STOPPED));
    std::string log = slurp(root_ / "events.log");
    // The saved error code is logged and becomes the exit code of STOPPED.
    EXPECT_NE(log.find("Kavel error: " + std::to_string(st.exit_code)), std::string::npos) << log;
    EXPECT_NE(log.find("DMTF service layer initialization failed.  RC = 0000020f"), std::string::npos) << log;
    EXPECT_NE(err_text().find("cannot open or create the database " + fs::canonical(dmi_).string() + "/sldb.dmi"),
              std::string::npos)
        << err_text();
}

// Every way the program can fail before it serves: what standard error says
// and the exit status, which is never 0.
TEST_F(KavelTest, FailuresBeforeServingSayWhyAndExitNonZero) {
    struct failure_case {
        const char* what;
        std::vector<std::string> args;
        std::string dmipath;  // "" removes DMIPATH
        int exit_code;        // -2: any non-zero status
        std::string says;
    };
    const std::string missing = (root_ / "no-such-dir").string();
    const failure_case cases[] = {
        {"no DMI directory", {"DEBUG"}, "", 1, "Kavel: no DMI directory: set the registry value DMIPATH"},
        {"no DMI directory, install", {"INSTALL"}, "", 1, "Kavel: no DMI directory"},
        {"unknown command", {"FOO"}, dmi_.string(), 2, "Kavel: unknown command 'FOO'\nUsage: Kavel [DEBUG"},
        {"missing directory", {"DEBUG"}, missing, -2,
         "Kavel: cannot enter the DMI directory " + missing + ": No such file or directory"},
        {"missing directory, service mode", {}, missing, -2,
         "Kavel: the DMI directory " + missing + " cannot be used: No such file or directory"},
    };
    const std::vector<std::string> base_env = env_;
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        env_ = base_env;
        std::erase_if(env_, [](const std::string& e) { return e.rfind("DMIPATH=", 0) == 0; });
        if (!c.dmipath.empty()) env_.push_back("DMIPATH=" + c.dmipath);
        int rc = -1;
        run(c.args, &rc);
        if (c.exit_code == -2) {
            EXPECT_GT(rc, 0);
        } else {
            EXPECT_EQ(rc, c.exit_code);
        }
        EXPECT_NE(err_text("once").find(c.says), std::string::npos) << err_text("once");
        EXPECT_FALSE(fs::exists(root_ / "units" / "Kavel.service"));
    }
}

}  // namespace

namespace {

// A database that fails its checks is neither served nor replaced: the service
// stops with the file and its first violation in the event log (and on standard
// error in debug mode), the file stays byte for byte; REPAIR moves it aside and
// the next start makes a new database.
TEST_F(KavelTest, ADamagedDatabaseIsRefusedKeptAndMovedAsideByRepair) {
    const std::string damaged(2048, 'x');
    spit(dmi_ / "sldb.dmi", damaged);
    pid_t pid = start({"DEBUG"});
    EXPECT_NE(wait_exit(pid), 0);  // a service that could not start fails
    const std::string line = "the MIF database " + (dmi_ / "sldb.dmi").string() +
                             " was not opened: its header page does not begin with the database's magic 0x4259";
    EXPECT_NE(slurp(root_ / "events.log").find(line), std::string::npos) << slurp(root_ / "events.log");
    EXPECT_NE(err_text().find(line), std::string::npos) << err_text();
    EXPECT_EQ(slurp(dmi_ / "sldb.dmi"), damaged);

    int rc = -1;
    const std::string said = run({"REPAIR"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(said.find("moved aside as " + (dmi_ / "sldb.dmi.damaged-").string()), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(dmi_ / "sldb.dmi"));
    std::string kept;
    for (const auto& name : dir_names(dmi_))
        if (name.rfind("sldb.dmi.damaged-", 0) == 0) kept = slurp(dmi_ / name);
    EXPECT_EQ(kept, damaged);

    pid = start({});
    kv_client c;
    ASSERT_TRUE(c.open());
    EXPECT_TRUE(c.connect_retry());
    EXPECT_EQ(stop(pid), 0);
    EXPECT_TRUE(fs::exists(dmi_ / "sldb.dmi"));
}

// A reader holding the database's lock for a moment (`dmi db` reading) while the
// service starts delays the start; it does not fail it.
TEST_F(KavelTest, AReaderHoldingTheLockAtStartDelaysTheServiceOnly) {
    db_file_lock reader;
    spit(dmi_ / "sldb.dmi.lock", "");
    ASSERT_EQ(db_lock_take(dmi_.c_str(), DB_LOCK_SHARED, reader), DB_LOCK_TAKEN);
    pid_t pid = start({"DEBUG"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reader = db_file_lock{};
    kv_client c;
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(c.connect_retry());
    std::uint32_t h = c.register_mgmt();
    ASSERT_NE(h, 0u) << err_text();
    EXPECT_EQ(kill(pid, 0), 0) << err_text();
    EXPECT_EQ(stop(pid), 0);
    EXPECT_NE(err_text().find("waiting up to 10 seconds for another process to let go of"), std::string::npos)
        << err_text();
}

}  // namespace
