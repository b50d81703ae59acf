// The forms and the install flow under Qt's offscreen platform, with a fake
// window system, a registry file and setup programs that are small scripts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "launcher/lnch_forms.h"
#include "launcher/lnch_query.h"
#include "launcher/lnch_ui.h"
#include "launcher/tests/fake_windows.h"
#include "launcher/tests/test_env.h"

namespace {

using typed = FakeWindows::typed;

// Builds one section of the test's registry file. Blocks are simply joined with +, so `values` has
// to end with its own newline, or the next header would not start on a line of its own. Without
// values the section is the bare key, which is all that the TCP/IP and SNMP blocks below hold.
std::string key_block(const std::string& key, const std::string& values = "") {
    return "[HKEY_LOCAL_MACHINE\\" + key + "]\n" + values;
}

const std::string TCPIP_NT = key_block("SOFTWARE\\Microsoft\\Tcpip");
const std::string SNMP_NT = key_block("SOFTWARE\\Microsoft\\SNMP");
// Unlike the two blocks above, this one carries a value. The last test swaps that value for one of
// another type and gets a read error, so the launcher reads "Path" and does not just look for the
// key.
const std::string AGENT_NT =
    key_block("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel", "\"Path\"=\"/usr/sbin\"\n");
const std::string CONSOLE = key_block(ConsoleKey);

// One message box as the box hook received it; nothing is shown on the screen.
struct box_seen {
    QMessageBox::Icon icon;
    std::string title, text;
};

// Notes the name of every form that shows.
struct ShowRecorder : QObject {
    // eventFilter uses this pointer without a check, so it has to be set before a watched form can
    // show; SetUp does so before the responder starts.
    std::vector<std::string>* seen = nullptr;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show) seen->push_back(o->objectName().toStdString());
        // False lets the event go on to the form, so recording a form does not change how it
        // shows.
        return false;
    }
};

// A fresh fixture serves each test. Start() hands the arguments to FormCreate, Timer1 then moves
// Main->InstallStep along, and the test pumps events in RunUntil or RunToIdle. Meanwhile
// `responder` answers modal forms from `on_form`, the box hook answers questions from `answers`,
// and `fake` stands in for the desktop. The results are read from `boxes`, `forms_shown`,
// `fake.sent` and the log that the scripts write.
struct LauncherFlow : ::testing::Test {
    ShowRecorder shows;
    registry_env reg;
    // `cd` and `log` are built from reg.dir, so `reg` must stay declared before them.
    std::string cd = reg.dir.file("cd");   // where the launcher "runs from"
    std::string log = reg.dir.file("log");
    FakeWindows fake;
    std::vector<box_seen> boxes;
    // Taken from the front, one for each box that has a Yes button. When the queue is empty the
    // answer is No, so a test that sets nothing declines the restart.
    std::deque<QMessageBox::StandardButton> answers;   // for Yes / No boxes
    int beeps = 0;
    bool quit = false;
    // What to do when a form shows modally, by its object name (used once).
    std::map<QString, std::function<void(QWidget*)>> on_form;
    std::vector<std::string> forms_shown;
    QTimer responder;
    QElapsedTimer stuck;
    // Used to notice that another form has become the modal one, which restarts the `stuck` clock.
    QWidget* last_modal = nullptr;

    // The hooks and the fake window system are in place before CreateForms, and TearDown destroys
    // the forms before it takes them away, so the forms do not outlive what they call. The event
    // filters come after CreateForms because the form pointers are used there.
    void SetUp() override {
        ::unsetenv("ZEL_PLATFORM");
        // An empty file is enough for FormCreate; without one it reports a missing ini file, and
        // that extra box would upset the tests that compare the list of boxes.
        write_file(reg.dir, "cd/nrveasy.ini", "");
        ::setenv("LOG", log.c_str(), 1);
        ::setenv("ZEL_RESTART_COMMAND", Script("restart", "echo restart \"$@\" >> \"$LOG\"\n").c_str(), 1);
        Hooks().box = [this](QMessageBox::Icon icon, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons) {
            boxes.push_back({icon, title.toStdString(), text.toStdString()});
            // A plain notice gets Ok and leaves the queue alone. In the administration test the
            // "successfully installed" box comes first, and the single queued Yes is still there
            // for the restart question that follows.
            if (!(buttons & QMessageBox::Yes)) return QMessageBox::Ok;
            if (answers.empty()) return QMessageBox::No;
            auto a = answers.front();
            answers.pop_front();
            return a;
        };
        Hooks().beep = [this] { ++beeps; };
        // The test process must go on after the launcher "ends", so quitting just sets a flag.
        // Code that waits for the flow has to look at the flag too, as RunToIdle does.
        Hooks().quit = [this] { quit = true; };
        SetWindows(&fake);
        CreateForms();
        for (QWidget* f : std::initializer_list<QWidget*>{SNMP, ZELFWA, SNMPHELP_95, TCPIP, DefineDrv_95, LocalVer,
                                                         DefineDrv_nt, SNMPHELP_NT})
            f->installEventFilter(&shows);
        shows.seen = &forms_shown;
        // The timer also fires inside the event loop of a modal form, where the test's own code
        // cannot run until the form closes.
        responder.setInterval(5);
        QObject::connect(&responder, &QTimer::timeout, [this] { Respond(); });
        responder.start();
    }

    // The responder stops first so that it cannot act on forms that are going away. The hooks are
    // put back last because their lambdas hold a pointer to this fixture, which is about to be
    // destroyed.
    void TearDown() override {
        responder.stop();
        // A failed test may leave a modal form open. The cast relies on the launcher's modal forms
        // being QDialogs, as the one in Respond does.
        if (QWidget* m = QApplication::activeModalWidget()) static_cast<QDialog*>(m)->done(0);
        DestroyForms();
        SetWindows(nullptr);
        Hooks() = DefaultHooks();
        ::unsetenv("ZEL_RESTART_COMMAND");
        ::unsetenv("LOG");
        ::unsetenv("ZEL_PLATFORM");
    }

