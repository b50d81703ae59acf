// The launcher's forms: the main picture window with the install state
// machine, and the eight dialogs it shows.
//
// Like the forms of the program this one replaces, every form exists for the
// whole run and is reached through its global pointer (Main, SNMP, ...).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>
#include <sys/types.h>

#include "launcher/lnch_windows.h"

// A label over a hot spot of the picture: clicks and the beep on entering.
class HotLabel : public QLabel {
    Q_OBJECT
public:
    explicit HotLabel(QWidget* parent) : QLabel(parent) { setMouseTracking(true); }
signals:
    void clicked();
protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
};

// The picture: moving over it arms the beep again.
class PictureLabel : public QLabel {
    Q_OBJECT
public:
    explicit PictureLabel(QWidget* parent) : QLabel(parent) { setMouseTracking(true); }
protected:
    void mouseMoveEvent(QMouseEvent* e) override;
};

class TMain : public QWidget {
    Q_OBJECT
public:
    TMain();

    // Controls.
    PictureLabel* NRV_logo;
    HotLabel* AdminLab;
    HotLabel* localLab;
    HotLabel* ExitLab;
    HotLabel* HelpLab;
    QLabel* Warning;
    QLabel* Label1;
    QTimer* Timer1;

    // State.
    int InstallStep = 0;
    std::string OsName;
    std::string LauncherDrive;   // no drive letters here: ""
    std::string LauncherDir;     // the launcher's directory, ending with "/"
    std::string AgentSetupPath;  // command lines of the setup programs
    std::string AdminSetupPath;
    std::string LocalFullSetupCmd;
    std::string LocalTypicalSetupCmd;
    bool SetupStarted = false;
    char CdDrive = 0;
    bool TypicalSetup = false;
    std::string TrapDestination;
    bool NetworkDialogSeen = false;
    pid_t SetupPid = 0;   // the setup program started last (0: none)

    bool IsNt() const { return OsName == "NT"; }

    // Start-up: `launcher_path` is the program's own file, `args` the
    // arguments after the program name. False when the launcher must end.
    bool FormCreate(const std::string& launcher_path, const std::vector<std::string>& args);

    void AdminLabClick();
    void localLabClick();
    void ExitLabClick();
    void HelpLabClick();
    void Timer1Timer();
    void InstallTimerTick();

    // The text shown while the package's CD is wanted.
    static std::string InsertCdText();

private:
    void ActOnStep();
    void FinalCheck();
    bool SetupWindowOrProgram();
};

// A dialog of the launcher. Show() shows it modally (the caller waits) unless
// it is showing already; FormActivate and FormClose are its events.
class TForm : public QDialog {
    Q_OBJECT
public:
    explicit TForm(const char* caption, int w, int h);
    // Shows the form modally unless it already shows; true when it was shown.
    bool ShowModalOnce();
    void done(int r) override;
protected:
    void showEvent(QShowEvent* e) override;
    virtual void FormActivate() {}
    virtual void FormClose() {}
    // Helpers for building the form.
    QLabel* AddLabel(const std::string& text, int x, int y, int w, int h);
    QPushButton* AddButton(const char* caption, int x, int y, int w = 90, int h = 28);
    QPlainTextEdit* AddMemo(const std::vector<std::string>& lines, int x, int y, int w, int h, bool read_only);
    QLabel* AddHeading(int x, int y);
    QLabel* AddPicture(int x, int y);
    // The "Warning!" heading, the picture and the memo below them.
    QPlainTextEdit* AddWarning(const std::vector<std::string>& lines, int memo_height, bool read_only);
    // Buttons that add 10 to the main step and close, or end the launcher.
    void NextStepOnClick(QPushButton* b);
    void ExitOnClick(QPushButton* b);
};

class TSNMP : public TForm {
    Q_OBJECT
public:
    TSNMP();
    QPlainTextEdit* Memo1;
    QPushButton *ManualBtn, *AutoBtn, *ExitBtn;
    QTimer* Timer1;
    bool ManualChosen = false;
    bool HelpDone = false;   // the help window reported completion
    void Timer1Timer();
};

class TZELFWA : public TForm {
    Q_OBJECT
public:
    TZELFWA();
    QPlainTextEdit* Memo1;
    QPushButton *InstallBtn, *ExitBtn;
};

class TTCPIP : public TForm {
    Q_OBJECT
public:
    TTCPIP();
    QPlainTextEdit* Memo1;
    QPushButton *InstallBtn, *ExitBtn;
};

class TLocalVer : public TForm {
    Q_OBJECT
public:
    TLocalVer();
    QPushButton *TypicalBtn, *FullBtn;
    bool ChoiceMade = false;
protected:
    void FormActivate() override;
    void FormClose() override;
};

// The CD dialogs of both systems; the NT one also asks for the trap destination.
class TDefineDrv : public TForm {
    Q_OBJECT
public:
    TDefineDrv(bool nt);
    bool Nt;
    QLineEdit* NewCD;
    QLineEdit* Ip[4] = {};
    QLabel* Note;
    QPushButton *OkBtn, *ExitBtn;
    void OkBtnClick();
    void ExitBtnClick();
protected:
    void FormActivate() override;
    void FormClose() override;
    void mousePressEvent(QMouseEvent* e) override;
};
class TDefineDrv_95 : public TDefineDrv {
    Q_OBJECT
public:
    TDefineDrv_95() : TDefineDrv(false) {}
};
class TDefineDrv_nt : public TDefineDrv {
    Q_OBJECT
public:
    TDefineDrv_nt() : TDefineDrv(true) {}
};

// The manual SNMP installation help of both systems.
class TSnmpHelp : public TForm {
    Q_OBJECT
public:
    TSnmpHelp(bool nt);
    bool Nt;
    QPlainTextEdit* Memo1;
    QPushButton* HereBtn;
    QTimer* Timer1;
    bool Watching = false;
    int Countdown = 0;
    void HereBtnClick();
    void Timer1Timer();
};
class TSNMPHELP_95 : public TSnmpHelp {
    Q_OBJECT
public:
    TSNMPHELP_95() : TSnmpHelp(false) {}
};
class TSNMPHELP_NT : public TSnmpHelp {
    Q_OBJECT
public:
    TSNMPHELP_NT() : TSnmpHelp(true) {}
};

extern TMain* Main;
extern TSNMP* SNMP;
extern TZELFWA* ZELFWA;
extern TSNMPHELP_95* SNMPHELP_95;
extern TTCPIP* TCPIP;
extern TDefineDrv_95* DefineDrv_95;
extern TLocalVer* LocalVer;
extern TDefineDrv_nt* DefineDrv_nt;
extern TSNMPHELP_NT* SNMPHELP_NT;

// Creates the forms in their order (Main first) and destroys them again.
void CreateForms();
void DestroyForms();

// The application-wide look: the balloon hints (lime, maroon, blue Comic Sans).
void ApplyLauncherStyle();

// The memo lines of the dialogs and help windows.
const std::vector<std::string>& SnmpHelpLines(bool nt);

// The checks and the scripts (lnch_scripts.cpp).
bool IsAdminSetupPresent();
bool CheckIpNumber(const std::string& text);
win_id FindDialog(const char* cls, const char* title);
win_id WaitForDialog(const char* cls, const char* title);
void SendKeysTo(win_id w, const std::string& keys);
void CloseAutoRunWindows();
void WatchTcpIpInstall();
bool AutoInstallSnmp95();
bool AutoInstallSnmpNT();
void RebootWithPrivilege();
