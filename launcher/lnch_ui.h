// What the launcher's forms share: the message boxes, the beep, the way the
// launcher ends, the window system the scripts drive, and small helpers.
//
// Tests replace the hooks (answering boxes from a script, counting beeps,
// noting the quit) and the window system (a fake).
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>
#include <string>

#include "launcher/lnch_windows.h"

struct launcher_hooks {
    // Shows a message box and returns the button chosen.
    std::function<QMessageBox::StandardButton(QMessageBox::Icon icon, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons)>
        box;
    std::function<void()> beep;
    std::function<void()> quit;
};

// The hooks in use; Defaults() gives the real ones.
launcher_hooks& Hooks();
launcher_hooks DefaultHooks();

// The window system the scripts drive (null: none, every search finds nothing).
WindowSystem* Windows();
void SetWindows(WindowSystem* ws);

// Texts of this program mark line breaks with "\r"; Qt wants "\n".
QString UiText(const std::string& text);

void ErrorBox(const std::string& text);
void InfoBox(const std::string& text);
bool YesNoBox(const std::string& text);
// A box with its own title (the restart's privilege errors).
void TitledBox(const std::string& text, const std::string& title);
void Beep();
// Ends the launcher: the quit is posted, the event loop ends when it gets there.
void EndLauncher();

// Waits `ms` milliseconds while the user interface goes on working.
void Pause(int ms);

// The application title.
inline constexpr const char* AppTitle = "NRV v2.0 Installation";