    // A modal form that shows: its scripted answer; one that nobody answers
    // for 5 s is closed so that the test fails instead of hanging.
    void Respond() {
        QWidget* m = QApplication::activeModalWidget();
        if (!m) {
            // Forgetting the form here makes a later showing of the same form count as new, with
            // its 5 s starting again.
            last_modal = nullptr;
            return;
        }
        if (m != last_modal) {
            last_modal = m;
            stuck.start();
        }
        auto it = on_form.find(m->objectName());
        if (it != on_form.end()) {
            // Copied before the erase, which destroys the function held in the map. Since the
            // entry is gone after one use, a test that meets the same form twice has to set it
            // again.
            auto f = it->second;
            on_form.erase(it);
            // Not from this timer's own slot: a form the action opens
            // modally must still be answered by this timer.
            QTimer::singleShot(0, m, [f, m] { f(m); });
            return;
        }
        // Reached as well when a script has run but did not close its form: its entry is gone by
        // then, and the clock goes on from the form's first appearance.
        if (stuck.elapsed() > 5000) {
            ADD_FAILURE() << "nobody answered " << m->objectName().toStdString();
            static_cast<QDialog*>(m)->done(0);
            // If the form is still modal at the next tick it gets a new 5 s, instead of a failure
            // every 5 ms.
            last_modal = nullptr;
        }
    }

    // Writes an executable shell script and returns what write_file gives back, which the callers
    // use as the command's path.
    std::string Script(const std::string& name, const std::string& body) {
        return write_file(reg.dir, "bin/" + name, "#!/bin/sh\n" + body, 0755);
    }

    // A setup program at `rel` under the launcher's directory: it logs its
    // arguments and adds `key` to the registry.
    void SetupProgram(const std::string& rel, const std::string& key) {
        // The space before $* stays even when there are no arguments, hence the "admin/setup \n"
        // with a trailing space in the expected logs. The log is opened for appending, so the
        // lines show the order in which the programs ran.
        std::string body = "#!/bin/sh\necho \"" + rel + " $*\" >> \"$LOG\"\n";
        // The quoted 'EOF' keeps the shell from expanding anything in the key text. `key` must end
        // with a newline, or the closing EOF would not stand on a line of its own. An empty `key`
        // gives a setup that runs but installs nothing the launcher can find.
        if (!key.empty()) body += "cat >> \"$ZEL_REGISTRY\" <<'EOF'\n" + key + "EOF\n";
        write_file(reg.dir, "cd/" + rel, body, 0755);
    }

    // The first argument is the launcher's own path, and the setups are looked for beside it. The
    // interval, 300 ms on a new form, is cut to 10 ms after FormCreate to keep the tests short.
    void Start(std::vector<std::string> args = {}) {
        Main->FormCreate(cd + "/launcher", args);
        Main->Timer1->setInterval(10);
    }

    // The condition is tested before any event is processed, so one that already holds returns at
    // once. The time is checked between calls of processEvents: when a modal form runs its own
    // loop inside such a call, `ms` has no effect until that loop ends, and the 5 s limit in
    // Respond is what gets it out.
    bool RunUntil(const std::function<bool()>& done, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // Lets the flow run until it is idle again (or the launcher ends).
    bool RunToIdle(int ms = 10000) {
        // Step 0 is both the start and the end, so the flow must first be seen to leave it. The
        // result is ignored: a flow that does not start within 2 s looks idle to the next line,
        // which then returns true. Tests therefore also check what the flow did.
        RunUntil([this] { return Main->InstallStep != 0 || quit; }, 2000);
        // The step can be 0 while a form is still up, so both have to be clear. A `quit` left true
        // by an earlier run ends both waits at once; a test that runs the flow again has to reset
        // it.
        return RunUntil([this] { return (Main->InstallStep == 0 && !QApplication::activeModalWidget()) || quit; }, ms);
    }

    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> t;
        for (const auto& b : boxes) t.push_back(b.text);
        return t;
    }

    // The caption must match exactly, with its '&'. A missing button is reported as a failure, and
    // the form then stays open until Respond closes it.
    static void Click(QWidget* form, const char* caption) {
        for (QPushButton* b : form->findChildren<QPushButton*>())
            if (b->text() == caption) return b->click();
        ADD_FAILURE() << "no button " << caption << " on " << form->objectName().toStdString();
    }
};

// ---- the forms ----

