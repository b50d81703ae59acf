// launcher [1 | 2]: the setup launcher of the package.
#include <QApplication>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/lnch_forms.h"
#include "launcher/lnch_ui.h"
#include "platform/instance.h"
#include "platform/os_error.h"

namespace {

const char USAGE[] =
    "Usage: launcher [1 | 2 | --version]\n"
    "  Shows the setup window of NRV v2.0.\n"
    "  1  starts the installation of the administration version at once\n"
    "  2  starts the installation of the local version at once\n"
    "The registry file ($ZEL_REGISTRY, else /etc/zel/registry.reg) names the setup\n"
    "programs under HKEY_LOCAL_MACHINE\\Software\\ZEL\\Launcher; see docs/launcher.md.\n";

// An empty variable counts as unset. A run with QT_QPA_PLATFORM=offscreen passes although neither
// display variable is set.
bool has_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;   // Qt is told where to go
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (d && *d) || (w && *w);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V"))) {
        std::printf("launcher %s\n", ZEL_VERSION);
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(USAGE, stdout);
            return 0;
        }
    // Checked before QApplication is built, because Qt aborts the process when it finds no usable
    // platform.
    if (!has_display()) {
        std::fputs("launcher: no display to show the setup window on (DISPLAY is not set)\n", stderr);
        return 1;
    }

    // One launcher at a time for each user and display.
    const char* display = std::getenv("DISPLAY");
    // User 1000 on display :0 gets "launcher/1000/:0"; without DISPLAY the name ends at the last
    // slash.
    std::string lock_name = "launcher/" + std::to_string(::getuid()) + "/" + (display ? display : "");
    os_instance_lock lock;
    // Any other status ends this run with exit code 0 before Qt starts.
    if (os_instance_acquire(lock_name, lock) != OS_OK) return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(AppTitle);
    ApplyLauncherStyle();

    std::unique_ptr<WindowSystem> windows;
    // The platform name is known once QApplication exists. A failed open is not fatal: windows
    // stays null and the setup window can still be shown.
    if (QGuiApplication::platformName() == "xcb") {
        std::string error;
        windows = OpenX11WindowSystem(&error);
        if (!windows) std::fprintf(stderr, "launcher: %s: dialogs of other programs cannot be driven\n", error.c_str());
    }
    // Passes a plain pointer, null off X11; windows keeps ownership.
    SetWindows(windows.get());

    // Taken from Qt, since QApplication removes the options it handles itself, such as -platform.
    std::vector<std::string> args;
    for (const QString& a : QCoreApplication::arguments().mid(1)) args.push_back(a.toStdString());
    CreateForms();
    int rc = 0;
    if (Main->FormCreate(QCoreApplication::applicationFilePath().toStdString(), args)) {
        Main->show();
        rc = app.exec();
    }
    // The forms go first, then the shared pointer, and windows itself when main returns, so the
    // forms never outlive it.
    DestroyForms();
    SetWindows(nullptr);
    return rc;
}
