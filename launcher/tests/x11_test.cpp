// The X11 window system and the scripts against stand-in dialogs, under an
// Xvfb server that each test starts for itself (skipped without Xvfb).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>

#include <fstream>
#include <sstream>

#include "launcher/lnch_forms.h"
#include "launcher/lnch_settings.h"
#include "launcher/lnch_spawn.h"
#include "launcher/lnch_ui.h"
#include "launcher/tests/test_env.h"
#include "platform/registry.h"

// Checks the launcher's key-typing scripts by letting them drive real X11 windows and comparing
// what those windows logged with what should have been typed. The fixture starts an X server,
// points DISPLAY at it, opens the window system there, replaces the message-box and quit hooks,
// and only then creates the forms. The dialogs run as child processes that share just the display
// and a log file with the test: WaitLog polls that file and KeysOf reads it. TearDown undoes the
// steps, ending the children while the server still runs.
extern char** environ;

namespace {

std::string find_xvfb() {
    for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// An Xvfb of the test's own, on a display number it picks itself.
struct xvfb {
    pid_t pid = 0;
    std::string display;
    std::string error;
    bool start() {
        std::string exe = find_xvfb();
        // The comma expression stores the reason in `error` and returns false; SetUp shows that
        // reason when it skips the test.
        if (exe.empty()) return error = "Xvfb is not installed", false;
        int fds[2];
        // Close-on-exec keeps both original pipe ends out of the server. It gets only the copy
        // made as descriptor 3, which dup2 leaves open across exec and which -displayfd names.
        if (::pipe2(fds, O_CLOEXEC) != 0) return error = "pipe", false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {exe.c_str(), "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                              "-noreset", nullptr};
        int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            return error = "cannot start Xvfb", false;
        }
        // The display number comes when the server takes clients.
        std::string line;
        QElapsedTimer t;
        t.start();
        // The number may arrive in pieces, so reading goes on until the newline. The 200 ms poll
        // lets the 20 s limit be checked even when nothing comes.
        while (line.find('\n') == std::string::npos && t.elapsed() < 20000) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[32];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            // Zero means the server ended without reporting: the parent has closed its own write
            // end, so no writer is left. With that end still open, a dead server would cost the
            // full 20 s.
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) return error = "Xvfb did not come up", false;
        // The server writes the bare number, so "99\n" becomes ":99".
        display = ":" + line.substr(0, line.find('\n'));
        return true;
    }
    ~xvfb() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

struct LauncherX11 : ::testing::Test {
    // Declared first and so destroyed last: the server outlives the other members.
    xvfb server;
    registry_env reg;
    // Uses `reg`, so it must stay declared after it.
    std::string log = reg.dir.file("windows.log");
    std::unique_ptr<WindowSystem> windows;
    std::vector<std::string> boxes;
    std::vector<pid_t> children;
    std::string saved_display;

    void SetUp() override {
        if (const char* d = std::getenv("DISPLAY")) saved_display = d;
        // A skip leaves SetUp here, but TearDown still runs, which is why it has to cope with
        // forms that were never created.
        if (!server.start()) GTEST_SKIP() << server.error << ": the X11 tests need it";
        ::setenv("DISPLAY", server.display.c_str(), 1);
        std::string error;
        windows = OpenX11WindowSystem(&error);
        ASSERT_TRUE(windows) << error;
        SetWindows(windows.get());
        // Records the text and answers at once, since a real message box would wait for a click.
        // Tests look in `boxes` for the message they expect, or check that it is empty.
        Hooks().box = [this](QMessageBox::Icon, const QString&, const QString& text, QMessageBox::StandardButtons) {
            boxes.push_back(text.toStdString());
            return QMessageBox::Ok;
        };
        Hooks().quit = [] {};
        CreateForms();
        // Ticks come only when a test calls InstallTimerTick itself, or after a script has started
        // the timer again.
        Main->Timer1->stop();
        reg_set_dword(LauncherKey, "TimeScalePercent", 1);
        reg_set_dword(LauncherKey, "WaitTimeoutMs", 20000);
    }

    void TearDown() override {
        for (pid_t p : children) {
            ::kill(p, SIGTERM);
            // Waits up to 5 s for each child (500 times 10 ms).
            for (int i = 0; i < 500 && ProgramRunning(p); ++i) ::usleep(10000);
        }
        if (Main) DestroyForms();
        SetWindows(nullptr);
        windows.reset();
        // The box hook captured this fixture, so it must be gone before the fixture is.
        Hooks() = DefaultHooks();
        if (saved_display.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", saved_display.c_str(), 1);
        ::unsetenv("ZEL_PLATFORM");
    }

    static std::string WindowProgram() {
        const char* bin = std::getenv("ZEL_BIN_DIR");
        return std::string(bin ? bin : ".") + "/launcher_test_window";
    }

    // The command line that shows the dialogs one after the other.
    std::string Dialogs(const std::vector<std::string>& args) {
        // Every word is quoted, so a title with spaces stays one argument. The same line serves
        // StartProgram, a registry value and a shell script.
        std::string cmd = QuoteWord(WindowProgram()) + " " + QuoteWord(log);
        for (const auto& a : args) cmd += " " + QuoteWord(a);
        return cmd;
    }

    // Waits for the first title only; later dialogs appear as the earlier ones finish. A failed
    // ASSERT here leaves Show but not the calling test.
    void Show(const std::vector<std::string>& args, const std::string& first_title) {
        pid_t p = StartProgram(Dialogs(args));
        ASSERT_GT(p, 0);
        children.push_back(p);
        ASSERT_TRUE(WaitLog("shown " + first_title + "\n")) << slurp(log);
    }

    // Finds the text anywhere in the log, so a line from an earlier showing of the same title
    // satisfies it at once. Callers end the text with a newline so that a longer line does not
    // match. Qt events are processed while waiting.
    bool WaitLog(const std::string& text, int ms = 20000) {
        QElapsedTimer t;
        t.start();
        while (slurp(log).find(text) == std::string::npos) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            ::usleep(5000);
        }
        return true;
    }

    // The last keys line of a window: everything it received.
    std::string KeysOf(const std::string& title) {
        // Each keys line repeats everything the window has received, so the last one is complete.
        // The ": " in the prefix keeps "Network" from matching "Network Settings Change". Without
        // such a line the result is empty.
        std::string all = slurp(log), last, prefix = "keys " + title + ": ";
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) last = line.substr(prefix.size());
        return last;
    }
};

TEST_F(LauncherX11, FindsWindowsByClassAndTitleAndTypesKeyStrings) {
    Show({"#32770", "Network", "-"}, "Network");
    // This window sets no _NET_WM_NAME, so its title can be found only through WM_NAME.
    Show({"--wm-name-only", "AutoRunMain", "Windows NT CD-ROM", "-"}, "Windows NT CD-ROM");
    win_id net = FindDialog("#32770", "Network");
    ASSERT_NE(net, 0u);
    // Null matches anything; otherwise the whole string must match, case included. "dlg" is the
    // instance name these windows carry in WM_CLASS, and it must not pass for the class.
    struct Case {
        const char* cls;
        const char* title;
        bool found;
    } cases[] = {
        {nullptr, "Network", true},         {"#32770", "network", false},        {"dlg", "Network", false},
        {"#32770", "Networ", false},        {"AutoRunMain", "Windows NT CD-ROM", true},
        {"autorunmain", "Windows NT CD-ROM", false}, {nullptr, "Windows NT CD-ROM", true}, {"AutoRunMain", nullptr, true},
        {nullptr, "Select Network Service", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindDialog(c.cls, c.title) != 0, c.found) << (c.cls ? c.cls : "any") << " / " << c.title;
    EXPECT_EQ(FindDialog(nullptr, "Network"), net);

    // The window logs in the same notation, so the log must equal what was sent: @ is Alt, ^ is
    // Ctrl, ~ is Shift before a named key. Shifted characters such as P and : are logged as
    // themselves, without ~.
    const std::string keys = "@n~{TAB}Public{ENTER}D:\\I386 ^a{F4}{BKSP}{UP}10.0.0.1";
    SendKeysTo(net, keys);
    EXPECT_EQ(windows->Foreground(), net);
    ASSERT_TRUE(WaitLog("keys Network: " + keys + "\n")) << slurp(log);
    // Characters that the layout lacks go through a borrowed keycode.
    SendKeysTo(net, "\xc3\xa4\xc3\xa9");
    ASSERT_TRUE(WaitLog("keys Network: " + keys + "\xc3\xa4\xc3\xa9\n")) << slurp(log);
}

TEST_F(LauncherX11, AutoRunWindowAndRestartPromptAreClosedOnTheNextTick) {
    Show({"AutoRunMain", "Windows NT CD-ROM", "-"}, "Windows NT CD-ROM");
    Main->OsName = "NT";
    Main->InstallTimerTick();
    ASSERT_TRUE(WaitLog("closed Windows NT CD-ROM\n")) << slurp(log);
    // UNTIL is "-", so keys alone cannot end this window, and no window manager runs here to act
    // on Alt+F4. The "closed" line therefore needs a WM_DELETE_WINDOW request besides the keys.
    EXPECT_EQ(KeysOf("Windows NT CD-ROM"), "@n@{F4}");

    Show({"#32770", "Network Settings Change", "@n"}, "Network Settings Change");
    Main->InstallTimerTick();
    ASSERT_TRUE(WaitLog("done Network Settings Change\n")) << slurp(log);
}

TEST_F(LauncherX11, NtScriptTypesEveryKeyStringIntoItsDialogs) {
    // Class, title and UNTIL, the last being also the full key string expected. "Network" and
    // "NetWork" are different titles, because matching is case-sensitive.
    const std::vector<std::vector<std::string>> dialogs = {
        {"#32770", "Network", "{TAB}{TAB}{TAB}{RIGHT}@a"},
        // The service list takes its name twice before it goes.
        {"#32770", "Select Network Service", "SNM{ENTER}SNM{ENTER}"},
        {"mydlg", "Windows NT Setup", "E:\\I386{ENTER}"},
        {"#32770", "Microsoft SNMP Properties", "~{TAB}{RIGHT}{TAB}Public{TAB}{ENTER}{TAB}{TAB}{TAB}{ENTER}"},
        {"#32770", "Service Configuration", "10.0.0.1{ENTER}{TAB}{TAB}{TAB}{ENTER}"},
        {"#32770", "NetWork", "~{TAB}{ENTER}"},
        {"#32770", "NetWork Settings Change", "@n"},
    };
    std::vector<std::string> args;
    for (const auto& d : dialogs) args.insert(args.end(), d.begin(), d.end());
    // Stored under the name of the control panel command, so that the script starts these dialogs
    // in its place.
    ASSERT_EQ(reg_set_string(std::string(LauncherKey) + "\\Commands", "control.exe ncpa.cpl", Dialogs(args)), 0);
    Main->OsName = "NT";
    Main->CdDrive = 'E';
    Main->TrapDestination = "10.0.0.1";
    ASSERT_TRUE(AutoInstallSnmpNT()) << slurp(log);
    ASSERT_TRUE(WaitLog("done NetWork Settings Change\n")) << slurp(log);
    // UNTIL compares only the end of the keys; this comparison also catches stray keys typed
    // before it.
    for (const auto& d : dialogs) EXPECT_EQ(KeysOf(d[1]), d[2]) << d[1];
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Main->Timer1->isActive());
}

TEST_F(LauncherX11, Win95ScriptTypesEveryKeyStringIntoItsDialogs) {
    ::setenv("ZEL_PLATFORM", "95", 1);
    // The control panel is started twice; the second time it shows the rest.
    const std::vector<std::vector<std::string>> first = {
        {"#32770", "Network", "@a"},
        {"#32770", "Select Network Component Type", "s@a"},
        {"#32770", "Select NetWork Service", "@h"},
        {"#32770", "Install From Disk", "E:\\admin\\nettools\\snmp{ENTER}"},
        {"#32770", "Select NetWork Service", "{ENTER}"},
    };
    const std::vector<std::vector<std::string>> second = {
        {"#32770", "Network", "{TAB}{TAB}{TAB}{TAB}{ENTER}"},
        {"#32770", "Insert Disk", "{ENTER}"},
        {"#32770", "Copying Files...", "E:\\Win95{ENTER}"},
        {"#32770", "System Settings Change", "@n"},
    };
    auto line = [&](const std::vector<std::vector<std::string>>& ds) {
        std::vector<std::string> args;
        for (const auto& d : ds) args.insert(args.end(), d.begin(), d.end());
        return Dialogs(args);
    };
    std::string flag = reg.dir.file("second");
    // The first run finds no flag file, creates it and shows the first list; the next run finds it
    // and shows the second.
    std::string panel = write_file(reg.dir, "panel", "#!/bin/sh\nif [ -e " + QuoteWord(flag) + " ]; then exec " + line(second) +
                                                   "; fi\ntouch " + QuoteWord(flag) + "\nexec " + line(first) + "\n",
                                      0755);
    ASSERT_EQ(reg_set_string(std::string(LauncherKey) + "\\Commands",
                             "RUNDLL32.exe Shell32.dll,Control_RunDLL Netcpl.cpl", QuoteWord(panel)),
              0);
    Main->OsName = "95";
    Main->CdDrive = 'E';
    ASSERT_TRUE(AutoInstallSnmp95()) << slurp(log);
    ASSERT_TRUE(WaitLog("done System Settings Change\n")) << slurp(log);
    // A title shown twice: its last showing's keys.
    EXPECT_EQ(KeysOf("Network"), "{TAB}{TAB}{TAB}{TAB}{ENTER}");
    EXPECT_EQ(KeysOf("Select Network Component Type"), "s@a");
    // The first showing's "@h" is not compared here, but that dialog gives way to the next only
    // after receiving it.
    EXPECT_EQ(KeysOf("Select NetWork Service"), "{ENTER}");
    EXPECT_EQ(KeysOf("Install From Disk"), "E:\\admin\\nettools\\snmp{ENTER}");
    EXPECT_EQ(KeysOf("Insert Disk"), "{ENTER}");
    EXPECT_EQ(KeysOf("Copying Files..."), "E:\\Win95{ENTER}");
    EXPECT_EQ(KeysOf("System Settings Change"), "@n");
    EXPECT_TRUE(boxes.empty());
}

// Under a window manager the clients sit in frames, the manager moves the
// focus and closes on Alt+F4 itself.
TEST_F(LauncherX11, UnderAWindowManagerClientsAreFoundInTheirFrames) {
    const char* openbox = "/usr/bin/openbox";
    if (::access(openbox, X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    pid_t wm = StartProgram(std::string(openbox) + " --sm-disable");
    ASSERT_GT(wm, 0);
    children.push_back(wm);
    QElapsedTimer t;
    t.start();
    while (!windows->WindowManagerRunning() && t.elapsed() < 20000) ::usleep(10000);
    ASSERT_TRUE(windows->WindowManagerRunning());
    ::usleep(300000);   // it takes new windows only once it has started up
    Show({"#32770", "Network", "-"}, "Network");
    Show({"#32770", "DHCP Client", "-"}, "DHCP Client");
    win_id net = 0;
    // Managed: found as the client window, not as the frame around it.
    for (int i = 0; i < 200 && !(net = FindDialog("#32770", "Network")); ++i) ::usleep(10000);
    ASSERT_NE(net, 0u);
    EXPECT_NE(FindDialog(nullptr, "DHCP Client"), 0u);
    SendKeysTo(net, "Public{TAB}~{TAB}");
    ASSERT_TRUE(WaitLog("keys Network: Public{TAB}~{TAB}\n")) << slurp(log);
    EXPECT_EQ(windows->Foreground(), net);
    SendKeysTo(net, "@{F4}");
    ASSERT_TRUE(WaitLog("closed Network\n")) << slurp(log);
    EXPECT_EQ(KeysOf("DHCP Client"), "");   // nothing strayed into the other dialog
}

TEST_F(LauncherX11, ATitleThatNeverAppearsEndsWithTheTimeOutMessage) {
    // Same class but another title: the class alone must not end the wait.
    Show({"#32770", "Network", "-"}, "Network");
    reg_set_dword(LauncherKey, "WaitTimeoutMs", 1000);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(WaitForDialog("#32770", "Netzwerk"), 0u);
    // The wait must use up the whole 1000 ms limit, which the message gives as 1 seconds.
    EXPECT_GE(t.elapsed(), 1000);
    EXPECT_EQ(boxes, std::vector<std::string>{
                         "The window \"Netzwerk\" did not appear within 1 seconds.\nThe installation step was stopped."});
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication picks its platform. The launcher's own forms then stay off
    // the test server, and Qt needs no display before SetUp has started one.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