TEST_F(LauncherFlow, FormsHaveTheirCaptionsAndControls) {
    struct Form {
        QWidget* form;
        const char* caption;
        std::vector<const char*> buttons;
    } forms[] = {
        {Main, "NRV Install", {}},
        {SNMP, "SNMP Installation", {"&Manual", "&Auto Install", "&Exit"}},
        {ZELFWA, "Install ZEL Fieldwatch Agent", {"&Install", "&Exit"}},
        {SNMPHELP_95, "SNMPHELP_95", {""}},
        {TCPIP, "TCP/IP Installation", {"&Install", "&Exit"}},
        {DefineDrv_95, "Insert Windows 95 CD", {"&Ok", "&Exit"}},
        {LocalVer, "Select a Setup Type", {"&Typical", "&Full"}},
        {DefineDrv_nt, "Insert Windows NT CD", {"&Ok", "&Exit"}},
        {SNMPHELP_NT, "SNMPHELP_NT", {""}},
    };
    for (const auto& f : forms) {
        EXPECT_EQ(f.form->windowTitle().toStdString(), f.caption);
        std::vector<std::string> got, want(f.buttons.begin(), f.buttons.end());
        for (QPushButton* b : f.form->findChildren<QPushButton*>()) got.push_back(b->text().toStdString());
        // findChildren gives the buttons in the order they were created, so the order in the table
        // matters and an extra button fails as well. The help forms list "" because their one
        // button has no caption.
        EXPECT_EQ(got, want) << f.caption;
    }
    for (QWidget* f : {static_cast<QWidget*>(SNMP), static_cast<QWidget*>(ZELFWA), static_cast<QWidget*>(TCPIP)}) {
        auto* h = f->findChild<QLabel*>("Heading");
        // An ASSERT, because the lines below would go through a null pointer if the label were
        // missing.
        ASSERT_TRUE(h) << f->objectName().toStdString();
        EXPECT_EQ(h->text(), "Warning!");
        EXPECT_EQ(h->font().family(), "Times New Roman");
        EXPECT_EQ(h->font().pixelSize(), 27);
        EXPECT_TRUE(h->font().bold() && h->font().italic());
    }

    // The main window: borderless 640 x 480, four hot areas with hints.
    EXPECT_EQ(Main->size(), QSize(640, 480));
    EXPECT_TRUE(Main->windowFlags() & Qt::FramelessWindowHint);
    struct Hot {
        QLabel* label;
        QRect geometry;
        const char* hint;
    } hots[] = {
        {Main->AdminLab, {40, 208, 113, 113}, "Install NRV v2.0 \nAdministration Version"},
        {Main->localLab, {264, 272, 130, 130}, "Install NRV v2.0 \nLocal Version"},
        {Main->ExitLab, {488, 224, 110, 130}, "Exit NRV installation."},
        {Main->HelpLab, {552, 136, 57, 49}, "On-line User Guide"},
    };
    for (const auto& h : hots) {
        EXPECT_EQ(h.label->geometry(), h.geometry) << h.hint;
        EXPECT_EQ(h.label->toolTip().toStdString(), h.hint);
        EXPECT_TRUE(h.label->text().isEmpty());
    }
    EXPECT_EQ(Main->Warning->pos(), QPoint(184, 168));
    EXPECT_EQ(Main->Warning->font().family(), "Comic Sans MS");
    EXPECT_EQ(Main->Warning->font().pixelSize(), 19);
    EXPECT_TRUE(Main->Warning->font().bold());
    EXPECT_EQ(Main->Warning->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(Main->Warning->isHidden());
    EXPECT_FALSE(Main->NRV_logo->pixmap().isNull());
    EXPECT_EQ(Main->NRV_logo->pixmap().size(), QSize(640, 480));
    EXPECT_EQ(Main->Timer1->interval(), 300);

    // The memos hold their lines exactly.
    EXPECT_EQ(SNMP->Memo1->toPlainText().split('\n').size(), 9);
    EXPECT_TRUE(SNMP->Memo1->isReadOnly());
    EXPECT_EQ(SNMP->Memo1->toPlainText().split('\n')[8], "Click the 'Exit' button to terminate NRV installation.");
    EXPECT_EQ(TCPIP->Memo1->toPlainText().split('\n').size(), 10);
    EXPECT_EQ(TCPIP->Memo1->toPlainText().split('\n')[1], "installed on your system.  Click the 'Install' button ");
    EXPECT_EQ(ZELFWA->Memo1->toPlainText().split('\n')[0], "NRV needs the ZEL Fieldwatch Agent for ");
    for (TSnmpHelp* help : {static_cast<TSnmpHelp*>(SNMPHELP_95), static_cast<TSnmpHelp*>(SNMPHELP_NT)}) {
        QStringList lines = help->Memo1->toPlainText().split('\n');
        ASSERT_EQ(lines.size(), static_cast<qsizetype>(SnmpHelpLines(help->Nt).size()));
        // The two help forms share a class and differ here by `Nt`: the NT one stands at x = 141,
        // the 95 one at x = 388, both at the top edge.
        EXPECT_EQ(help->pos(), QPoint(help->Nt ? 141 : 388, 0));
        EXPECT_EQ(help->width(), 267);
        EXPECT_EQ(help->HereBtn->toolTip(), "Start SNMP installation");
        EXPECT_EQ(help->findChild<QLabel*>("Title")->text(), "To Set up SNMP Service");
        EXPECT_TRUE(help->findChild<QLabel*>("Title")->font().bold());
        // The button lies on the line of "2. Click here".
        int line = lines.indexOf(QRegularExpression("^2\\. Click here.*"));
        // indexOf gives -1 when no line matches, and there would be no text block to measure.
        ASSERT_GE(line, 0);
        QRect r = help->Memo1->cursorRect(QTextCursor(help->Memo1->document()->findBlockByNumber(line)));
        // cursorRect counts from the memo's viewport, so the memo's own y is added before
        // comparing with the button, which is placed in the form. The viewport's offset inside the
        // memo is left out; up to 4 pixels of difference pass.
        EXPECT_NEAR(help->HereBtn->y(), help->Memo1->y() + r.y(), 4);
    }
    EXPECT_EQ(SNMPHELP_NT->Memo1->toPlainText().split('\n')[14].toStdString(),
              "7. From the \"Traps' page, Enter \"Public\" into the ");
    EXPECT_EQ(SNMPHELP_95->Memo1->toPlainText().split('\n')[18].toStdString(), "     \\ADMIN\\NETTOOLS\\SNMP folder on the");
    EXPECT_EQ(DefineDrv_95->Note->text().toStdString(),
              "Note: Please do not press the mouse button or any key\n      on the keyboard during SNMP auto-installation.");
    for (QLineEdit* ip : DefineDrv_nt->Ip) EXPECT_EQ(ip->text().trimmed(), "0");
    // The Windows 95 dialog has no address fields and its pointers are null, so code shared by
    // both dialogs must check before it uses Ip.
    EXPECT_EQ(DefineDrv_95->Ip[0], nullptr);
}

TEST_F(LauncherFlow, CommandLineAndIniFile) {
    // The argument counts when there is exactly one, and its first character decides: "12" gives
    // step 1 like "1", while the pair "1", "2" gives 0, as do "3" and an empty string.
    struct Case {
        std::vector<std::string> args;
        int step;
    } cases[] = {{{}, 0}, {{"1"}, 1}, {{"2"}, 2}, {{"3"}, 0}, {{"12"}, 1}, {{"1", "2"}, 0}, {{""}, 0}};
    for (const auto& c : cases) {
        Main->FormCreate(cd + "/launcher", c.args);
        // Keeps the step just set from being carried out; this test looks at the starting step
        // alone.
        Main->Timer1->stop();
        EXPECT_EQ(Main->InstallStep, c.step) << c.args.size();
    }
    EXPECT_TRUE(boxes.empty());
    ::unlink((cd + "/nrveasy.ini").c_str());
    write_file(reg.dir, "cd/NRVEASY.INI", "");   // found in any letter case
    Main->FormCreate(cd + "/launcher", {});
    EXPECT_TRUE(boxes.empty());
    ::unlink((cd + "/NRVEASY.INI").c_str());
    Main->FormCreate(cd + "/launcher", {});
    Main->Timer1->stop();
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Cann't find ini file (NRVEASY.ini)"});
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    // SetUp clears ZEL_PLATFORM, so this is the value used when the variable is not set.
    EXPECT_EQ(Main->OsName, "NT");
    ::setenv("ZEL_PLATFORM", "95", 1);
    Main->FormCreate(cd + "/launcher", {});
    Main->Timer1->stop();
    EXPECT_EQ(Main->OsName, "95");
}

TEST_F(LauncherFlow, HotAreasStartTheirActionsAndBeepOnEntering) {
    Start();
    // With the timer stopped, the step stays where a click puts it and no install begins.
    Main->Timer1->stop();
    QTest::mouseClick(Main->AdminLab, Qt::LeftButton);
    EXPECT_EQ(Main->InstallStep, 1);
    EXPECT_FALSE(Main->TypicalSetup);
    QTest::mouseClick(Main->localLab, Qt::LeftButton);
    EXPECT_EQ(Main->InstallStep, 2);
    EXPECT_FALSE(quit);
    QTest::mouseClick(Main->ExitLab, Qt::LeftButton);
    EXPECT_TRUE(quit);

    reg.set(key_block("Software\\ZEL\\Launcher", "\"UserGuide\"=\"" + Script("guide", "echo guide >> \"$LOG\"\n") + " --open\"\n"));
    QTest::mouseClick(Main->HelpLab, Qt::LeftButton);
    // The guide runs as a separate process, so its log line arrives some time after the click and
    // has to be waited for.
    EXPECT_TRUE(RunUntil([&] { return slurp(log) == "guide\n"; }));
    reg.set(key_block("Software\\ZEL\\Launcher", "\"UserGuide\"=\"" + reg.dir.file("no-viewer") + "\"\n"));
    QTest::mouseClick(Main->HelpLab, Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    // rfind(text, 0) == 0 asks whether the box begins with that text. What follows the program's
    // name is left open and shown if the check fails.
    EXPECT_EQ(boxes[0].text.rfind("Error - " + reg.dir.file("no-viewer"), 0), 0u) << boxes[0].text;

    auto move = [](QWidget* w) {
        QMouseEvent e(QEvent::MouseMove, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(w, &e);
    };
    // The beep marks the step from the picture onto a hot area. The first AdminLab move makes it
    // 1, the second and the direct move to localLab add nothing, and going back over the picture
    // arms it again, so ExitLab makes it 2.
    move(Main->NRV_logo);
    move(Main->AdminLab);
    move(Main->AdminLab);
    move(Main->localLab);   // from one hot area to the next: no second beep
    EXPECT_EQ(beeps, 1);
    move(Main->NRV_logo);
    move(Main->ExitLab);
    EXPECT_EQ(beeps, 2);
}

// ---- the install flow ----

TEST_F(LauncherFlow, AdministrationInstallRunsTheSetupAndRestartsOnYes) {
    reg.set(TCPIP_NT + SNMP_NT + AGENT_NT);
    // The setup adds the console's key as a real one would; without it the final check would say
    // that NRV is not installed properly.
    SetupProgram("admin/setup", CONSOLE);
    answers = {QMessageBox::Yes};
    Start({"1"});
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                              "NRV V2.0 has been successfully installed.\nThank you for choosing NRV V2.0.",
                              "NRV installation is complete.\nDo you want to restart your computer now?"}));
    // The restart command is a process of its own and may write its line after the launcher has
    // ended, so the log is awaited rather than read once.
    EXPECT_TRUE(RunUntil([&] { return slurp(log) == "admin/setup \nrestart\n"; })) << slurp(log);
    EXPECT_TRUE(quit);
    EXPECT_EQ(Main->Warning->text(), "    System shutdown");
    EXPECT_TRUE(forms_shown.empty());
}

