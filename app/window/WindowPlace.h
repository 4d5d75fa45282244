#pragma once
// Where the window goes: its size and position kept between starts in a
// small file of the user's state folder, and the rule that keeps it whole
// on a screen at any scale.
#include <QRect>

#include <optional>
#include <string>

namespace place {

// $XDG_STATE_HOME/nostrel, or ~/.local/state/nostrel when that is unset or
// not absolute.
std::string UserStateFolder();

struct Saved {
    QRect geometry; // the normal (not maximised) frame-less geometry
    bool maximised = false;
};

// The geometry saved in folder/window.ini; none when there is no file or
// it does not hold a sensible one.
std::optional<Saved> Load(const std::string& folder);
// Writes folder/window.ini, making the folder; false when it cannot.
bool Save(const std::string& folder, const Saved& saved);

// The window moved and, if it must, shrunk so that its frame (the window
// grown by frame on each side) lies inside available.
QRect Fit(QRect window, const QMargins& frame, const QRect& available);

} // namespace place
