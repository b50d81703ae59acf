// The main window: the picture with its hot areas, and the install state
// machine advanced by its 300 ms timer.
//
//   0 idle --Admin--> 1 --> 11           --Local--> 2 --LocalVer--> 12
//   11/12 TCP/IP?  no: 21/22 dialog --> 31/32 watch --> 41/42 check (fail: 0)
//                  yes or Typical: 51/52
//   51/52 SNMP?    no: 61/62 dialog --Auto--> 71/72 CD dialog --> 81/82 script
//                                   (86/87 while it runs) --> 91/92
//                               --Manual--> help window --> 91/92
//                  yes or Typical: 91/92
//   91/92 package CD back --> 101/102 SNMP re-check (fail: 0)
//   111/112 agent?  missing: 121/122 ask --> 131/132 start its setup
//                   --> 151/152, 161/162 wait for it (still missing: 0)
//                   present: 171/172
//   171/172 console? no: 181/182 start the package's setup --> 191/192,
//                    201/202 wait --> 211/212 --> 221/222 success box (229)
//                    yes and TCP/IP: "has been installed", 0
//                    yes, no TCP/IP: 221/222
//   231/232 final check (299), restart question --> 0
#include <QApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>

#include "launcher/lnch_forms.h"
#include "launcher/lnch_query.h"
#include "launcher/lnch_settings.h"
#include "launcher/lnch_spawn.h"
#include "launcher/lnch_ui.h"
#include "platform/osversion.h"

TMain* Main = nullptr;

// The picture is a resource of a static library: it must be registered by hand.
static void init_resources() { Q_INIT_RESOURCE(launcher); }

namespace {

bool g_beep_armed = true;

QFont warning_font() {
    QFont f("Comic Sans MS");
    f.setPixelSize(19);
    f.setBold(true);
    return f;
}

std::string dir_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

void HotLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit clicked();
}

void HotLabel::mouseMoveEvent(QMouseEvent*) {
    if (!g_beep_armed) return;
    Beep();
    g_beep_armed = false;
}

void PictureLabel::mouseMoveEvent(QMouseEvent*) {
    setCursor(Qt::ArrowCursor);
    g_beep_armed = true;
}

TMain::TMain() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint) {
    init_resources();
    setObjectName("Main");
    setWindowTitle("NRV Install");
    setFixedSize(640, 480);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    NRV_logo = new PictureLabel(this);
    NRV_logo->setObjectName("NRV_logo");
    NRV_logo->setGeometry(0, 0, 640, 480);
    NRV_logo->setPixmap(QPixmap(":/launcher/NRV_logo.png"));

    struct hot {
        HotLabel** label;
        const char* name;
        int x, y, w, h;
        const char* hint;
    } hots[] = {
        {&AdminLab, "AdminLab", 40, 208, 113, 113, "Install NRV v2.0 \rAdministration Version"},
        {&localLab, "localLab", 264, 272, 130, 130, "Install NRV v2.0 \rLocal Version"},
        {&ExitLab, "ExitLab", 488, 224, 110, 130, "Exit NRV installation."},
        {&HelpLab, "HelpLab", 552, 136, 57, 49, "On-line User Guide"},
    };
    for (const auto& h : hots) {
        *h.label = new HotLabel(this);
        (*h.label)->setObjectName(h.name);
        (*h.label)->setGeometry(h.x, h.y, h.w, h.h);
        (*h.label)->setText("");   // the captions are cleared at start
        (*h.label)->setToolTip(UiText(h.hint));
    }
    connect(AdminLab, &HotLabel::clicked, this, &TMain::AdminLabClick);
    connect(localLab, &HotLabel::clicked, this, &TMain::localLabClick);
    connect(ExitLab, &HotLabel::clicked, this, &TMain::ExitLabClick);
    connect(HelpLab, &HotLabel::clicked, this, &TMain::HelpLabClick);

    Warning = new QLabel(this);
    Warning->setObjectName("Warning");
    Warning->setFont(warning_font());
    Warning->setAlignment(Qt::AlignCenter);
    Warning->move(184, 168);
    Warning->hide();
    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->hide();

    Timer1 = new QTimer(this);
    Timer1->setInterval(300);
    connect(Timer1, &QTimer::timeout, this, &TMain::Timer1Timer);
}

