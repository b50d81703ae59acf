// Saves a picture of the main window and of each dialog of the launcher:
//   launcher_screenshots OUTDIR
// Run by tools/screenshots.sh under an Xvfb of its own.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>

#include <cstdio>

#include "launcher/lnch_forms.h"
#include "launcher/lnch_ui.h"

namespace {

// Shows the launcher's main window and its dialogs one at a time and saves a PNG of each in the
// given directory. main creates the forms, runs FormCreate and stops the timer; each widget then
// goes through save, which lets settle process events until it is painted. The exit status is 1 if
// any picture failed.
void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget* w, const QString& dir, const QString& name) {
    w->show();
    w->raise();
    settle(400);   // a window found is not yet a window painted
    QString path = dir + "/launcher-" + name + ".png";
    bool ok = w->grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    w->hide();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    QString dir = argv[1];
    QDir().mkpath(dir);
    QApplication::setQuitOnLastWindowClosed(false);
    ApplyLauncherStyle();
    // Nobody is there to answer a message box, so it returns Ok at once.
    Hooks().box = [](QMessageBox::Icon, const QString&, const QString&, QMessageBox::StandardButtons) {
        return QMessageBox::Ok;
    };
    CreateForms();
    Main->FormCreate(QCoreApplication::applicationFilePath().toStdString(), {});
    Main->Timer1->stop();
    bool ok = save(Main, dir, "main");
    Main->Warning->setText("Loading the Windows NT CD");
    Main->Warning->adjustSize();
    Main->Warning->show();
    // save stands before the && so that it runs even after an earlier failure.
    ok = save(Main, dir, "main-warning") && ok;
    Main->Warning->hide();
    // save left the main window hidden.
    Main->show();
    struct form {
        QWidget* w;
        const char* name;
    } forms[] = {
        {LocalVer, "localver"}, {TCPIP, "tcpip"},         {SNMP, "snmp"},
        {DefineDrv_95, "definedrv-95"}, {DefineDrv_nt, "definedrv-nt"}, {ZELFWA, "zelfwa"},
        {SNMPHELP_95, "snmphelp-95"}, {SNMPHELP_NT, "snmphelp-nt"},
    };
    for (const auto& f : forms) ok = save(f.w, dir, f.name) && ok;
    DestroyForms();
    return ok ? 0 : 1;
}