TEST_F(LauncherFlow, SetupProgramsComeFromTheRegistryElseTheCdElseLauncherSetup) {
    // No CD layout: launcher-setup beside the launcher does the steps.
    reg.set(TCPIP_NT + SNMP_NT + AGENT_NT);
    SetupProgram("launcher-setup", CONSOLE);
    Start({"1"});
    ASSERT_TRUE(RunToIdle());
    // One program serves for several steps and is told by its argument which one to do.
    EXPECT_EQ(slurp(log), "launcher-setup admin\n");

    // A setup named in the registry file wins over both.
    std::string named = Script("named setup", "echo named \"$@\" >> \"$LOG\"\n");
    // This replaces the whole registry and so drops the CONSOLE block that the first run added.
    // With that block the launcher would say that NRV is installed and start no setup. The path
    // holds a space, so it stands in single quotes within the command, apart from its argument.
    reg.set(TCPIP_NT + SNMP_NT + AGENT_NT +
            key_block("Software\\ZEL\\Launcher", "\"AdminSetup\"=\"'" + named + "' --quiet\"\n"));
    SetupProgram("admin/setup", "");
    // The first run ended with the launcher quitting; if the flag stayed true, RunToIdle would
    // return before this run had done anything.
    quit = false;
    Main->FormCreate(cd + "/launcher", {"1"});
    Main->Timer1->setInterval(10);
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(slurp(log), "launcher-setup admin\nnamed --quiet\n");
}

TEST_F(LauncherFlow, TypicalLocalInstallSkipsTcpIpAndSnmpAndEndsOnNo) {
    reg.set(AGENT_NT);   // neither TCP/IP nor SNMP
    // Present but not run: the log below holds the local setup alone.
    SetupProgram("admin/setup", "");
    SetupProgram("local/setup", CONSOLE);
    on_form["LocalVer"] = [](QWidget* f) { Click(f, "&Typical"); };
    answers = {QMessageBox::No};
    Start({"2"});
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(forms_shown, std::vector<std::string>{"LocalVer"});
    // The setup type picks the script file passed to the same program: setupt.ins for Typical,
    // setupf.ins for Full, as the next test shows.
    EXPECT_EQ(slurp(log), "local/setup -fsetupt.ins\n");   // no restart
    EXPECT_TRUE(quit);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "NRV installation is complete.\nDo you want to restart your computer now?");
}

TEST_F(LauncherFlow, FullLocalInstallRunsTheFullSetup) {
    // A Full install does check TCP/IP and SNMP, so both are given here, or their forms would come
    // up.
    reg.set(TCPIP_NT + SNMP_NT + AGENT_NT);
    SetupProgram("admin/setup", "");
    SetupProgram("local/setup", CONSOLE);
    on_form["LocalVer"] = [](QWidget* f) { Click(f, "&Full"); };
    Start();
    QTest::mouseClick(Main->localLab, Qt::LeftButton);
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(slurp(log), "local/setup -fsetupf.ins\n");
}