bool TMain::FormCreate(const std::string& launcher_path, const std::vector<std::string>& args) {
    os_version v;
    os_get_version(v);
    OsName = v.platform == OS_PLATFORM_WIN95 ? "95" : v.platform == OS_PLATFORM_NT ? "NT" : "";

    LauncherDrive = "";
    LauncherDir = dir_of(launcher_path);
    // A setup program: the one named in the registry file, else the one of
    // the package's CD layout, else launcher-setup installed beside the launcher.
    auto setup = [this](const char* setting, const std::string& rel, const std::string& args, const std::string& step) {
        std::string cd = LauncherDir + rel, tool = LauncherDir + "launcher-setup";
        std::string fallback = !FileExists(cd) && FileExists(tool) ? QuoteWord(tool) + " " + step : QuoteWord(cd) + args;
        return LauncherSetting(setting, fallback);
    };
    AgentSetupPath = setup("AgentSetup", "FWA/disk1/setup", "", "agent");
    AdminSetupPath = setup("AdminSetup", "admin/setup", "", "admin");
    LocalFullSetupCmd = setup("LocalFullSetup", "local/setup", " -fsetupf.ins", "local -fsetupf.ins");
    LocalTypicalSetupCmd = setup("LocalTypicalSetup", "local/setup", " -fsetupt.ins", "local -fsetupt.ins");
    if (!FileExists(LauncherDir + "nrveasy.ini")) ErrorBox("Cann't find ini file (NRVEASY.ini)");

    InstallStep = 0;
    g_beep_armed = true;
    SetupStarted = false;
    for (HotLabel* l : {AdminLab, localLab, ExitLab, HelpLab}) l->setCursor(Qt::PointingHandCursor);

    if (args.size() == 1 && !args[0].empty()) {
        if (args[0][0] == '1') InstallStep = 1;
        if (args[0][0] == '2') InstallStep = 2;
    }

    // Centred on the screen.
    if (QScreen* s = screen()) move(s->geometry().center() - QPoint(width() / 2, height() / 2));
    Timer1->start();
    return true;
}

void TMain::AdminLabClick() {
    InstallStep = 1;
    TypicalSetup = false;
}

void TMain::localLabClick() { InstallStep = 2; }

void TMain::ExitLabClick() { EndLauncher(); }

void TMain::HelpLabClick() {
    std::string cmd = LauncherSetting("UserGuide", "xdg-open " + QuoteWord(LauncherDir + "nrv20.html"));
    std::string error;
    if (StartProgram(cmd, &error) == 0) ErrorBox("Error - " + cmd + "\r" + error);
}

// Each tick runs from a fresh zero-time timer, so that the tick may wait in a
// modal dialog while the 300 ms timer goes on firing.
void TMain::Timer1Timer() { QTimer::singleShot(0, this, &TMain::InstallTimerTick); }

std::string TMain::InsertCdText() { return "Please insert the NRV v2.0 CD\r into the CD-ROM drive"; }

// The setup program started last still shows its window or still runs.
bool TMain::SetupWindowOrProgram() {
    if (FindDialog("InstallShield_Win", "Setup")) return true;
    return SetupPid != 0 && ProgramRunning(SetupPid);
}

void TMain::InstallTimerTick() {
    ReapPrograms();
    CloseAutoRunWindows();
    if (InstallStep == 0) {
        TypicalSetup = false;
        Warning->hide();
        NRV_logo->setCursor(Qt::ArrowCursor);
        for (HotLabel* l : {AdminLab, localLab, ExitLab, HelpLab}) l->setCursor(Qt::PointingHandCursor);
    } else {
        for (QWidget* w : {static_cast<QWidget*>(NRV_logo), static_cast<QWidget*>(AdminLab),
                           static_cast<QWidget*>(localLab), static_cast<QWidget*>(HelpLab)})
            w->setCursor(Qt::WaitCursor);
    }
    ActOnStep();
    // A probe that could not read its value ends the install, once, with why.
    if (std::string e = TakeQueryError(); !e.empty()) {
        ErrorBox(e);
        InstallStep = 0;
    }
}

