// The dialogs the install flow shows, and the manual SNMP help windows.
#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QScreen>
#include <QProxyStyle>
#include <QStyle>

#include "launcher/lnch_forms.h"
#include "launcher/lnch_settings.h"
#include "launcher/lnch_spawn.h"
#include "launcher/lnch_ui.h"

// These dialogs walk the user through the installation, and they steer it through shared state in
// Main. A button that moves on adds 10 to Main->InstallStep and closes its form, while backing out
// sets the step to 0 or calls EndLauncher. ShowModalOnce blocks until the form closes, so whoever
// opened it can then read the new step. For a manual SNMP setup, the SNMP form opens a help
// window, which watches for the system's network dialogs to go away and then reports back through
// SNMP->HelpDone. The forms reach each other through these pointers, so CreateForms has to run
// before any of them is shown.
TSNMP* SNMP = nullptr;
TZELFWA* ZELFWA = nullptr;
TSNMPHELP_95* SNMPHELP_95 = nullptr;
TTCPIP* TCPIP = nullptr;
TDefineDrv_95* DefineDrv_95 = nullptr;
TLocalVer* LocalVer = nullptr;
TDefineDrv_nt* DefineDrv_nt = nullptr;
TSNMPHELP_NT* SNMPHELP_NT = nullptr;

namespace {

const std::vector<std::string> TCPIP_LINES = {
    "NRV has detected that the TCP/IP protocol is not ",
    "installed on your system.  Click the 'Install' button ",
    "to install the TCP/IP protocol.",
    "",
    "Click the 'Exit' button to install the TCP/IP protocol",
    "some other time.",
    "", "", "", "",
};

const std::vector<std::string> SNMP_LINES = {
    "NRV has detected that your system does not ",
    "have the SNMP Service installed (required by ",
    "NRV) on your system.",
    "",
    "Click the 'Auto Install' button to install the SNMP ",
    "Service, automatically, or click the 'Manual' ",
    "button to install the SNMP Service yourself.",
    "",
    "Click the 'Exit' button to terminate NRV installation.",
};

const std::vector<std::string> ZELFWA_LINES = {
    "NRV needs the ZEL Fieldwatch Agent for ",
    "complete installation. Click the 'Install' button to ",
    "install the ZEL Fieldwatch Agent.",
    "",
    "Click the 'Exit' button to terminate NRV installation.",
};

// The gap in step 2 is where TSnmpHelp places its button. It looks for a line beginning "2. Click
// here", so keep that wording and the gap when editing either help text.
const std::vector<std::string> HELP_95_LINES = {
    "1. Insert the 'Windows 95 Companion CD' into ",
    "    the CD-ROM drive. Hold the 'Shift' key to ",
    "    disable the autoplay function.",
    "",
    "2. Click here         to start installing the SNMP ",
    "    Service.",
    "",
    "3. From the 'Configuration' page, click on the Add ",
    "    button.  The 'Select Network Component Type' ",
    "    dialog box appears.",
    "",
    "4. Select Service and click on the Add button.    ",
    "    The 'Select Network Service' dialog box",
    "    appears.",
    "",
    "5. Click on the Have Disk button.",
    "",
    "6. Specify the path of the SNMP file i.e. ",
    "     \\ADMIN\\NETTOOLS\\SNMP folder on the",
    "      Windows 95 CD.",
    "",
    "7. Click on 'OK'",
    "",
    "8. After the files have been copied, don't reboot ",
    "    the system.",
    "",
};

const std::vector<std::string> HELP_NT_LINES = {
    "1. Insert the 'Windows NT CD' into the CD-ROM ",
    "    drive. ",
    "2. Click here         to start installing the SNMP ",
    "    Service.",
    "3. From the 'Services' page, click on the Add ",
    "    button.  The 'Select Network Component ' ",
    "    dialog box appears.",
    "4. Select 'SNMP Service' and click on the OK ",
    "    button. The 'Windows NT Setup' dialog box",
    "    appears.",
    "5. Specify the path of the SNMP file i.e. \\I386\\ ",
    "    folder on the Windows NT CD.",
    "6. Click on 'Continue' button. The 'Microsoft SNMP ",
    "    Properties'' dialog box appears.",
    "7. From the \"Traps' page, Enter \"Public\" into the ",
    "    field of \"Community Name\" and click on Add ",
    "    button.",
    "8. Click on another Add button. the \"Service",
    "    configuration\" dialog box appears.",
    "9. Enter IP address and click on Add button.",
    "10.Click on OK button.",
    "11.Click on Cloase button to exit installation.",
    "",
    "12. After the files have been copied, don't reboot ",
    "    the system.",
    "",
};

QString join_lines(const std::vector<std::string>& lines) {
    QStringList l;
    for (const auto& s : lines) l << QString::fromStdString(s);
    return l.join('\n');
}

}  // namespace