TEST_F(LauncherFlow, ClosingTheSetupTypeDialogReturnsToIdle) {
    on_form["LocalVer"] = [](QWidget* f) { f->close(); };
    Start({"2"});
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(forms_shown, std::vector<std::string>{"LocalVer"});
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(quit);
}

TEST_F(LauncherFlow, InstalledConsoleEndsWithoutStartingASetup) {
    reg.set(TCPIP_NT + SNMP_NT + AGENT_NT + CONSOLE);
    SetupProgram("admin/setup", "");
    Start({"1"});
    ASSERT_TRUE(RunToIdle());
    // The wording tells the cases apart: "has been installed" when the console was already there,
    // "has been successfully installed" after a setup has run.
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"NRV V2.0 has been installed.\nThank you for choosing NRV V2.0."});
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(slurp(log), "");
    EXPECT_FALSE(quit);
}

TEST_F(LauncherFlow, MissingAgentIsInstalledAfterAsking) {
    reg.set(TCPIP_NT + SNMP_NT);
    SetupProgram("admin/setup", CONSOLE);
    // This setup writes the agent's key, which lets the flow go on from the agent to the
    // administration setup; the log shows that order.
    SetupProgram("FWA/disk1/setup", AGENT_NT);
    on_form["ZELFWA"] = [](QWidget* f) { Click(f, "&Install"); };
    answers = {QMessageBox::No};
    Start({"1"});
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(forms_shown, std::vector<std::string>{"ZELFWA"});
    EXPECT_EQ(slurp(log), "FWA/disk1/setup \nadmin/setup \n");
    EXPECT_TRUE(quit);
}

TEST_F(LauncherFlow, AgentSetupThatIsMissingOrFailsIsReported) {
    reg.set(TCPIP_NT + SNMP_NT);
    SetupProgram("admin/setup", CONSOLE);
    on_form["ZELFWA"] = [](QWidget* f) { Click(f, "&Install"); };
    Start({"1"});
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{cd + "/FWA/disk1/setup don't exist"});

    // A setup that runs but leaves no agent behind: back to idle, nothing else run.
    boxes.clear();
    SetupProgram("FWA/disk1/setup", "");
    // The first run used up the scripted answer, so it is set again for the second.
    on_form["ZELFWA"] = [](QWidget* f) { Click(f, "&Install"); };
    QTest::mouseClick(Main->AdminLab, Qt::LeftButton);
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(slurp(log), "FWA/disk1/setup \n");
    EXPECT_TRUE(boxes.empty());
}

// One tick from a given step, registry and set of windows.
TEST_F(LauncherFlow, OneTickMovesTheStepAsTheTableSays) {
    // The last digit of a step tells which install is running, 1 for administration and 2 for
    // local, and it is kept from step to step: 1 goes to 51 and then 91, 12 goes to 52, 92 and
    // 102. A change to one row usually has a counterpart with the other digit.
    struct Case {
        int step;
        bool typical;
        std::string registry;
        std::vector<std::pair<const char*, const char*>> windows;
        int next;
    } cases[] = {
        {1, false, TCPIP_NT, {}, 51},
        {1, false, "", {}, 21},
        {12, true, "", {}, 52},                      // Typical skips the TCP/IP check
        {41, false, TCPIP_NT, {}, 51},
        {42, false, "", {}, 0},
        {51, false, SNMP_NT, {}, 91},
        {51, false, "", {}, 61},
        {52, true, "", {}, 92},
        {86, false, "", {}, 86},                    // the script still runs
        {92, false, "", {}, 102},                   // the admin setup is there
        {101, false, "", {}, 0},                    // SNMP still missing
        {151, false, "", {{"InstallShield_Win", "Setup"}}, 161},   // stops while it shows
        {161, false, "", {}, 0},                    // the agent's setup left no agent
        {191, false, "", {{"InstallShield_Win", "Setup"}}, 201},
        {191, false, "", {{"Other", "Setup"}}, 0},  // another class is not the setup
        {999, false, "", {}, 999},
    };
    // The row that goes from 92 to 102 needs this program to be there.
    SetupProgram("admin/setup", "");
    Start();
    Main->Timer1->stop();
    for (const auto& c : cases) {
        reg.set(c.registry);
        fake.windows.clear();
        for (const auto& [cls, title] : c.windows) fake.Open(cls, title);
        boxes.clear();
        Main->InstallStep = c.step;
        Main->TypicalSetup = c.typical;
        // Cleared for each row, as the tick works on the shared Main form and a setup noted by an
        // earlier row could change the result.
        Main->SetupStarted = false;
        Main->SetupPid = 0;
        Main->InstallTimerTick();
        EXPECT_EQ(Main->InstallStep, c.next) << "from " << c.step;
    }
}

TEST_F(LauncherFlow, FinalCheckSaysWhatIsMissing) {
    // Each failing row lacks one thing that its kind of install needs, and the box names it. The
    // second row has no SNMP either, but a Typical install does not ask for it; the last row
    // passes for the same reason.
    struct Case {
        std::string registry;
        bool typical;
        const char* box;
    } cases[] = {
        {AGENT_NT + CONSOLE, false, "SNMP Service is not installed properly.\nPlease reinstall the NRV v2.0 again."},
        {CONSOLE, true, "ZEL Fieldwatch is not installed properly.\nPlease reinstall the NRV v2.0 again."},
        {SNMP_NT + CONSOLE, false, "ZEL Fieldwatch is not installed properly.\nPlease reinstall the NRV v2.0 again."},
        {SNMP_NT + AGENT_NT, false, "NRV v2.0 is not installed properly.\nPlease reinstall the NRV v2.0 again."},
        {AGENT_NT + CONSOLE, true, "NRV installation is complete.\nDo you want to restart your computer now?"},
    };
    Start();
    Main->Timer1->stop();
    for (const auto& c : cases) {
        reg.set(c.registry);
        boxes.clear();
        Main->SetupStarted = true;
        Main->TypicalSetup = c.typical;
        Main->InstallStep = 232;
        Main->InstallTimerTick();
        EXPECT_EQ(Main->InstallStep, 0);
        EXPECT_EQ(BoxTexts(), std::vector<std::string>{c.box}) << c.registry;
    }
    EXPECT_EQ(slurp(log), "");   // No was the answer

    // Yes, with a restart command that cannot start: said in a box titled "error".
    ::setenv("ZEL_RESTART_COMMAND", reg.dir.file("no-such-restart").c_str(), 1);
    // TypicalSetup is not set here and has to be still true from the last row above: this registry
    // has no SNMP, and a full check would stop at that before asking about the restart.
    reg.set(AGENT_NT + CONSOLE);
    boxes.clear();
    answers = {QMessageBox::Yes};
    Main->InstallStep = 231;
    Main->InstallTimerTick();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "error");
    EXPECT_EQ(boxes[1].text.rfind("Can not restart: " + reg.dir.file("no-such-restart"), 0), 0u) << boxes[1].text;
    // The launcher ends even though the restart could not be started.
    EXPECT_TRUE(quit);
}

