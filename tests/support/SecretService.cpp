/*
 * Brings up gnome-keyring-daemon on a PrivateBus and can make that bus the process's session bus.
 * The constructor starts the daemon with its own environment, gives it a password on standard
 * input and returns once org.freedesktop.secrets has an owner. UseAsSessionBus then changes this
 * process's environment and holds GLib's shared connection, both of which the destructor undoes
 * before the members take down the folder and the bus.
 */
#include "tests/support/SecretService.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <gio/gio.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/Waiting.h"

namespace testing_support {

SecretService::SecretService()
{
    const std::string data = (dir_.Path() / "data").string(), run = (dir_.Path() / "run").string();
    std::filesystem::create_directory(data);
    std::filesystem::create_directory(run);

    const QString name = QStringLiteral("nostrel-test-keyring-watch");
    bool up = false;
    {
        // This scope ends the watcher and the local connection handle before the connection is
        // dropped by name below. The watcher is in place before the fork, so a quick registration
        // is not missed.
        QDBusConnection bus = bus_.Connect(name);
        QDBusServiceWatcher watcher(QStringLiteral("org.freedesktop.secrets"), bus,
                                    QDBusServiceWatcher::WatchForRegistration);
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, [&up] { up = true; });

        int in[2];
        if (::pipe(in) != 0)
            throw std::runtime_error("no pipe for the keyring's password");
        pid_ = ::fork();
        // These environment changes happen after the fork and reach only the daemon; the test's
        // own variables stay as they were.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);
            ::setenv("HOME", data.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            ::unsetenv("GNOME_KEYRING_CONTROL");
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                     nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        // An empty line: the daemon makes the login keyring with an empty
        // password and unlocks it (with no input at all it makes none).
        if (::write(in[1], "\n", 1) != 1)
            throw std::runtime_error("the keyring's password was not written");
        ::close(in[1]);
        // Either sign is enough: the watcher's signal or the bus's own answer that the name is
        // owned.
        if (!WaitFor([&] { return up || bus.interface()->isServiceRegistered(watcher.watchedServices()[0]).value(); }))
            throw std::runtime_error("gnome-keyring-daemon did not come up on the private bus");
    }
    QDBusConnection::disconnectFromBus(name);
}

void SecretService::UseAsSessionBus()
{
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        savedAddress_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", Address().c_str(), 1);
    // GLib reads the address when it first opens its shared session connection, so the variable
    // must already be set. Holding the reference keeps that connection alive for later users in
    // the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        throw std::runtime_error("GLib could not open the private bus");
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    glibBus_ = bus;
}

SecretService::~SecretService()
{
    // Without a saved address the variable was unset before, so it is removed, but only if
    // UseAsSessionBus got as far as opening the connection.
    if (savedAddress_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
    else if (glibBus_)
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The daemon is reaped here, while its bus and its folder still exist; both members are
    // destroyed after this body.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (glibBus_)
        g_object_unref(static_cast<GDBusConnection*>(glibBus_));
}

} // namespace testing_support
