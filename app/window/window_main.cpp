// The window program, started by nostrel (app/main.cpp) when it is not
// asked for a headless check. Qt takes its own options (-platform,
// -display, -style, ...); --minimized starts in the tray; any other
// argument is refused with status 2. One runs per user and display: a
// second start brings the first forward and ends with status 0.
#include <QApplication>
#include <QDBusConnection>
#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

#include "app/accounts/Configuration.h"
#include "app/terminal/Usage.h"
#include "app/window/Autostart.h"
#include "app/window/FMail.h"
#include "app/window/SingleInstance.h"
#include "app/window/WindowPlace.h"
#include "platform/Application.h"
#include "platform/widgets/Controls.h"

namespace {

// The display this window shows on, so that each display has its own.
std::string DisplayKey()
{
    std::string key = QGuiApplication::platformName().toStdString();
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* value = std::getenv(variable); value && *value)
            return key + "-" + value;
    return key;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication qt(argc, argv);
    bool minimized = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minimized") == 0)
            minimized = true;
        else
            return usage::Refuse("unknown option ", argv[i]);
    }
    // Closing a dialog while the window sits in the tray must not end the
    // program; the main window's close does that.
    QApplication::setQuitOnLastWindowClosed(false);
    Application().SetExceptionReport([](const std::string& text) {
        platform::ShowMessageBox(nullptr, text, Application().Title(), platform::MessageIcon::Error);
    });
    try {
        const auto instance = TSingleInstance::Claim(DisplayKey(), 1500);
        if (!instance)
            return 0;
        Application().Initialize();
        Application().SetTitle("Nostrel");
        platform::InstallHintHook();
        TFMailEnvironment environment;
        environment.notificationBus = QDBusConnection::sessionBus();
        environment.systemBus = QDBusConnection::systemBus();
        environment.watchNetwork = true;
        environment.stateFolder = place::UserStateFolder();
        environment.optionsFolder = accounts::UserConfigFolder();
        environment.autostartEntry = autostart::EntryPath();
        TFMail form(environment);
        instance->OnRaise = [&form] { form.ComeForward(); };
        if (minimized)
            form.StartInTray();
        else
            form.show();
        Application().Run();
    } catch (...) {
        Application().HandleException(std::current_exception());
    }
    return 0;
}