// Returns a reference to a constant list, so callers need not copy it.
const std::vector<std::string>& SnmpHelpLines(bool nt) { return nt ? HELP_NT_LINES : HELP_95_LINES; }

// ---- TForm ----

TForm::TForm(const char* caption, int w, int h) : QDialog(nullptr) {
    setWindowTitle(caption);
    // The size is fixed because the controls are placed at absolute pixel positions.
    setFixedSize(w, h);
}

// Returns false at once if the form is already on screen, which prevents a second nested event
// loop for it. True means only that it was shown and closed again, not which button was pressed.
bool TForm::ShowModalOnce() {
    if (isVisible()) return false;
    setWindowModality(Qt::ApplicationModal);
    exec();
    return true;
}

void TForm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window. Skipping them keeps FormActivate from resetting choices in the middle of a showing.
    if (!e->spontaneous()) FormActivate();
}

void TForm::done(int r) {
    // close(), the Escape key and the title bar button all end up here through QDialog's reject.
    // FormClose runs while the form is still visible, and the test stops it running again for a
    // form already hidden.
    if (isVisible()) FormClose();
    QDialog::done(r);
}

QLabel* TForm::AddLabel(const std::string& text, int x, int y, int w, int h) {
    // The form is the parent of the controls made by these helpers and deletes them with itself.
    auto* l = new QLabel(UiText(text), this);
    l->setGeometry(x, y, w, h);
    return l;
}

QPushButton* TForm::AddButton(const char* caption, int x, int y, int w, int h) {
    auto* b = new QPushButton(caption, this);
    b->setGeometry(x, y, w, h);
    // Buttons in a QDialog are auto-default otherwise, and Enter could then press one by accident.
    b->setAutoDefault(false);
    return b;
}

QPlainTextEdit* TForm::AddMemo(const std::vector<std::string>& lines, int x, int y, int w, int h, bool read_only) {
    auto* m = new QPlainTextEdit(this);
    m->setGeometry(x, y, w, h);
    m->setFrameStyle(QFrame::NoFrame);
    m->setPlainText(join_lines(lines));
    m->setReadOnly(read_only);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette p = m->palette();
    // Gives the memo the form's own background so that it reads like a label. The colour is taken
    // at this moment, so a form that changes its palette must do so before calling AddMemo.
    p.setColor(QPalette::Base, palette().color(QPalette::Window));
    m->setPalette(p);
    return m;
}

QLabel* TForm::AddHeading(int x, int y) {
    QLabel* l = AddLabel("Warning!", x, y, 200, 36);
    l->setObjectName("Heading");
    QFont f("Times New Roman");
    f.setPixelSize(27);
    f.setBold(true);
    f.setItalic(true);
    l->setFont(f);
    return l;
}

QPlainTextEdit* TForm::AddWarning(const std::vector<std::string>& lines, int memo_height, bool read_only) {
    AddHeading(80, 12);
    AddPicture(16, 12);
    return AddMemo(lines, 16, 64, width() - 30, memo_height, read_only);
}