TEST_F(LauncherFlow, TcpIpInstallIsWatchedUntilTheControlPanelIsDone) {
    reg.set(SNMP_NT + AGENT_NT + CONSOLE);
    // The Commands key maps a Windows command line to the program to run in its place, so scripts
    // play the control panel and the help viewer.
    reg.set(key_block("Software\\ZEL\\Launcher\\Commands",
                      "\"Control.exe ncpa.cpl\"=\"" + Script("panel", "echo panel \"$@\" >> \"$LOG\"\n") + " ncpa\"\n"
                      "\"Winhlp32.exe tcpip_nt.hlp\"=\"" + Script("help", "echo help \"$@\" >> \"$LOG\"\n") + " tcpip\"\n") +
            SNMP_NT + AGENT_NT + CONSOLE);
    SetupProgram("admin/setup", "");
    on_form["TCPIP"] = [](QWidget* f) { Click(f, "&Install"); };
    Start({"1"});
    ASSERT_TRUE(RunUntil([&] { return Main->InstallStep == 31; }));
    // The panel and the help viewer are separate processes and either may log first, so the length
    // of the log is compared and not its text.
    EXPECT_TRUE(RunUntil([&] { return slurp(log).size() == std::string("panel ncpa\nhelp tcpip\n").size(); }));
    // The panel's dialog comes, then goes; help and DHCP prompts are answered.
    fake.Open("#32770", "Network");
    // The watch must have noticed the dialog before the test closes it; a dialog that came and
    // went between two ticks would not be seen at all.
    ASSERT_TRUE(RunUntil([&] { return Main->NetworkDialogSeen; }));
    fake.Open("MS_WINDOC", "Network Properties");
    fake.Open("#32770", "DHCP Client");
    // The windows go away on the keys that real ones would close on. The expected list below has a
    // single entry for each of them.
    fake.on_keys = [](FakeWindows& f, const typed& t) {
        if (t.keys == "@{F4}") f.Close(t.title);
        if (t.title == "DHCP Client" && t.keys == "@n") f.Close(t.title);
    };
    // With Timer1 at 10 ms this leaves room for several ticks, enough to answer both prompts and
    // to show that the step does not move on.
    Pause(100);
    EXPECT_EQ(Main->InstallStep, 31);   // the "Network" dialog is still there
    fake.Close("Network");
    {
        // The block closes the stream, so the key is in the file before events run again. No tick
        // can fall between closing the dialog and adding the key, which would look like a panel
        // closed without installing anything.
        std::ofstream(reg.path, std::ios::app) << TCPIP_NT;
    }
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(fake.sent, (std::vector<typed>{{"Network Properties", "@{F4}"}, {"DHCP Client", "@n"}}));
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"NRV V2.0 has been installed.\nThank you for choosing NRV V2.0."});
}

TEST_F(LauncherFlow, TcpIpStillMissingAfterThePanelEndsTheInstall) {
    on_form["TCPIP"] = [](QWidget* f) { Click(f, "&Install"); };
    Start({"1"});
    ASSERT_TRUE(RunUntil([&] { return Main->InstallStep == 31; }));
    fake.Open("#32770", "Network");
    ASSERT_TRUE(RunUntil([&] { return Main->NetworkDialogSeen; }));
    fake.Close("Network");
    // The registry still has no TCP/IP key when the dialog is gone, so the flow drops back to step
    // 0 without a box and without quitting.
    ASSERT_TRUE(RunToIdle());
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(quit);
}

