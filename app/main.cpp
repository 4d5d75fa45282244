// The mail checker's entry. Without arguments: the window program. With
// --check: one headless check of every account, for terminals and scripts,
// on a QCoreApplication: no window, no display, no widgets loaded.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Accounts.h"
#include "app/Check.h"
#include "app/FMail.h"
#include "platform/Application.h"
#include "platform/widgets/Controls.h"

namespace {

const char* kUsage =
    "usage: nostrel [--check [--json]] [--help] [--version] [Qt options]\n"
    "\n"
    "Without options, shows the window and watches the POP3 accounts of Config.ini\n"
    "(or the enciphered Config.cod). The file is looked for in the current folder,\n"
    "then in $XDG_CONFIG_HOME/nostrel (~/.config/nostrel when XDG_CONFIG_HOME is unset).\n"
    "\n"
    "  --check    check every enabled account once and print one line per account\n"
    "             and the total; exit status 0 when all were checked, 1 when any\n"
    "             failed, 2 when the configuration could not be loaded or holds\n"
    "             no account to check\n"
    "  --json     with --check: print one JSON object instead\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "The window takes Qt's own options too (-platform, -display, -style, ...).\n";

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "nostrel: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

int Window(int argc, char* argv[])
{
    QApplication qt(argc, argv);
    // Qt has taken its own options out of argv; anything left is unknown.
    for (int i = 1; i < argc; ++i)
        return Usage(std::string("unknown option ") + argv[i]);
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

} // namespace

int main(int argc, char* argv[])
{
    check::Options options;
    bool checkMode = false;
    bool otherArguments = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("nostrel " NOSTREL_VERSION);
            return 0;
        }
        if (arg == "--check")
            checkMode = true;
        else if (arg == "--json")
            options.json = true;
        else
            otherArguments = true;
    }
    if (checkMode) {
        if (otherArguments)
            return Usage("--check takes only --json");
        return check::Main(argc, argv, options);
    }
    if (options.json)
        return Usage("--json goes with --check");
    return Window(argc, argv);
}