// The blocks are looked at in ascending step order; a block that returns
// ends the tick, otherwise a later block may act on the step it set.
void TMain::ActOnStep() {
    const bool nt = IsNt();
    int& s = InstallStep;
    auto show_warning = [this](const std::string& text) {
        Warning->setText(UiText(text));
        Warning->adjustSize();
        Warning->show();
    };

    if (s == 1) s = 11;
    if (s == 2) LocalVer->ShowModalOnce();
    if (s == 11 || s == 12) {
        s += (TypicalSetup || IsTcpIpInstalled(nt)) ? 40 : 10;
        return;
    }
    if (s == 21 || s == 22) {
        NetworkDialogSeen = false;
        TCPIP->ShowModalOnce();
        return;
    }
    if (s == 31 || s == 32) {
        WatchTcpIpInstall();
        return;
    }
    if (s == 41 || s == 42) {
        if (IsTcpIpInstalled(nt)) s += 10;
        else s = 0;
        return;
    }
    if (s == 51 || s == 52) {
        repaint();
        s += (TypicalSetup || IsSnmpInstalled(nt)) ? 40 : 10;
        return;
    }
    if (s == 61 || s == 62) SNMP->ShowModalOnce();
    if (s == 71 || s == 72) {
        // After "&Exit" the step is 0 and the label stays hidden.
        if ((nt ? DefineDrv_nt->ShowModalOnce() : DefineDrv_95->ShowModalOnce()) && s != 0)
            show_warning(nt ? "Loading the Windows NT CD" : "Loading the Windows 95 CD");
        return;
    }
    if (s == 81 || s == 82) {
        s += 5;
        bool ok = nt ? AutoInstallSnmpNT() : AutoInstallSnmp95();
        NRV_logo->repaint();
        s = ok ? s + 5 : 0;
        return;
    }
    if (s == 86 || s == 87) NRV_logo->repaint();
    if (s == 91 || s == 92) {
        show_warning(InsertCdText());
        if (IsAdminSetupPresent()) s += 10;
        return;
    }
    if (s == 101 || s == 102) {
        if (TypicalSetup || IsSnmpInstalled(nt)) s += 10;
        else s = 0;
    }
    if (s == 111 || s == 112) {
        if (!FileExists(LauncherDrive + CommandProgram(AdminSetupPath))) {
            show_warning(InsertCdText());
            Pause(100);
            return;
        }
        Warning->hide();
        // The agent's setup is started only after the user said so (121/122).
        bool missing = IsAgentMissing(nt);
        if (QueryErrorPending()) return;
        s += missing ? 10 : 60;
    }
    if (s == 121 || s == 122) ZELFWA->ShowModalOnce();
    if (s == 131 || s == 132) {
        std::string program = CommandProgram(AgentSetupPath);
        if (!FileExists(LauncherDrive + program)) {
            ErrorBox(program + " don't exist");
            s = 0;
            return;
        }
        std::string error;
        SetupPid = StartProgram(AgentSetupPath, &error);
        if (SetupPid == 0) {
            ErrorBox("Error - " + LauncherDrive + AgentSetupPath);
            s = 0;
        } else {
            s += 20;
            SetupStarted = true;
        }
        return;
    }
    if ((s == 151 || s == 152) && (FindDialog("InstallShield_Win", "Setup") || !ProgramRunning(SetupPid))) s += 10;
    if (s == 161 || s == 162) {
        if (SetupWindowOrProgram()) return;
        bool missing = IsAgentMissing(nt);
        if (QueryErrorPending()) return;
        if (missing) s = 0;
        else s += 10;
    }
    if (s == 171 || s == 172) {
        if (!IsConsoleInstalled()) {
            s += 10;
        } else if (IsTcpIpInstalled(nt)) {
            s = 0;
            InfoBox("NRV V2.0 has been installed.\rThank you for choosing NRV V2.0.");
        } else {
            s += 50;
        }
    }
    if (s == 181 || s == 182) {
        std::string cmd = s == 181 ? LauncherDrive + AdminSetupPath : TypicalSetup ? LocalTypicalSetupCmd : LocalFullSetupCmd;
        std::string error;
        SetupPid = StartProgram(cmd, &error);
        if (SetupPid == 0) {   // nothing was installed: do not go on to the success box
            ErrorBox("Error - " + cmd);
            s = 0;
            return;
        }
        SetupStarted = true;
        s += 10;
        return;
    }
    if ((s == 191 || s == 192) && (FindDialog("InstallShield_Win", "Setup") || !ProgramRunning(SetupPid))) s += 10;
    if (s == 201 || s == 202) {
        if (SetupWindowOrProgram()) return;
        s += 10;
    }
    if (s == 211 || s == 212) {
        if (s == 211 || SetupStarted) {
            s += 10;
        } else if (RegKeyExists("SOFTWARE\\Brenlo\\NRVAgent")) {
            s += 10;
        } else {
            s = 999;
            InfoBox("NRV V2.0 has been installed.\rThank you for choosing NRV V2.0.");
            s = 0;
        }
    }
    if (s == 221 || s == 222) {
        int next = s + 10;
        s = 229;
        InfoBox("NRV V2.0 has been successfully installed.\rThank you for choosing NRV V2.0.");
        s = next;
    }
    if (s == 231 || s == 232) {
        s = 299;
        FinalCheck();
        s = 0;
        return;
    }
}

void TMain::FinalCheck() {
    const bool nt = IsNt();
    if (!IsSnmpInstalled(nt) && !TypicalSetup) {
        InstallStep = 0;
        ErrorBox("SNMP Service is not installed properly.\rPlease reinstall the NRV v2.0 again.");
    } else if (IsAgentMissing(nt)) {
        InstallStep = 0;
        ErrorBox("ZEL Fieldwatch is not installed properly.\rPlease reinstall the NRV v2.0 again.");
    } else if (!IsConsoleInstalled()) {
        InstallStep = 0;
        ErrorBox("NRV v2.0 is not installed properly.\rPlease reinstall the NRV v2.0 again.");
    } else if (SetupStarted) {
        if (YesNoBox("NRV installation is complete.\rDo you want to restart your computer now?")) {
            Warning->setText(UiText("    System shutdown"));
            Warning->adjustSize();
            Warning->show();
            RebootWithPrivilege();
        }
        EndLauncher();
    }
    InstallStep = 0;
}
