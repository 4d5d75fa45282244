// The mail checker's entry. Without arguments: the window program. With
// --check: one headless check of every account, for terminals and scripts.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/Check.h"
#include "app/FMail.h"
#include "platform/Application.h"
#include "platform/widgets/Controls.h"

namespace {

const char* kUsage =
    "usage: nostrel [--check [--json]] [--help] [--version]\n"
    "\n"
    "Without options, shows the window and watches the POP3 accounts of Config.ini\n"
    "(or the enciphered Config.cod) in the current folder.\n"
    "\n"
    "  --check    check every enabled account once and print one line per account\n"
    "             and the total; exit status 0 when all were checked, 1 when any\n"
    "             failed, 2 when the configuration could not be loaded\n"
    "  --json     with --check: print one JSON object instead\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

int Window(int argc, char* argv[])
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

int Headless(int argc, char* argv[], const check::Options& options)
{
    // No display is needed: the widgets of the form are never shown.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Scripts and status bars read the output: Qt's own notes stay out of it.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "nostrel: %s\n", text.toLocal8Bit().constData());
    });
    QApplication qt(argc, argv);
    Application().Initialize();
    Application().SetTitle("Nostrel");
    try {
        return check::Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nostrel: %s\n", e.what());
        return 2;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    check::Options options;
    bool checkMode = false;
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
        if (arg == "--check") {
            checkMode = true;
        } else if (arg == "--json") {
            options.json = true;
        } else {
            std::fprintf(stderr, "nostrel: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    if (options.json && !checkMode) {
        std::fprintf(stderr, "nostrel: --json goes with --check\n");
        return 2;
    }
    return checkMode ? Headless(argc, argv, options) : Window(argc, argv);
}
