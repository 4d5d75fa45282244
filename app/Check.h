#pragma once
// The headless check: loads the configuration as the window does, checks
// every enabled account once with the same clients, prints the outcome.
#include <string>

namespace check {

struct Options {
    bool json = false;
    std::string folder = ".";
};

// Exit status: 0 when every enabled account was checked, 1 when any
// failed, 2 when no configuration could be loaded or the load stopped.
int Run(const Options& options);

} // namespace check
