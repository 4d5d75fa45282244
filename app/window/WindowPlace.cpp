/*
 * Keeps the window's geometry in an INI file and fits a rectangle onto a screen area. Load and
 * Save take the folder from the caller, and Fit is plain arithmetic that touches no file.
 */
#include "app/window/WindowPlace.h"

#include <QDir>
#include <QSettings>

#include <algorithm>
#include <cstdlib>

namespace place {

std::string UserStateFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/nostrel";
    const char* home = std::getenv("HOME");
    // std::string must not be built from a null pointer, so an unset HOME counts as empty text.
    return std::string(home ? home : "") + "/.local/state/nostrel";
}

namespace {
QString File(const std::string& folder)
{
    return QString::fromStdString(folder) + QStringLiteral("/window.ini");
}
} // namespace

std::optional<Saved> Load(const std::string& folder)
{
    if (folder.empty() || !QFile::exists(File(folder)))
        return std::nullopt;
    QSettings file(File(folder), QSettings::IniFormat);
    const QRect geometry = file.value(QStringLiteral("window/geometry")).toRect();
    // A missing or unreadable value converts to an invalid rectangle, so it is refused here too.
    if (!geometry.isValid() || geometry.width() < 50 || geometry.height() < 50)
        return std::nullopt;
    return Saved{geometry, file.value(QStringLiteral("window/maximised")).toBool()};
}

bool Save(const std::string& folder, const Saved& saved)
{
    if (folder.empty() || !QDir().mkpath(QString::fromStdString(folder)))
        return false;
    QSettings file(File(folder), QSettings::IniFormat);
    file.setValue(QStringLiteral("window/geometry"), saved.geometry);
    file.setValue(QStringLiteral("window/maximised"), saved.maximised);
    file.sync();
    return file.status() == QSettings::NoError;
}

QRect Fit(QRect window, const QMargins& frame, const QRect& available)
{
    // Size comes before position, because the limits below use the shrunk width and height. With
    // available 0 to 99 and a frame of 5, inner runs from 5 to 94; a window 40 wide at 80 moves to
    // 94 - 40 + 1 = 55.
    const QRect inner = available.marginsRemoved(frame);
    window.setWidth(std::min(window.width(), std::max(1, inner.width())));
    window.setHeight(std::min(window.height(), std::max(1, inner.height())));
    // std::clamp needs its lower limit not above the upper one; the inner max ensures that even
    // when the frame leaves no room.
    window.moveLeft(
        std::clamp(window.left(), inner.left(), std::max(inner.left(), inner.right() - window.width() + 1)));
    window.moveTop(std::clamp(window.top(), inner.top(), std::max(inner.top(), inner.bottom() - window.height() + 1)));
    return window;
}

} // namespace place
