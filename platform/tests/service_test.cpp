/*
 * Tests the service layer from outside, through real signals, files and a socket. The dispatcher
 * test runs in a forked child that turns each control it receives into a byte on a pipe, while the
 * parent sends signals and compares the bytes. The status tests point environment variables at a
 * temporary directory and a local datagram socket, then compare what was reported with what
 * arrives in both. The unit test installs into a temporary directory and checks the quoting, the
 * refusals and the removal.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "platform/tests/test_util.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// search in the caller.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits at most 20 seconds. If the child dies, the closed pipe makes read return 0 and the result
// is false, which needs the parent's own write end closed first.
bool read_byte(int fd, unsigned char& b) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1 && ::read(fd, &b, 1) == 1;
}

TEST(ServiceDispatcher, SignalsBecomeControls) {
    int up[2];
    ASSERT_EQ(::pipe(up), 0);
    pid_t child = spawn_child([&] {
        ::close(up[0]);
        // SIGINT and SIGTERM both arrive as a stop, so the child has to outlive the first one to
        // receive the second.
        std::atomic<int> stops{0};
        svc_dispatcher d;
        int rc = svc_dispatcher_start(d, [&](std::uint32_t c) {
            // The byte goes out before the counter rises, so the loop below cannot end the child
            // while the last stop is still unreported.
            unsigned char b = static_cast<unsigned char>(c);
            (void)!::write(up[1], &b, 1);
            if (c == SVC_CONTROL_STOP) ++stops;
        });
        if (rc != OS_OK) return 1;
        // Sent only once the dispatcher has started; a signal that came earlier could still take
        // its default action.
        unsigned char ready = 'R';
        (void)!::write(up[1], &ready, 1);
        while (stops.load() < 2) ::usleep(1000);
        return 0;
    });
    ::close(up[1]);
    unsigned char b = 0;
    ASSERT_TRUE(read_byte(up[0], b));
    ASSERT_EQ(b, 'R');
    struct step { int sig; std::uint32_t control; };
    const step steps[] = {{SIGTSTP, SVC_CONTROL_PAUSE}, {SIGCONT, SVC_CONTROL_CONTINUE},
                          {SIGUSR1, SVC_CONTROL_INTERROGATE}, {SIGINT, SVC_CONTROL_STOP},
                          {SIGTERM, SVC_CONTROL_STOP}};
    // Waiting for each byte before the next signal fixes the order. It also matters for the first
    // pair: a SIGCONT discards a SIGTSTP that is still pending.
    for (const auto& s : steps) {
        ASSERT_EQ(::kill(child, s.sig), 0);
        ASSERT_TRUE(read_byte(up[0], b)) << s.sig;
        EXPECT_EQ(b, s.control) << s.sig;
    }
    EXPECT_EQ(wait_child(child), 0);   // no signal took its default action
    ::close(up[0]);
}

struct StatusDir : ::testing::Test {
    temp_dir dir;
    unique_fd notify;
    std::string notify_name = "zel-test-notify-" + std::to_string(::getpid());

    // The temporary directory starts empty, so run/zel exists only if the status writer creates
    // it.
    void SetUp() override {
        ::setenv("ZEL_RUNTIME_DIR", (dir.path + "/run/zel").c_str(), 1);
        notify.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Byte 0 of sun_path stays zero, which makes this an abstract address with no file to
        // remove. The length passed to bind ends right after the name, because trailing zeros
        // would count as part of it. The "@" in NOTIFY_SOCKET stands for that zero byte.
        std::memcpy(a.sun_path + 1, notify_name.data(), notify_name.size());
        ASSERT_EQ(::bind(notify.get(), reinterpret_cast<sockaddr*>(&a),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + notify_name.size())), 0);
        ::setenv("NOTIFY_SOCKET", ("@" + notify_name).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ZEL_RUNTIME_DIR");
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("RUNTIME_DIRECTORY");
    }
    // Takes one datagram per call; a timeout or an error gives an empty string.
    std::string next_notify() {
        char buf[512];
        pollfd p{notify.get(), POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return "";
        ssize_t n = ::recv(notify.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
};

TEST_F(StatusDir, ReportsReachTheFileAndSystemd) {
    struct report { svc_status st; std::vector<const char*> notify; };
    svc_status start{}, run{}, stop{};
    start.state = SVC_START_PENDING;
    start.checkpoint = 2;
    // Milliseconds here, microseconds in the notification: 3000 becomes
    // EXTEND_TIMEOUT_USEC=3000000.
    start.wait_hint = 3000;
    run.state = SVC_RUNNING;
    run.controls_accepted = 3;
    run.install_running = 1;
    run.install_client = 4242;
    run.install_started = 1798000000;
    stop.state = SVC_STOPPED;
    stop.exit_code = 5;
    const report reports[] = {
        {start, {"STATUS=START_PENDING\n", "EXTEND_TIMEOUT_USEC=3000000\n"}},
        {run, {"READY=1\n", "STATUS=RUNNING\n"}},
        {stop, {"STATUS=STOPPED\n", "ERRNO=5\n"}},
    };
    for (const auto& r : reports) {
        ASSERT_EQ(svc_report_status("Kavel", r.st), OS_OK) << os_last_error();
        svc_status back;
        ASSERT_EQ(svc_read_status("Kavel", back), OS_OK) << os_last_error();
        EXPECT_EQ(back.state, r.st.state);
        EXPECT_EQ(back.checkpoint, r.st.checkpoint);
        EXPECT_EQ(back.wait_hint, r.st.wait_hint);
        EXPECT_EQ(back.exit_code, r.st.exit_code);
        EXPECT_EQ(back.controls_accepted, r.st.controls_accepted);
        EXPECT_EQ(back.pid, ::getpid());
        EXPECT_EQ(back.install_running, r.st.install_running);
        EXPECT_EQ(back.install_client, r.st.install_client);
        EXPECT_EQ(back.install_started, r.st.install_started);
        // Relies on one datagram per report; an extra one would be matched against the next
        // report's texts.
        std::string n = next_notify();
        for (const char* want : r.notify) EXPECT_NE(n.find(want), std::string::npos) << n;
    }
    // The stopped report came last, so the file holds that state alone under the lower-case
    // service name.
    std::string text = slurp(dir.path + "/run/zel/kavel.status");
    EXPECT_NE(text.find("state=1\nstate_name=STOPPED\n"), std::string::npos) << text;
    // A change of what the service is busy with rewrites the file alone.
    svc_status busy = run;
    ASSERT_EQ(svc_write_status("Kavel", busy), OS_OK);
    EXPECT_NE(slurp(dir.path + "/run/zel/kavel.status").find("install_running=1\ninstall_client=4242\n"),
              std::string::npos);
}

TEST_F(StatusDir, StatusPathAndBrokenFiles) {
    ::unsetenv("ZEL_RUNTIME_DIR");
    ::setenv("RUNTIME_DIRECTORY", "/run/a:/run/b", 1);
    // The variable may list several directories separated by colons; the first one counts.
    EXPECT_EQ(svc_status_path("Kavel"), "/run/a/kavel.status");
    ::unsetenv("RUNTIME_DIRECTORY");
    EXPECT_EQ(svc_status_path("Kavel"), "/run/zel/kavel.status");

    // In turn: no content, no state, a state that is no number, a line without "=", and a number
    // above the 32-bit maximum of 4294967295.
    const char* broken[] = {"", "name=Kavel\n", "state=four\n", "state=4\ncheckpoint\n", "state=99999999999\n"};
    for (const char* b : broken) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read back.
        std::ofstream(dir.file("x.status")) << b;
        svc_status st;
        EXPECT_EQ(svc_read_status_file(dir.file("x.status"), st), OS_E_MALFORMED) << b;
    }
    svc_status st;
    EXPECT_EQ(svc_read_status_file(dir.file("none.status"), st), OS_E_NOT_FOUND);
}

TEST(ServiceUnit, InstallAndRemoveInTheUnitDirectory) {
    temp_dir dir;
    ::setenv("ZEL_UNIT_DIR", dir.path.c_str(), 1);
    svc_unit u;
    u.name = "Kavel";
    u.exec_path = "/opt/zel dmi/bin/Kavel";
    u.args = {"50% \"quoted\"", "$HOME"};
    u.environment = {{"DMIPATH", "/var/lib/zel/dmi"}, {"PRICE", "$5 100%"}};
    ASSERT_EQ(svc_install(u), OS_OK) << os_last_error();
    std::string text = slurp(dir.file("Kavel.service"));
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    // The quotes keep the path with its space one word; % and $ are doubled and inner quotes get a
    // backslash, so systemd passes the original characters on.
    EXPECT_NE(text.find("ExecStart=\"/opt/zel dmi/bin/Kavel\" \"50%% \\\"quoted\\\"\" \"$$HOME\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"DMIPATH=/var/lib/zel/dmi\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"PRICE=$5 100%%\"\n"), std::string::npos) << text;   // no $ expansion there
    EXPECT_EQ(svc_install(u), OS_E_EXISTS);
    ASSERT_EQ(svc_remove("Kavel"), OS_OK);
    EXPECT_EQ(svc_remove("Kavel"), OS_E_NOT_FOUND);

    // What a unit file cannot carry safely is refused, and nothing is written.
    svc_unit bad = u;
    // The name becomes a file name, so a path in it would lead out of the unit directory.
    bad.name = "../evil";
    EXPECT_EQ(svc_install(bad), OS_E_INVALID);
    bad = u;
    // A line break would end ExecStart and begin a directive of its own.
    bad.args = {"x\nExecStartPre=/bin/sh"};
    EXPECT_EQ(svc_install(bad), OS_E_INVALID);
    bad = u;
    bad.exec_path = "Kavel";
    EXPECT_EQ(svc_install(bad), OS_E_INVALID);
    // Holds only because the good unit was removed above.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    ::unsetenv("ZEL_UNIT_DIR");
}

}  // namespace
