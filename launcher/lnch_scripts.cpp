// The launcher's tools for driving the installation around it: window
// searches, key strings, the autorun and restart prompts, the watch over the
// network control panel, the two SNMP installation scripts and the restart.
#include <QApplication>
#include <QElapsedTimer>

#include <charconv>
#include <cstdio>

#include "launcher/lnch_forms.h"
#include "launcher/lnch_keys.h"
#include "launcher/lnch_settings.h"
#include "launcher/lnch_spawn.h"
#include "launcher/lnch_ui.h"

namespace {

std::string g_snmp_files_path;   // the CD path the scripts type

// Scripts stop the main timer while they run: SendKeysTo lets pending events
// through, and a tick in the middle of a script would act on its step.
struct timer_off {
    timer_off() { Main->Timer1->stop(); }
    ~timer_off() { Main->Timer1->start(); }
};

}  // namespace

bool IsAdminSetupPresent() {
    if (!FileExists(Main->LauncherDrive + CommandProgram(Main->AdminSetupPath))) return false;
    Main->Warning->hide();
    return true;
}

bool CheckIpNumber(const std::string& text) {
    std::string t = QString::fromStdString(text).trimmed().toStdString();
    long long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
        ErrorBox("'" + t + "' is not a valid integer value");
        return false;
    }
    if (v < 0 || v > 255) {
        ErrorBox("IP number should be in 0 to 255");
        return false;
    }
    return true;
}

win_id FindDialog(const char* cls, const char* title) {
    WindowSystem* ws = Windows();
    return ws ? ws->Find(cls, title) : 0;
}

// Searches every 100 ms; gives up after WaitTimeoutMs (default two minutes)
// with a message, returning 0, so that a dialog with another title (another
// language, another release) does not hold the launcher for ever.
win_id WaitForDialog(const char* cls, const char* title) {
    const int limit = static_cast<int>(LauncherNumber("WaitTimeoutMs", 120000));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (win_id w = FindDialog(cls, title)) return w;
        if (clock.elapsed() >= limit) break;
        Pause(100);
    }
    ErrorBox(std::string("The window \"") + title + "\" did not appear within " + std::to_string(limit / 1000) +
             " seconds.\rThe installation step was stopped.");
    return 0;
}

void SendKeysTo(win_id w, const std::string& keys) {
    WindowSystem* ws = Windows();
    std::vector<key_stroke> strokes;
    std::string error;
    if (ParseKeyString(keys, strokes, &error) != LNCH_KEYS_OK) {
        std::fprintf(stderr, "launcher: key string \"%s\": %s\n", keys.c_str(), error.c_str());
        return;
    }
    if (ws) {
        // Keys meant for a window that is gone, or that did not take the
        // focus, would land in whatever has it (Alt+F4 would close it).
        if (w && !ws->Activate(w)) {
            std::fprintf(stderr, "launcher: window for \"%s\" is gone or took no focus; keys not sent\n", keys.c_str());
            return;
        }
        ws->SendStrokes(strokes);
        // Alt+F4 closes a window only where a window manager does that;
        // ask the window itself too.
        if (w && strokes.size() == 1 && strokes[0] == key_stroke{0xFFC1, false, false, true}) ws->RequestClose(w);
    }
    QCoreApplication::processEvents();
}

// Once a tick: a prompt that does not close at once is sent its keys again on
// the next tick instead of in a loop that would hold the user interface.
void CloseAutoRunWindows() {
    const bool nt = Main->IsNt();
    if (win_id w = nt ? FindDialog("AutoRunMain", "Windows NT CD-ROM") : FindDialog(nullptr, "Windows 95 CD-ROM")) {
        SendKeysTo(w, "@n");
        SendKeysTo(w, "@{F4}");
    }
    if (win_id w = FindDialog("#32770", nt ? "Network Settings Change" : "System Settings Change")) SendKeysTo(w, "@n");
}

void WatchTcpIpInstall() {
    if (!Main->NetworkDialogSeen) {
        if (FindDialog("#32770", "Network")) Main->NetworkDialogSeen = true;
        return;
    }
    if (FindDialog("#32770", "Network")) return;
    if (win_id w = FindDialog("MS_WINDOC", "Network Properties")) SendKeysTo(w, "@{F4}");
    if (FindDialog("#32770", "Copying files...")) return;
    if (win_id w = FindDialog(nullptr, "DHCP Client")) {
        SendKeysTo(w, "@n");
        return;
    }
    Main->InstallStep += 10;
}

