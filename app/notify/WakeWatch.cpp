/*
 * Turns two outside signals, logind's sleep notice and Qt's reachability change, into the one
 * OnWake event. The constructor hooks both to a private QObject, and each ends in a method of the
 * watch that lets through only the change that matters. Both sources are optional and work apart
 * from each other.
 */
#include "app/notify/WakeWatch.h"

#include <QNetworkInformation>
#include <QObject>

#include "platform/Application.h"

namespace {
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
} // namespace

class TWakeWatch::Receiver : public QObject {
    Q_OBJECT
public:
    // The bus needs a QObject with a named slot to call; the same object is the context of the
    // reachability lambda, so that connection ends when it is destroyed.
    explicit Receiver(TWakeWatch& watch) : watch_(watch) {}

public slots:
    void PrepareForSleep(bool sleeping) { watch_.PrepareForSleep(sleeping); }

private:
    TWakeWatch& watch_;
};

TWakeWatch::TWakeWatch(TComponent* owner, std::optional<QDBusConnection> systemBus, bool network)
    : TComponent(owner), systemBus_(std::move(systemBus)), receiver_(std::make_unique<Receiver>(*this))
{
    if (systemBus_ && systemBus_->isConnected())
        systemBus_->connect(kLogin, kLoginPath, kLoginManager, "PrepareForSleep", receiver_.get(),
                            SLOT(PrepareForSleep(bool)));
    if (network && QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        auto* info = QNetworkInformation::instance();
        // The state at start is the baseline: a first report of Online fires OnWake only when the
        // start was not online.
        wasOnline_ = info->reachability() == QNetworkInformation::Reachability::Online;
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, receiver_.get(),
                         [this](QNetworkInformation::Reachability reachability) {
                             NetworkReachable(reachability == QNetworkInformation::Reachability::Online);
                         });
    }
}

TWakeWatch::~TWakeWatch()
{
    MarkDestroying();
    if (systemBus_ && systemBus_->isConnected())
        systemBus_->disconnect(kLogin, kLoginPath, kLoginManager, "PrepareForSleep", receiver_.get(),
                               SLOT(PrepareForSleep(bool)));
}

void TWakeWatch::PrepareForSleep(bool sleeping)
{
    if (!sleeping && OnWake)
        Guarded([this] { OnWake(this); });
}

void TWakeWatch::NetworkReachable(bool online)
{
    // Only the step from not online to online counts, so a repeated Online is ignored. The new
    // state is stored before the handler runs.
    const bool back = online && !wasOnline_;
    wasOnline_ = online;
    if (back && OnWake)
        Guarded([this] { OnWake(this); });
}

#include "WakeWatch.moc"
