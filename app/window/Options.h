#pragma once
// The window's own choices, kept in window.ini of the user's configuration
// folder: whether closing the window only hides it into the tray, and
// whether the tray icon shows while the window is open too. (Start at
// login is the autostart entry itself, see Autostart.h.)
#include <string>

namespace options {

struct Options {
    bool closeToTray = false;
    bool trayAlways = false;
};

Options Load(const std::string& folder);
// False when the file cannot be written.
bool Save(const std::string& folder, const Options& options);

} // namespace options
