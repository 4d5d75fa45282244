// The mail checker's entry: the window program.
#include <QApplication>

#include "app/FMail.h"
#include "platform/Application.h"
#include "platform/widgets/Controls.h"

int main(int argc, char* argv[])
{
    QApplication qt(argc, argv);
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
        TFMail form;
        form.show();
        Application().Run();
    } catch (...) {
        Application().HandleException(std::current_exception());
    }
    return 0;
}