void TForm::NextStepOnClick(QPushButton* b) {
    // The step is raised relative to its current value, so the same button works at whichever step
    // the form was opened. It has to change before close(), which lets the waiting ShowModalOnce
    // return.
    connect(b, &QPushButton::clicked, this, [this] {
        Main->InstallStep += 10;
        close();
    });
}

void TForm::ExitOnClick(QPushButton* b) {
    connect(b, &QPushButton::clicked, this, [this] {
        EndLauncher();
        close();
    });
}

QLabel* TForm::AddPicture(int x, int y) {
    auto* l = new QLabel(this);
    l->setObjectName("Picture");
    l->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    l->setGeometry(x, y, 48, 48);
    return l;
}

// ---- SNMP ----

TSNMP::TSNMP() : TForm("SNMP Installation", 470, 280) {
    setObjectName("SNMP");
    Memo1 = AddWarning(SNMP_LINES, 164, true);
    ManualBtn = AddButton("&Manual", 56, 240);
    AutoBtn = AddButton("&Auto Install", 190, 240);
    ExitBtn = AddButton("&Exit", 324, 240);
    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    // The timer runs from construction on, even while the form is hidden. Its ticks do nothing
    // until both flags in Timer1Timer are set.
    Timer1->start();
    connect(Timer1, &QTimer::timeout, this, &TSNMP::Timer1Timer);
    NextStepOnClick(AutoBtn);
    connect(ManualBtn, &QPushButton::clicked, this, [this] {
        // Set before the help window opens, because ShowModalOnce does not return until that
        // window closes. The help pointers are read at the click, so it does not matter that those
        // forms are created after this one.
        ManualChosen = true;
        if (Main->IsNt()) SNMPHELP_NT->ShowModalOnce();
        else SNMPHELP_95->ShowModalOnce();
    });
    ExitOnClick(ExitBtn);
}

void TSNMP::Timer1Timer() {
    if (!ManualChosen || !HelpDone) return;
    // Cleared before closing, or a later tick would close the form again the next time it is
    // shown.
    HelpDone = false;
    close();
}

// ---- ZELFWA ----

TZELFWA::TZELFWA() : TForm("Install ZEL Fieldwatch Agent", 470, 220) {
    setObjectName("ZELFWA");
    Memo1 = AddWarning(ZELFWA_LINES, 100, false);
    InstallBtn = AddButton("&Install", 120, 178);
    ExitBtn = AddButton("&Exit", 260, 178);
    NextStepOnClick(InstallBtn);
    ExitOnClick(ExitBtn);
}

// ---- TCPIP ----

TTCPIP::TTCPIP() : TForm("TCP/IP Installation", 470, 300) {
    setObjectName("TCPIP");
    Memo1 = AddWarning(TCPIP_LINES, 184, false);
    InstallBtn = AddButton("&Install", 120, 258);
    ExitBtn = AddButton("&Exit", 260, 258);
    connect(InstallBtn, &QPushButton::clicked, this, [this] {
        // Opens the network control panel and the matching help file for the system. The results
        // of both starts are ignored, so the step moves on either way.
        if (Main->IsNt()) {
            StartProgram(HostCommand("Control.exe ncpa.cpl"));
            StartProgram(HostCommand("Winhlp32.exe tcpip_nt.hlp"));
        } else {
            StartProgram(HostCommand("Control.exe netcpl.cpl"));
            StartProgram(HostCommand("winhelp.exe tcpip.hlp"));
        }
        Main->InstallStep += 10;
        close();
    });
    ExitOnClick(ExitBtn);
}

// ---- LocalVer ----

