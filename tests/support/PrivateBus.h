#pragma once
// A D-Bus daemon of the test's own, never the user's session bus: its own
// configuration (no activatable services, so no real notification daemon
// can start on it), listening in a temporary folder, stopped with the
// object. And a notification service for it that records every Notify
// call and can send the signals a desktop would.
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& Address() const { return address_; }
    // A new connection of this process to the bus, under its own name.
    QDBusConnection Connect(const QString& name) const;

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

struct Notification {
    QString appName;
    uint replacesId = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

class RecordingNotifications : public QDBusVirtualObject {
public:
    // Registers org.freedesktop.Notifications on the connection.
    explicit RecordingNotifications(QDBusConnection connection, QStringList capabilities = {"body", "actions"});
    ~RecordingNotifications() override;

    const std::vector<Notification>& Calls() const { return calls_; }
    // As when the user clicks notification id.
    void Click(uint id);
    // As when the user chooses the action of notification id.
    void Invoke(uint id, const QString& action);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QDBusConnection connection_;
    QStringList capabilities_;
    std::vector<Notification> calls_;
    uint nextId_ = 1;
};

} // namespace testing_support
