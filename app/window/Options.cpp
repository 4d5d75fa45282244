/*
 * Reads and writes two switches in an INI file, opened anew on each call. An empty folder loads as
 * the defaults and makes saving fail.
 */
#include "app/window/Options.h"

#include <QDir>
#include <QSettings>

namespace options {

namespace {
QString File(const std::string& folder)
{
    return QString::fromStdString(folder) + QStringLiteral("/window.ini");
}
} // namespace

Options Load(const std::string& folder)
{
    if (folder.empty())
        return {};
    QSettings file(File(folder), QSettings::IniFormat);
    // Filled by position, so the order must match the struct's fields.
    return {file.value(QStringLiteral("options/closeToTray"), false).toBool(),
            file.value(QStringLiteral("options/trayAlways"), false).toBool()};
}

bool Save(const std::string& folder, const Options& options)
{
    if (folder.empty() || !QDir().mkpath(QString::fromStdString(folder)))
        return false;
    QSettings file(File(folder), QSettings::IniFormat);
    file.setValue(QStringLiteral("options/closeToTray"), options.closeToTray);
    file.setValue(QStringLiteral("options/trayAlways"), options.trayAlways);
    // Writes the pending values now, so that the status read next tells whether the write worked.
    file.sync();
    return file.status() == QSettings::NoError;
}

} // namespace options