TLocalVer::TLocalVer() : TForm("Select a Setup Type", 420, 170) {
    setObjectName("LocalVer");
    AddPicture(16, 16);
    TypicalBtn = AddButton("&Typical", 80, 30);
    AddLabel("Only NRV Console and  Service will be installed.", 180, 30, 230, 28)->setObjectName("Label1");
    FullBtn = AddButton("&Full", 80, 90);
    AddLabel("NRV Subagent will also be installed.", 180, 90, 230, 28)->setObjectName("Label2");
    connect(TypicalBtn, &QPushButton::clicked, this, [this] {
        // Must be set before close(), because closing runs FormClose at once and that would put
        // InstallStep back to 0.
        ChoiceMade = true;
        Main->TypicalSetup = true;
        Main->InstallStep += 10;
        close();
    });
    connect(FullBtn, &QPushButton::clicked, this, [this] {
        ChoiceMade = true;
        Main->TypicalSetup = false;
        Main->InstallStep += 10;
        close();
    });
}

void TLocalVer::FormActivate() {
    // Runs at each new showing, so an earlier choice does not count for this one.
    ChoiceMade = false;
    Main->TypicalSetup = true;
}

void TLocalVer::FormClose() {
    // Closing the window without picking a setup type cancels the flow.
    if (!ChoiceMade) Main->InstallStep = 0;
}

// ---- DefineDrv_95, DefineDrv_nt ----

TDefineDrv::TDefineDrv(bool nt)
    : TForm(nt ? "Insert Windows NT CD" : "Insert Windows 95 CD", 440, nt ? 230 : 190), Nt(nt) {
    setObjectName(nt ? "DefineDrv_nt" : "DefineDrv_95");
    AddLabel(nt ? "Please Insert the Windows NT CD into the CD-ROM drive."
                : "Please Insert the Windows 95 CD into the CD-ROM drive.",
             16, 12, 410, 22);
    AddLabel("CD-ROM drive : ", 16, 44, 110, 22);
    NewCD = new QLineEdit(this);
    NewCD->setObjectName("NewCD");
    NewCD->setMaxLength(1);
    NewCD->setGeometry(126, 44, 28, 22);
    int y = 78;
    if (nt) {
        AddLabel("IP addr. of Traps Dest.", 16, y, 150, 22);
        for (int i = 0; i < 4; ++i) {
            Ip[i] = new QLineEdit(this);
            Ip[i]->setObjectName(QString("Ip%1").arg(i + 1));
            // The mask takes up to three digits, with a space for each unused place. OkBtnClick
            // therefore trims the text, turning "  0" into "0".
            Ip[i]->setInputMask("999; ");
            Ip[i]->setText("  0");
            Ip[i]->setAlignment(Qt::AlignRight);
            Ip[i]->setGeometry(170 + i * 50, y, 40, 22);
        }
        // Makes room for the address row: y goes from 78 to 114, so the note and the buttons below
        // it move down by 36 for NT.
        y += 36;
    }
    Note = AddLabel("Note: Please do not press the mouse button or any key\r      on the keyboard during SNMP auto-installation.",
                    16, y, 410, 40);
    Note->setObjectName("Note");
    OkBtn = AddButton("&Ok", 110, y + 52);
    ExitBtn = AddButton("&Exit", 240, y + 52);
    connect(OkBtn, &QPushButton::clicked, this, &TDefineDrv::OkBtnClick);
    connect(ExitBtn, &QPushButton::clicked, this, &TDefineDrv::ExitBtnClick);
}

void TDefineDrv::FormActivate() {
    // Proposes the drive the launcher was started from. With no known drive, 0 stands for none and
    // the field stays empty.
    Main->CdDrive = Main->LauncherDrive.empty() ? 0 : Main->LauncherDrive[0];
    NewCD->setText(Main->CdDrive ? QString(QChar(Main->CdDrive)) : QString());
}

