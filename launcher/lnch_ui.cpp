/*
 * Routes message boxes, the beep and the quit through one replaceable set of hooks, and holds the
 * window system the scripts use. The helpers look the hooks up at the time of the call, so a
 * replacement works from the next call on. The window system is not owned here: whoever sets it
 * must keep it alive while it is in use.
 */
#include "launcher/lnch_ui.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

namespace {

WindowSystem* g_windows = nullptr;

QMessageBox::StandardButton real_box(QMessageBox::Icon icon, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

launcher_hooks DefaultHooks() {
    launcher_hooks h;
    h.box = real_box;
    h.beep = [] { QApplication::beep(); };
    // Queued, so EndLauncher returns to its caller and the quit runs later from the event loop.
    h.quit = [] { QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection); };
    return h;
}

launcher_hooks& Hooks() {
    static launcher_hooks hooks = DefaultHooks();
    return hooks;
}

WindowSystem* Windows() { return g_windows; }
void SetWindows(WindowSystem* ws) { g_windows = ws; }

QString UiText(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

void ErrorBox(const std::string& text) { Hooks().box(QMessageBox::Critical, "Error", UiText(text), QMessageBox::Ok); }
void InfoBox(const std::string& text) {
    Hooks().box(QMessageBox::Information, "Information", UiText(text), QMessageBox::Ok);
}
bool YesNoBox(const std::string& text) {
    return Hooks().box(QMessageBox::Information, "Information", UiText(text), QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}
void TitledBox(const std::string& text, const std::string& title) {
    Hooks().box(QMessageBox::NoIcon, QString::fromStdString(title), UiText(text), QMessageBox::Ok);
}
void Beep() { Hooks().beep(); }
void EndLauncher() { Hooks().quit(); }

void Pause(int ms) {
    if (ms <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    // A nested event loop: timers and clicks are handled during the wait, so slots may run before
    // Pause returns.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
