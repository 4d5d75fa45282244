#pragma once
// The headless check: loads the configuration as the window does, checks
// every enabled account once with the same poller, prints the outcome. It
// needs a QCoreApplication and nothing of the window or a display.
#include <string>
#include <vector>

#include "app/accounts/Configuration.h"

namespace check {

struct Options {
    bool json = false;
    std::vector<std::string> folders = accounts::DefaultFolders();
};

// Exit status: 0 when every enabled account was checked, 1 when any failed
// (or the output could not be written), 2 when no configuration could be
// loaded, the load stopped, or no account is there to check.
int Run(const Options& options);

// The whole headless program: makes the QCoreApplication (from argc and
// argv), keeps Qt's notes out of the output, turns a closed output pipe
// into a write error instead of a signal, and runs the check.
int Main(int argc, char* argv[], const Options& options);

} // namespace check
