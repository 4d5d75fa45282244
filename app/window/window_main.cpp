// The window program, started by nostrel (app/main.cpp) when it is not
// asked for a headless check. Qt takes its own options (-platform,
// -display, -style, ...); any other argument is refused with status 2.
#include <QApplication>
#include <QDBusConnection>

#include "app/terminal/Usage.h"
#include "app/window/FMail.h"
#include "platform/Application.h"
#include "platform/widgets/Controls.h"

int main(int argc, char* argv[])
{
    QApplication qt(argc, argv);
    for (int i = 1; i < argc; ++i)
        return usage::Refuse("unknown option ", argv[i]);
    // Closing a dialog while the window sits in the tray must not end the
    // program; the main window's close does that.
    QApplication::setQuitOnLastWindowClosed(false);
    Application().SetExceptionReport([](const std::string& text) {
        platform::ShowMessageBox(nullptr, text, Application().Title(), platform::MessageIcon::Error);
    });
    try {
        Application().Initialize();
        Application().SetTitle("Nostrel");
        platform::InstallHintHook();
        TFMailEnvironment environment;
        environment.notificationBus = QDBusConnection::sessionBus();
        environment.systemBus = QDBusConnection::systemBus();
        environment.watchNetwork = true;
        TFMail form(environment);
        form.show();
        Application().Run();
    } catch (...) {
        Application().HandleException(std::current_exception());
    }
    return 0;
}