void TDefineDrv::OkBtnClick() {
    if (Nt) {
        Main->Warning->setText("Loading the Windows NT CD");
        std::string dest;
        for (QLineEdit* e : Ip) {
            std::string field = e->text().trimmed().toStdString();
            if (!CheckIpNumber(field)) return;
            dest += (dest.empty() ? "" : ".") + field;
        }
        Main->TrapDestination = dest;
    }
    std::string drive = NewCD->text().toStdString();
    Main->CdDrive = drive.empty() ? 0 : drive[0];
    std::string check = Nt ? ":\\i386\\snmp.ex_" : ":\\admin\\nettools\\snmp\\snmp.inf";
    // The CD is recognised by a file on it: drive D on NT is tested as "D:\i386\snmp.ex_". An
    // empty drive field skips the file test and counts as not found.
    if (Main->CdDrive && FileExists(HostPath(std::string(1, Main->CdDrive) + check))) {
        Main->InstallStep += 10;
        close();
        return;
    }
    // The form stays open, so the user can insert the CD or correct the letter and press Ok again.
    Beep();
    ErrorBox(Nt ? "Can't find Windows NT CD" : "Can't find Windows 95 CD");
}

void TDefineDrv::ExitBtnClick() {
    // Cancels the install flow but, unlike ExitOnClick, does not call EndLauncher.
    Main->InstallStep = 0;
    Main->Warning->hide();
    close();
}

void TDefineDrv::FormClose() {
    // done() calls this before hiding the dialog, so the form stays on screen during the pause. It
    // happens after Exit as well as after Ok.
    if (!Nt) Pause(ScaledMs(3000));   // lets the CD drive settle
}

void TDefineDrv::mousePressEvent(QMouseEvent* e) {
    QDialog::mousePressEvent(e);
    // Only presses that no child control has taken arrive here, such as those on the bare form.
    if (Nt) Pause(ScaledMs(3000));
}

// ---- SNMPHELP_95, SNMPHELP_NT ----

TSnmpHelp::TSnmpHelp(bool nt) : TForm(nt ? "SNMPHELP_NT" : "SNMPHELP_95", 267, 372), Nt(nt) {
    setObjectName(nt ? "SNMPHELP_NT" : "SNMPHELP_95");
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QApplication::palette().color(QPalette::ToolTipBase));
    p.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::ToolTipText));
    // Has to come before AddMemo, which copies the window colour for the memo's background.
    setPalette(p);
    QLabel* title = AddLabel("To Set up SNMP Service", 8, 6, 250, 20);
    title->setObjectName("Title");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);

    const auto& lines = SnmpHelpLines(nt);
    Memo1 = AddMemo(lines, 4, 28, 259, height() - 32, true);
    // The lines were laid out for a narrow system font: a condensed face
    // keeps the longest of them inside the 267 pixels.
    QFont small = Memo1->font();
    small.setPixelSize(11);
    small.setStretch(QFont::Condensed);
    Memo1->setFont(small);
    // The same 2 pixels are added to x and y below when the button is placed. Change them
    // together.
    Memo1->document()->setDocumentMargin(2);

    // The button sits in the gap after "Click here" of step 2.
    int line = 0;
    while (line < static_cast<int>(lines.size()) && lines[line].rfind("2. Click here", 0) != 0) ++line;
    // Must measure the font the memo uses, or the button drifts away from the gap.
    QFontMetrics fm(small);
    int x = Memo1->x() + 2 + fm.horizontalAdvance("2. Click here ");
    // Step 2 is at index 4 in the Windows 95 text and index 2 in the NT text, so the button sits
    // that many line heights down. If no line matched, it would land below the last one.
    int y = Memo1->y() + 2 + line * fm.lineSpacing();
    HereBtn = new QPushButton(this);
    HereBtn->setObjectName("HereBtn");
    HereBtn->setToolTip("Start SNMP installation");
    HereBtn->setGeometry(x, y, fm.horizontalAdvance("        ") - 2, fm.height());
    connect(HereBtn, &QPushButton::clicked, this, &TSnmpHelp::HereBtnClick);
    // Connected after the text is loaded, so filling the memo does not trigger it.
    connect(Memo1, &QPlainTextEdit::textChanged, this, [this] { Watching = false; });

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    Timer1->start();
    connect(Timer1, &QTimer::timeout, this, &TSnmpHelp::Timer1Timer);
    move(nt ? 141 : 388, 0);
}

