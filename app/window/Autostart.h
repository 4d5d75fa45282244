#pragma once
// Starting at login: the desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, or ~/.config/autostart), which the desktop
// runs when the user logs in.
#include <string>

namespace autostart {

// $XDG_CONFIG_HOME/autostart/nostrel.desktop, or the same under ~/.config.
std::string EntryPath();

bool Enabled(const std::string& path);
// Writes the entry (starting the window in the tray) or removes it; false
// when that cannot be done.
bool Set(const std::string& path, bool on);

} // namespace autostart
