#pragma once
// The headless check: loads the configuration as the window does, checks
// every enabled account once with the same clients, prints the outcome.
#include <string>
#include <vector>

#include "app/Accounts.h"

namespace check {

struct Options {
    bool json = false;
    std::vector<std::string> folders = accounts::DefaultFolders();
};

// Exit status: 0 when every enabled account was checked, 1 when any
// failed, 2 when no configuration could be loaded or the load stopped.
int Run(const Options& options);

} // namespace check
