#include "app/keyring/Keyring.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <memory>

#include "platform/Wait.h"

namespace keyring {
namespace {

const QString kService = QStringLiteral("nostrel");

// A keyring is on the bus when one of these names is there or can be
// started by the bus.
const QStringList kKeyringNames = {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                                   QStringLiteral("org.kde.kwalletd5")};

// Asked on a connection of its own every time, made from the environment
// as it is now: libsecret does the same at its first call, and a test can
// point both at a bus of its own.
bool KeyringOnBus()
{
    static QAtomicInteger<int> serial;
    const QString name = QStringLiteral("nostrel-keyring-probe-%1").arg(serial.fetchAndAddRelaxed(1));
    bool found = false;
    {
        // libdbus keeps the address it read first for the session bus, so
        // the environment's is read here.
        const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        QDBusConnection bus = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                                                : QDBusConnection::connectToBus(address, name);
        if (bus.isConnected()) {
            QDBusConnectionInterface* daemon = bus.interface();
            const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
            for (const QString& keyring : kKeyringNames) {
                if (daemon->isServiceRegistered(keyring).value() ||
                    (activatable.isValid() && activatable.value().contains(keyring)))
                    found = true;
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return found;
}

Failure NoService()
{
    return Failure(Failure::Kind::NoService, "no keyring (Secret Service) on the session bus");
}

Failure FailureOf(const QKeychain::Job& job)
{
    const std::string key = job.key().toStdString();
    switch (job.error()) {
    case QKeychain::EntryNotFound:
        return Failure(Failure::Kind::NotFound, "no entry \"" + key + "\" in the keyring");
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        return Failure(Failure::Kind::Denied, "the keyring refused access (locked, or the prompt was dismissed)");
    case QKeychain::NoBackendAvailable:
        return NoService();
    default:
        return Failure(Failure::Kind::Other, "keyring: " + job.errorString().toStdString());
    }
}

// Runs the job to its end in the event loop; the job stays ours.
void RunToEnd(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&finished] { finished = true; });
    job.start();
    platform::WaitUntil([&finished] { return finished; });
}

} // namespace

std::string Read(const std::string& key)
{
    if (!KeyringOnBus())
        throw NoService();
    QKeychain::ReadPasswordJob job(kService);
    job.setKey(QString::fromStdString(key));
    RunToEnd(job);
    if (job.error() != QKeychain::NoError)
        throw FailureOf(job);
    return job.binaryData().toStdString();
}

void Write(const std::string& key, const std::string& secret)
{
    if (!KeyringOnBus())
        throw NoService();
    QKeychain::WritePasswordJob job(kService);
    job.setKey(QString::fromStdString(key));
    // Text when it is UTF-8, so the desktop's keyring viewer shows it as
    // typed; other bytes as binary data, which qtkeychain keeps exact.
    const QByteArray bytes = QByteArray::fromStdString(secret);
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes)
        job.setTextData(text);
    else
        job.setBinaryData(bytes);
    RunToEnd(job);
    if (job.error() != QKeychain::NoError)
        throw FailureOf(job);
}

void Remove(const std::string& key)
{
    if (!KeyringOnBus())
        throw NoService();
    QKeychain::DeletePasswordJob job(kService);
    job.setKey(QString::fromStdString(key));
    RunToEnd(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        throw FailureOf(job);
}

void ReadAsync(const std::string& key, std::function<void(std::optional<std::string>, std::string)> done)
{
    if (!KeyringOnBus()) {
        QTimer::singleShot(0, [done = std::move(done)] { done(std::nullopt, NoService().what()); });
        return;
    }
    auto* job = new QKeychain::ReadPasswordJob(kService); // deletes itself once finished
    job->setKey(QString::fromStdString(key));
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
        if (finished->error() != QKeychain::NoError)
            done(std::nullopt, FailureOf(*finished).what());
        else
            done(static_cast<QKeychain::ReadPasswordJob*>(finished)->binaryData().toStdString(), std::string());
    });
    job->start();
}

bool Available()
{
    return KeyringOnBus();
}

std::string PasswordKey(const std::string& login, const std::string& host, int port)
{
    return login + "@" + host + ":" + std::to_string(port);
}

} // namespace keyring