void TSnmpHelp::HereBtnClick() {
    // Watching is off while the program is being started, so a tick in that time cannot take the
    // missing dialog for a finished installation. Pressing the button again starts the watch
    // afresh.
    Watching = false;
    StartProgram(HostCommand(Nt ? "control.exe ncpa.cpl" : "RunDLL32.exe Shell32.dll,Control_RunDLL Netcpl.cpl"));
    Watching = true;
    Countdown = 1;
}

void TSnmpHelp::Timer1Timer() {
    if (!Watching) return;
    // #32770 is the window class of standard Windows dialogs. While either one is open the tick
    // ends here and Countdown is left as it is.
    if (FindDialog("#32770", "Network") || FindDialog("#32770", "System Settings Change")) return;
    // Allows one extra tick without a dialog, for example while the control panel is still
    // opening. With Countdown at 1, the first such tick lowers it to 0 and the next one finishes.
    if (Countdown > 0) {
        --Countdown;
        return;
    }
    // Steps 61 and 62 become 91 and 92; at any other step the number is left alone.
    if (Main->InstallStep == 61 || Main->InstallStep == 62) Main->InstallStep += 30;
    // Lets the SNMP form's own timer close that form on a following tick.
    SNMP->HelpDone = true;
    // Without this, each later tick would raise the flag again.
    Watching = false;
    close();
}

// ---- all forms ----

void CreateForms() {
    // TForm passes no parent to QDialog, so Qt will not delete these forms; DestroyForms has to.
    Main = new TMain;
    SNMP = new TSNMP;
    ZELFWA = new TZELFWA;
    SNMPHELP_95 = new TSNMPHELP_95;
    TCPIP = new TTCPIP;
    DefineDrv_95 = new TDefineDrv_95;
    LocalVer = new TLocalVer;
    DefineDrv_nt = new TDefineDrv_nt;
    SNMPHELP_NT = new TSNMPHELP_NT;
}

void DestroyForms() {
    // Deletes in the reverse order of CreateForms, with Main last, so Main outlives the forms that
    // use it.
    delete SNMPHELP_NT;
    delete DefineDrv_nt;
    delete LocalVer;
    delete DefineDrv_95;
    delete TCPIP;
    delete SNMPHELP_95;
    delete ZELFWA;
    delete SNMP;
    delete Main;
    // With the pointers cleared, a second call deletes only null pointers and does nothing.
    Main = nullptr;
    SNMP = nullptr;
    ZELFWA = nullptr;
    SNMPHELP_95 = nullptr;
    TCPIP = nullptr;
    DefineDrv_95 = nullptr;
    LocalVer = nullptr;
    DefineDrv_nt = nullptr;
    SNMPHELP_NT = nullptr;
}

namespace {
// The balloon hints come up 100 ms after the mouse stops.
class LauncherStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* w, QStyleHintReturn* ret) const override {
        // The delay is in milliseconds. Other hints go on to the base style unchanged.
        if (hint == SH_ToolTip_WakeUpDelay) return 100;
        return QProxyStyle::styleHint(hint, opt, w, ret);
    }
};
}  // namespace

void ApplyLauncherStyle() {
    // QApplication takes ownership of the style object, so it is not deleted here. The application
    // object must already exist, since the style sheet is set on it.
    QApplication::setStyle(new LauncherStyle);
    qApp->setStyleSheet(
        "QToolTip { background-color: lime; color: blue; border: 2px solid maroon;"
        " font: bold 19px \"Comic Sans MS\"; }");
}
