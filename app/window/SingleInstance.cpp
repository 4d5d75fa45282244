#include "app/window/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/Application.h"

namespace {

std::string Folder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && QDir(QString::fromLocal8Bit(runtime)).exists())
        return runtime;
    const QString own = QDir::tempPath() + QStringLiteral("/nostrel-%1").arg(::getuid());
    QDir().mkpath(own);
    QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return own.toStdString();
}

std::string Clean(const std::string& key)
{
    std::string out;
    for (char c : key)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
    return out;
}

// Asks the running one to come forward; false when nobody listens yet.
bool AskToRaise(const QString& path, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return true;
}

} // namespace

TSingleInstance::TSingleInstance(std::string path, std::unique_ptr<QLockFile> lock)
    : path_(std::move(path)), lock_(std::move(lock)), server_(std::make_unique<QLocalServer>())
{
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->readAll().contains("raise") && OnRaise)
                    Guarded([this] { OnRaise(); });
            });
        }
    });
}

TSingleInstance::~TSingleInstance()
{
    server_->close();
}

std::unique_ptr<TSingleInstance> TSingleInstance::Claim(const std::string& key, int timeoutMs)
{
    const std::string path = Folder() + "/nostrel-" + Clean(key) + ".socket";
    const QString socketPath = QString::fromStdString(path);
    const QDeadlineTimer deadline(timeoutMs);
    auto lock = std::make_unique<QLockFile>(socketPath + QStringLiteral(".lock"));
    lock->setStaleLockTime(0); // stale only when its holder is gone
    while (!lock->tryLock(0)) {
        if (AskToRaise(socketPath, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
            return nullptr;
        if (deadline.hasExpired())
            return nullptr;
        // The holder has its lock but is not listening yet (it is starting):
        // nothing to wait on across processes, so try again shortly.
        QThread::msleep(50);
    }
    std::unique_ptr<TSingleInstance> instance(new TSingleInstance(path, std::move(lock)));
    QLocalServer::removeServer(socketPath); // a socket file left by one that died
    // Without the socket this one still runs; later starts then give up
    // without raising it.
    instance->server_->listen(socketPath);
    return instance;
}