// The Windows NT script against dialogs that react to their keys as the
// network control panel's do.
TEST_F(LauncherFlow, NtSnmpScriptTypesEveryKeyString) {
    // Upper case here and lower case in the time-out test below: the file is found on the CD
    // either way.
    write_file(reg.dir, "cdrom/I386/SNMP.EX_", "");
    // The dword values are hexadecimal: 2710 is 10000, so a window may take up to 10 s to appear.
    reg.set(TCPIP_NT + AGENT_NT +
            key_block("Software\\ZEL\\Launcher",
                      "\"TimeScalePercent\"=dword:00000001\n\"WaitTimeoutMs\"=dword:00002710\n") +
            key_block("Software\\ZEL\\Launcher\\Commands",
                      "\"control.exe ncpa.cpl\"=\"" + Script("ncpa", "echo ncpa >> \"$LOG\"\n") + "\"\n") +
            key_block("Software\\ZEL\\Launcher\\Drives", "\"E\"=\"" + reg.dir.file("cdrom") + "\"\n"));
    SetupProgram("admin/setup", CONSOLE);
    on_form["SNMP"] = [](QWidget* f) { Click(f, "&Auto Install"); };
    on_form["DefineDrv_nt"] = [&](QWidget* f) {
        // Opened before "&Ok" is clicked, because the script that follows waits for this window.
        fake.Open("#32770", "Network");   // the control panel's first dialog
        auto* d = static_cast<TDefineDrv*>(f);
        d->NewCD->setText("e");
        const char* ip[] = {"10", " 1", "2", "255"};
        for (int i = 0; i < 4; ++i) d->Ip[i]->setText(ip[i]);
        Click(f, "&Ok");
    };
    int snm_rounds = 0;
    fake.on_keys = [&](FakeWindows& f, const typed& t) {
        if (t.title == "Network" && t.keys == "{TAB}{TAB}{TAB}{RIGHT}@a") f.Open("#32770", "Select Network Service");
        // The counter goes up just for keys typed into this dialog. The script repeats
        // "SNM{ENTER}" until the next window is there, so opening it on the third round gives
        // three equal entries in the expected list.
        if (t.title == "Select Network Service" && ++snm_rounds == 3) {   // the list took two rounds to fill
            f.Open("mydlg", "Windows NT Setup");
            // The new dialog takes the focus by itself, without a call to Activate from the
            // launcher.
            f.focus = f.Find("mydlg", "Windows NT Setup");
        }
        if (t.title == "Windows NT Setup") f.Open("#32770", "Microsoft SNMP Properties");
        if (t.title == "Microsoft SNMP Properties") f.Open("#32770", "Service Configuration");
        // `t` holds the title from the moment the keys were typed, so windows opened or closed in
        // this function do not set off the later branches in the same call.
        if (t.title == "Service Configuration") {
            f.Close("Service Configuration");
            f.Close("Microsoft SNMP Properties");
            f.Close("Windows NT Setup");
            f.Close("Select Network Service");
            f.Close("Network");
            // Find compares titles exactly, so "NetWork" is another window than the "Network"
            // closed just above.
            f.Open("#32770", "NetWork");
        }
        if (t.title == "NetWork") {
            f.Close("NetWork");
            f.Open("#32770", "NetWork Settings Change");
        }
        if (t.title == "NetWork Settings Change") {
            f.Close("NetWork Settings Change");
            // Stands for the finished installation. The temporary stream is closed at the end of
            // the statement, so the key can be read by the check that follows the script.
            std::ofstream(getenv("ZEL_REGISTRY"), std::ios::app) << SNMP_NT;
        }
    };
    answers = {QMessageBox::No};
    Start({"1"});
    ASSERT_TRUE(RunToIdle(20000));
    EXPECT_EQ(forms_shown, (std::vector<std::string>{"SNMP", "DefineDrv_nt"}));
    EXPECT_EQ(Main->CdDrive, 'e');
    EXPECT_EQ(Main->TrapDestination, "10.1.2.255");
    EXPECT_EQ(fake.sent, (std::vector<typed>{
                             {"Network", "{TAB}{TAB}{TAB}{RIGHT}@a"},
                             {"Select Network Service", "SNM{ENTER}"},
                             {"Select Network Service", "SNM{ENTER}"},
                             {"Select Network Service", "SNM{ENTER}"},
                             {"Windows NT Setup", "e:\\I386{ENTER}"},
                             {"Microsoft SNMP Properties", "~{TAB}{RIGHT}{TAB}Public{TAB}{ENTER}{TAB}{TAB}{TAB}{ENTER}"},
                             {"Service Configuration", "10.1.2.255{ENTER}{TAB}{TAB}{TAB}{ENTER}"},
                             {"NetWork", "~{TAB}{ENTER}"},
                             {"NetWork Settings Change", "@n"},
                         }));
    EXPECT_EQ(slurp(log), "ncpa\nadmin/setup \n");
    EXPECT_TRUE(quit);
}

TEST_F(LauncherFlow, AWindowThatNeverAppearsEndsTheScriptWithTheTimeOut) {
    write_file(reg.dir, "cdrom/i386/snmp.ex_", "");
    // 1f4 hexadecimal is 500 ms. The message gives whole seconds, which is why it reads "within 0
    // seconds".
    reg.set(TCPIP_NT + AGENT_NT + key_block("Software\\ZEL\\Launcher", "\"WaitTimeoutMs\"=dword:000001f4\n") +
            key_block("Software\\ZEL\\Launcher\\Commands", "\"control.exe ncpa.cpl\"=\"/bin/true\"\n") +
            key_block("Software\\ZEL\\Launcher\\Drives", "\"D\"=\"" + reg.dir.file("cdrom") + "\"\n"));
    SetupProgram("admin/setup", CONSOLE);
    on_form["SNMP"] = [](QWidget* f) { Click(f, "&Auto Install"); };
    on_form["DefineDrv_nt"] = [](QWidget* f) {
        static_cast<TDefineDrv*>(f)->NewCD->setText("D");
        Click(f, "&Ok");
    };
    Start({"1"});
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"The window \"Network\" did not appear within 0 seconds.\n"
                                                   "The installation step was stopped."});
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_TRUE(Main->Timer1->isActive());   // the script gave the timer back
    EXPECT_EQ(slurp(log), "");

    // The panel that cannot be started ends the launcher.
    boxes.clear();
    // The command now leads to a program that does not exist. A window that does not come leaves
    // the launcher idle and ready for another click; a panel that cannot be started makes it quit.
    reg.set(TCPIP_NT + AGENT_NT + key_block("Software\\ZEL\\Launcher\\Commands", "\"control.exe ncpa.cpl\"=\"" +
                                                                                     reg.dir.file("nothing") + "\"\n") +
            key_block("Software\\ZEL\\Launcher\\Drives", "\"D\"=\"" + reg.dir.file("cdrom") + "\"\n"));
    on_form["SNMP"] = [](QWidget* f) { Click(f, "&Auto Install"); };
    on_form["DefineDrv_nt"] = [](QWidget* f) {
        static_cast<TDefineDrv*>(f)->NewCD->setText("D");
        Click(f, "&Ok");
    };
    QTest::mouseClick(Main->AdminLab, Qt::LeftButton);
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Can't run snmp installation procedure"});
    EXPECT_TRUE(quit);
}

