/*
 * Starts a dbus-daemon as a child process and plays a desktop's notification service on it from
 * inside the test. PrivateBus's constructor returns only after the daemon has printed its address,
 * so Connect works straight away. RecordingNotifications takes such a connection and claims the
 * service's name and path; Qt then passes calls on that path to handleMessage, which stores a
 * Notify and replies with its id. Click and Invoke go the other way, as signals. The bus object
 * has to outlive what is connected to it.
 */
#include "tests/support/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_support {

PrivateBus::PrivateBus()
{
    char folder[] = "/tmp/nostrel-bus-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("no folder for the private bus");
    dir_ = folder;
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("no pipe for the private bus");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const std::string config = "--config-file=" + dir_ + "/bus.conf";
        ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // This process's write end is closed by now, so a daemon that fails to start ends the stream
    // and fgets returns null, where it would otherwise block for good.
    FILE* in = ::fdopen(out[0], "r");
    char line[1024] = {};
    if (!in || !std::fgets(line, sizeof line, in))
        throw std::runtime_error("the private bus did not start");
    std::fclose(in);
    address_ = line;
    // The address is printed as a line; its line end is not part of what connectToBus accepts.
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
        address_.pop_back();
}

PrivateBus::~PrivateBus()
{
    // Waiting for the child reaps it and makes sure the daemon is gone before its folder is
    // removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // With an error_code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Qt keeps connections by name, so two that should be separate on the bus need different names.
QDBusConnection PrivateBus::Connect(const QString& name) const
{
    return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
}

RecordingNotifications::RecordingNotifications(QDBusConnection connection, QStringList capabilities)
    : connection_(std::move(connection)), capabilities_(std::move(capabilities))
{
    // The path goes first: a client that sees the service name appear can call it at once and
    // finds it answered.
    connection_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this);
    if (!connection_.registerService(QStringLiteral("org.freedesktop.Notifications")))
        throw std::runtime_error("cannot own org.freedesktop.Notifications on the private bus");
}

RecordingNotifications::~RecordingNotifications()
{
    connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

void RecordingNotifications::Click(uint id)
{
    // "default" is the action key that the desktop notification protocol uses for a click on the
    // notification itself.
    Invoke(id, QStringLiteral("default"));
}

// The id is not checked against the ones given out. They count from 1, so the notification in
// Calls()[0] is clicked with id 1.
void RecordingNotifications::Invoke(uint id, const QString& action)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << action;
    connection_.send(signal);
}

QString RecordingNotifications::introspect(const QString&) const
{
    return {};
}

bool RecordingNotifications::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.member() == QLatin1String("GetCapabilities")) {
        connection.send(message.createReply(QVariant(capabilities_)));
        return true;
    }
    // False leaves the message to Qt, which answers the caller with an error.
    if (message.member() != QLatin1String("Notify"))
        return false;
    const QList<QVariant> a = message.arguments();
    if (a.size() != 8) {
        connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("eight arguments")));
        return true;
    }
    Notification n;
    n.appName = a[0].toString();
    n.replacesId = a[1].toUInt();
    n.icon = a[2].toString();
    n.summary = a[3].toString();
    n.body = a[4].toString();
    n.actions = a[5].toStringList();
    // A nested map arrives still marshalled as a QDBusArgument, so toMap would give an empty one;
    // qdbus_cast unpacks it.
    n.hints = qdbus_cast<QVariantMap>(a[6]);
    n.timeout = a[7].toInt();
    calls_.push_back(n);
    // A call with a replacesId gets a new id too; the replacement is only recorded.
    connection.send(message.createReply(QVariant(nextId_++)));
    return true;
}

} // namespace testing_support
