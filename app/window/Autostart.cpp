/*
 * The entry's presence on disk is the only state kept: Enabled looks for it, Set creates or
 * deletes it, both at the path they are given.
 */
#include "app/window/Autostart.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdlib>

namespace autostart {

std::string EntryPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An empty or relative value such as "conf" is passed over for $HOME/.config.
    const std::string base =
        config && config[0] == '/' ? std::string(config) : std::string(home ? home : "") + "/.config";
    return base + "/autostart/nostrel.desktop";
}

bool Enabled(const std::string& path)
{
    return QFileInfo::exists(QString::fromStdString(path));
}

bool Set(const std::string& path, bool on)
{
    const QString file = QString::fromStdString(path);
    // An entry already absent counts as removed.
    if (!on)
        return !QFileInfo::exists(file) || QFile::remove(file);
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Nostrel\n"
        "Comment=Watch POP3 mailboxes for new mail\n"
        "Exec=nostrel --minimized\n"
        "Icon=nostrel\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n");
    // A failed write shows up here; the old entry is replaced only when commit succeeds.
    return out.commit();
}

} // namespace autostart
