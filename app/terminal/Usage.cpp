/*
 * Holds the help text as one constant and prints it after the complaint when a command line is
 * refused.
 */
#include "app/terminal/Usage.h"

#include <cstdio>

namespace usage {

// A const at namespace scope would be private to this unit; the extern declaration in the included
// header gives it external linkage.
const char* const kText =
    "usage: nostrel [--check [--json] | --minimized] [--help] [--version] [Qt options]\n"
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
    "  --minimized  start with the window hidden and the icon in the tray\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "One window runs per user and display: a second start brings it forward.\n"
    "The window takes Qt's own options too (-platform, -display, -style, ...).\n";

// Nothing is put between problem and detail, so problem must end in its own separator: "unknown
// option " with "--x" prints "nostrel: unknown option --x", then the usage.
int Refuse(const char* problem, const char* detail)
{
    std::fprintf(stderr, "nostrel: %s%s\n%s", problem, detail, kText);
    return 2;
}

} // namespace usage