namespace {

// Waits for a dialog and sends it keys; false when it never came.
bool wait_and_send(const char* cls, const char* title, const std::string& keys) {
    win_id w = WaitForDialog(cls, title);
    if (!w) return false;
    SendKeysTo(w, keys);
    return true;
}

}  // namespace

bool AutoInstallSnmp95() {
    timer_off off;
    g_snmp_files_path = std::string(1, Main->CdDrive) + ":\\admin\\nettools\\snmp";
    const std::string panel = HostCommand("RUNDLL32.exe Shell32.dll,Control_RunDLL Netcpl.cpl");
    StartProgram(panel);
    if (!wait_and_send("#32770", "Network", "@a")) return false;
    if (!wait_and_send("#32770", "Select Network Component Type", "s@a")) return false;
    if (!wait_and_send("#32770", "Select NetWork Service", "@h")) return false;
    win_id w = WaitForDialog("#32770", "Install From Disk");
    if (!w) return false;
    SendKeysTo(w, g_snmp_files_path);
    SendKeysTo(w, "{ENTER}");
    if (!wait_and_send("#32770", "Select NetWork Service", "{ENTER}")) return false;
    StartProgram(panel);
    w = WaitForDialog("#32770", "Network");
    if (!w) return false;
    SendKeysTo(w, "{TAB}{TAB}{TAB}{TAB}");
    SendKeysTo(w, "{ENTER}");

    // Copying: answer the disk prompts until the restart prompt comes. The
    // wait ends with the same time-out as a window search when nothing moves.
    const int limit = static_cast<int>(LauncherNumber("WaitTimeoutMs", 120000));
    QElapsedTimer idle;
    idle.start();
    for (;;) {
        if (FindDialog("#32770", "Insert Disk")) {
            if (!wait_and_send("#32770", "Insert Disk", "{ENTER}")) return false;
            if (!wait_and_send("#32770", "Copying Files...", std::string(1, Main->CdDrive) + ":\\Win95" + "{ENTER}"))
                return false;
            idle.restart();
        }
        if (FindDialog("#32770", "System Settings Change"))
            return wait_and_send("#32770", "System Settings Change", "@n");
        if (idle.elapsed() >= limit) {
            ErrorBox("The window \"System Settings Change\" did not appear within " + std::to_string(limit / 1000) +
                     " seconds.\rThe installation step was stopped.");
            return false;
        }
        Pause(100);
    }
}

bool AutoInstallSnmpNT() {
    timer_off off;
    g_snmp_files_path = std::string(1, Main->CdDrive) + ":\\I386";
    if (StartProgram(HostCommand("control.exe ncpa.cpl")) == 0) {
        ErrorBox("Can't run snmp installation procedure");
        EndLauncher();
        return false;
    }
    if (!wait_and_send("#32770", "Network", "{TAB}{TAB}{TAB}{RIGHT}@a")) return false;
    win_id w = WaitForDialog("#32770", "Select Network Service");
    if (!w) return false;
    // The list needs time to fill before the typed name selects the service.
    do {
        Pause(ScaledMs(5000));
        SendKeysTo(w, "SNM{ENTER}");
        Pause(ScaledMs(1000));
    } while (Windows() && Windows()->Foreground() == w);
    if (!wait_and_send("mydlg", "Windows NT Setup", g_snmp_files_path + "{ENTER}")) return false;
    if (!wait_and_send("#32770", "Microsoft SNMP Properties", "~{TAB}{RIGHT}{TAB}Public{TAB}{ENTER}{TAB}{TAB}{TAB}{ENTER}"))
        return false;
    if (!wait_and_send("#32770", "Service Configuration", Main->TrapDestination + "{ENTER}{TAB}{TAB}{TAB}{ENTER}"))
        return false;
    if (!wait_and_send("#32770", "NetWork", "~{TAB}{ENTER}")) return false;
    if (!wait_and_send("#32770", "NetWork Settings Change", "@n")) return false;
    Main->repaint();
    return true;
}

// The restart is a command (see RestartCommand), so that it can be replaced;
// a command that cannot be started is reported.
void RebootWithPrivilege() {
    std::string cmd = RestartCommand();
    std::string error;
    if (StartProgram(cmd, &error) == 0) TitledBox("Can not restart: " + error, "error");
}