TEST_F(LauncherFlow, CdDialogsCheckTheDriveAndTheTrapDestination) {
    write_file(reg.dir, "cdrom/admin/nettools/snmp/snmp.inf", "");
    reg.set(key_block("Software\\ZEL\\Launcher", "\"TimeScalePercent\"=dword:00000000\n") +
            key_block("Software\\ZEL\\Launcher\\Drives", "\"D\"=\"" + reg.dir.file("cdrom") + "\"\n"));
    Start();
    Main->Timer1->stop();
    // The step goes from 71 to 81 when the dialog accepts its input and stays at 71 after an
    // error, so the user can try again. Drive D holds just the Windows 95 file, yet the rows with
    // a bad address show the address message alone: the address is checked before the CD.
    struct Case {
        TDefineDrv* dialog;
        const char* drive;
        std::vector<const char*> ip;
        std::vector<std::string> boxes;
        int step;
    } cases[] = {
        {DefineDrv_95, "D", {}, {}, 81},
        {DefineDrv_95, "E", {}, {"Can't find Windows 95 CD"}, 71},
        {DefineDrv_95, "", {}, {"Can't find Windows 95 CD"}, 71},
        {DefineDrv_nt, "D", {"1", "2", "3", "4"}, {"Can't find Windows NT CD"}, 71},
        {DefineDrv_nt, "D", {"1", "256", "3", "4"}, {"IP number should be in 0 to 255"}, 71},
        {DefineDrv_nt, "D", {"1", "", "3", "4"}, {"'' is not a valid integer value"}, 71},
    };
    for (const auto& c : cases) {
        boxes.clear();
        beeps = 0;
        Main->InstallStep = 71;
        c.dialog->NewCD->setText(c.drive);
        // The Windows 95 rows have an empty list, so the null Ip pointers of that dialog are not
        // touched.
        for (std::size_t i = 0; i < c.ip.size(); ++i) c.dialog->Ip[i]->setText(c.ip[i]);
        c.dialog->OkBtnClick();
        EXPECT_EQ(BoxTexts(), c.boxes) << c.drive;
        EXPECT_EQ(Main->InstallStep, c.step) << c.drive;
        // The missing CD beeps once; a bad address shows its box without a beep.
        EXPECT_EQ(beeps, c.boxes.size() == 1 && c.boxes[0].rfind("Can't", 0) == 0 ? 1 : 0);
    }
    Main->Warning->show();
    DefineDrv_95->ExitBtnClick();
    EXPECT_EQ(Main->InstallStep, 0);
    EXPECT_TRUE(Main->Warning->isHidden());

    struct Ip {
        const char* text;
        bool ok;
    } ips[] = {{" 12", true}, {"255", true}, {"0", true}, {"256", false}, {"-1", false}, {"1x", false}, {"", false}};
    // A leading space is accepted and the range is 0 to 255 inclusive. Trailing letters, a minus
    // sign or an empty text are refused.
    for (const auto& ip : ips) EXPECT_EQ(CheckIpNumber(ip.text), ip.ok) << ip.text;
}

TEST_F(LauncherFlow, ManualSnmpInstallContinuesWhenTheHelpWatchEnds) {
    reg.set(TCPIP_NT + AGENT_NT +
            key_block("Software\\ZEL\\Launcher\\Commands",
                      "\"control.exe ncpa.cpl\"=\"" + Script("ncpa", "echo ncpa >> \"$LOG\"\n") + "\"\n"));
    SetupProgram("admin/setup", CONSOLE);
    on_form["SNMP"] = [](QWidget* f) { Click(f, "&Manual"); };
    on_form["SNMPHELP_NT"] = [&](QWidget*) {
        // The window is there before the button is clicked, so the watch that the click starts can
        // find it.
        fake.Open("#32770", "Network");   // the panel the button starts
        SNMPHELP_NT->HereBtn->click();
        // The delay gives the watch time to see the dialog before it goes. The lambda uses the
        // fixture by reference, so the test must still be running when it fires; the wait of 15 s
        // below sees to that.
        QTimer::singleShot(1500, [&] {
            fake.Close("Network");
            std::ofstream(reg.path, std::ios::app) << SNMP_NT;
        });
    };
    Start({"1"});
    ASSERT_TRUE(RunToIdle(15000));
    EXPECT_EQ(forms_shown, (std::vector<std::string>{"SNMP", "SNMPHELP_NT"}));
    EXPECT_EQ(slurp(log), "ncpa\nadmin/setup \n");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "NRV V2.0 has been successfully installed.\nThank you for choosing NRV V2.0.");
}

TEST_F(LauncherFlow, AutoRunWindowAndRestartPromptsAreDismissedOnTheNextTick) {
    struct Case {
        const char* platform;
        const char* cls;
        const char* title;
        const char* prompt;
    } cases[] = {
        {"", "AutoRunMain", "Windows NT CD-ROM", "Network Settings Change"},
        {"95", "AnyClass", "Windows 95 CD-ROM", "System Settings Change"},
    };
    for (const auto& c : cases) {
        ::setenv("ZEL_PLATFORM", c.platform, 1);
        fake.sent.clear();
        fake.close_requests.clear();
        fake.on_keys = [&](FakeWindows& f, const typed& t) {
            // Alt+F4 closes a window, and any key closes the prompt. The "@n" sent first to the CD
            // window leaves it open, which is why that window has two entries in the expected
            // list.
            if (t.keys == "@{F4}" || t.title == c.prompt) f.Close(t.title);
        };
        Start();
        fake.Open(c.cls, c.title);
        fake.Open("#32770", c.prompt);
        fake.Open("Other", c.title);   // a window of another class is left alone on NT
        // On Windows 95 the class is not compared, so the "Other" window would match by its title
        // too. Close removes both windows with that title, and one is opened again.
        if (*c.platform) fake.Close(c.title), fake.Open(c.cls, c.title);
        ASSERT_TRUE(RunUntil([&] { return fake.sent.size() >= 3; }));
        EXPECT_EQ(fake.sent, (std::vector<typed>{{c.title, "@n"}, {c.title, "@{F4}"}, {c.prompt, "@n"}}));
        EXPECT_EQ(fake.close_requests, std::vector<std::string>{});   // Alt+F4 closed it already
        EXPECT_FALSE(fake.Find(c.cls, c.title));
        fake.windows.clear();
    }
}

TEST_F(LauncherFlow, UnreadableRegistryValueStopsTheInstallWithItsMessage) {
    // hex(2) is the form of an expand string in a registry file, a type the reader refuses with
    // the message below.
    reg.set(TCPIP_NT + SNMP_NT +
            key_block("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Kavel", "\"Path\"=hex(2):41,00\n"));
    SetupProgram("admin/setup", "");
    Start({"1"});
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Read: Type=ExpandString. Please Email for Implementation!"});
    // A value that cannot be read is not taken for a missing agent: the form that offers to
    // install the agent does not come up.
    EXPECT_TRUE(forms_shown.empty());
}

}  // namespace

int main(int argc, char** argv) {
    // Qt chooses its platform while QApplication is constructed, so the variable has to be set
    // before that; with it the tests need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The tests open and close forms all the time; by default Qt would ask the application to quit
    // when the last visible window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    // Needs the QApplication and comes before the first SetUp creates the forms.
    ApplyLauncherStyle();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
